// TARGA files made by other programs read by chromav, and files chromav writes read by others.
// The peers (netpbm, ImageMagick) stand as the reference decoders named in each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::Picture;
using testsupport::expectSamePicture;
using testsupport::peerDecode;
using testsupport::TempDir;
using testsupport::chromavPixels;

const char* const kImageMagick = "convert-im6.q16";

std::string dataDir() { return testsupport::sourceDir() + "/tests/data/targa"; }

void copyInto(const TempDir& dir, const std::string& from, const std::string& name) {
  testsupport::writeFile(dir.file(name), testsupport::readFile(from));
}

// A 300 x 23 photograph: rows longer than one packet, and bands of 8, 8 and 7 rows.
constexpr uint16_t kWidth = 300, kHeight = 23;

Bytes photo() { return testsupport::photoPixels(kWidth, kHeight, 11); }

// The photograph cut down to 4 x 8 x 4 levels, so that it fits a colour map.
Bytes fewColours() {
  Bytes p = photo();
  for (size_t i = 0; i < p.size(); i += 3) {
    p[i] &= 0xC0;
    p[i + 1] &= 0xE0;
    p[i + 2] &= 0xC0;
  }
  return p;
}

// The photograph's red component as grey, as a binary PGM, and the same picture as red, green, blue.
Bytes greyPgm() {
  const Bytes p = photo();
  const std::string head = "P5\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
  Bytes b(head.begin(), head.end());
  for (size_t i = 0; i < p.size(); i += 3) b.push_back(p[i]);
  return b;
}

Picture asPicture(const Bytes& rgb) { return Picture{kWidth, kHeight, rgb}; }

Picture greyPicture() { return testsupport::parsePnm(greyPgm()); }

TEST(TargaInterop, CorpusFilesGiveThePixelsOfTheirPng) {
  REQUIRE_PEER("pngtopnm");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dataDir())) {
    if (entry.path().extension() == ".tga") files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const std::string& name : files) {
    // {w}x{h}_{mode}_{origin}_{compression}.tga, and {w}x{h}_{mode}.png beside it.
    const std::string png = name.substr(0, name.find('_', name.find('_') + 1)) + ".png";
    TempDir dir;
    copyInto(dir, dataDir() + "/" + name, "in.tga");
    copyInto(dir, dataDir() + "/" + png, "ref.png");
    expectSamePicture(chromavPixels(dir, "in.tga"), peerDecode("pngtopnm ref.png", dir), name);
  }
}

struct NetpbmCase {
  const char* flags;
  bool grey;      // written from the grey picture
  bool mapped;    // written from the few-colour picture
};

