// The TIFF module on its own: which images it accepts and how their samples reach the band, the
// files it writes, and how the library's reports reach the latch and the warning log.
#include "formats/tiff/tiff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "formats/tiff/tiff_testutil.h"
#include "image/errorlatch.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;
using tifftest::TiffFile;

// These are the numbers the TIFF tags store. SEPARATED and LZW are both 5 but belong to different
// tags, photometric and compression.
constexpr uint16_t MINISWHITE = 0, MINISBLACK = 1, RGB = 2, PALETTE = 3, SEPARATED = 5;
constexpr uint16_t NONE = 1, LZW = 5;

// Runs in a fresh directory: the warning log is made in the current directory.
class TiffModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a null buffer getcwd allocates the result itself, so the text is copied into
    // previousDir before the buffer is freed.
    char* cwd = getcwd(nullptr, 0);
    previousDir = cwd;
    std::free(cwd);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    resetErrorLatch();
  }
  // Both sides are closed here because several tests stop with a file still open, for instance
  // when an ASSERT returns early. The directory is left before dir, a member, is destroyed, which
  // happens only after TearDown.
  void TearDown() override {
    tiffCloseReader();
    tiffCloseWriter();
    EXPECT_EQ(chdir(previousDir.c_str()), 0);
  }
  // Writes a fixture; the library's reports while doing so are not the module's.
  std::string make(const TiffFile& file, const std::string& name = "in.tif") {
    // The latch is cleared after the fixture is written, so a test that wants an earlier message
    // in the latch has to set it after calling make. Calls without a name overwrite the same
    // in.tif.
    const std::string path = dir.file(name);
    EXPECT_TRUE(tifftest::writeTiff(path, file)) << name;
    resetErrorLatch();
    return path;
  }
  bool logExists() const { return testsupport::fileExists(dir.file("tiffwarn.log")); }
  std::string logText() const {
    const Bytes b = testsupport::readFile(dir.file("tiffwarn.log"));
    return std::string(b.begin(), b.end());
  }

  TempDir dir;
  std::string previousDir;
};

// A whole image through the reader, band by band, with rows `pitch` pixels apart so that a row
// written at the wrong offset shows; the result holds `width` pixels per row.
struct Decoded {
  // The starting values -1 and -99 are neither a status nor a colour count the tests expect, so a
  // value that was never filled in shows up in the comparisons.
  int16_t status = -1;
  uint16_t width = 0;
  uint16_t height = 0;
  int16_t numColours = -99;
  Palette palette{};
  Bytes pixels;
};

// The latch must be clear on entry, since a set errorFlag ends the loop before the first band.
// When a band raises an error, its rows are still appended and no further band is read, so pixels
// may then hold fill bytes. A refused header returns early without closing the reader; TearDown
// does that.
Decoded decode(const std::string& path) {
  Decoded d;
  d.status = tiffReadHeader(path.c_str(), d.width, d.height, d.numColours, d.palette);
  if (d.status != 1) return d;
  // A positive colour count means one index byte per pixel; zero means three bytes, red, green and
  // blue.
  const size_t depth = d.numColours > 0 ? 1 : 3;
  const uint16_t pitch = static_cast<uint16_t>(d.width + 5);
  for (uint32_t top = 0; top < d.height && errorFlag == 0; top += BAND_ROWS) {
    // The last band is cut to the rows that remain: with bands of 8 rows, a height of 21 is read
    // as 8, 8 and 5.
    const auto n = static_cast<uint16_t>(std::min<uint32_t>(BAND_ROWS, d.height - top));
    // The buffer has room for a full band even when fewer rows are asked for. Its 0xEE fill marks
    // the five spare pixels at the end of each row, so a row stored without regard to the pitch
    // drags fill into the result or loses samples.
    Bytes band(depth * pitch * BAND_ROWS, 0xEE);
    tiffReadBand(d.width, n, pitch, band.data());
    for (uint16_t r = 0; r < n; ++r) {
      // For an RGB image 9 pixels wide the pitch is 14, so row 1 starts at byte 3 * 1 * 14 = 42
      // and 27 bytes are kept from there.
      const auto start = band.begin() + static_cast<std::ptrdiff_t>(depth * r * pitch);
      d.pixels.insert(d.pixels.end(), start, start + static_cast<std::ptrdiff_t>(depth * d.width));
    }
  }
  tiffCloseReader();
  return d;
}

