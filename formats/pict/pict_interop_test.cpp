// PICT files against the peers: pictures the peers write read to the pixels the peers decode,
// also when wrapped in MacBinary; every kind of picture we write is decoded by the peers to
// exactly our pixels; and the whole program converting to and from PICT.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "formats/pict/pict.h"
#include "image/errorlatch.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::Picture;
using testsupport::runChromav;
using testsupport::runShell;
using testsupport::TempDir;

const std::string kBanner = "Chromavelline (v1.1)\n";

// The peer's decode of a PICT file as red, green, blue; an empty picture when it fails.
Picture peerDecode(const std::string& peer, const TempDir& dir, const std::string& name) {
  const std::string out = name + ".peer.ppm";
  const std::string command = (peer == "gm" ? "gm convert" : peer) + " 'PICT:" + name + "' -depth 8 'ppm:" + out + "'";
  const auto r = runShell(command, dir.path());
  if (r.status != 0) {
    ADD_FAILURE() << command << ": " << r.err;
    return {};
  }
  return testsupport::parsePnm(testsupport::readFile(dir.file(out)));
}

// Our reader's picture, palette indices expanded through the palette.
Picture ourDecode(const std::string& path, int16_t* colours = nullptr) {
  resetErrorLatch();
  Picture pic;
  uint16_t w = 0, h = 0;
  int16_t n = 0;
  Palette palette{};
  if (pictReadHeader(path.c_str(), w, h, n, palette) != 1) {
    ADD_FAILURE() << path << ": " << errorText;
    pictCloseReader();
    return pic;
  }
  const size_t bpp = n > 0 ? 1 : 3;
  Bytes band(static_cast<size_t>(w) * 8 * bpp);
  for (int top = 0; top < h; top += 8) {
    const int rows = std::min(8, h - top);
    pictReadBand(w, static_cast<uint16_t>(rows), w, band.data());
    for (size_t i = 0; i < static_cast<size_t>(rows) * w; ++i) {
      if (n > 0) {
        const PaletteEntry& c = palette[band[i]];
        pic.rgb.insert(pic.rgb.end(), c.begin(), c.end());
      } else {
        pic.rgb.insert(pic.rgb.end(), band.begin() + static_cast<long>(3 * i), band.begin() + static_cast<long>(3 * i + 3));
      }
    }
  }
  pictCloseReader();
  EXPECT_EQ(errorFlag, 0) << errorText;
  pic.width = w;
  pic.height = h;
  if (colours != nullptr) *colours = n;
  return pic;
}

// A Macintosh file as it travels: a MacBinary header naming it, file type PICT, the data fork
// padded to a multiple of 128 bytes.
Bytes macBinary(const Bytes& data, const std::string& name) {
  Bytes b(128, 0);
  b[1] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), b.begin() + 2);
  const std::string type = "PICTttxt";
  std::copy(type.begin(), type.end(), b.begin() + 65);
  const auto len = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(83 + i)] = static_cast<uint8_t>(len >> (24 - 8 * i));
  b.insert(b.end(), data.begin(), data.end());
  b.resize((b.size() + 127) / 128 * 128, 0);
  return b;
}

