#include "formats/sun/sun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/errorlatch.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;
using testsupport::cat;
using testsupport::distinctPalette;
using testsupport::expectPeersDecodeTo;
using testsupport::peerDecode;
using testsupport::testIndices;

const std::string kReadError = "Error reading Sun Raster file\n";
constexpr PaletteEntry kWhite = {255, 255, 255};
constexpr PaletteEntry kBlack = {0, 0, 0};

std::string dataFile(const std::string& name) { return testsupport::sourceDir() + "/tests/data/sun/" + name; }

void putBE32(Bytes& b, uint32_t v) {
  b.insert(b.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v)});
}

Bytes sunHeader(uint32_t width, uint32_t height, uint32_t depth, uint32_t type, uint32_t mapType,
                uint32_t mapLength, uint32_t length = 0) {
  Bytes h;
  putBE32(h, 0x59A66A95);
  putBE32(h, width);
  putBE32(h, height);
  putBE32(h, depth);
  putBE32(h, length);
  putBE32(h, type);
  putBE32(h, mapType);
  putBE32(h, mapLength);
  return h;
}

// The colour map of the first `entries` entries: all reds, then greens, then blues.
Bytes colourMap(const Palette& p, size_t entries) {
  Bytes m;
  for (size_t c = 0; c < 3; ++c) {
    for (size_t i = 0; i < entries; ++i) m.push_back(p[i][c]);
  }
  return m;
}

struct Decoded {
  int16_t result = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  int16_t numColours = -1;
  Palette palette{};
  Bytes pixels;  // indices, or red, green, blue for true colour; rows from the top
  std::string error;
};

// Reads a whole file through the module, band by band as the driver does.
Decoded readAll(const std::string& name) {
  resetErrorLatch();
  Decoded d;
  d.result = sunReadHeader(name.c_str(), d.width, d.height, d.numColours, d.palette);
  const size_t perPixel = d.numColours > 0 ? 1 : 3;
  Bytes band(static_cast<size_t>(d.width) * 8 * perPixel);
  for (uint32_t top = 0; top < d.height && errorFlag == 0; top += 8) {
    const auto rows = static_cast<uint16_t>(std::min<uint32_t>(8, d.height - top));
    sunReadBand(d.width, rows, d.width, band.data());
    if (errorFlag == 0) d.pixels.insert(d.pixels.end(), band.begin(), band.begin() + static_cast<long>(d.width * rows * perPixel));
  }
  sunCloseReader();
  d.error = errorFlag != 0 ? errorText : "";
  return d;
}

Bytes expand(const Bytes& indices, const Palette& palette) {
  Bytes rgb;
  for (uint8_t i : indices) rgb.insert(rgb.end(), palette[i].begin(), palette[i].end());
  return rgb;
}

// Red, green, blue of a decoded file, whatever its kind.
Bytes pictureOf(const Decoded& d) { return d.numColours > 0 ? expand(d.pixels, d.palette) : d.pixels; }

// Writes pixels (indices, or red, green, blue when colours <= 0) band by band.
void writeImage(const std::string& name, uint16_t width, uint16_t height, int16_t colours,
                const Palette& palette, const Bytes& pixels) {
  resetErrorLatch();
  sunWriteHeader(width, height, colours, name.c_str(), palette);
  const size_t perPixel = colours > 0 ? 1 : 3;
  for (uint32_t top = 0; top < height; top += 8) {
    const auto rows = static_cast<uint16_t>(std::min<uint32_t>(8, height - top));
    sunWriteBand(width, rows, width, pixels.data() + top * width * perPixel);
  }
  sunCloseWriter();
}

class SunModule : public ::testing::Test {
 protected:
  void SetUp() override { resetErrorLatch(); }
  void TearDown() override {
    sunCloseReader();
    sunCloseWriter();
  }
  Decoded readBytes(const Bytes& file) {
    const std::string name = dir.file("in.ras");
    testsupport::writeFile(name, file);
    return readAll(name);
  }
  TempDir dir;
};

// --- reader -----------------------------------------------------------------------------------

TEST_F(SunModule, DepthOneWithoutMapIsWhiteAndBlack) {
  // Width 17: 4 bytes per row, the bits past pixel 16 are padding whatever they hold.
  const Decoded d = readBytes(cat(sunHeader(17, 2, 1, 1, 0, 0), {0xA5, 0x5A, 0x80, 0x00, 0xFF, 0xFF, 0x7F, 0xFF}));
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.numColours, 2);
  EXPECT_EQ(d.palette[0], kWhite);
  EXPECT_EQ(d.palette[1], kBlack);
  Bytes expected = {1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1};
  expected.insert(expected.end(), 16, 1);
  expected.push_back(0);
  EXPECT_EQ(d.pixels, expected);
}

