// TIFF through the built program and against other programs: the files we write carry the
// specified fields and decode in the peers to our pixels; the files the peers write (and the
// real-world files in testdata/) convert to the pixels the peers decode, or are refused with the
// specified message; and the warning log's life cycle across runs.
#include <gtest/gtest.h>

#include <cstdio>

#include "formats/tiff/tiff_testutil.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::RunResult;
using testsupport::runChromav;
using testsupport::runShell;
using testsupport::TempDir;

const std::string kWarning = "TIFFReadDirectory: Warning, Unknown field with tag 65000 (0xfde8) encountered.\n";

std::string testdata(const std::string& name) {
  return testsupport::sourceDir() + "/formats/tiff/testdata/" + name;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The red, green, blue pixels of a KVX raw file in `dir`.
Bytes rawPixels(const TempDir& dir, const std::string& name) {
  return testsupport::parseRaw(testsupport::readFile(dir.file(name))).rgb;
}

// Pictures made for the tests: many colours, a dozen colours, grey levels, black and white.
constexpr uint16_t kWidth = 45, kHeight = 29;
Bytes photo() { return testsupport::photoPixels(kWidth, kHeight, 3); }
Bytes dozenColours() {
  static const uint8_t colours[12][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},   {255, 255, 0},
                                         {0, 255, 255}, {255, 0, 255}, {10, 20, 30},  {200, 100, 50},
                                         {128, 128, 0}, {1, 2, 3},     {250, 251, 252}, {77, 0, 140}};
  Bytes rgb;
  for (size_t i = 0; i < size_t{kWidth} * kHeight; ++i) {
    const uint8_t* c = colours[(i * 7 + i / kWidth) % 12];
    rgb.insert(rgb.end(), c, c + 3);
  }
  return rgb;
}
Bytes greyLevels() {
  const Bytes p = photo();
  Bytes rgb;
  for (size_t i = 0; i < p.size(); i += 3) rgb.insert(rgb.end(), {p[i + 1], p[i + 1], p[i + 1]});
  return rgb;
}
Bytes blackAndWhite() {
  Bytes rgb;
  for (size_t i = 0; i < size_t{kWidth} * kHeight; ++i) {
    const uint8_t v = ((i % kWidth) * (i / kWidth)) % 3 == 0 ? 0 : 255;
    rgb.insert(rgb.end(), {v, v, v});
  }
  return rgb;
}

Bytes makePgm(const Bytes& rgb) {
  const std::string head = "P5\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
  Bytes file(head.begin(), head.end());
  for (size_t i = 0; i < rgb.size(); i += 3) file.push_back(rgb[i]);
  return file;
}
Bytes makePbm(const Bytes& rgb) {
  const std::string head = "P4\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n";
  Bytes file(head.begin(), head.end());
  const size_t rowBytes = (kWidth + 7) / 8;
  for (size_t y = 0; y < kHeight; ++y) {
    Bytes row(rowBytes, 0);
    for (size_t x = 0; x < kWidth; ++x) {
      if (rgb[3 * (y * kWidth + x)] == 0) row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
    }
    file.insert(file.end(), row.begin(), row.end());
  }
  return file;
}

// Writes the four pictures into `dir` as photo.ppm, dozen.ppm, grey.pgm and mono.pbm.
void writePictures(const TempDir& dir) {
  testsupport::writeFile(dir.file("photo.ppm"), testsupport::makePpm(kWidth, kHeight, photo()));
  testsupport::writeFile(dir.file("dozen.ppm"), testsupport::makePpm(kWidth, kHeight, dozenColours()));
  testsupport::writeFile(dir.file("grey.pgm"), makePgm(greyLevels()));
  testsupport::writeFile(dir.file("mono.pbm"), makePbm(blackAndWhite()));
}