// Test pixels limited to `colours` distinct colours (for the peers' indexed output).
Bytes fewColours(uint16_t w, uint16_t h, int colours) {
  const Bytes photo = testsupport::photoPixels(w, h, 5);
  Bytes out;
  for (size_t i = 0; i < photo.size(); i += 3) {
    const int k = (photo[i] / 16 + photo[i + 1] / 32) % colours;
    out.insert(out.end(), {static_cast<uint8_t>(k * 37 % 256), static_cast<uint8_t>(255 - k * 11), static_cast<uint8_t>(k * 90 % 256)});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

TEST(PictPeers, PeerPicturesReadToThePeersPixels) {
  REQUIRE_PEER("ppmtopict");
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("gm");
  TempDir dir;
  struct Source {
    const char* what;
    uint16_t width, height;
    int colours;  // 0: every pixel its own colour
    std::string command;  // makes out.pic from in.ppm
    std::string reference;  // the peer whose decode stands as the expected pixels
  };
  const Source sources[] = {
      {"ppmtopict, 40 colours, narrow", 37, 21, 40, "ppmtopict in.ppm > out.pic", "convert-im6.q16"},
      {"ppmtopict, 200 colours, rows above 250 bytes", 301, 13, 200, "ppmtopict in.ppm > out.pic", "gm"},
      {"ppmtopict, 2 colours", 20, 9, 2, "ppmtopict in.ppm > out.pic", "convert-im6.q16"},
      {"ImageMagick, indexed", 45, 17, 12, "convert-im6.q16 in.ppm -type Palette PICT:out.pic", "convert-im6.q16"},
      {"ImageMagick, indexed, rows of 220 bytes with word counts", 220, 10, 30,
       "convert-im6.q16 in.ppm -type Palette PICT:out.pic", "convert-im6.q16"},
      {"ImageMagick, direct, 64 wide with byte counts", 64, 10, 0, "convert-im6.q16 in.ppm PICT:out.pic",
       "convert-im6.q16"},
      {"GraphicsMagick, direct, 65 wide with byte counts", 65, 10, 0, "gm convert in.ppm PICT:out.pic", "gm"},
      {"ImageMagick, direct", 90, 19, 0, "convert-im6.q16 in.ppm PICT:out.pic", "convert-im6.q16"},
      {"ImageMagick, direct, wide", 400, 9, 0, "convert-im6.q16 in.ppm PICT:out.pic", "convert-im6.q16"},
      {"GraphicsMagick, indexed", 33, 10, 7, "gm convert in.ppm -type Palette PICT:out.pic", "gm"},
      {"GraphicsMagick, direct", 70, 11, 0, "gm convert in.ppm PICT:out.pic", "gm"},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.what);
    const Bytes pixels = s.colours > 0 ? fewColours(s.width, s.height, s.colours) : testsupport::photoPixels(s.width, s.height, 9);
    testsupport::writeFile(dir.file("in.ppm"), testsupport::makePpm(s.width, s.height, pixels));
    const auto made = runShell(s.command, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const Picture expected = peerDecode(s.reference, dir, "out.pic");
    ASSERT_EQ(expected.width, s.width);
    ASSERT_EQ(expected.height, s.height);

    int16_t colours = -1;
    const Picture ours = ourDecode(dir.file("out.pic"), &colours);
    EXPECT_EQ(colours > 0, s.colours > 0) << "indexed or direct as the source asked";
    EXPECT_EQ(ours.width, s.width);
    EXPECT_EQ(ours.height, s.height);
    EXPECT_TRUE(ours.rgb == expected.rgb) << "our pixels differ from the reference decode";

    // The same file from a Macintosh: the program unwraps it and converts it to the same pixels.
    testsupport::writeFile(dir.file("wrapped.bin"), macBinary(testsupport::readFile(dir.file("out.pic")), "out.pic"));
    const auto r = runChromav({"-o", "-r", "-24", "wrapped.bin", "wrapped.raw"}, dir.path(), {{"TMP", ""}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("MacBinary file identified, opening temporary file: \\./tmp[0-9]{5}\n"
                                                    "Reading PICT file wrapped\\.bin\n")))
        << r.err;
    const Picture unwrapped = testsupport::parseRaw(testsupport::readFile(dir.file("wrapped.raw")));
    EXPECT_EQ(unwrapped.width, s.width);
    EXPECT_TRUE(unwrapped.rgb == expected.rgb) << "the MacBinary file reads differently";
    for (const auto& name : dir.list()) EXPECT_FALSE(std::regex_match(name, std::regex("tmp[0-9]{5}"))) << name;
  }
}

// Every kind of picture the writer makes, at widths on both sides of rowBytes 8 and of the
// byte-count switch, is decoded by both peers to exactly the pixels we wrote.
//
// The peers part from the format's rules in a few places, which these widths step around:
// they take a row byte count as a word when a row holds more than 200 bytes (counting 3 bytes
// per direct pixel) rather than when rowBytes is above 250, so indexed rowBytes 201 to 250 and
// direct widths 63 to 66 are out; they take direct rows 2 pixels wide as unpacked, misreading
// even their own such files; and they refuse the one-colour picture of pixel size 0.
TEST(PictPeers, PeersDecodeEveryPictureWeWrite) {
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("gm");
  TempDir dir;
  struct Case {
    int colours;
    uint16_t width;
  };
  std::vector<Case> cases;
  for (int colours : {2, 3, 5, 16, 17, 33, 256}) {
    int bits = 0;
    while ((1 << bits) < colours) ++bits;
    bits = bits == 3 ? 4 : bits > 4 ? 8 : bits;
    // rowBytes 6, 8, 200 and 252.
    for (int w : {48 / bits, 48 / bits + 1, 1600 / bits, 2000 / bits + 1}) {
      cases.push_back({colours, static_cast<uint16_t>(w)});
    }
  }
  for (uint16_t w : {1, 3, 62, 67, 300}) cases.push_back({0, w});  // rowBytes 4, 12, 248, 268, 1200

  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.colours) + " colours, width " + std::to_string(c.width));
    const uint16_t height = 9;
    const Bytes photo = testsupport::photoPixels(c.width, height, c.width + c.colours);
    Palette palette{};
    for (int i = 0; i < 256; ++i) {
      palette[static_cast<size_t>(i)] = {static_cast<uint8_t>(i * 73 + 5), static_cast<uint8_t>(250 - i), static_cast<uint8_t>(i * 29)};
    }
    Bytes band, expected;
    if (c.colours <= 0) {
      band = expected = photo;
    } else {
      for (size_t i = 0; i < photo.size(); i += 3) {
        const auto index = static_cast<uint8_t>((photo[i] + 3 * photo[i + 1] + (i / 3) % 5) % c.colours);
        band.push_back(index);
        expected.insert(expected.end(), palette[index].begin(), palette[index].end());
      }
    }
    const std::string name = dir.file("ours.pic");
    resetErrorLatch();
    ASSERT_EQ(pictWriteHeader(c.width, height, static_cast<int16_t>(c.colours), name.c_str(), palette), 1);
    const size_t rowSize = static_cast<size_t>(c.width) * (c.colours > 0 ? 1 : 3);
    pictWriteBand(c.width, 8, c.width, band.data());
    pictWriteBand(c.width, 1, c.width, band.data() + 8 * rowSize);
    pictCloseWriter();
    ASSERT_EQ(errorFlag, 0) << errorText;
    for (const std::string peer : {"convert-im6.q16", "gm"}) {
      const Picture decoded = peerDecode(peer, dir, "ours.pic");
      EXPECT_EQ(decoded.width, c.width) << peer;
      EXPECT_EQ(decoded.height, height) << peer;
      EXPECT_TRUE(decoded.rgb == expected) << peer << " decodes other pixels";
    }
  }
}