struct RowCase {
  const char* what;
  Bytes file;
  int16_t colours;
  Bytes pixels;
};

TEST_F(SunModule, RowsArePaddedToSixteenBits) {
  const RowCase cases[] = {
      {"depth 8, no map, width 5: 6 bytes per row",
       cat(sunHeader(5, 2, 8, 1, 0, 0), {1, 0, 200, 1, 255, 0xEE, 0, 1, 0x80, 0, 2, 0xEE}), 256,
       {1, 0, 200, 1, 255, 0, 1, 0x80, 0, 2}},
      {"depth 8, empty RGB map: grey levels too", cat(sunHeader(2, 1, 8, 1, 1, 0), {1, 77}), 256, {1, 77}},
      {"depth 8, width 0: rows of no bytes", sunHeader(0, 3, 8, 1, 0, 0), 256, {}},
      {"depth 24, width 5: 16 bytes per row, blue green red",
       cat(sunHeader(5, 2, 24, 1, 0, 0),
           {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13, 0xEE,
            33, 32, 31, 36, 35, 34, 39, 38, 37, 42, 41, 40, 45, 44, 43, 0xEE}),
       0,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45}},
      {"depth 32, width 3: a skipped byte, then blue green red",
       cat(sunHeader(3, 2, 32, 0, 0, 0), {0xEE, 3, 2, 1, 0xEE, 6, 5, 4, 0xEE, 9, 8, 7,
                                          0xEE, 13, 12, 11, 0xEE, 16, 15, 14, 0xEE, 19, 18, 17}),
       0,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
  };
  for (const auto& c : cases) {
    const Decoded d = readBytes(c.file);
    EXPECT_EQ(d.error, "") << c.what;
    EXPECT_EQ(d.numColours, c.colours) << c.what;
    EXPECT_EQ(d.pixels, c.pixels) << c.what;
    if (c.colours == 256) {
      // Index i is the grey level i.
      for (size_t i = 0; i < d.palette.size(); ++i) {
        const auto level = static_cast<uint8_t>(i);
        EXPECT_EQ(d.palette[i], (PaletteEntry{level, level, level})) << c.what << ", entry " << i;
      }
    }
  }
}

TEST_F(SunModule, ColourMapComponentsAndMoreThan256Entries) {
  const Palette palette = distinctPalette();
  const Decoded small = readBytes(cat(cat(sunHeader(2, 1, 8, 1, 1, 9), colourMap(palette, 3)), {2, 0}));
  EXPECT_EQ(small.numColours, 3);
  EXPECT_EQ(small.palette[2], palette[2]);
  EXPECT_EQ(small.pixels, (Bytes{2, 0}));

  // 300 entries: the first 256 are kept, greens and blues come from their own thirds, and the
  // pixels follow the whole map.
  Bytes map;
  for (size_t c = 0; c < 3; ++c) {
    for (size_t i = 0; i < 300; ++i) map.push_back(static_cast<uint8_t>(i * (c + 1) + 7 * c));
  }
  const Decoded big = readBytes(cat(cat(sunHeader(2, 1, 8, 1, 1, 900), map), {255, 1}));
  EXPECT_EQ(big.error, "");
  EXPECT_EQ(big.numColours, 256);
  EXPECT_EQ(big.palette[1], (PaletteEntry{1, 9, 17}));
  EXPECT_EQ(big.palette[255], (PaletteEntry{255, (510 + 7) % 256, (765 + 14) % 256}));
  EXPECT_EQ(big.pixels, (Bytes{255, 1}));
}