TEST(TargaInterop, FilesWrittenByNetpbmAreRead) {
  REQUIRE_PEER("ppmtotga");
  const NetpbmCase cases[] = {
      {"-rgb", false, false},  {"-rgb -norle", false, false}, {"-cmap", false, true},
      {"-cmap -norle", false, true}, {"-mono", true, false},  {"-mono -norle", true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Picture expected;
    if (c.grey) {
      testsupport::writeFile(dir.file("in.pnm"), greyPgm());
      expected = greyPicture();
    } else {
      const Bytes rgb = c.mapped ? fewColours() : photo();
      testsupport::writeFile(dir.file("in.pnm"), testsupport::makePpm(kWidth, kHeight, rgb));
      expected = asPicture(rgb);
    }
    const auto made = testsupport::runShell(std::string("ppmtotga ") + c.flags + " in.pnm > in.tga", dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    expectSamePicture(chromavPixels(dir, "in.tga"), expected, std::string("ppmtotga ") + c.flags);
  }
}

struct ImageMagickCase {
  const char* options;
  bool grey;
  bool sameAsSource;  // the file stores its rows top first and says so
};

// ImageMagick keeps the stored row order when it reads a TARGA file and notes the orientation
// aside, and by default writes its rows top first under a bottom-left descriptor; -auto-orient
// makes its reading honour the descriptor, which is what the format asks for.
TEST(TargaInterop, FilesWrittenByImageMagickAreRead) {
  REQUIRE_PEER(kImageMagick);
  const ImageMagickCase cases[] = {
      {"-orient TopLeft -compress RLE", false, true},
      {"-orient TopLeft -compress None", false, true},
      {"-orient TopLeft -type Grayscale -compress RLE", true, true},
      {"-compress RLE", false, false},
      {"-compress None", false, false},
      {"-type Palette -compress RLE", false, false},
      {"-type Palette -compress None", false, false},
      {"-type Grayscale -compress RLE", true, false},
      {"-type Grayscale -compress None", true, false},
  };
  const std::string im = kImageMagick;
  for (const auto& c : cases) {
    TempDir dir;
    if (c.grey) {
      testsupport::writeFile(dir.file("in.pnm"), greyPgm());
    } else {
      testsupport::writeFile(dir.file("in.pnm"), testsupport::makePpm(kWidth, kHeight, photo()));
    }
    const auto made = testsupport::runShell(im + " in.pnm " + c.options + " in.tga", dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const Picture ours = chromavPixels(dir, "in.tga");
    expectSamePicture(ours, peerDecode(im + " in.tga -auto-orient ppm:-", dir), c.options);
    if (c.sameAsSource) expectSamePicture(ours, c.grey ? greyPicture() : asPicture(photo()), c.options);
  }
}

// Every file chromav writes is run-length encoded, top row first, and reads back in the peers as
// exactly the pixels chromav reads from it.
TEST(TargaInterop, FilesWeWriteAreReadByNetpbmAndImageMagick) {
  REQUIRE_PEER("ppmtotga");
  REQUIRE_PEER("tgatoppm");
  REQUIRE_PEER(kImageMagick);
  struct Case {
    const char* what;
    std::vector<std::string> args;  // chromav's arguments, from the input in.* to out.tga
    uint8_t imageType;
    bool colourMap;
  };
  const Case cases[] = {
      {"true colour from KVX raw", {"-a", "in.raw", "out.tga"}, 10, false},
      {"palette from KVX raw, quantized", {"-a", "-8", "in.raw", "out.tga"}, 9, true},
      {"palette kept from a bottom-up colour-mapped file", {"-a", "mapped.tga", "out.tga"}, 9, true},
      {"grey kept from a bottom-up grey file", {"-a", "grey.tga", "out.tga"}, 11, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(kWidth, kHeight, photo()));
    testsupport::writeFile(dir.file("few.ppm"), testsupport::makePpm(kWidth, kHeight, fewColours()));
    testsupport::writeFile(dir.file("grey.pgm"), greyPgm());
    ASSERT_EQ(testsupport::runShell("ppmtotga -cmap -norle few.ppm > mapped.tga && ppmtotga -mono grey.pgm > grey.tga",
                                    dir.path()).status, 0);
    const auto r = testsupport::runChromav(c.args, dir.path());
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    const Bytes file = testsupport::readFile(dir.file("out.tga"));
    ASSERT_GE(file.size(), 18u) << c.what;
    EXPECT_EQ(file[1], c.colourMap ? 1 : 0) << c.what;
    EXPECT_EQ(file[2], c.imageType) << c.what;
    EXPECT_EQ(file[17], 0x20) << c.what;

    const Picture ours = chromavPixels(dir, "out.tga");
    if (c.args[1] == "in.raw") expectSamePicture(ours, asPicture(photo()), c.what);
    if (c.args[1] == "mapped.tga") expectSamePicture(ours, asPicture(fewColours()), c.what);
    if (c.args[1] == "grey.tga") expectSamePicture(ours, greyPicture(), c.what);
    expectSamePicture(peerDecode("tgatoppm out.tga", dir), ours, std::string(c.what) + ", tgatoppm");
    expectSamePicture(peerDecode(std::string(kImageMagick) + " out.tga ppm:-", dir), ours,
                      std::string(c.what) + ", ImageMagick");
  }
}

TEST(TargaInterop, GreyPlusAlphaCountsAsAPaletteOf256Greys) {
  TempDir dir;
  copyInto(dir, dataDir() + "/200x32_la_bl_rle.tga", "la.tga");
  const auto r = testsupport::runChromav({"-x", "la.tga"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "File Name: la.tga\n  Width x Height:  200 x 32\n  Number of Colours: 256\n");
}

struct OverlongCase {
  const char* what;
  Bytes file;
};

// A packet may ask for more pixels than the image has left: the peers take what the image needs
// and ignore the rest, and so do we. tgatoppm and ImageMagick (which keeps the stored row order,
// hence -auto-orient) stand as the reference.
TEST(TargaInterop, PacketsRunningPastTheLastPixelAreCutThere) {
  REQUIRE_PEER("tgatoppm");
  REQUIRE_PEER(kImageMagick);
  // 2 x 2, 24 bits, run-length encoded, with the descriptor given.
  const auto twoByTwo = [](uint8_t descriptor, const Bytes& data) {
    Bytes b = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, descriptor};
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  // 3 x 17 grey: rows in three bands; the last packet, a run, starts in the last row.
  Bytes grey = {0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 17, 0, 8, 0x20};
  for (int i = 0; i < 3 * 16 + 1; i += 7) {
    const int n = std::min(7, 3 * 16 + 1 - i);
    grey.push_back(static_cast<uint8_t>(n - 1));
    for (int k = 0; k < n; ++k) grey.push_back(static_cast<uint8_t>(5 * (i + k)));
  }
  grey.insert(grey.end(), {0xFF, 200});
  const OverlongCase cases[] = {
      {"a run of 128, top row first", twoByTwo(0x20, {0xFF, 10, 20, 30})},
      {"a run of 128, bottom row first", twoByTwo(0x00, {0xFF, 10, 20, 30})},
      {"a run of 3, then a run of 128", twoByTwo(0x20, {0x82, 1, 2, 3, 0xFF, 10, 20, 30})},
      {"a literal packet of 128 with only the image's four pixels",
       twoByTwo(0x20, {0x7F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
      {"a literal packet of 128, bottom row first", twoByTwo(0x00, {0x7F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
      {"grey, the last run of 128 in the last band", grey},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testsupport::writeFile(dir.file("in.tga"), c.file);
    const Picture ours = chromavPixels(dir, "in.tga");
    expectSamePicture(ours, peerDecode("tgatoppm in.tga", dir), std::string(c.what) + ", tgatoppm");
    expectSamePicture(ours, peerDecode(std::string(kImageMagick) + " in.tga -auto-orient ppm:-", dir),
                      std::string(c.what) + ", ImageMagick");
  }
}

// A file whose last literal packet reaches into the footer (its extension area offset 0), or
// into a short extension area and the footer: 24-bit run-length pixels, 12 x 6, the last row one
// literal packet of 12 pixels. The trailer's bytes stand in for the last pixels' bytes.
Bytes intoTheTrailer(uint8_t descriptor, bool extensionArea) {
  const uint16_t width = 12, height = 6;
  Bytes b = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, width, 0, height, 0, 24, descriptor};
  for (int row = 0; row < height - 1; ++row) {
    b.insert(b.end(), {0x8B, static_cast<uint8_t>(40 * row), 90, static_cast<uint8_t>(250 - 40 * row)});
  }
  b.push_back(0x0B);
  const size_t lastRow = b.size();
  b.resize(lastRow + 3 * width, 0);
  Bytes trailer;
  if (extensionArea) trailer = {4, 0, 77, 88};  // an extension area too short for a scan-line table
  const size_t footer = trailer.size();
  trailer.resize(footer + 26, 0);
  const auto extension = static_cast<uint32_t>(b.size() - trailer.size());
  for (int i = 0; i < 4 && extensionArea; ++i) trailer[footer + i] = static_cast<uint8_t>(extension >> (8 * i));
  const char* signature = "TRUEVISION-XFILE.";
  std::copy(signature, signature + 18, trailer.begin() + static_cast<std::ptrdiff_t>(footer + 8));
  for (size_t i = lastRow; i < b.size(); ++i) b[i] = static_cast<uint8_t>(7 * i);
  std::copy(trailer.begin(), trailer.end(), b.end() - static_cast<std::ptrdiff_t>(trailer.size()));
  return b;
}

// The peers read the packets on into the trailer up to the end of the file; so do we, with a
// warning on a run that succeeds. tgatoppm and ImageMagick (-auto-orient for the stored order)
// stand as the reference.
TEST(TargaInterop, DataRunningIntoTheFooterIsReadAsThePeersReadIt) {
  REQUIRE_PEER("tgatoppm");
  REQUIRE_PEER(kImageMagick);
  const std::string warning =
      "Warning: TARGA image data runs into the TARGA 2.0 footer; read up to the end of the file\n";
  const std::string lines = "Chromavelline (v1.1)\nReading Targa file in.tga\nWriting Raw file out.raw\n";
  struct Case {
    const char* what;
    Bytes file;
    std::string err;  // a bottom-up file's rows are found, and the footer met, with its header
  };
  const Case cases[] = {
      {"top row first, into the footer", intoTheTrailer(0x20, false), lines + "Saving image.\n" + warning},
      {"bottom row first, into the footer", intoTheTrailer(0x00, false), lines + warning + "Saving image.\n"},
      {"into an extension area and the footer", intoTheTrailer(0x20, true), lines + "Saving image.\n" + warning},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testsupport::writeFile(dir.file("in.tga"), c.file);
    const auto r = testsupport::runChromav({"-r", "in.tga", "out.raw"}, dir.path());
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    const Picture ours = testsupport::parseRaw(testsupport::readFile(dir.file("out.raw")));
    ASSERT_EQ(ours.width, 12) << c.what;
    expectSamePicture(ours, peerDecode("tgatoppm in.tga", dir), std::string(c.what) + ", tgatoppm");
    expectSamePicture(ours, peerDecode(std::string(kImageMagick) + " in.tga -auto-orient ppm:-", dir),
                      std::string(c.what) + ", ImageMagick");
  }
  // A file whose packets need more bytes than it holds, footer and all, is refused still.
  Bytes cut = intoTheTrailer(0x20, false);
  cut.erase(cut.end() - 27);
  TempDir dir;
  testsupport::writeFile(dir.file("in.tga"), cut);
  const auto r = testsupport::runChromav({"-r", "in.tga", "out.raw"}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Chromavelline (v1.1)\nReading Targa file in.tga\nWriting Raw file out.raw\nSaving image\n"
                   "TARGA image data runs past the end of the file\n");
}

// A colour-mapped 8-bit file, 9 x 2, with a 24-bit map of `length` entries from `origin`
// (entry i red 40 i + 30, green 200, blue 10 i), uncompressed or as literal packets of 9.
Bytes mappedFile(uint16_t origin, uint16_t length, const Bytes& indices, bool runLength) {
  Bytes b = {0, 1, static_cast<uint8_t>(runLength ? 9 : 1), static_cast<uint8_t>(origin), static_cast<uint8_t>(origin >> 8),
             static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 24, 0, 0, 0, 0, 9, 0, 2, 0, 8, 0x20};
  for (int i = 0; i < length; ++i) b.insert(b.end(), {static_cast<uint8_t>(10 * i), 200, static_cast<uint8_t>(40 * i + 30)});
  for (size_t at = 0; at < indices.size(); at += 9) {
    if (runLength) b.push_back(8);
    b.insert(b.end(), indices.begin() + static_cast<std::ptrdiff_t>(at), indices.begin() + static_cast<std::ptrdiff_t>(at + 9));
  }
  return b;
}

// Entries below the map's origin are black, as tgatoppm and ImageMagick have them. Values past
// the map's end: tgatoppm makes them black, ImageMagick gives them entry 0's colour (and warns),
// GraphicsMagick refuses the file (and takes the map from entry 0 whatever its origin); so they
// stay black, with tgatoppm as the reference.
TEST(TargaInterop, ColourMapOriginAndValuesPastTheMapAreReadAsNetpbmReadsThem) {
  REQUIRE_PEER("tgatoppm");
  REQUIRE_PEER(kImageMagick);
  const std::string tgatoppm = "tgatoppm in.tga", magick = std::string(kImageMagick) + " in.tga ppm:-";
  struct Case {
    const char* what;
    uint16_t origin, length;
    Bytes indices;
    std::vector<std::string> peers;
  };
  const Case cases[] = {
      {"origin 4, 3 entries: values below the origin and in the map", 4, 3, {0, 1, 2, 3, 4, 5, 6, 6, 5, 4, 3, 2, 1, 0, 6, 3, 4, 0},
       {tgatoppm, magick}},
      {"origin 0, 3 entries: values from 3 on", 0, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 255, 200, 9, 6, 5, 4, 3, 2, 1},
       {tgatoppm}},
      {"origin 4, 3 entries: values from 7 on", 4, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 255, 200, 9, 6, 5, 4, 3, 2, 1},
       {tgatoppm}},
  };
  for (const auto& c : cases) {
    for (bool runLength : {false, true}) {
      const std::string what = std::string(c.what) + (runLength ? ", run-length" : ", uncompressed");
      TempDir dir;
      testsupport::writeFile(dir.file("in.tga"), mappedFile(c.origin, c.length, c.indices, runLength));
      const Picture ours = chromavPixels(dir, "in.tga");
      Bytes expected;
      for (uint8_t v : c.indices) {
        const bool inMap = v >= c.origin && v < c.origin + c.length;
        const int i = v - c.origin;
        if (inMap) expected.insert(expected.end(), {static_cast<uint8_t>(40 * i + 30), 200, static_cast<uint8_t>(10 * i)});
        if (!inMap) expected.insert(expected.end(), {0, 0, 0});
      }
      EXPECT_TRUE(ours.rgb == expected) << what;
      testsupport::expectPeersDecodeTo(c.peers, dir, 9, 2, expected, what);
    }
  }
}

struct FailureCase {
  const char* what;
  Bytes file;
  const char* message;
};

TEST(TargaInterop, RefusalsEndTheRunWithTheirMessage) {
  Bytes truncated = testsupport::readFile(dataDir() + "/200x32_rgb_bl_raw.tga");
  truncated.resize(truncated.size() / 2);
  const FailureCase cases[] = {
      {"colour-mapped 16-bit pixels",
       {0, 1, 1, 0, 0, 2, 0, 24, 0, 0, 0, 0, 2, 0, 1, 0, 16, 0x20, 1, 2, 3, 4, 5, 6, 0, 0, 1, 0},
       "\nTARGA image type 1 with 16-bit pixels is not supported\n"},
      {"bottom-up file cut in half", truncated, "\nTARGA image data runs past the end of the file\n"},
      {"a run of 128 in a 2 x 2 file, its value cut off",
       {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 0x20, 0xFF, 10, 20},
       "\nTARGA image data runs past the end of the file\n"},
      {"a literal packet of 128 in a 2 x 2 file, with three of its four pixels",
       {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 0x20, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       "\nTARGA image data runs past the end of the file\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testsupport::writeFile(dir.file("bad.tga"), c.file);
    const auto r = testsupport::runChromav({"-r", "bad.tga", "out.raw"}, dir.path());
    EXPECT_EQ(r.status, 255) << c.what;
    const std::string message = c.message;
    EXPECT_TRUE(r.err.size() >= message.size() && r.err.compare(r.err.size() - message.size(), message.size(), message) == 0)
        << c.what << ": " << r.err;
  }
}

}  // namespace