// Pictures made on the Macintosh and by other programs (tests/data/pict/README.md), read as the
// peers decode them where the peers read them right: inside the given rectangle of our picture
// (the rest is drawn by opcodes other than pixel maps), and, for 16-bit pixels, in the 5 bits
// each component has (the peers widen them by a shift, we repeat the top bits below).
TEST(PictPeers, PicturesFromOtherProgramsReadToThePeersPixels) {
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("gm");
  TempDir dir;
  struct Source {
    const char* file;
    const char* what;
    int width, height, colours;  // ours; colours 0: true colour
    int top, left, bottom, right;  // the part compared
    int bits;                      // of each component compared
  };
  const Source sources[] = {
      {"mire16.pict", "16-bit pixels packed word by word (packing type 3)", 64, 64, 0, 0, 0, 64, 64, 5},
      {"32bit.pict", "drawn at 96 dpi: the 269 x 269 pixels, not the 201 x 201 frame of 72 dpi; the peers add "
                     "a 270th column, the map's bounds being one pixel wider than its rectangles",
       269, 269, 0, 0, 0, 269, 269, 8},
      {"demo.pict", "an 8-bit map inside shapes and text: the map's destination rectangle", 435, 264, 256, 34, 15,
       212, 375, 8},
      {"VENUS.PCT", "an 8-bit map whose table is a device's (values not used)", 300, 150, 256, 0, 0, 150, 300, 8},
      {"TRU256.PCT", "32 bits, packing type 4", 256, 64, 0, 0, 0, 64, 256, 8},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(std::string(s.file) + ": " + s.what);
    const std::string path = testsupport::sourceDir() + "/tests/data/pict/" + s.file;
    testsupport::writeFile(dir.file("in.pic"), testsupport::readFile(path));
    int16_t colours = -1;
    const Picture ours = ourDecode(path, &colours);
    EXPECT_EQ(ours.width, s.width);
    EXPECT_EQ(ours.height, s.height);
    EXPECT_EQ(colours, s.colours);
    ASSERT_GE(ours.width, s.right);
    ASSERT_GE(ours.height, s.bottom);
    const auto mask = static_cast<uint8_t>(0xFF << (8 - s.bits));
    for (const std::string peer : {"convert-im6.q16", "gm"}) {
      const Picture theirs = peerDecode(peer, dir, "in.pic");
      ASSERT_GE(theirs.width, s.right) << peer;
      ASSERT_GE(theirs.height, s.bottom) << peer;
      long differing = 0;
      for (int y = s.top; y < s.bottom; ++y) {
        for (int x = s.left; x < s.right; ++x) {
          for (int c = 0; c < 3; ++c) {
            const uint8_t a = ours.rgb[static_cast<size_t>((y * ours.width + x) * 3 + c)];
            const uint8_t b = theirs.rgb[static_cast<size_t>((y * theirs.width + x) * 3 + c)];
            if ((a & mask) != (b & mask)) {
              ++differing;
              break;
            }
          }
        }
      }
      EXPECT_EQ(differing, 0) << "pixels unlike " << peer << "'s";
    }
  }
}