TEST_F(SunModule, RunLengthRowsCrossRowsAndBands) {
  // Depth 8, width 3 (4 bytes per row), 9 rows. 0x80 0 is one 0x80; 0x80 31 7 is 32 sevens,
  // reaching from row 0 through the padding of rows 1 to 7 into row 8, which is a band of its own.
  const Bytes data = {0x80, 0x00, 0x05, 0x80, 0x1F, 0x07, 0x80, 0x00, 0x09};
  const Palette palette = distinctPalette();
  const Decoded d = readBytes(cat(cat(sunHeader(3, 9, 8, 2, 1, 12), colourMap(palette, 4)), data));
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.height, 9);
  Bytes expected = {0x80, 0x05, 0x07};
  for (int row = 1; row < 8; ++row) expected.insert(expected.end(), {7, 7, 7});
  expected.insert(expected.end(), {7, 7, 0x80});
  EXPECT_EQ(d.pixels, expected);

  // The same data cut inside the escape of the last row.
  const Decoded cut = readBytes(cat(cat(sunHeader(3, 9, 8, 2, 1, 12), colourMap(palette, 4)),
                                    Bytes(data.begin(), data.end() - 2)));
  EXPECT_EQ(cut.error, kReadError);
  EXPECT_EQ(cut.pixels.size(), 3u * 8);
}

TEST_F(SunModule, RunLengthEscapesAtEveryOffsetOfALargeFileDecode) {
  // 240 rows of 1000 bytes at depth 8: 0, 1 or 2 plain bytes, then runs 0x80 1 v (two copies)
  // and single 0x80 bytes (0x80 0) in turn, the last run cut by the row's end and carried into
  // the next. Over the rows an escape, its count and its value fall on every offset of the data,
  // so every place where the file is read in pieces is met.
  const uint16_t width = 1000, height = 240;
  Bytes data, expected;
  size_t carried = 0;
  uint8_t carriedValue = 0;
  for (int y = 0; y < height; ++y) {
    size_t filled = 0;
    for (; carried > 0; --carried, ++filled) expected.push_back(carriedValue);
    for (int p = 0; p < y % 3 && filled < width; ++p, ++filled) {
      data.push_back(static_cast<uint8_t>(p + 1));
      expected.push_back(static_cast<uint8_t>(p + 1));
    }
    for (int k = 0; filled < width; ++k) {
      if (k % 2 == 0) {
        const auto value = static_cast<uint8_t>(y * 7 + k);
        data.insert(data.end(), {0x80, 0x01, value});
        expected.push_back(value);
        ++filled;
        if (filled < width) {
          expected.push_back(value);
          ++filled;
        } else {
          carried = 1;
          carriedValue = value;
        }
      } else {
        data.insert(data.end(), {0x80, 0x00});
        expected.push_back(0x80);
        ++filled;
      }
    }
  }
  ASSERT_GT(data.size(), 3u * 64 * 1024);
  const Decoded d = readBytes(cat(sunHeader(width, height, 8, 2, 0, 0), data));
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.pixels.size(), expected.size());
  EXPECT_TRUE(d.pixels == expected);
}

TEST_F(SunModule, RunLengthTrueColour) {
  // Depth 24, width 1 (4 bytes per row with the pad), 2 rows: a run of 5 bytes 0x10 fills row 0
  // and its pad and begins row 1, whose green and red are literals.
  const Decoded d = readBytes(cat(sunHeader(1, 2, 24, 2, 0, 0), {0x80, 0x04, 0x10, 0x30, 0x20, 0x00}));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.pixels, (Bytes{0x10, 0x10, 0x10, 0x20, 0x30, 0x10}));
}

struct RefusalCase {
  const char* what;
  Bytes file;
  std::string message;
};

TEST_F(SunModule, HeaderRefusalsShowTheirValue) {
  const Bytes magicOnly = sunHeader(4, 4, 8, 1, 0, 0);
  const RefusalCase cases[] = {
      {"type 3", sunHeader(4, 4, 24, 3, 0, 0), "Unsupported Sun Raster Type: 3\n"},
      {"depth 4", sunHeader(4, 4, 4, 1, 0, 0), "Unsupported Sun Raster Depth: 4\n"},
      {"map length not a multiple of 3", sunHeader(4, 4, 8, 1, 1, 10), "Unsupported Sun Raster Map Length: 10\n"},
      {"depth 24 with a map of 3 bytes", sunHeader(4, 4, 24, 1, 1, 3),
       "Unsupported Sun Raster combination (depth is 32 and palette is 3)\n"},
      {"map type 0 with a map", sunHeader(4, 4, 8, 1, 0, 6), "Unsupported Sun Raster Map Type is 0 but Map Length is: 6\n"},
      {"raw map type 2", sunHeader(4, 4, 8, 1, 2, 6), "Unsupported Sun Raster colour map: 2\n"},
      {"unknown map type 3", sunHeader(4, 4, 8, 1, 3, 0), "Unsupported Sun Raster colour map: 3\n"},
      {"height 32768", sunHeader(4, 32768, 8, 1, 0, 0), "Sun Raster Height too large (32768)\n"},
      {"width 32768", sunHeader(32768, 4, 24, 1, 0, 0), "Sun Raster Width too large (32768)\n"},
      {"header cut after the magic", Bytes(magicOnly.begin(), magicOnly.begin() + 4),
       "Unsupported Sun Raster Type: 4294967295\n"},
  };
  for (const auto& c : cases) {
    const std::string name = dir.file("bad.ras");
    testsupport::writeFile(name, c.file);
    resetErrorLatch();
    uint16_t w = 0, h = 0;
    int16_t n = 0;
    Palette p{};
    EXPECT_EQ(sunReadHeader(name.c_str(), w, h, n, p), 0) << c.what;
    EXPECT_EQ(errorText, c.message) << c.what;
    Bytes band(96, 0xAB);
    sunReadBand(4, 1, 4, band.data());
    EXPECT_EQ(band, Bytes(96, 0xAB)) << c.what;
    EXPECT_EQ(errorText, c.message) << c.what;
    sunCloseReader();
  }
}