// Turns a list of colours into the layout of the ColorMap tag: all reds, then all greens, then all
// blues. With 256 entries, component c of colour i lands at c * 256 + i, so colour 1 = {200, 100,
// 0} is stored at 1, 257 and 513.
std::vector<uint16_t> colorMap(const std::vector<std::array<uint16_t, 3>>& entries) {
  std::vector<uint16_t> map(3 * entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t c = 0; c < 3; ++c) map[c * entries.size() + i] = entries[i][c];
  }
  return map;
}

// firstEntries is compared from index 0 on and lastEntry at numColours - 1, which together catch a
// ramp that runs the wrong way or stops short.
struct PaletteCase {
  const char* what;
  TiffFile file;
  int16_t numColours;
  std::vector<PaletteEntry> firstEntries;  // the palette's first entries
  PaletteEntry lastEntry;
  Bytes indices;
};

// Indices keep the stored sample values even for min-is-white images; only the palette is
// reversed. In the 1-bit case the row 0xA5 0xC0 is 10100101 11 followed by six padding bits, and
// the next row starts on a new byte. In the odd-width 4-bit case the low half of 0x4F is padding
// and must not appear as a pixel.
TEST_F(TiffModule, GreyAndPaletteImagesGiveTheirPaletteAndOneIndexPerPixel) {
  std::vector<std::array<uint16_t, 3>> sixteenBitMap(16);
  // Red and green have equal high and low bytes, so blue is what tells the two apart: 0x00FF must
  // become 0, where taking the low byte would give 255. Entry 1 is 0x1111, 0xEEEE, 0x00FF and must
  // come out as 0x11, 0xEE, 0x00.
  for (uint16_t i = 0; i < 16; ++i) sixteenBitMap[i] = {uint16_t(i * 0x1111), uint16_t(0xFFFF - i * 0x1111), 0x00FF};
  // No value in this map exceeds 255. Reducing it to high bytes, as is right for the 16-bit map,
  // would turn the whole palette black.
  std::vector<std::array<uint16_t, 3>> eightBitMap(256, {0, 0, 0});
  eightBitMap[0] = {10, 20, 30};
  eightBitMap[1] = {200, 100, 0};
  eightBitMap[255] = {255, 254, 253};
  const PaletteCase cases[] = {
      {"1-bit min-is-white, ten pixels a row",
       {.width = 10, .height = 2, .bitsPerSample = 1, .photometric = MINISWHITE,
        .planes = {{0xA5, 0xC0, 0x01, 0x7F}}},
       2,
       {{255, 255, 255}, {0, 0, 0}},
       {0, 0, 0},
       {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, /**/ 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
      {"1-bit min-is-black",
       {.width = 3, .height = 1, .bitsPerSample = 1, .photometric = MINISBLACK, .planes = {{0x40}}},
       2,
       {{0, 0, 0}, {255, 255, 255}},
       {255, 255, 255},
       {0, 1, 0}},
      {"4-bit min-is-black, an odd width",
       {.width = 5, .height = 2, .bitsPerSample = 4, .photometric = MINISBLACK,
        .planes = {{0x01, 0x23, 0x4F, 0xFE, 0xDC, 0xB0}}},
       16,
       {{0, 0, 0}, {17, 17, 17}, {34, 34, 34}},
       {255, 255, 255},
       {0, 1, 2, 3, 4, 15, 14, 13, 12, 11}},
      {"4-bit min-is-white",
       {.width = 2, .height = 1, .bitsPerSample = 4, .photometric = MINISWHITE, .planes = {{0x0F}}},
       16,
       {{255, 255, 255}, {238, 238, 238}},
       {0, 0, 0},
       {0, 15}},
      {"8-bit min-is-white",
       {.width = 3, .height = 1, .bitsPerSample = 8, .photometric = MINISWHITE, .planes = {{0, 7, 255}}},
       256,
       {{255, 255, 255}, {254, 254, 254}},
       {0, 0, 0},
       {0, 7, 255}},
      {"8-bit palette whose map holds 8-bit values: taken as they are",
       {.width = 3, .height = 1, .bitsPerSample = 8, .photometric = PALETTE,
        .colorMap = colorMap(eightBitMap), .planes = {{1, 0, 255}}},
       256,
       {{10, 20, 30}, {200, 100, 0}, {0, 0, 0}},
       {255, 254, 253},
       {1, 0, 255}},
      {"4-bit palette with 16-bit values: every component becomes its high byte",
       {.width = 4, .height = 1, .bitsPerSample = 4, .photometric = PALETTE,
        .colorMap = colorMap(sixteenBitMap), .planes = {{0x1F, 0x80}}},
       16,
       {{0x00, 0xFF, 0x00}, {0x11, 0xEE, 0x00}},
       {0xFF, 0x00, 0x00},
       {1, 15, 8, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resetErrorLatch();
    const Decoded d = decode(make(c.file));
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(errorFlag, 0) << errorText;
    EXPECT_EQ(d.width, c.file.width);
    EXPECT_EQ(d.height, c.file.height);
    EXPECT_EQ(d.numColours, c.numColours);
    for (size_t i = 0; i < c.firstEntries.size(); ++i) EXPECT_EQ(d.palette[i], c.firstEntries[i]) << i;
    EXPECT_EQ(d.palette[static_cast<size_t>(c.numColours - 1)], c.lastEntry);
    EXPECT_EQ(d.pixels, c.indices);
  }
}

TEST_F(TiffModule, GreyLevelsOfEightBitImagesAreEvenlySpread) {
  // The fixture's defaults supply a 4 x 1 image of 8 bits, so only four levels occur in it, yet
  // all 256 palette entries must be filled.
  const Decoded d = decode(make({.photometric = MINISBLACK, .planes = {{0, 1, 2, 3}}}));
  ASSERT_EQ(d.numColours, 256);
  for (size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(d.palette[i], (PaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i)})) << i;
  }
}

// Planes of `width` x `height` test samples, and the red, green, blue pixels they make.
struct RgbPicture {
  Bytes interleaved;  // red, green, blue (and a fourth sample when asked) per pixel
  std::vector<Bytes> planes;
  Bytes rgb;
};
// Builds the same picture in both storage layouts, along with the pixels the reader should return.
// The first three samples come from rgb; a fourth follows its own pattern, 5, 36, 67 and so on
// modulo 256, and is left out of rgb so that the comparison notices if it is taken for a colour.
RgbPicture rgbPicture(uint16_t width, uint16_t height, int samples) {
  RgbPicture p;
  p.rgb = testsupport::photoPixels(width, height, 7);
  p.planes.assign(static_cast<size_t>(samples), Bytes());
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    for (int s = 0; s < samples; ++s) {
      const uint8_t v = s < 3 ? p.rgb[3 * i + static_cast<size_t>(s)] : static_cast<uint8_t>(i * 31 + 5);
      p.interleaved.push_back(v);
      p.planes[static_cast<size_t>(s)].push_back(v);
    }
  }
  return p;
}

// planar is the value of the PlanarConfig tag: 1 keeps the samples of a pixel together, 2 stores
// one plane per sample.
struct RgbCase {
  const char* what;
  uint16_t samples;
  uint16_t planar;
  uint16_t compression;
  uint32_t rowsPerStrip;
};

// The strip lengths are chosen against the band length. With 21 rows, strips of 13 end after rows
// 12 and 20, while bands of 8 end after rows 7 and 15, so bands begin and end inside a strip. LZW
// data can only be decoded from the start of its strip, which makes planes the hard case: the rows
// of one band lie in three separate strips.
TEST_F(TiffModule, RgbImagesInEveryLayoutGiveTheirRedGreenBlue) {
  const RgbCase cases[] = {
      {"3 samples, contiguous", 3, 1, NONE, 8},
      {"4 samples, contiguous: the fourth is dropped", 4, 1, NONE, 5},
      {"3 planes, uncompressed", 3, 2, NONE, 20},
      {"3 planes, LZW strips longer than a band", 3, 2, LZW, 13},
      {"3 planes, LZW, the whole image one strip", 3, 2, LZW, 1000},
      {"4 planes, LZW: the fourth is never read", 4, 2, LZW, 6},
      {"3 samples, contiguous, LZW in one strip", 3, 1, LZW, 1000},
  };
  const uint16_t width = 9, height = 21;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resetErrorLatch();
    const RgbPicture p = rgbPicture(width, height, c.samples);
    TiffFile file{.width = width, .height = height, .samplesPerPixel = c.samples, .photometric = RGB,
                  .planarConfig = c.planar, .compression = c.compression, .rowsPerStrip = c.rowsPerStrip};
    // Contiguous samples are passed as a single entry holding whole pixels; separate planes are
    // passed as one entry per sample, including the fourth.
    file.planes = c.planar == 2 ? p.planes : std::vector<Bytes>{p.interleaved};
    const Decoded d = decode(make(file));
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(errorFlag, 0) << errorText;
    // Zero colours stands for true colour, and decode relies on it to take three bytes per pixel.
    EXPECT_EQ(d.numColours, 0);
    EXPECT_EQ(d.pixels, p.rgb);
  }
}