// A TIFF file in `dir` decoded by one peer to red, green, blue bytes; empty on failure.
Bytes decodeWithPeer(const std::string& peer, const TempDir& dir, const std::string& tif) {
  std::string command;
  if (peer == "convert-im6.q16") {
    command = "convert-im6.q16 '" + tif + "[0]' -depth 8 rgb:peer.rgb";
  } else if (peer == "gm") {
    command = "gm convert '" + tif + "[0]' -depth 8 rgb:peer.rgb";
  } else if (peer == "tifftopnm") {
    command = "tifftopnm " + tif + " | pamdepth 255 | ppmtoppm > peer.ppm";
  } else if (peer == "tiff2rgba") {
    command = "tiff2rgba -n " + tif + " peer-rgba.tif && tifftopnm peer-rgba.tif | pamdepth 255 | ppmtoppm > peer.ppm";
  } else if (peer == "tiffcp") {
    // The library's copier decodes every strip to write them uncompressed.
    command = "tiffcp -c none " + tif + " peer-copy.tif && tifftopnm peer-copy.tif | pamdepth 255 | ppmtoppm > peer.ppm";
  }
  const RunResult r = runShell(command, dir.path());
  if (r.status != 0) return {};
  if (peer == "convert-im6.q16" || peer == "gm") return testsupport::readFile(dir.file("peer.rgb"));
  return testsupport::parsePnm(testsupport::readFile(dir.file("peer.ppm"))).rgb;
}

const char* const kPeers[] = {"convert-im6.q16", "gm", "tifftopnm", "tiff2rgba", "tiffcp"};

struct OurFileCase {
  const char* what;
  std::string makeInput;  // shell command in the test directory making in.*
  std::string input;
  std::vector<std::string> options;
  Bytes expected;  // empty: the pixels our own reader gives back for the file
  std::string compression;
  std::string photometric;
  bool colourMap;
};

TEST(TiffInterop, OurFilesCarryTheFieldsAndDecodeInThePeersToOurPixels) {
  for (const char* peer : kPeers) REQUIRE_PEER(peer);
  REQUIRE_PEER("tiffinfo");
  REQUIRE_PEER("pnmtotiff");
  const OurFileCase cases[] = {
      {"true colour, LZW by default", "", "in.raw", {"-t"}, photo(), "LZW", "RGB color", false},
      {"true colour, -t0 uncompressed", "", "in.raw", {"-t0"}, photo(), "None", "RGB color", false},
      {"true colour, -t5 is uncompressed too", "", "in.raw", {"-t5"}, photo(), "None", "RGB color", false},
      {"colour palette from a palette input", "pnmtotiff dozen.ppm > in.tif", "in.tif", {"-t"}, dozenColours(),
       "LZW", "palette color (RGB from colormap)", true},
      {"colour palette, uncompressed", "pnmtotiff dozen.ppm > in.tif", "in.tif", {"-t0"}, dozenColours(),
       "None", "palette color (RGB from colormap)", true},
      {"grey palette from a grey input", "pnmtotiff grey.pgm > in.tif", "in.tif", {"-t"}, greyLevels(), "LZW",
       "min-is-black", false},
      {"two greys from a bitmap", "pnmtotiff mono.pbm > in.tif", "in.tif", {"-t0"}, blackAndWhite(), "None",
       "min-is-black", false},
      {"palette quantized from true colour", "", "in.raw", {"-t", "-8", "-c40"}, {}, "LZW",
       "palette color (RGB from colormap)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writePictures(dir);
    testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(kWidth, kHeight, photo()));
    if (!c.makeInput.empty()) {
      ASSERT_EQ(runShell(c.makeInput, dir.path()).status, 0);
    }
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {c.input, "out"});
    const RunResult run = runChromav(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string option = c.options[0].substr(2);
    EXPECT_NE(run.err.find("Writing Tiff file out.tif (compression type " + (option.empty() ? "1" : option) +
                           ")\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(testsupport::fileExists(dir.file("tiffwarn.log")));

    const RunResult info = runShell("tiffinfo out.tif", dir.path());
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Image Width: 45 Image Length: 29"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Compression Scheme: " + c.compression + "\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Photometric Interpretation: " + c.photometric + "\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Bits/Sample: 8\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Rows/Strip: 8\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Software: Quorbell Software, Inc. Chromavelline v1.1\n"), std::string::npos)
        << info.out;
    EXPECT_EQ(c.colourMap, info.out.find("Color Map") != std::string::npos) << info.out;

    Bytes expected = c.expected;
    if (expected.empty()) {
      const RunResult back = runChromav({"-r", "out.tif", "back.raw"}, dir.path());
      ASSERT_EQ(back.status, 0) << back.err;
      expected = rawPixels(dir, "back.raw");
    }
    ASSERT_EQ(expected.size(), size_t{kWidth} * kHeight * 3);
    for (const char* peer : kPeers) {
      EXPECT_EQ(decodeWithPeer(peer, dir, "out.tif"), expected) << peer;
    }
  }
}

struct PeerFileCase {
  const char* what;
  std::string command;  // makes x.tif in the test directory
  Bytes expected;
};