TEST_F(SunModule, MissingFileOrMagicLatchesNothingUntilTheBand) {
  for (const std::string& name : {dir.file("missing.ras"), dir.file("nomagic.ras")}) {
    testsupport::writeFile(dir.file("nomagic.ras"), Bytes(32, 0));
    resetErrorLatch();
    uint16_t w = 0, h = 0;
    int16_t n = 0;
    Palette p{};
    EXPECT_EQ(sunReadHeader(name.c_str(), w, h, n, p), 0) << name;
    EXPECT_EQ(errorFlag, 0) << name;
    Bytes band(8, 0xAB);
    sunReadBand(8, 1, 8, band.data());
    EXPECT_EQ(errorText, kReadError) << name;
    EXPECT_EQ(band, Bytes(8, 0xAB)) << name;
  }
}

TEST_F(SunModule, ShortPixelDataIsAnErrorAtEveryDepth) {
  for (uint32_t depth : {1u, 8u, 24u, 32u}) {
    const Decoded d = readBytes(cat(sunHeader(16, 2, depth, 1, 0, 0), Bytes(depth * 2 + 1, 0x41)));
    EXPECT_EQ(d.error, kReadError) << "depth " << depth;
  }
}

TEST_F(SunModule, TypeThreeCorpusFileIsRefused) {
  const Decoded d = readAll(dataFile("hopper.ras"));
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.error, "Unsupported Sun Raster Type: 3\n");
}

// --- writer -----------------------------------------------------------------------------------

TEST_F(SunModule, TrueColourIsDepth32WithLengthOfTheRows) {
  const std::string name = dir.file("tc.ras");
  Bytes rgb;
  for (int i = 0; i < 10 * 2; ++i) rgb.insert(rgb.end(), {static_cast<uint8_t>(i), 100, static_cast<uint8_t>(200 + i)});
  writeImage(name, 10, 2, 0, Palette{}, rgb);
  EXPECT_EQ(errorFlag, 0);
  // Each pixel: a pad byte of 255, then blue, green, red.
  Bytes expected = sunHeader(10, 2, 32, 1, 0, 0, 80);
  for (int i = 0; i < 10 * 2; ++i) expected.insert(expected.end(), {255, static_cast<uint8_t>(200 + i), 100, static_cast<uint8_t>(i)});
  EXPECT_EQ(testsupport::readFile(name), expected);
}

TEST_F(SunModule, BlackAndWhiteIsDepthOneWithoutMap) {
  Palette whiteBlack{}, blackWhite{};
  whiteBlack[0] = kWhite;
  whiteBlack[1] = kBlack;
  blackWhite[0] = kBlack;
  blackWhite[1] = kWhite;
  // Width 20: three bytes carry the pixels (the third ends in four zero bits), a zero byte pads.
  Bytes px(20, 0);
  for (size_t x : {0u, 2u, 8u, 15u, 19u}) px[x] = 1;
  writeImage(dir.file("wb.ras"), 20, 1, 2, whiteBlack, px);
  EXPECT_EQ(testsupport::readFile(dir.file("wb.ras")),
            cat(sunHeader(20, 1, 1, 1, 0, 0, 4), {0xA0, 0x81, 0x10, 0x00}));
  // Entry 0 black: the bits are inverted so that the file still reads as the same picture.
  writeImage(dir.file("bw.ras"), 20, 1, 2, blackWhite, px);
  EXPECT_EQ(testsupport::readFile(dir.file("bw.ras")),
            cat(sunHeader(20, 1, 1, 1, 0, 0, 4), {0x5F, 0x7E, 0xE0, 0x00}));
  for (const char* file : {"wb.ras", "bw.ras"}) {
    const Decoded d = readAll(dir.file(file));
    EXPECT_EQ(expand(d.pixels, d.palette), expand(px, file[0] == 'w' ? whiteBlack : blackWhite)) << file;
  }
}