struct RefusalCase {
  const char* what;
  TiffFile file;
  std::string message;
};

TEST_F(TiffModule, UnsupportedImagesAreRefusedWithTheOffendingValue) {
  // A 1-bit image has two colours, so its map takes 3 * 2 = 6 values.
  const std::vector<uint16_t> map2(6, 0);
  const RefusalCase cases[] = {
      {"16-bit grey", {.bitsPerSample = 16}, "Unsupported TIFF bits per sample: 16\n"},
      {"2-bit grey", {.bitsPerSample = 2}, "Unsupported TIFF bits per sample: 2\n"},
      {"16-bit RGB", {.bitsPerSample = 16, .samplesPerPixel = 3, .photometric = RGB},
       "Unsupported TIFF bits per sample: 16\n"},
      {"grey with a second sample", {.samplesPerPixel = 2}, "Unsupported TIFF samples per pixel: 2\n"},
      {"palette with two samples: samples are checked before bits",
       {.bitsPerSample = 1, .samplesPerPixel = 2, .photometric = PALETTE, .colorMap = map2},
       "Unsupported TIFF samples per pixel: 2\n"},
      {"RGB of one sample", {.samplesPerPixel = 1, .photometric = RGB},
       "Unsupported TIFF samples per pixel: 1\n"},
      {"CMYK", {.samplesPerPixel = 4, .photometric = SEPARATED}, "Unsupported TIFF photometric mode: 5\n"},
      {"no Photometric tag", {.photometric = tifftest::NO_PHOTOMETRIC},
       "Unsupported TIFF photometric mode: -1\n"},
  };
  // No case resets the latch itself, because make does so after writing the fixture.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TiffFile file = c.file;
    // 64 bytes cover the largest row here, 4 pixels * 3 samples * 16 bits = 24 bytes; writeTiff
    // cuts the plane to the size the fields call for.
    file.planes = {Bytes(64, 0)};
    const std::string path = make(file);
    uint16_t w = 0, h = 0;
    int16_t n = -7;
    Palette palette{};
    EXPECT_EQ(tiffReadHeader(path.c_str(), w, h, n, palette), 0);
    EXPECT_EQ(errorText, c.message);
    EXPECT_EQ(n, -7);  // nothing claimed about the colours
    Bytes band(64 * 3, 0xEE);
    tiffReadBand(4, 1, 4, band.data());  // harmless: nothing is open
    EXPECT_EQ(errorText, c.message);
    EXPECT_EQ(band, Bytes(64 * 3, 0xEE));
  }
}