// A version 1 picture holding one bit map of 2265 x 2593 (a drawing in black ink, copied with
// srcCopy): set bits are drawn in the foreground colour, black, clear bits in the background
// colour, white. The peers decode this file as all black, so the test holds it to those rules:
// its first row, all clear bits, is white, and the ink covers a small part of the sheet.
TEST(PictPeers, AVersionOneBitMapDrawsClearBitsWhite) {
  const std::string path = testsupport::sourceDir() + "/tests/data/pict/FC10.PCT";
  resetErrorLatch();
  uint16_t w = 0, h = 0;
  int16_t n = 0;
  Palette palette{};
  ASSERT_EQ(pictReadHeader(path.c_str(), w, h, n, palette), 1) << errorText;
  EXPECT_EQ(w, 2265);
  EXPECT_EQ(h, 2593);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(palette[0], (PaletteEntry{255, 255, 255}));
  EXPECT_EQ(palette[1], (PaletteEntry{0, 0, 0}));
  Bytes band(static_cast<size_t>(w) * 8);
  long set = 0;
  for (int top = 0; top < h; top += 8) {
    const int rows = std::min(8, h - top);
    pictReadBand(w, static_cast<uint16_t>(rows), w, band.data());
    if (top == 0) {
      EXPECT_TRUE(std::all_of(band.begin(), band.begin() + w, [](uint8_t v) { return v == 0; }));
    }
    for (size_t i = 0; i < static_cast<size_t>(rows) * w; ++i) set += band[i];
  }
  pictCloseReader();
  EXPECT_EQ(errorFlag, 0) << errorText;
  EXPECT_GT(set, 0);
  EXPECT_LT(set, static_cast<long>(w) * h / 10) << "more ink than paper";
}