struct WriterCase {
  const char* what;
  int16_t colours;
  uint16_t width;
  bool blackAndWhite;  // entries 0 and 1 white and black, else distinct colours
  uint32_t depth, mapType, mapLength, length;  // of a 3-row image
};

TEST_F(SunModule, WriterChoosesDepthMapAndLength) {
  const WriterCase cases[] = {
      {"two colours that are not black and white", 2, 8, false, 8, 1, 6, 24},
      {"one colour", 1, 8, false, 8, 1, 3, 24},
      {"three colours", 3, 8, false, 8, 1, 9, 24},
      {"sixteen colours", 16, 8, false, 8, 1, 48, 24},
      {"256 colours, odd width: a pad byte per row", 256, 5, false, 8, 1, 768, 18},
      {"black and white, width 17", 2, 17, true, 1, 0, 0, 12},
  };
  Palette palette = distinctPalette();
  for (const auto& c : cases) {
    Palette used = palette;
    if (c.blackAndWhite) {
      used[0] = kWhite;
      used[1] = kBlack;
    }
    const std::string name = dir.file("w.ras");
    const Bytes px = testIndices(c.width, 3, c.colours);
    writeImage(name, c.width, 3, c.colours, used, px);
    EXPECT_EQ(errorFlag, 0) << c.what;
    const Bytes file = testsupport::readFile(name);
    const Bytes head = sunHeader(c.width, 3, c.depth, 1, c.mapType, c.mapLength, c.length);
    ASSERT_EQ(file.size(), head.size() + c.mapLength + c.length) << c.what;
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 32), head) << c.what;
    EXPECT_EQ(Bytes(file.begin() + 32, file.begin() + 32 + c.mapLength), colourMap(used, c.mapLength / 3)) << c.what;
    const Decoded d = readAll(name);
    EXPECT_EQ(d.error, "") << c.what;
    EXPECT_EQ(expand(d.pixels, d.palette), expand(px, used)) << c.what;
  }
}

TEST_F(SunModule, WriteFailures) {
  // A file that cannot be created latches nothing; the band and close routines do nothing.
  const Bytes px(16, 1);
  EXPECT_EQ(sunWriteHeader(4, 4, 16, dir.file("missing/x.ras").c_str(), distinctPalette()), 0);
  sunWriteBand(4, 4, 4, px.data());
  sunCloseWriter();
  EXPECT_EQ(errorFlag, 0);

  struct FullCase {
    int16_t colours;
    uint16_t width;
    std::string message;
  };
  // Rows longer than the stream's buffer fail at once, with the message of their depth.
  for (const FullCase& c : {FullCase{16, 2720, "Error writin Sun Raster file\n"},
                            FullCase{2, 2720 * 8, "Error writing Sun Raster file\n"},
                            FullCase{0, 2720, "Error writing Sun Raster file\n"}}) {
    resetErrorLatch();
    Palette bw{};
    bw[0] = kWhite;
    ASSERT_EQ(sunWriteHeader(c.width, 8, c.colours, "/dev/full", bw), 1);
    const Bytes band(static_cast<size_t>(c.width) * 8 * 3, 1);
    sunWriteBand(c.width, 8, c.width, band.data());
    sunCloseWriter();
    EXPECT_EQ(errorText, c.message) << c.colours;
  }
  // A small image fails only when the stream is flushed.
  resetErrorLatch();
  ASSERT_EQ(sunWriteHeader(4, 4, 0, "/dev/full", Palette{}), 1);
  sunWriteBand(4, 4, 4, Bytes(48, 1).data());
  EXPECT_EQ(errorFlag, 0);
  sunCloseWriter();
  EXPECT_EQ(errorText, std::string("Error writing Sun Raster file\n"));
}

// --- interoperability -------------------------------------------------------------------------