TEST(TiffInterop, PeersFilesConvertToTheirPixels) {
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("gm");
  REQUIRE_PEER("pnmtotiff");
  REQUIRE_PEER("tiffcp");
  const PeerFileCase cases[] = {
      {"pnmtotiff RGB", "pnmtotiff photo.ppm > x.tif", photo()},
      {"pnmtotiff RGB, LZW", "pnmtotiff -lzw photo.ppm > x.tif", photo()},
      {"pnmtotiff palette, PackBits", "pnmtotiff -packbits dozen.ppm > x.tif", dozenColours()},
      {"pnmtotiff grey", "pnmtotiff grey.pgm > x.tif", greyLevels()},
      {"pnmtotiff bitmap", "pnmtotiff mono.pbm > x.tif", blackAndWhite()},
      {"pnmtotiff bitmap, min-is-white, Group 4", "pnmtotiff -miniswhite -g4 mono.pbm > x.tif", blackAndWhite()},
      {"ImageMagick RGB, deflate", "convert-im6.q16 photo.ppm -compress zip x.tif", photo()},
      {"ImageMagick RGB, big-endian LZW", "convert-im6.q16 photo.ppm -define tiff:endian=msb -compress lzw x.tif",
       photo()},
      {"ImageMagick RGB planes, LZW", "convert-im6.q16 photo.ppm -interlace plane -compress lzw x.tif", photo()},
      {"ImageMagick RGB with alpha: the alpha is dropped", "convert-im6.q16 photo.ppm -alpha opaque x.tif",
       photo()},
      {"ImageMagick 8-bit palette", "convert-im6.q16 dozen.ppm -type palette -depth 8 x.tif", dozenColours()},
      {"ImageMagick 4-bit grey", "convert-im6.q16 mono.pbm -type grayscale -depth 4 x.tif", blackAndWhite()},
      {"GraphicsMagick RGB, LZW", "gm convert photo.ppm -compress LZW x.tif", photo()},
      {"GraphicsMagick RGB planes", "gm convert photo.ppm -interlace plane x.tif", photo()},
      {"the library's copier: planes, LZW, the whole image one strip",
       "pnmtotiff photo.ppm > p.tif && tiffcp -p separate -c lzw -r 1000 p.tif x.tif", photo()},
      {"the library's copier: planes, PackBits, strips of 3 rows",
       "pnmtotiff photo.ppm > p.tif && tiffcp -p separate -c packbits -r 3 p.tif x.tif", photo()},
      {"the library's copier: deflate with a predictor, strips of 5 rows",
       "pnmtotiff photo.ppm > p.tif && tiffcp -c zip:2 -r 5 p.tif x.tif", photo()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writePictures(dir);
    const RunResult made = runShell(c.command, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const RunResult run = runChromav({"-r", "x.tif", "x.raw"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rawPixels(dir, "x.raw"), c.expected);
    EXPECT_FALSE(testsupport::fileExists(dir.file("tiffwarn.log")));
  }
}

struct RefusalCase {
  const char* what;
  std::string command;  // makes x.tif
  std::string message;  // the last line on the error stream
};

TEST(TiffInterop, PeersFilesOutsideTheAcceptedLayoutsAreRefused) {
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("tiffcp");
  REQUIRE_PEER("pnmtotiff");
  const RefusalCase cases[] = {
      {"16 bits per sample", "convert-im6.q16 photo.ppm -depth 16 x.tif", "Unsupported TIFF bits per sample: 16\n"},
      {"2-bit palette", "convert-im6.q16 grey.pgm -colors 4 -type palette -depth 2 x.tif",
       "Unsupported TIFF bits per sample: 2\n"},
      {"grey with alpha", "convert-im6.q16 grey.pgm -alpha opaque -type GrayscaleAlpha x.tif",
       "Unsupported TIFF samples per pixel: 2\n"},
      {"CMYK", "convert-im6.q16 photo.ppm -colorspace cmyk x.tif", "Unsupported TIFF photometric mode: 5\n"},
      {"tiles", "pnmtotiff photo.ppm > p.tif && tiffcp -t -w 16 -l 16 p.tif x.tif",
       tifftest::tiledRefusal("x.tif")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writePictures(dir);
    const RunResult made = runShell(c.command, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    // Straight through, and through the quantization pass.
    const std::vector<std::vector<std::string>> runs = {
        {"-o", "-r", "x.tif", "y"}, {"-o", "-t", "x.tif", "y"}, {"-o", "-t", "-8", "x.tif", "y"}};
    for (const auto& args : runs) {
      SCOPED_TRACE(args[args.size() - 3]);
      const RunResult run = runChromav(args, dir.path());
      EXPECT_EQ(run.status, 255);
      EXPECT_TRUE(endsWith(run.err, "\n" + c.message)) << run.err;
      // An error ends the run before the reader is closed: the empty log still goes.
      EXPECT_FALSE(testsupport::fileExists(dir.file("tiffwarn.log")));
    }
  }
}

struct CorpusCase {
  const char* file;
  const char* reference;  // the peer whose decoding stands as the truth
};

TEST(TiffInterop, RealWorldFilesConvertToThePixelsThePeersDecode) {
  REQUIRE_PEER("tiff2rgba");
  REQUIRE_PEER("convert-im6.q16");
  const CorpusCase cases[] = {
      {"hopper_lzw.tif", "tiff2rgba"},
      {"tiff_strip_planar_lzw.tiff", "tiff2rgba"},
      {"pil136.tiff", "tiff2rgba"},  // without its alpha, as the reader drops the fourth sample
      {"hopper_gray_4bpp.tif", "tiff2rgba"},
      {"8bit.s.tif", "tiff2rgba"},
      {"hopper_g4.tif", "tiff2rgba"},
      {"multipage.tiff", "convert-im6.q16"},  // first page
      {"compression.tif", "convert-im6.q16"},  // first page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const std::string name = std::string("in.") + (endsWith(c.file, ".tiff") ? "tiff" : "tif");
    testsupport::writeFile(dir.file(name), testsupport::readFile(testdata(c.file)));
    const RunResult run = runChromav({"-r", name, "x.raw"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes ours = rawPixels(dir, "x.raw");
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, decodeWithPeer(c.reference, dir, name));
  }
}

// Sets the type of the directory entry of `tag` in a little-endian file written by the library:
// a type the library does not know (0) leaves that tag unreadable.
void setEntryType(Bytes& file, uint16_t tag, uint16_t type) {
  const auto le16 = [&](size_t at) { return static_cast<uint16_t>(file.at(at) | file.at(at + 1) << 8); };
  ASSERT_EQ(le16(0), 0x4949);
  const size_t ifd = file.at(4) | file.at(5) << 8 | file.at(6) << 16 | static_cast<size_t>(file.at(7)) << 24;
  for (size_t e = 0; e < le16(ifd); ++e) {
    const size_t entry = ifd + 2 + 12 * e;
    if (le16(entry) != tag) continue;
    file.at(entry + 2) = static_cast<uint8_t>(type);
    file.at(entry + 3) = static_cast<uint8_t>(type >> 8);
    return;
  }
  FAIL() << "no entry of tag " << tag;
}

struct UnreadableTagCase {
  const char* what;
  tifftest::TiffFile file;
  uint16_t tag;         // whose entry gets a type the library does not know
  std::string message;  // empty: the file reads to the peers' pixels, the library's complaint logged
};

// The library reports an error for a tag it cannot read and goes on to read the directory. When
// the tag is not one of the image's, the file reads as the library's tools and netpbm read it
// (ImageMagick and GraphicsMagick give up on any error of the library), and the complaint goes
// to the warning log, once however many planes are read; an unreadable image tag still refuses.
TEST(TiffProgram, AnUnreadableTagBesideTheImageGoesToTheLog) {
  const char* const peers[] = {"tifftopnm", "tiff2rgba", "tiffcp"};
  for (const char* peer : peers) REQUIRE_PEER(peer);
  const std::string complaint =
      "TIFFFetchNormalTag: Warning, Defined set_field_type of custom tag 65000 (Tag 65000) is "
      "TIFF_SETGET_UNDEFINED and thus tag is not read from file.\n";
  const uint16_t width = 23, height = 40;
  const Bytes rgb = testsupport::photoPixels(width, height, 5);
  Bytes grey, red, green, blue;
  for (size_t i = 0; i < rgb.size(); i += 3) {
    grey.push_back(rgb[i + 1]);
    red.push_back(rgb[i]);
    green.push_back(rgb[i + 1]);
    blue.push_back(rgb[i + 2]);
  }
  const UnreadableTagCase cases[] = {
      {"grey, uncompressed", {.width = width, .height = height, .unknownTag = true, .planes = {grey}}, 65000, ""},
      {"RGB planes, LZW, one strip a plane",
       {.width = width, .height = height, .samplesPerPixel = 3, .photometric = 2, .planarConfig = 2,
        .compression = 5, .rowsPerStrip = height, .unknownTag = true, .planes = {red, green, blue}},
       65000, ""},
      {"grey, its planar configuration unreadable",
       {.width = width, .height = height, .unknownTag = true, .planes = {grey}}, 284,
       "TIFFFetchNormalTag: Incompatible type for \"PlanarConfiguration\".\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(tifftest::writeTiff(dir.file("x.tif"), c.file));
    Bytes file = testsupport::readFile(dir.file("x.tif"));
    setEntryType(file, c.tag, 0);
    testsupport::writeFile(dir.file("x.tif"), file);
    const RunResult run = runChromav({"-r", "x.tif", "x.raw"}, dir.path());
    if (!c.message.empty()) {
      EXPECT_EQ(run.status, 255);
      EXPECT_TRUE(endsWith(run.err, "\n" + c.message)) << run.err;
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes ours = rawPixels(dir, "x.raw");
    EXPECT_EQ(ours.size(), rgb.size());
    for (const char* peer : peers) EXPECT_EQ(ours, decodeWithPeer(peer, dir, "x.tif")) << peer;
    const Bytes log = testsupport::readFile(dir.file("tiffwarn.log"));
    EXPECT_EQ(std::string(log.begin(), log.end()), kWarning + complaint);
  }
}

// A little-endian TIFF file of RGB planes, each one PackBits strip of the whole height. The
// library decodes such a strip a row at a time from its start; the first row of the red plane is
// one run of two bytes more than the row, which it cuts with a warning.
Bytes planarPackBitsWithOverlongFirstRun(uint16_t width, uint16_t height, uint8_t runValue,
                                         const std::vector<Bytes>& planes) {
  std::vector<Bytes> strips(3);
  for (size_t s = 0; s < 3; ++s) {
    for (size_t y = 0; y < height; ++y) {
      if (s == 0 && y == 0) {
        strips[s].insert(strips[s].end(), {static_cast<uint8_t>(1 - (width + 2)), runValue});
        continue;
      }
      strips[s].push_back(static_cast<uint8_t>(width - 1));  // a literal packet of the whole row
      strips[s].insert(strips[s].end(), planes[s].begin() + y * width, planes[s].begin() + (y + 1) * width);
    }
  }
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const uint32_t entries = 10;
  const uint32_t arrays = 8 + 2 + 12 * entries + 4;  // bits per sample, strip offsets, byte counts
  uint32_t data = arrays + 6 + 12 + 12;
  std::vector<uint32_t> offsets, counts;
  for (const Bytes& strip : strips) {
    offsets.push_back(data);
    counts.push_back(static_cast<uint32_t>(strip.size()));
    data += static_cast<uint32_t>(strip.size());
  }
  const Entry ifd[entries] = {
      {256, 3, 1, width},  {257, 3, 1, height},      {258, 3, 3, arrays}, {259, 3, 1, 32773},
      {262, 3, 1, 2},      {273, 4, 3, arrays + 6},  {277, 3, 1, 3},      {278, 3, 1, height},
      {279, 4, 3, arrays + 18}, {284, 3, 1, 2},
  };
  Bytes file = {'I', 'I', 42, 0, 8, 0, 0, 0, entries, 0};
  const auto put16 = [&](uint32_t v) { file.insert(file.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); };
  const auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  for (const Entry& e : ifd) {
    put16(e.tag);
    put16(e.type);
    put32(e.count);
    put32(e.value);  // a single short sits in the low half, little-endian
  }
  put32(0);
  for (int i = 0; i < 3; ++i) put16(8);
  for (uint32_t o : offsets) put32(o);
  for (uint32_t c : counts) put32(c);
  for (const Bytes& strip : strips) file.insert(file.end(), strip.begin(), strip.end());
  return file;
}

// Each plane's strip is decoded once from its start, however many bands the image has: the
// warning about the first row of the red plane is logged once, and every row reads right.
TEST(TiffProgram, PlanesInOneStripEachAreDecodedOnce) {
  const uint16_t width = 16, height = 45;  // six bands
  const Bytes rgb = testsupport::photoPixels(width, height, 7);
  std::vector<Bytes> planes(3);
  for (size_t i = 0; i < rgb.size(); ++i) planes[i % 3].push_back(rgb[i]);
  TempDir dir;
  testsupport::writeFile(dir.file("x.tif"), planarPackBitsWithOverlongFirstRun(width, height, 77, planes));
  const RunResult run = runChromav({"-r", "x.tif", "x.raw"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  Bytes expected = rgb;
  for (size_t x = 0; x < width; ++x) expected[3 * x] = 77;
  EXPECT_EQ(rawPixels(dir, "x.raw"), expected);
  const Bytes log = testsupport::readFile(dir.file("tiffwarn.log"));
  EXPECT_EQ(std::string(log.begin(), log.end()), "PackBitsDecode: Warning, Discarding 2 bytes to avoid buffer overrun.\n");
}

// A width that does not fit the descriptor's 16 bits would wrap to 16; it is refused before any
// row is read.
TEST(TiffProgram, WidthBeyondSixteenBitsIsRefused) {
  TempDir dir;
  ASSERT_TRUE(tifftest::writeTiff(dir.file("wide.tif"),
                                  {.width = 65552, .height = 2, .planes = {Bytes(65552 * 2, 200)}}));
  const RunResult run = runChromav({"-r", "wide.tif", "x.raw"}, dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_TRUE(endsWith(run.err, "Error:  image width must be less than 2720\n")) << run.err;
  EXPECT_FALSE(testsupport::fileExists(dir.file("x.raw")));
}

TEST(TiffProgram, WarningLogAcrossRuns) {
  TempDir dir;
  const Bytes row = {1, 2, 3, 4};
  ASSERT_TRUE(tifftest::writeTiff(dir.file("warns.tif"), {.unknownTag = true, .planes = {row}}));
  ASSERT_TRUE(tifftest::writeTiff(dir.file("clean.tif"), {.planes = {row}}));
  ASSERT_TRUE(tifftest::writeTiff(dir.file("tiled.tif"),
                                  {.width = 16, .height = 16, .tileSize = 16, .unknownTag = true,
                                   .planes = {Bytes(256, 9)}}));
  const auto log = [&]() {
    const Bytes b = testsupport::readFile(dir.file("tiffwarn.log"));
    return std::string(b.begin(), b.end());
  };
  struct Step {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string logAfter;  // empty: no log
  };
  const Step steps[] = {
      {"a clean file leaves no log", {"-o", "-r", "clean.tif", "x.raw"}, 0, ""},
      {"a warning starts the log", {"-o", "-r", "warns.tif", "x.raw"}, 0, kWarning},
      {"a clean file keeps it as it is", {"-o", "-r", "clean.tif", "x.raw"}, 0, kWarning},
      {"-x reads the header, and warns again", {"-x", "warns.tif"}, 0, kWarning + kWarning},
      {"a run ending on an error keeps what it logged", {"-o", "-t", "tiled.tif", "x"}, 255,
       kWarning + kWarning + kWarning},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const RunResult run = runChromav(s.args, dir.path());
    EXPECT_EQ(run.status, s.status) << run.err;
    EXPECT_EQ(run.out.find("Warning"), std::string::npos);
    if (s.logAfter.empty()) {
      EXPECT_FALSE(testsupport::fileExists(dir.file("tiffwarn.log")));
    } else {
      EXPECT_EQ(log(), s.logAfter);
    }
  }
}

// Runs at once in one directory share the log: every warning of every run is in it at the end,
// so no run's log was removed or emptied under it while it was being written.
TEST(TiffProgram, RunsAtOnceShareTheWarningLog) {
  TempDir dir;
  const Bytes row = {1, 2, 3, 4};
  ASSERT_TRUE(tifftest::writeTiff(dir.file("warns.tif"), {.unknownTag = true, .planes = {row}}));
  ASSERT_TRUE(tifftest::writeTiff(dir.file("clean.tif"), {.planes = {row}}));
  constexpr int kRounds = 5, kRuns = 32;
  for (int round = 0; round < kRounds; ++round) {
    std::remove(dir.file("tiffwarn.log").c_str());
    std::string batch;
    for (int i = 0; i < kRuns; ++i) {
      const char* input = i % 2 == 0 ? "warns.tif" : "clean.tif";
      batch += "'" + std::string(CHROMAV_BINARY) + "' -o -r " + input + " out" + std::to_string(i) +
               ".raw 2>/dev/null </dev/null & ";
    }
    ASSERT_EQ(runShell(batch + "wait", dir.path()).status, 0);
    const Bytes b = testsupport::readFile(dir.file("tiffwarn.log"));
    std::string expected;
    for (int i = 0; i < kRuns / 2; ++i) expected += kWarning;
    EXPECT_EQ(std::string(b.begin(), b.end()), expected) << "round " << round;
  }
}

}  // namespace