// ImageWidth and ImageLength are 32-bit fields; the descriptor holds 16 bits. A wrapped width
// would size the band for fewer pixels than the library then reads into it.
TEST_F(TiffModule, SizesBeyondSixteenBitsAreRefusedBeforeAnyRowIsRead) {
  // The reported sizes are what the header call leaves in its outputs on refusal: the dimension
  // that does not fit is held at 0xFFFF, and the other keeps its true value. Wrapping would have
  // given 65552 - 65536 = 16 and 65537 - 65536 = 1, both plausible sizes.
  struct Case {
    const char* what;
    uint32_t width, height;
    std::string message;
    uint16_t reportedWidth, reportedHeight;
  };
  const Case cases[] = {
      {"width 65552 (16 when wrapped)", 65552, 1, "Unsupported TIFF image width: 65552\n", 0xFFFF, 1},
      {"length 65537 (1 when wrapped)", 1, 65537, "Unsupported TIFF image length: 65537\n", 1, 0xFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resetErrorLatch();
    // writeTiff pads the empty plane with zeros to the full image, and 65537 rows per strip keep
    // the tall image in one strip.
    const std::string path =
        make({.width = c.width, .height = c.height, .rowsPerStrip = 65537, .planes = {Bytes{}}});
    uint16_t w = 0, h = 0;
    int16_t n = 0;
    Palette palette{};
    EXPECT_EQ(tiffReadHeader(path.c_str(), w, h, n, palette), 0);
    EXPECT_EQ(errorText, c.message);
    EXPECT_EQ(w, c.reportedWidth);
    EXPECT_EQ(h, c.reportedHeight);
    EXPECT_FALSE(logExists());
  }
}

// A band narrower than the file's rows: the library's row must not be read into it.
TEST_F(TiffModule, RowLargerThanTheBandRowIsNotRead) {
  // Each file is 16 pixels wide and the band only 6, so every way the reader has of moving samples
  // meets a row that is too long. The 4-bit row is too long even while packed: 8 bytes against the
  // 6 of the band row.
  struct Case {
    const char* what;
    TiffFile file;
    size_t bytesPerPixel;
  };
  const Case cases[] = {
      {"8-bit indices", {.width = 16, .height = 1, .planes = {Bytes(16, 9)}}, 1},
      {"4-bit indices", {.width = 16, .height = 1, .bitsPerSample = 4, .planes = {Bytes(8, 9)}}, 1},
      {"RGB straight into the band",
       {.width = 16, .height = 1, .samplesPerPixel = 3, .photometric = RGB, .planes = {Bytes(48, 9)}}, 3},
      {"RGB with 4 samples",
       {.width = 16, .height = 1, .samplesPerPixel = 4, .photometric = RGB, .planes = {Bytes(64, 9)}}, 3},
      {"RGB planes",
       {.width = 16, .height = 1, .samplesPerPixel = 3, .photometric = RGB, .planarConfig = 2,
        .planes = {Bytes(16, 9), Bytes(16, 9), Bytes(16, 9)}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resetErrorLatch();
    const std::string path = make(c.file);
    uint16_t w = 0, h = 0;
    int16_t n = 0;
    Palette palette{};
    ASSERT_EQ(tiffReadHeader(path.c_str(), w, h, n, palette), 1);
    ASSERT_EQ(w, 16);
    // Exactly one row of 6 pixels: any byte beyond it is outside the buffer.
    std::vector<uint8_t> band(6 * c.bytesPerPixel, 0xEE);
    tiffReadBand(6, 1, 6, band.data());
    // The refusal is the module's own message, and the fill must be intact: not even the first 6
    // pixels may be delivered.
    EXPECT_EQ(errorText, std::string("error reading tiff file\n"));
    EXPECT_EQ(band, Bytes(6 * c.bytesPerPixel, 0xEE));
    // The failed read leaves the reader open, and the next case writes its fixture to the same
    // path.
    tiffCloseReader();
  }
}

// The header call looks at the fields only and accepts the file as true colour. Tiles come to
// light when the first scanline is asked for, so a caller has to check the latch after reading
// bands and not rely on the header's status alone.
TEST_F(TiffModule, TiledFileIsRefusedByTheLibraryAtTheFirstBand) {
  const RgbPicture p = rgbPicture(16, 16, 3);
  const std::string path = make({.width = 16, .height = 16, .samplesPerPixel = 3, .photometric = RGB,
                                 .tileSize = 16, .planes = {p.interleaved}});
  uint16_t w = 0, h = 0;
  int16_t n = -1;
  Palette palette{};
  ASSERT_EQ(tiffReadHeader(path.c_str(), w, h, n, palette), 1);
  EXPECT_EQ(n, 0);
  Bytes band(16 * 8 * 3, 0);
  tiffReadBand(16, 8, 16, band.data());
  EXPECT_EQ(errorText, tifftest::tiledRefusal(path));
}

TEST_F(TiffModule, LibraryErrorsReachTheLatchWithTheirModuleNameFirstErrorWins) {
  // `latched` is compared whole; the cases whose message contains the path build it in themselves.
  struct Case {
    const char* what;
    Bytes contents;  // nullopt-like: empty vector and no file
    bool createFile;
    std::string latched;  // with the file's path in front when it starts with ':'
  };
  const std::string path = dir.file("bad.tif");
  // The second file is a complete little-endian header whose directory offset is 0xFFFF = 65535,
  // far past its 8 bytes. The third stops after 4 bytes, before the offset, so the header itself
  // cannot be read.
  const Case cases[] = {
      {"missing file", {}, false, "TIFFOpen: " + path + ": No such file or directory.\n"},
      {"header pointing past the end", {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0}, true,
       "TIFFFetchDirectory: Can not read TIFF directory count.\n"},
      {"header only", {'M', 'M', 0, 42}, true, path + ": Cannot read TIFF header.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case uses the same path, so whatever an earlier one left is removed first; the missing
    // file has to be really missing.
    std::remove(path.c_str());
    if (c.createFile) testsupport::writeFile(path, c.contents);
    uint16_t w = 0, h = 0;
    int16_t n = 0;
    Palette palette{};
    resetErrorLatch();
    EXPECT_EQ(tiffReadHeader(path.c_str(), w, h, n, palette), 0);
    EXPECT_EQ(errorText, c.latched);
    // Errors go to the latch alone; the log is for warnings and must not remain when there were
    // none.
    EXPECT_FALSE(logExists());
    // A message latched before stays: neither the library's nor the module's replaces it.
    resetErrorLatch();
    setError("earlier\n");
    EXPECT_EQ(tiffReadHeader(path.c_str(), w, h, n, palette), 0);
    EXPECT_STREQ(errorText, "earlier\n");
  }
}

// The damage lies in the strip's data, so the header call still succeeds and the fault appears
// while rows are read. The library reports first and the module's general message comes second, so
// the latch must hold the library's text.
TEST_F(TiffModule, TruncatedStripIsReportedByTheLibraryThenByTheModule) {
  const RgbPicture p = rgbPicture(20, 10, 3);
  const std::string path = make({.width = 20, .height = 10, .samplesPerPixel = 3, .photometric = RGB,
                                 .compression = LZW, .rowsPerStrip = 10, .planes = {p.interleaved}});
  Bytes bytes = testsupport::readFile(path);
  // The one strip follows the 8-byte header; spoil its code stream past the first few rows.
  for (size_t i = 40; i < 200 && i < bytes.size(); ++i) bytes[i] = 0xFF;
  testsupport::writeFile(path, bytes);
  const Decoded d = decode(path);
  EXPECT_EQ(d.status, 1);
  ASSERT_EQ(errorFlag, 1);
  const std::string text = errorText;
  // The library names the file as the module of its complaint about the code stream.
  EXPECT_EQ(text.rfind(path + ": ", 0), 0u) << text;
  // Only the start and the end of the message are checked, since its wording depends on which code
  // the decoder trips over.
  EXPECT_EQ(text.substr(text.size() - 2), ".\n") << text;
  EXPECT_NE(text, "error reading tiff file\n");
}

// The warning log: what a read leaves behind in the current directory.
TEST_F(TiffModule, WarningLogIsKeptOnlyWhenItHoldsSomething) {
  const std::string warning = "TIFFReadDirectory: Warning, Unknown field with tag 65000 (0xfde8) encountered.\n";
  // In `before`, no value means that no log exists, while an empty string means an empty file. In
  // `after`, no value means that the log must be gone once the reader has closed.
  struct Case {
    const char* what;
    std::optional<std::string> before;
    bool warns;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"a clean file leaves no log", std::nullopt, false, std::nullopt},
      {"a warning is logged with its module name", std::nullopt, true, warning},
      {"an earlier log is kept as it was", std::string("old\n"), false, std::string("old\n")},
      {"an earlier log is extended", std::string("old\n"), true, "old\n" + warning},
      {"an empty earlier log is removed", std::string(), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resetErrorLatch();
    const std::string path = make({.unknownTag = c.warns, .planes = {{1, 2, 3, 4}}});
    // The log is put into its starting state only after the fixture is written, so neither the
    // previous case nor the writing of the file can add to it.
    std::remove(dir.file("tiffwarn.log").c_str());
    if (c.before) testsupport::writeFile(dir.file("tiffwarn.log"), Bytes(c.before->begin(), c.before->end()));
    const Decoded d = decode(path);
    EXPECT_EQ(d.status, 1);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(d.pixels, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(errorFlag, 0);
    EXPECT_EQ(logExists(), c.after.has_value());
    if (c.after && logExists()) {
      EXPECT_EQ(logText(), *c.after);
    }
  }
}

TEST_F(TiffModule, WarningsOfARefusedFileStayInTheLog) {
  // The unknown tag is met while the directory is read, before the bit depth is judged, so one
  // call yields both reports: the warning in the log and the refusal in the latch.
  const std::string path = make({.bitsPerSample = 16, .unknownTag = true, .planes = {Bytes(8, 0)}});
  uint16_t w = 0, h = 0;
  int16_t n = 0;
  Palette palette{};
  EXPECT_EQ(tiffReadHeader(path.c_str(), w, h, n, palette), 0);
  EXPECT_STREQ(errorText, "Unsupported TIFF bits per sample: 16\n");
  // Closed, not just open: a buffered stream would not have shown its one line yet.
  EXPECT_EQ(logText(), "TIFFReadDirectory: Warning, Unknown field with tag 65000 (0xfde8) encountered.\n");
}

// The option is a switch and not a TIFF compression number: 5 is the tag value for LZW, yet
// passing 5 writes uncompressed data, as does every other tested value except 1.
TEST_F(TiffModule, OnlyOneSelectsLzw) {
  const struct {
    int16_t option;
    uint16_t compression;
  } cases[] = {{1, LZW}, {0, NONE}, {5, NONE}, {2, NONE}, {-1, NONE}};
  const Palette palette{};
  const Bytes px(3 * 2, 40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    tiffSetCompression(c.option);
    const std::string path = dir.file("c.tif");
    ASSERT_EQ(tiffWriteHeader(2, 1, 0, path.c_str(), palette), 1);
    tiffWriteBand(2, 1, 2, px.data());
    tiffCloseWriter();
    EXPECT_EQ(tifftest::readTiff(path).compression, c.compression);
  }
  // The setting outlives the writer and the test, so it is put back to LZW for whatever runs next
  // in the process.
  tiffSetCompression(1);
}

struct WriterCase {
  const char* what;
  int16_t numColours;
  Palette palette;
  uint16_t photometric;
  uint16_t samples;
  bool hasColorMap;
};

Palette greyRamp() {
  Palette p{};
  for (size_t i = 0; i < 256; ++i) p[i] = {uint8_t(i), uint8_t(i), uint8_t(i)};
  return p;
}
// The levels are unevenly spaced so that an index stored in place of its level shows: index 2 must
// be written as 51. Entry 4 is not grey and would force a palette image if the writer looked past
// the count.
Palette fewGreys() {
  Palette p{};
  p[0] = {0, 0, 0};
  p[1] = {50, 50, 50};
  p[2] = {51, 51, 51};
  p[3] = {255, 255, 255};
  p[4] = {1, 2, 3};  // beyond the four colours: not looked at
  return p;
}
// Entry 1 is grey among two real colours, so the image must stay a palette image; one grey entry
// is not enough to make it greyscale.
Palette fewColours() {
  Palette p{};
  p[0] = {255, 0, 0};
  p[1] = {7, 7, 7};
  p[2] = {0, 128, 255};
  return p;
}

TEST_F(TiffModule, WrittenFilesCarryTheSpecifiedFieldsAndSamples) {
  const uint16_t width = 5, height = 11;  // two bands: 8 rows, then 3
  const WriterCase cases[] = {
      {"true colour", 0, Palette{}, RGB, 3, false},
      {"true colour asked for with -24", -24, Palette{}, RGB, 3, false},
      {"a grey 256-entry palette: min-is-black, the levels as samples", 256, greyRamp(), MINISBLACK, 1, false},
      {"four uneven greys: min-is-black", 4, fewGreys(), MINISBLACK, 1, false},
      {"three colours: a palette image with its ColorMap", 3, fewColours(), PALETTE, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resetErrorLatch();
    tiffSetCompression(1);
    const bool trueColour = c.numColours <= 0;
    Bytes pixels;  // what the band holds
    // The two differ only for grey palettes, where the file stores levels: with fewGreys, index 1
    // in the band becomes sample 50 in the file. For a palette image the indices are stored
    // unchanged.
    Bytes expected;  // the samples the file must hold
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
      if (trueColour) {
        for (int s = 0; s < 3; ++s) pixels.push_back(static_cast<uint8_t>(i * 7 + static_cast<size_t>(s) * 50));
        expected.insert(expected.end(), pixels.end() - 3, pixels.end());
      } else {
        // Neither 3 nor 4 divides 5, so the small palettes have all their entries used: four
        // colours give 0, 1, 2, 3 and three give 0, 2, 1, over and over.
        const auto index = static_cast<uint8_t>((i * 5) % static_cast<size_t>(c.numColours));
        pixels.push_back(index);
        expected.push_back(c.photometric == MINISBLACK ? c.palette[index][1] : index);
      }
    }
    const std::string path = dir.file("out.tif");
    const size_t depth = trueColour ? 3 : 1;
    // The height of 999 is deliberately wrong; the file must end up with the 8 + 3 = 11 rows that
    // the two bands deliver.
    ASSERT_EQ(tiffWriteHeader(width, 999, c.numColours, path.c_str(), c.palette), 1);
    tiffWriteBand(width, 8, width, pixels.data());
    // The second band starts after 5 * 8 = 40 pixels, which is byte 120 for true colour and byte
    // 40 for indices.
    tiffWriteBand(width, 3, width, pixels.data() + depth * width * 8);
    tiffCloseWriter();
    EXPECT_EQ(errorFlag, 0) << errorText;

    const tifftest::TiffContents t = tifftest::readTiff(path);
    ASSERT_TRUE(t.opened);
    EXPECT_EQ(t.width, width);
    EXPECT_EQ(t.height, height);  // from the rows written, not from the height given
    EXPECT_EQ(t.compression, LZW);
    EXPECT_EQ(t.bitsPerSample, 8);
    EXPECT_EQ(t.samplesPerPixel, c.samples);
    EXPECT_EQ(t.photometric, c.photometric);
    EXPECT_EQ(t.rowsPerStrip, 8u);
    EXPECT_EQ(t.planarConfig, 1);
    EXPECT_EQ(t.software, "Quorbell Software, Inc. Chromavelline v1.1");
    EXPECT_EQ(t.hasColorMap, c.hasColorMap);
    if (c.hasColorMap) {
      // The samples have 8 bits, so the tag holds 256 entries per component even when only three
      // colours are in use.
      ASSERT_EQ(t.colorMap.size(), 3u * 256);
      for (size_t i = 0; i < static_cast<size_t>(c.numColours); ++i) {
        // Multiplying by 257 repeats the byte in both halves of the 16-bit value: 128 becomes
        // 0x8080 and 255 becomes 0xFFFF. The high byte is the original component again.
        for (size_t s = 0; s < 3; ++s) EXPECT_EQ(t.colorMap[s * 256 + i], c.palette[i][s] * 257) << i;
      }
    }
    EXPECT_EQ(t.rows, expected);
  }
}

TEST_F(TiffModule, WriterFailuresAreLatched) {
  const Palette palette = fewColours();
  struct Case {
    const char* what;
    std::string path;
    std::string latched;
  };
  const Case cases[] = {
      {"no such directory", dir.file("no/such.tif"),
       "TIFFOpen: " + dir.file("no/such.tif") + ": No such file or directory.\n"},
      {"a full device", "/dev/full", "/dev/full: Error writing TIFF header.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // /dev/full opens normally but fails every write for lack of space, which reaches the error
    // after a successful open. Systems without the device skip the case.
    if (c.path == "/dev/full" && !testsupport::fileExists("/dev/full")) continue;
    resetErrorLatch();
    EXPECT_EQ(tiffWriteHeader(4, 1, 3, c.path.c_str(), palette), 0);
    EXPECT_EQ(errorText, c.latched);
    const Bytes px(4, 1);
    tiffWriteBand(4, 1, 4, px.data());  // harmless after the failure
    tiffCloseWriter();
    EXPECT_EQ(errorText, c.latched);
  }
  // Without a message of the library's, the module's own is latched.
  resetErrorLatch();
  // No writer is open at this point and the latch is empty, so the band call has no library report
  // to give way to.
  const Bytes px(4, 1);
  tiffWriteBand(4, 1, 4, px.data());
  EXPECT_STREQ(errorText, "error writing tiff file\n");
}

// Three colours go in and 256 come back, because the file stores 8-bit samples and the reader
// derives the count from the bit depth. The used entries survive being widened to 16 bits and cut
// to the high byte, 128 to 0x8080 to 128, and the unused ones read as black.
TEST_F(TiffModule, WrittenFilesReadBackThroughTheReader) {
  const Palette palette = fewColours();
  const std::string path = dir.file("round.tif");
  tiffSetCompression(0);
  ASSERT_EQ(tiffWriteHeader(3, 2, 3, path.c_str(), palette), 1);
  const Bytes indices = {0, 1, 2, 2, 1, 0};
  tiffWriteBand(3, 2, 3, indices.data());
  tiffCloseWriter();
  tiffSetCompression(1);
  const Decoded d = decode(path);
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.numColours, 256);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(d.palette[i], palette[i]) << i;
  EXPECT_EQ(d.palette[3], (PaletteEntry{0, 0, 0}));
  EXPECT_EQ(d.pixels, indices);
}

}  // namespace