// ImageMagick and GraphicsMagick take the pad byte of depth 32 for alpha: the picture is laid
// over a background, which shows wherever they see a pixel that is not opaque.
const char* const kNetpbm = "rasttopnm ours.ras | ppmtoppm";
const char* const kMagick = "convert-im6.q16 ours.ras -background '#FF00FF' -flatten -depth 8 ppm:-";
const char* const kGraphics = "gm convert ours.ras -background '#FF00FF' -flatten -depth 8 ppm:-";

struct WriteInteropCase {
  const char* what;
  int16_t colours;  // 0: true colour
  bool blackAndWhite;
};

TEST_F(SunModule, PeersReadOurFilesToOurPixels) {
  REQUIRE_PEER("rasttopnm");
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("gm");
  const WriteInteropCase cases[] = {
      {"black and white", 2, true},  {"two colours", 2, false}, {"three colours", 3, false},
      {"16 colours", 16, false},     {"17 colours", 17, false}, {"256 colours", 256, false},
      {"true colour", 0, false},
  };
  for (const auto& c : cases) {
    for (uint16_t width : {17, 16}) {
      const std::string what = std::string(c.what) + ", width " + std::to_string(width);
      const uint16_t height = 11;
      Palette palette = distinctPalette();
      if (c.blackAndWhite) {
        palette[0] = kWhite;
        palette[1] = kBlack;
      }
      Bytes pixels, expected;
      if (c.colours > 0) {
        pixels = testIndices(width, height, c.colours);
        expected = expand(pixels, palette);
      } else {
        pixels = testsupport::photoPixels(width, height);
        expected = pixels;
      }
      writeImage(dir.file("ours.ras"), width, height, c.colours, palette, pixels);
      ASSERT_EQ(errorFlag, 0) << what;
      expectPeersDecodeTo({kNetpbm, kMagick, kGraphics}, dir, width, height, expected, what);
    }
  }
}

struct ReadInteropCase {
  const char* what;
  std::string make;    // shell command writing "peer.ras" from "in.ppm"
  std::string decode;  // the reference decoder of "peer.ras"
  int colours;         // 0: a photograph with many colours
  uint8_t depth, type;  // of the peer's file
};

// How each peer decodes the file peer.ras to a PPM picture on its standard output.
const std::string netpbm = "rasttopnm peer.ras | ppmtoppm";
const std::string magick = "convert-im6.q16 peer.ras -depth 8 ppm:-";
const std::string graphics = "gm convert peer.ras -depth 8 ppm:-";

TEST_F(SunModule, FilesOfPeersReadToThePixelsThePeerDecodes) {
  REQUIRE_PEER("pnmtorast");
  REQUIRE_PEER("rasttopnm");
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("gm");
  const ReadInteropCase cases[] = {
      {"pnmtorast, bitmap", "ppmtopgm in.ppm | pgmtopbm -threshold | pnmtorast -standard > peer.ras", netpbm, 16, 1, 1},
      {"pnmtorast -rle, bitmap", "ppmtopgm in.ppm | pgmtopbm -threshold | pnmtorast -rle > peer.ras", netpbm, 16, 1, 2},
      {"pnmtorast, palette", "pnmtorast -standard in.ppm > peer.ras", netpbm, 40, 8, 1},
      {"pnmtorast -rle, palette", "pnmtorast -rle in.ppm > peer.ras", netpbm, 3, 8, 2},
      {"pnmtorast, grey", "ppmtopgm in.ppm | pnmtorast -standard > peer.ras", netpbm, 0, 8, 1},
      {"pnmtorast, true colour", "pnmtorast -standard in.ppm > peer.ras", netpbm, 0, 24, 1},
      {"ImageMagick, palette", "convert-im6.q16 in.ppm -type palette sun:peer.ras", magick, 100, 8, 1},
      {"GraphicsMagick, palette", "gm convert in.ppm -colors 16 sun:peer.ras", graphics, 16, 8, 1},
      {"GraphicsMagick, bitmap", "gm convert in.ppm -monochrome sun:peer.ras", graphics, 16, 1, 1},
  };
  for (const auto& c : cases) {
    for (uint16_t width : {13, 24}) {
      const std::string what = std::string(c.what) + ", width " + std::to_string(width);
      const uint16_t height = 30;
      const Bytes rgb = c.colours > 0 ? expand(testIndices(width, height, c.colours), distinctPalette())
                                      : testsupport::photoPixels(width, height);
      testsupport::writeFile(dir.file("in.ppm"), testsupport::makePpm(width, height, rgb));
      const auto made = testsupport::runShell(c.make, dir.path());
      ASSERT_EQ(made.status, 0) << what << ": " << made.err;
      const Bytes file = testsupport::readFile(dir.file("peer.ras"));
      ASSERT_GE(file.size(), 32u) << what;
      EXPECT_EQ(file[15], c.depth) << what;
      EXPECT_EQ(file[23], c.type) << what;
      const auto reference = peerDecode(c.decode, dir);
      const Decoded d = readAll(dir.file("peer.ras"));
      EXPECT_EQ(d.error, "") << what;
      EXPECT_EQ(d.width, reference.width) << what;
      EXPECT_EQ(d.height, reference.height) << what;
      EXPECT_TRUE(pictureOf(d) == reference.rgb) << what;
    }
  }
}