// The peers give a pixel map's colour-table entries the pixel values in their value fields.
TEST(PictPeers, ColourTableValuesMapPixelsAsThePeersMapThem) {
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("gm");
  TempDir dir;
  // Version 2, a 4 x 1 frame; one unpacked 8-bit map of the pixels 0, 1, 2, 3 whose table lists
  // red, green, blue, white for the values 3, 1, 0, 2.
  Bytes file(512, 0);
  auto put = [&file](std::initializer_list<int> words) {
    for (int v : words) {
      file.push_back(static_cast<uint8_t>(v >> 8));
      file.push_back(static_cast<uint8_t>(v));
    }
  };
  put({0, 0, 0, 1, 4, 0x0011, 0x02FF, 0x0C00, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  put({0x0090, 0x8004, 0, 0, 1, 4, 0, 0, 0, 0, 0x48, 0, 0x48, 0, 0, 8, 1, 8, 0, 0, 0, 0, 0, 0});
  put({0, 0, 0, 3});  // seed, flags, size - 1
  put({3, 0xFFFF, 0, 0, 1, 0, 0xFFFF, 0, 0, 0, 0, 0xFFFF, 2, 0xFFFF, 0xFFFF, 0xFFFF});
  put({0, 0, 1, 4, 0, 0, 1, 4, 0});  // source, destination, mode
  file.insert(file.end(), {0, 1, 2, 3});
  put({0x00FF});
  testsupport::writeFile(dir.file("values.pic"), file);
  const Picture ours = ourDecode(dir.file("values.pic"));
  EXPECT_EQ(ours.rgb, (Bytes{0, 0, 255, 0, 255, 0, 255, 255, 255, 255, 0, 0}));
  for (const std::string peer : {"convert-im6.q16", "gm"}) EXPECT_EQ(peerDecode(peer, dir, "values.pic").rgb, ours.rgb) << peer;
}

// ---------------------------------------------------------------------------------------------
// The program converting to and from PICT
// ---------------------------------------------------------------------------------------------

TEST(PictProgram, ConvertsToPictAndBack) {
  REQUIRE_PEER("convert-im6.q16");
  TempDir dir;
  const Bytes pixels = testsupport::photoPixels(123, 45, 3);
  const Bytes raw = testsupport::makeRaw(123, 45, pixels);
  testsupport::writeFile(dir.file("photo.raw"), raw);

  // True colour: the default name gets ".pic"; the peer sees our pixels exactly.
  auto r = runChromav({"-m", "photo.raw"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kBanner + "Reading Raw file photo.raw\nWriting PICT file photo.pic\nSaving image......\n");
  const Picture peer = peerDecode("convert-im6.q16", dir, "photo.pic");
  EXPECT_TRUE(peer.rgb == pixels);

  // And back to raw through our reader.
  r = runChromav({"-r", "photo.pic", "back.raw"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::readFile(dir.file("back.raw")), raw);

  // A 16-colour palette picture: its statistics, and the peer's decode equals ours.
  r = runChromav({"-m", "-8", "-c16", "photo.raw", "sixteen.pic"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  r = runChromav({"-x", "sixteen.pic"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "File Name: sixteen.pic\n  Width x Height:  123 x 45\n  Number of Colours: 16\n");
  r = runChromav({"-r", "sixteen.pic", "sixteen.raw"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  const Picture ours = testsupport::parseRaw(testsupport::readFile(dir.file("sixteen.raw")));
  EXPECT_EQ(ours.width, 123);
  EXPECT_TRUE(ours.rgb == peerDecode("convert-im6.q16", dir, "sixteen.pic").rgb);
}

TEST(PictProgram, UnreadablePicturesEndWithTheirMessage) {
  TempDir dir;
  // A picture whose only pixel map is 32 bits deep with packing type 0.
  Bytes file(512, 0);
  const Bytes tail = {0x00, 0x00, 0, 0, 0, 0, 0, 1, 0, 1,     // size, frame 1 x 1
                      0x00, 0x11, 0x02, 0xFF, 0x0C, 0x00};  // version 2, its header follows
  file.insert(file.end(), tail.begin(), tail.end());
  file.resize(file.size() + 24, 0);
  const Bytes map = {0x00, 0x9A, 0, 0, 0, 0xFF, 0x80, 0x08, 0, 0, 0, 0, 0, 1, 0, 1,  // rowBytes 8, bounds
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0, 0, 0, 0x48, 0, 0,           // version, packing 0
                     0, 16, 0, 32, 0, 3, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // 32 bits per pixel
                     0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0,           // rectangles, mode
                     2, 0xFD, 0, 0, 0xFF};                                          // one row, the end
  file.insert(file.end(), map.begin(), map.end());
  testsupport::writeFile(dir.file("deep.pic"), file);
  const auto r = runChromav({"-r", "deep.pic", "out.raw"}, dir.path());
  EXPECT_EQ(r.status, 255);
  const std::string message = "\npacking type 0 must be <= 8 bits per pixel\n";
  ASSERT_GE(r.err.size(), message.size());
  EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message) << r.err;
}

}  // namespace