// A depth-8 file without a colour map holds grey levels: every peer reads it as grey, index i
// being the level i. An odd width shows the pad byte of each row.
TEST_F(SunModule, DepthEightWithoutMapReadsAsThePeersGrey) {
  REQUIRE_PEER("rasttopnm");
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("gm");
  struct Case {
    const char* what;
    uint32_t mapType;
    std::vector<std::string> peers;  // ImageMagick and GraphicsMagick refuse an empty RGB map
  };
  const Case cases[] = {
      {"map type 0", 0, {netpbm, magick, graphics}},
      {"map type 1 with no entries", 1, {netpbm}},
  };
  for (const auto& c : cases) {
    for (uint16_t width : {13, 24}) {
      const std::string what = std::string(c.what) + ", width " + std::to_string(width);
      const uint16_t height = 30;
      const Bytes rgb = testsupport::photoPixels(width, height);
      const uint32_t stored = (width + 1u) / 2 * 2 * height;  // the length field: the rows as stored
      Bytes file = sunHeader(width, height, 8, 1, c.mapType, 0, stored);
      for (size_t y = 0; y < height; ++y) {
        for (size_t x = 0; x < width; ++x) file.push_back(rgb[3 * (y * width + x) + 1]);
        if (width % 2 != 0) file.push_back(0xEE);
      }
      testsupport::writeFile(dir.file("peer.ras"), file);
      const Decoded d = readAll(dir.file("peer.ras"));
      EXPECT_EQ(d.error, "") << what;
      EXPECT_EQ(d.numColours, 256) << what;
      expectPeersDecodeTo(c.peers, dir, d.width, d.height, pictureOf(d), what);
    }
  }
}

// Pixel values past the end of the colour map, where the peers part: ImageMagick gives them
// entry 0's colour (and warns), GraphicsMagick refuses the file, and rasttopnm reads on past its
// map (black for most values, others what lies beyond it). They stay black, uncompressed and
// run-length encoded.
TEST_F(SunModule, ValuesPastTheColourMapAreBlack) {
  const Palette palette = distinctPalette();
  const Bytes indices = {0, 1, 2, 3, 4, 200, 255, 2, 1, 0, 5, 0x80, 3, 3};  // 7 x 2: a pad byte per row
  for (uint32_t type : {1u, 2u}) {
    const std::string what = type == 1 ? "uncompressed" : "run-length";
    Bytes file = sunHeader(7, 2, 8, type, 1, 3 * 3);
    const Bytes map = colourMap(palette, 3);
    file.insert(file.end(), map.begin(), map.end());
    for (size_t at = 0; at < indices.size(); at += 7) {
      for (size_t x = 0; x < 7; ++x) {
        file.push_back(indices[at + x]);
        if (type == 2 && indices[at + x] == 0x80) file.push_back(0);  // 0x80 0 is one 0x80
      }
      file.push_back(0);
    }
    testsupport::writeFile(dir.file("peer.ras"), file);
    const Decoded d = readAll(dir.file("peer.ras"));
    ASSERT_EQ(d.error, "") << what;
    Bytes expected;
    for (uint8_t v : indices) {
      const PaletteEntry c = v < 3 ? palette[v] : kBlack;
      expected.insert(expected.end(), c.begin(), c.end());
    }
    EXPECT_EQ(d.numColours, 3) << what;
    EXPECT_TRUE(pictureOf(d) == expected) << what;
  }
}

TEST_F(SunModule, TrueColourOfImageMagickIsTypeThreeAndRefused) {
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("gm");
  testsupport::writeFile(dir.file("in.ppm"), testsupport::makePpm(5, 3, testsupport::photoPixels(5, 3)));
  for (const std::string make : {"convert-im6.q16 in.ppm sun:peer.ras", "gm convert in.ppm sun:peer.ras"}) {
    ASSERT_EQ(testsupport::runShell(make, dir.path()).status, 0) << make;
    EXPECT_EQ(readAll(dir.file("peer.ras")).error, "Unsupported Sun Raster Type: 3\n") << make;
  }
}

// A run-length encoded 640x400 bitmap whose length field gives the decoded size. The netpbm
// reader does not take it, so ImageMagick is the reference.
TEST_F(SunModule, RunLengthCorpusFileReadsToThePixelsThePeerDecodes) {
  REQUIRE_PEER("convert-im6.q16");
  const auto reference = peerDecode("convert-im6.q16 '" + dataFile("sunraster.im1") + "' -depth 8 ppm:-", dir);
  const Decoded d = readAll(dataFile("sunraster.im1"));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.width, 640);
  EXPECT_EQ(d.height, 400);
  EXPECT_EQ(reference.width, 640);
  EXPECT_TRUE(pictureOf(d) == reference.rgb);
}

// The whole program: true colour goes through unchanged, and a palette image read from PCX
// keeps its colours.
TEST_F(SunModule, ProgramWritesFilesPeersRead) {
  REQUIRE_PEER("rasttopnm");
  REQUIRE_PEER("ppmtopcx");
  const uint16_t width = 45, height = 19;
  const Bytes rgb = testsupport::photoPixels(width, height);
  testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(width, height, rgb));
  auto r = testsupport::runChromav({"-s", "in.raw", "ours.ras"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  auto pic = peerDecode(kNetpbm, dir);
  EXPECT_EQ(pic.width, width);
  EXPECT_TRUE(pic.rgb == rgb);

  const Bytes paletteRgb = expand(testIndices(width, height, 30), distinctPalette());
  testsupport::writeFile(dir.file("in.ppm"), testsupport::makePpm(width, height, paletteRgb));
  ASSERT_EQ(testsupport::runShell("ppmtopcx -8bit in.ppm > in.pcx", dir.path()).status, 0);
  r = testsupport::runChromav({"-s", "-o", "in.pcx", "ours.ras"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  pic = peerDecode(kNetpbm, dir);
  EXPECT_TRUE(pic.rgb == paletteRgb);
}

struct ProgramCase {
  const char* what;
  std::vector<std::string> args;  // of the run writing "ours.ras"
  uint32_t depth, mapLength;      // the header the file must have
  std::string source;             // when set, a peer's decoding of the input: the picture itself
};

// The whole program on palette images: the run-length encoded bitmap becomes a plain depth-1
// file, and true colour reduced to 17 colours at an odd width takes depth 8 with its map and a
// pad byte per row. The peers decode each file to the pixels the program reads back from it.
TEST_F(SunModule, ProgramWritesPaletteImagesPeersAgreeOn) {
  REQUIRE_PEER("rasttopnm");
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("gm");
  const uint16_t width = 37, height = 21;
  testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(width, height, testsupport::photoPixels(width, height)));
  testsupport::writeFile(dir.file("bitmap.im1"), testsupport::readFile(dataFile("sunraster.im1")));
  const ProgramCase cases[] = {
      {"run-length bitmap", {"-s", "-o", "bitmap.im1", "ours.ras"}, 1, 0, "convert-im6.q16 bitmap.im1 -depth 8 ppm:-"},
      {"true colour to 17 colours", {"-s", "-o", "-8", "-c17", "in.raw", "ours.ras"}, 8, 51, ""},
  };
  for (const auto& c : cases) {
    auto r = testsupport::runChromav(c.args, dir.path());
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    const Bytes file = testsupport::readFile(dir.file("ours.ras"));
    ASSERT_GE(file.size(), 32u) << c.what;
    EXPECT_EQ(file[15], c.depth) << c.what;
    EXPECT_EQ(file[31], c.mapLength) << c.what;
    r = testsupport::runChromav({"-r", "-o", "ours.ras", "back.raw"}, dir.path());
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    const auto back = testsupport::parseRaw(testsupport::readFile(dir.file("back.raw")));
    if (!c.source.empty()) {
      const auto source = peerDecode(c.source, dir);
      EXPECT_EQ(back.width, source.width) << c.what;
      EXPECT_TRUE(back.rgb == source.rgb) << c.what;
    }
    expectPeersDecodeTo({kNetpbm, kMagick, kGraphics}, dir, back.width, back.height, back.rgb, c.what);
  }
}

}  // namespace
