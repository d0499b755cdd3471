/*
 * Checks the PCX reader and writer from both sides: files built byte by byte here are decoded,
 * images written by the module are compared with expected bytes, and external programs decode or
 * produce files for comparison. The module keeps its open reader and writer between calls, so a
 * header call comes first, then the bands from the top, then the close. Failures show in the
 * shared errorFlag and errorText, which keep their state until resetErrorLatch. Most tests go
 * through readAll and writeImage, which follow that order, while tests of failures and of pitch
 * call the entry points directly. Pixels travel as palette indices and become RGB only for
 * comparison with another program.
 */
#include "formats/pcx/pcx.h"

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

const std::string kReadError = "Error in reading PCX file";
const std::string kWriteError = "Error in writing PCX file";

std::string dataFile(const std::string& name) { return testsupport::sourceDir() + "/tests/data/pcx/" + name; }

// A 128-byte header with the fields the reader looks at; the rest is zero.
Bytes header(uint8_t bits, uint8_t planes, uint16_t xMin, uint16_t yMin, uint16_t xMax, uint16_t yMax,
             uint16_t bytesPerLine) {
  // Offsets left at zero include the header palette at 16 to 63, so a test that needs a colour
  // there patches it in afterwards.
  Bytes h(128, 0);
  h[0] = 0x0A;
  h[1] = 5;
  h[2] = 1;
  h[3] = bits;
  // Stores 16-bit fields low byte first whatever the host's byte order: 1001 (0x03E9) becomes E9
  // 03.
  auto put = [&h](size_t at, uint16_t v) {
    h[at] = static_cast<uint8_t>(v);
    h[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put(4, xMin);
  put(6, yMin);
  // Both maxima are inclusive, so the width is xMax - xMin + 1: 2 to 11 means 10 pixels, and a
  // width of 5 is passed as 0 to 4.
  put(8, xMax);
  put(10, yMax);
  h[65] = planes;
  put(66, bytesPerLine);
  return h;
}

// One marker byte 0x0C and then 256 entries of three bytes, 769 bytes in all. The reader needs
// this block at the very end of a 256-colour file, so tests append it last.
Bytes paletteTrailer(const Palette& p) {
  Bytes t{0x0C};
  for (const auto& e : p) t.insert(t.end(), e.begin(), e.end());
  return t;
}

// Everything a read reports, kept together so that a test can check the values after the reader is
// closed. The initial zeros give a refused header a defined size.
struct Decoded {
  int16_t result = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  int16_t numColours = 0;
  Palette palette{};
  Bytes indices;  // width * height, rows from the top
  std::string error;
};

// Reads a whole file through the module, band by band as the driver does.
Decoded readAll(const std::string& name) {
  // A failure left over from an earlier read would otherwise stop the loop below before its first
  // band and be reported as this file's error.
  resetErrorLatch();
  Decoded d;
  d.result = pcxReadHeader(name.c_str(), d.width, d.height, d.numColours, d.palette);
  Bytes band(static_cast<size_t>(d.width) * 8);
  // The 32-bit counter cannot wrap for a 16-bit height; in 16 bits, 65528 + 8 would come back to
  // 0. When the header is refused the flag is already set, so no band is read and indices stays
  // empty.
  for (uint32_t top = 0; top < d.height && errorFlag == 0; top += 8) {
    // The last band holds what is left: 19 rows are read as 8, 8 and 3.
    const auto rows = static_cast<uint16_t>(std::min<uint32_t>(8, d.height - top));
    pcxReadBand(d.width, rows, d.width, band.data());
    // The pitch passed is the width, so rows lie in the band without gaps and can be appended as
    // one block. A band that fails is appended too; callers have to look at error before they rely
    // on indices.
    d.indices.insert(d.indices.end(), band.begin(), band.begin() + static_cast<long>(d.width) * rows);
  }
  pcxCloseReader();
  // Taken after the close, and as a copy, so the next reset does not change what this result says.
  d.error = errorFlag != 0 ? errorText : "";
  return d;
}

// Turns indices into three bytes per pixel. Files from other programs may order their palettes
// differently, so only the colours can be compared with them, not the indices.
Bytes expand(const Bytes& indices, const Palette& palette) {
  Bytes rgb;
  for (uint8_t i : indices) rgb.insert(rgb.end(), palette[i].begin(), palette[i].end());
  return rgb;
}

// Expects width * height indices without padding between rows. No return value is checked here: a
// failure stays in the latch, and callers that care test errorFlag afterwards.
void writeImage(const std::string& name, uint16_t width, uint16_t height, int16_t colours,
                const Palette& palette, const Bytes& indices) {
  resetErrorLatch();
  pcxWriteHeader(width, height, colours, name.c_str(), palette);
  for (uint32_t top = 0; top < height; top += 8) {
    const auto rows = static_cast<uint16_t>(std::min<uint32_t>(8, height - top));
    // Each band starts top rows into the packed image, which works because the pitch equals the
    // width.
    pcxWriteBand(width, rows, width, indices.data() + top * width);
  }
  pcxCloseWriter();
}

// The module's state outlives a test, so each test starts with a clear latch and ends with both
// sides closed, even when an ASSERT leaves it early. The close functions must therefore accept
// being called with nothing open, or a second time after readAll or writeImage.
class PcxModule : public ::testing::Test {
 protected:
  void SetUp() override { resetErrorLatch(); }
  void TearDown() override {
    pcxCloseReader();
    pcxCloseWriter();
  }
  TempDir dir;
};

// --- writer -----------------------------------------------------------------------------------

TEST_F(PcxModule, TwoFiftySixColoursFiveWideIsHeaderRowsAndPaletteTrailer) {
  const std::string name = dir.file("five.pcx");
  const Palette palette = distinctPalette();
  writeImage(name, 5, 2, 256, palette, {1, 1, 1, 2, 0xC5, 7, 7, 7, 7, 7});
  EXPECT_EQ(errorFlag, 0);

  // Bytes per line is 5, the plain width: the writer does not round an odd width up to an even
  // one.
  Bytes expected = header(8, 1, 0, 0, 4, 1, 5);
  expected[12] = 5;  // resolution fields carry the image size
  expected[14] = 2;
  // The first 16 colours also go into the header, 48 bytes from offset 16, although the trailer
  // holds the full palette.
  for (size_t i = 0; i < 16; ++i) std::copy(palette[i].begin(), palette[i].end(), expected.begin() + 16 + 3 * i);
  // Row 0 is 1 1 1 2 C5: the run of three becomes C3 01, the 2 stands alone, and the single C5
  // needs C1 in front because it would read as a count. Row 1, five sevens, becomes C5 07, where
  // C5 is a count of 5.
  expected = cat(expected, {0xC3, 0x01, 0x02, 0xC1, 0xC5, 0xC5, 0x07});
  expected = cat(expected, paletteTrailer(palette));
  EXPECT_EQ(testsupport::readFile(name), expected);
}

TEST_F(PcxModule, SixteenColoursTenWidePacksFourPlaneRows) {
  const std::string name = dir.file("ten.pcx");
  const Palette palette = distinctPalette();
  writeImage(name, 10, 1, 16, palette, {1, 2, 3, 4, 5, 6, 7, 8, 9, 15});
  EXPECT_EQ(errorFlag, 0);

  // Ten pixels at one bit each take 2 bytes per plane row. Plane p holds bit p of each index with
  // the leftmost pixel in the highest bit, so indices 1 to 8 give plane 0 the bits 10101010, or
  // AA. The C0 bytes are data, hence the C1 before each of them.
  Bytes expected = header(1, 4, 0, 0, 9, 0, 2);
  expected[12] = 10;
  expected[14] = 1;
  for (size_t i = 0; i < 16; ++i) std::copy(palette[i].begin(), palette[i].end(), expected.begin() + 16 + 3 * i);
  // Planes 0 to 3: AA C0, 66 40, 1E 40, 01 C0; the last 6 bit positions of each plane row are 0.
  expected = cat(expected, {0xAA, 0xC1, 0xC0, 0x66, 0x40, 0x1E, 0x40, 0x01, 0xC1, 0xC0});
  EXPECT_EQ(testsupport::readFile(name), expected);
}

// Sixteen pixels make four plane rows of 2 bytes, all zero. They must come out as one run of 8 (C8
// 00), not as four runs of 2, and nothing follows since this layout has no trailer.
TEST_F(PcxModule, SixteenColourRunContinuesAcrossPlanes) {
  const std::string name = dir.file("zero.pcx");
  writeImage(name, 16, 1, 16, distinctPalette(), Bytes(16, 0));
  const Bytes file = testsupport::readFile(name);
  EXPECT_EQ(Bytes(file.begin() + 128, file.end()), (Bytes{0xC8, 0x00}));
}

struct EncodeCase {
  const char* what;
  Bytes row;
  Bytes code;
};

// A byte with both top bits set is a count in its low six bits, so a run ends at 63 and data from
// 0xC0 up needs a count even when it stands alone. For 100 equal bytes that gives FF (63) and E5
// (0xC0 + 37), each followed by the value.
TEST_F(PcxModule, RunLengthCode) {
  const EncodeCase cases[] = {
      {"100 equal bytes: 63 + 37", Bytes(100, 0x41), {0xFF, 0x41, 0xE5, 0x41}},
      {"a single 0xC5", {0xC5}, {0xC1, 0xC5}},
      {"two 0xC5", {0xC5, 0xC5}, {0xC2, 0xC5}},
      {"0xC0 and 0xFF alone, 0xBF as itself", {0xC0, 0xBF, 0xFF}, {0xC1, 0xC0, 0xBF, 0xC1, 0xFF}},
      {"distinct bytes below 0xC0", {1, 2, 3}, {1, 2, 3}},
      {"64 equal bytes: a run of 63 and a single", Bytes(64, 9), {0xFF, 9, 9}},
      {"a pair between singles", {5, 6, 6, 5}, {5, 0xC2, 6, 5}},
  };
  for (const auto& c : cases) {
    const std::string name = dir.file("row.pcx");
    const auto width = static_cast<uint16_t>(c.row.size());
    // Asking for 256 colours stores one byte per pixel, so the row of pixels is exactly the byte
    // sequence being encoded.
    writeImage(name, width, 1, 256, distinctPalette(), c.row);
    const Bytes file = testsupport::readFile(name);
    // Stops here on a wrong size, because the slice below relies on 128 bytes in front and 769
    // behind the code.
    ASSERT_EQ(file.size(), 128 + c.code.size() + 769) << c.what;
    EXPECT_EQ(Bytes(file.begin() + 128, file.end() - 769), c.code) << c.what;
    EXPECT_EQ(readAll(name).indices, c.row) << c.what;
  }
}

struct LayoutCase {
  const char* what;
  int16_t colours;
  uint8_t bits, planes;
  size_t keptEntries;  // palette entries written; the others are black
};

// Up to 16 colours go into four planes; 17 or more, and the negative count that stands for true
// colour, go into one plane of bytes. The cases sit on both sides of the border at 16 and beyond
// the upper end at 256.
TEST_F(PcxModule, PaletteSizeChoosesTheLayout) {
  const LayoutCase cases[] = {
      {"one colour", 1, 1, 4, 1},
      {"two colours", 2, 1, 4, 2},
      {"three colours", 3, 1, 4, 3},
      {"sixteen colours", 16, 1, 4, 16},
      {"seventeen colours", 17, 8, 1, 17},
      {"256 colours", 256, 8, 1, 256},
      {"true colour asked: the whole palette is kept", -24, 8, 1, 256},
      {"more than 256", 300, 8, 1, 256},
  };
  const Palette palette = distinctPalette();
  for (const auto& c : cases) {
    const std::string name = dir.file("layout.pcx");
    const int used = static_cast<int>(std::min<size_t>(c.keptEntries, 256));
    // The pixels are made for the number of kept entries, so they refer to colours that survive
    // the write.
    const Bytes px = testIndices(11, 3, used);
    writeImage(name, 11, 3, c.colours, palette, px);
    EXPECT_EQ(errorFlag, 0) << c.what;
    const Bytes file = testsupport::readFile(name);
    ASSERT_GE(file.size(), 128u) << c.what;
    EXPECT_EQ(file[3], c.bits) << c.what;
    EXPECT_EQ(file[65], c.planes) << c.what;
    // Eleven pixels take 2 bytes per plane row at one bit each, but 11 bytes at one byte each.
    EXPECT_EQ(file[66], c.bits == 1 ? 2 : 11) << c.what;

    Palette expected{};
    std::copy_n(palette.begin(), c.keptEntries, expected.begin());
    const Decoded d = readAll(name);
    EXPECT_EQ(d.error, "") << c.what;
    // The file does not record how many colours were asked for, so the reader reports what the
    // layout can hold: an image written with 2 colours comes back as 16, the unused entries black.
    EXPECT_EQ(d.numColours, c.bits == 1 ? 16 : 256) << c.what;
    EXPECT_EQ(d.palette, expected) << c.what;
    EXPECT_EQ(d.indices, px) << c.what;
  }
}

TEST_F(PcxModule, WriteFailuresAreLatched) {
  const Palette palette = distinctPalette();
  // The directory does not exist, so the file cannot be created and the header call itself has to
  // report the failure.
  EXPECT_EQ(pcxWriteHeader(4, 4, 16, dir.file("missing/x.pcx").c_str(), palette), 0);
  EXPECT_EQ(errorText, kWriteError);
  const Bytes px(16, 1);
  pcxWriteBand(4, 4, 4, px.data());  // harmless after the failure
  pcxCloseWriter();

  resetErrorLatch();
  // On Linux this device can be opened but refuses data with a "no space" error. The header call
  // still returns 1, so the failure is only looked for after the close, when buffered data has had
  // to go out.
  ASSERT_EQ(pcxWriteHeader(4, 4, 256, "/dev/full", palette), 1);
  pcxWriteBand(4, 4, 4, px.data());
  pcxCloseWriter();
  EXPECT_EQ(errorText, kWriteError);
}

// --- reader -----------------------------------------------------------------------------------

TEST_F(PcxModule, SixteenColourRunsCrossPlaneRows) {
  // Width 10 (xmin 2 .. xmax 11), 2 bytes per plane row. A count of 0 stores nothing; the run
  // of three 0xAA fills plane 0 and the first byte of plane 1.
  Bytes file = header(1, 4, 2, 0, 11, 0, 2);
  // Red component of entry 11, at offset 16 + 33 = 49.
  file[16 + 3 * 11] = 0x12;  // one entry of the header palette
  // C0 77 is a count of zero whose value byte must still be skipped. The rest unpacks to AA AA, AA
  // 55, 00 00 and FF C0 for planes 0 to 3. Pixel 0 has bits 0, 1 and 3 set, giving 11, and pixel 9
  // has bits 1 and 3, giving 10; the last six bits of each plane row are padding.
  file = cat(file, {0xC0, 0x77, 0xC3, 0xAA, 0x55, 0xC2, 0x00, 0xC1, 0xFF, 0xC1, 0xC0});
  const std::string name = dir.file("planes.pcx");
  testsupport::writeFile(name, file);
  const Decoded d = readAll(name);
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.width, 10);
  EXPECT_EQ(d.height, 1);
  EXPECT_EQ(d.numColours, 16);
  EXPECT_EQ(d.palette[11], (PaletteEntry{0x12, 0, 0}));
  EXPECT_EQ(d.indices, (Bytes{11, 8, 11, 8, 11, 8, 11, 8, 9, 10}));
}

TEST_F(PcxModule, TwoFiftySixColourRunCrossesRowsAndBands) {
  // Width 3 stored in 4 bytes per line, 9 rows: one run of 31 covers the pad of row 0, rows 1 to
  // 7 and two pixels of row 8, which is read as a band of its own.
  Bytes file = header(8, 1, 0, 1, 2, 9, 4);
  // DF is a count of 31: one pad byte, seven rows of 4, and two pixels. The reader has to carry
  // the unfinished run from the first pcxReadBand call into the second, or row 8 would start with
  // 5.
  file = cat(file, {0x01, 0x02, 0x03, 0xDF, 0x09, 0x05, 0x00});
  file = cat(file, paletteTrailer(distinctPalette()));
  const std::string name = dir.file("rows.pcx");
  testsupport::writeFile(name, file);
  const Decoded d = readAll(name);
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.height, 9);
  Bytes expected = {1, 2, 3};
  for (int row = 1; row < 8; ++row) expected.insert(expected.end(), {9, 9, 9});
  expected.insert(expected.end(), {9, 9, 5});
  EXPECT_EQ(d.indices, expected);
  EXPECT_EQ(d.palette, distinctPalette());
}

TEST_F(PcxModule, RunsAtEveryOffsetOfALargeFileDecode) {
  // 200 rows of 1001 bytes: one plain byte and 500 runs of two, the plain byte first in one file and
  // last in the other. Between the two files a run's count byte, and its value byte, falls on
  // every offset of the data, so every place where the file is read in pieces is met.
  const uint16_t width = 1001, height = 200;
  for (const bool plainFirst : {true, false}) {
    SCOPED_TRACE(plainFirst ? "plain byte first" : "plain byte last");
    Bytes file = header(8, 1, 0, 0, width - 1, height - 1, width);
    Bytes expected;
    for (int y = 0; y < height; ++y) {
      // Kept below 0xC0 so that it reads as plain data and not as a count; row 192 starts again at
      // 0.
      const auto plain = static_cast<uint8_t>(y % 0xC0);
      Bytes row, pixels;
      if (plainFirst) {
        row.push_back(plain);
        pixels.push_back(plain);
      }
      for (int k = 0; k < 500; ++k) {
        // May take any byte value, 0xC0 and above included, because it always follows a count
        // byte.
        const auto value = static_cast<uint8_t>(y * 7 + k);
        row.insert(row.end(), {0xC2, value});
        pixels.insert(pixels.end(), {value, value});
      }
      if (!plainFirst) {
        row.push_back(plain);
        pixels.push_back(plain);
      }
      file = cat(file, row);
      expected = cat(expected, pixels);
    }
    file = cat(file, paletteTrailer(distinctPalette()));
    const std::string name = dir.file("large.pcx");
    testsupport::writeFile(name, file);
    const Decoded d = readAll(name);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.indices, expected);
  }
}

TEST_F(PcxModule, PitchBeyondTheWidthIsZeroFilled) {
  Bytes file = cat(header(8, 1, 0, 0, 1, 0, 2), {0x07, 0x08});
  file = cat(file, paletteTrailer(distinctPalette()));
  const std::string name = dir.file("pitch.pcx");
  testsupport::writeFile(name, file);
  uint16_t w = 0, h = 0;
  int16_t n = 0;
  Palette p{};
  ASSERT_EQ(pcxReadHeader(name.c_str(), w, h, n, p), 1);
  // Five bytes for a pitch of 4: the reader must clear bytes 2 and 3 after the two pixels, while
  // the last byte shows that nothing is written past the pitch.
  Bytes band(5, 0xAB);
  pcxReadBand(2, 1, 4, band.data());
  EXPECT_EQ(band, (Bytes{7, 8, 0, 0, 0xAB}));
}

TEST_F(PcxModule, EndOfFileInsideTheDataStopsTheBand) {
  // A row takes 4 bytes, one per plane. The run of five fills row 0 and one byte of row 1, and 22
  // and 33 bring that row to 3 of 4. The incomplete row must not reach the buffer, so its 8 pixels
  // keep their fill value.
  Bytes file = cat(header(1, 4, 0, 0, 7, 1, 1), {0xC5, 0x11, 0x22, 0x33});  // 1 row and a bit
  const std::string name = dir.file("short.pcx");
  testsupport::writeFile(name, file);
  uint16_t w = 0, h = 0;
  int16_t n = 0;
  Palette p{};
  ASSERT_EQ(pcxReadHeader(name.c_str(), w, h, n, p), 1);
  Bytes band(16, 0xAB);
  pcxReadBand(8, 2, 8, band.data());
  EXPECT_EQ(errorText, kReadError);
  EXPECT_TRUE(std::all_of(band.begin() + 8, band.end(), [](uint8_t b) { return b == 0xAB; }));
}

struct RefusalCase {
  const char* what;
  Bytes file;
};

TEST_F(PcxModule, HeadersThatCannotBeDecodedAreRefused) {
  const Bytes trailer = paletteTrailer(distinctPalette());
  const Bytes shortHeader = header(8, 1, 0, 0, 3, 3, 4);
  // Several cases sit just past a limit: 17 pixels need 3 bytes per plane row but only 2 are
  // given, ymax is one below ymin, and 0 to 65535 would be a size of 65536, which does not fit 16
  // bits.
  const RefusalCase cases[] = {
      {"8 bits, 3 planes", cat(header(8, 3, 0, 0, 3, 3, 4), trailer)},
      {"1 bit, 1 plane", cat(header(1, 1, 0, 0, 7, 0, 1), Bytes(8, 0))},
      {"4 bits, 1 plane", cat(header(4, 1, 0, 0, 7, 0, 4), Bytes(8, 0))},
      {"256 colours, bytes per line below the width", cat(cat(header(8, 1, 0, 0, 87, 3, 12), Bytes(48, 1)), trailer)},
      {"16 colours, bytes per line below the width", cat(header(1, 4, 0, 0, 16, 0, 2), Bytes(8, 0))},
      {"bytes per line 0", cat(header(1, 4, 0, 0, 7, 0, 0), Bytes(8, 0))},
      {"xmin above xmax", cat(header(8, 1, 5, 0, 3, 0, 4), trailer)},
      {"ymin above ymax", cat(header(8, 1, 0, 5, 3, 4, 4), trailer)},
      {"xmax 65535 from xmin 0", cat(header(8, 1, 0, 0, 65535, 0, 65535), trailer)},
      {"ymax 65535 from ymin 0", cat(header(8, 1, 0, 0, 3, 65535, 4), trailer)},
      {"header cut short", Bytes(shortHeader.begin(), shortHeader.begin() + 100)},
      {"no room for the palette trailer", cat(header(8, 1, 0, 0, 3, 3, 4), Bytes(100, 1))},
      {"empty file", {}},
  };
  for (const auto& c : cases) {
    const std::string name = dir.file("bad.pcx");
    testsupport::writeFile(name, c.file);
    resetErrorLatch();
    uint16_t w = 0, h = 0;
    int16_t n = 0;
    Palette p{};
    EXPECT_EQ(pcxReadHeader(name.c_str(), w, h, n, p), 0) << c.what;
    EXPECT_EQ(errorText, kReadError) << c.what;
    Bytes band(64, 0xAB);
    // A refused header must leave no reader behind that would still deliver pixels. The width is
    // capped at the pitch of 8, since w may hold whatever the refused call put there.
    pcxReadBand(std::min<uint16_t>(w, 8), 1, 8, band.data());
    EXPECT_EQ(band, Bytes(64, 0xAB)) << c.what;
    pcxCloseReader();
  }
  resetErrorLatch();
  uint16_t w = 0, h = 0;
  int16_t n = 0;
  Palette p{};
  EXPECT_EQ(pcxReadHeader(dir.file("missing.pcx").c_str(), w, h, n, p), 0);
  EXPECT_EQ(errorText, kReadError);
}

// SetUp has cleared the latch and no header was read, so the error can only come from the band
// call, which must also leave the buffer alone.
TEST_F(PcxModule, BandWithoutAHeaderIsAnError) {
  Bytes band(8, 0xAB);
  pcxReadBand(8, 1, 8, band.data());
  EXPECT_EQ(errorText, kReadError);
  EXPECT_EQ(band, Bytes(8, 0xAB));
}

// Files of the shared corpus that our reader refuses: a 1-bit single-plane file, and one whose
// bytes per line (12) are fewer than its 88 pixels (its peers refuse it too).
TEST_F(PcxModule, CorpusFilesOfOtherLayoutsAreRefused) {
  for (const char* file : {"pil184.pcx", "01r_00.pcx"}) {
    const Decoded d = readAll(dataFile(file));
    EXPECT_EQ(d.result, 0) << file;
    EXPECT_EQ(d.error, kReadError) << file;
  }
}

// --- interoperability -------------------------------------------------------------------------

struct WriteInteropCase {
  int16_t colours;
  uint16_t width;
};

TEST_F(PcxModule, PeersReadOurFilesToOurPixels) {
  REQUIRE_PEER("pcxtoppm");
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("gm");
  // Each colour count is tried at 17 and 16 pixels, giving 3 and 2 bytes per plane row, or an odd
  // and an even line in the 256-colour layout, where programs could differ about padding.
  const WriteInteropCase cases[] = {{2, 17}, {2, 16}, {3, 17}, {3, 16},   {16, 17},
                                    {16, 16}, {17, 17}, {17, 16}, {256, 17}, {256, 16}};
  const Palette palette = distinctPalette();
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.colours) + " colours, width " + std::to_string(c.width);
    const uint16_t height = 11;
    const Bytes px = testIndices(c.width, height, c.colours);
    writeImage(dir.file("ours.pcx"), c.width, height, c.colours, palette, px);
    ASSERT_EQ(errorFlag, 0) << what;
    // The writer blackens entries from the colour count on, so the expected colours are taken from
    // a palette cut the same way.
    Palette written{};
    std::copy_n(palette.begin(), c.colours, written.begin());
    const Bytes expected = expand(px, written);
    expectPeersDecodeTo(
        {"pcxtoppm ours.pcx", "convert-im6.q16 ours.pcx -depth 8 ppm:-", "gm convert ours.pcx -depth 8 ppm:-"}, dir,
        c.width, height, expected, what);
  }
}

struct ReadInteropCase {
  const char* what;
  std::string make;    // shell command writing "peer.pcx" from "in.ppm"
  std::string decode;  // the reference decoder of "peer.pcx"
  int colours;
  uint16_t width;
};

// The expected picture is the peer's own decoding of its file, not in.ppm, because some commands
// reduce the colours while converting.
TEST_F(PcxModule, FilesOfPeersReadToThePixelsThePeerDecodes) {
  REQUIRE_PEER("ppmtopcx");
  REQUIRE_PEER("pcxtoppm");
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("gm");
  const std::string netpbm = "pcxtoppm peer.pcx";
  const std::string magick = "convert-im6.q16 peer.pcx -depth 8 ppm:-";
  const std::string graphics = "gm convert peer.pcx -depth 8 ppm:-";
  const ReadInteropCase cases[] = {
      {"ppmtopcx, 4 planes, 3 colours", "ppmtopcx -planes=4 in.ppm > peer.pcx", netpbm, 3, 13},
      {"ppmtopcx, 16 colours (4 planes)", "ppmtopcx in.ppm > peer.pcx", netpbm, 16, 13},
      {"ppmtopcx, 16 colours, even width", "ppmtopcx in.ppm > peer.pcx", netpbm, 16, 24},
      {"ppmtopcx -8bit, odd width", "ppmtopcx -8bit in.ppm > peer.pcx", netpbm, 200, 13},
      {"ppmtopcx -8bit, even width", "ppmtopcx -8bit in.ppm > peer.pcx", netpbm, 40, 24},
      {"ImageMagick palette, odd width", "convert-im6.q16 in.ppm -type palette pcx:peer.pcx", magick, 100, 13},
      {"ImageMagick palette, even width", "convert-im6.q16 in.ppm -type palette pcx:peer.pcx", magick, 16, 24},
      {"GraphicsMagick palette, odd width", "gm convert in.ppm -colors 16 pcx:peer.pcx", graphics, 16, 13},
      {"GraphicsMagick palette, even width", "gm convert in.ppm -colors 200 pcx:peer.pcx", graphics, 200, 24},
  };
  const Palette palette = distinctPalette();
  for (const auto& c : cases) {
    const uint16_t height = 10;
    const Bytes px = testIndices(c.width, height, c.colours);
    testsupport::writeFile(dir.file("in.ppm"), testsupport::makePpm(c.width, height, expand(px, palette)));
    // Runs inside the temporary directory, so the bare file names in the commands resolve there
    // and each case overwrites the previous peer.pcx.
    const auto made = testsupport::runShell(c.make, dir.path());
    ASSERT_EQ(made.status, 0) << c.what << ": " << made.err;
    const auto reference = peerDecode(c.decode, dir);
    // Peers fill the palette-information word of the header's tail: still a PCX file.
    EXPECT_EQ(pcxIdentify(dir.file("peer.pcx").c_str()), 1) << c.what;
    const Decoded d = readAll(dir.file("peer.pcx"));
    EXPECT_EQ(d.error, "") << c.what;
    EXPECT_EQ(d.width, reference.width) << c.what;
    EXPECT_EQ(d.height, reference.height) << c.what;
    EXPECT_TRUE(expand(d.indices, d.palette) == reference.rgb) << c.what;
  }
}

// The bits and planes are checked in the peer's file before it is read, which shows that the
// refusal is caused by the intended layout and not by some other output of the command.
struct PeerRefusalCase {
  const char* what;
  std::string make;  // shell command writing "peer.pcx" from "in.ppm"
  uint8_t bits, planes;
};

// The peers' true-colour and bitmap layouts are neither of the two read here.
TEST_F(PcxModule, FilesOfPeersInOtherLayoutsAreRefused) {
  REQUIRE_PEER("ppmtopcx");
  REQUIRE_PEER("gm");
  const PeerRefusalCase cases[] = {
      {"ppmtopcx -24bit", "ppmtopcx -24bit in.ppm > peer.pcx", 8, 3},
      {"ppmtopcx of a bitmap", "ppmtopgm in.ppm | pgmtopbm -threshold | ppmtopcx > peer.pcx", 1, 1},
      {"GraphicsMagick true colour", "gm convert in.ppm pcx:peer.pcx", 8, 3},
      {"GraphicsMagick bitmap", "gm convert in.ppm -monochrome pcx:peer.pcx", 1, 1},
  };
  testsupport::writeFile(dir.file("in.ppm"), testsupport::makePpm(13, 10, testsupport::photoPixels(13, 10)));
  for (const auto& c : cases) {
    const auto made = testsupport::runShell(c.make, dir.path());
    ASSERT_EQ(made.status, 0) << c.what << ": " << made.err;
    const Bytes file = testsupport::readFile(dir.file("peer.pcx"));
    ASSERT_GE(file.size(), 128u) << c.what;
    EXPECT_EQ(file[3], c.bits) << c.what;
    EXPECT_EQ(file[65], c.planes) << c.what;
    const Decoded d = readAll(dir.file("peer.pcx"));
    EXPECT_EQ(d.result, 0) << c.what;
    EXPECT_EQ(d.error, kReadError) << c.what;
    // No band may be delivered: with the header refused, the loop in readAll never runs.
    EXPECT_TRUE(d.indices.empty()) << c.what;
  }
}

TEST_F(PcxModule, CorpusFilesReadToThePixelsThePeerDecodes) {
  REQUIRE_PEER("pcxtoppm");
  for (const char* file : {"odd_stride.pcx", "p_4_planes.pcx"}) {
    // The quotes keep a source path containing spaces as one word for the shell.
    const auto reference = peerDecode("pcxtoppm '" + dataFile(file) + "'", dir);
    EXPECT_EQ(pcxIdentify(dataFile(file).c_str()), 1) << file;
    const Decoded d = readAll(dataFile(file));
    EXPECT_EQ(d.error, "") << file;
    EXPECT_EQ(d.width, reference.width) << file;
    EXPECT_EQ(d.height, reference.height) << file;
    EXPECT_TRUE(expand(d.indices, d.palette) == reference.rgb) << file;
  }
}

// The whole program: a true-colour image is reduced to 256 colours and written; the peers decode
// the file to the pixels the program itself reads back from it.
TEST_F(PcxModule, ProgramWritesTrueColourAsAFilePeersAgreeOn) {
  REQUIRE_PEER("pcxtoppm");
  REQUIRE_PEER("convert-im6.q16");
  const uint16_t width = 45, height = 19;
  testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(width, height, testsupport::photoPixels(width, height)));
  auto r = testsupport::runChromav({"-p", "in.raw", "out.pcx"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  r = testsupport::runChromav({"-r", "out.pcx", "back.raw"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Reducing the colours changes the photo, so in.raw cannot serve as the reference; the program's
  // own reading of out.pcx takes its place.
  const auto ours = testsupport::parseRaw(testsupport::readFile(dir.file("back.raw")));
  ASSERT_EQ(ours.width, width);
  for (const std::string peer : {"pcxtoppm out.pcx", "convert-im6.q16 out.pcx -depth 8 ppm:-"}) {
    const auto pic = peerDecode(peer, dir);
    EXPECT_EQ(pic.width, width) << peer;
    EXPECT_TRUE(pic.rgb == ours.rgb) << peer;
  }
}

struct ProgramCase {
  const char* what;
  std::vector<std::string> args;  // of the run writing "out.pcx"
  uint8_t bits;                   // the layout the file must take
  std::string source;             // when set, a peer's decoding of the input: the picture itself
};

// The whole program on images of few colours: a two-colour bitmap from a Sun raster file and
// true colour reduced to 2 and to 17 colours. Each file takes the layout its palette needs, and
// the peers decode it to the pixels the program itself reads back from it.
TEST_F(PcxModule, ProgramWritesFewColoursAsFilesPeersAgreeOn) {
  REQUIRE_PEER("pcxtoppm");
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("gm");
  const uint16_t width = 37, height = 21;
  testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(width, height, testsupport::photoPixels(width, height)));
  testsupport::writeFile(dir.file("bitmap.im1"),
                         testsupport::readFile(testsupport::sourceDir() + "/tests/data/sun/sunraster.im1"));
  // Two colours must give bit planes, and 17, the first count that no longer fits four planes,
  // must give bytes.
  const ProgramCase cases[] = {
      {"two-colour bitmap", {"-p", "-o", "bitmap.im1", "out.pcx"}, 1, "convert-im6.q16 bitmap.im1 -depth 8 ppm:-"},
      {"true colour to 2 colours", {"-p", "-o", "-c2", "in.raw", "out.pcx"}, 1, ""},
      {"true colour to 17 colours", {"-p", "-o", "-c17", "in.raw", "out.pcx"}, 8, ""},
  };
  for (const auto& c : cases) {
    auto r = testsupport::runChromav(c.args, dir.path());
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    const Bytes file = testsupport::readFile(dir.file("out.pcx"));
    ASSERT_GE(file.size(), 128u) << c.what;
    EXPECT_EQ(file[3], c.bits) << c.what;
    r = testsupport::runChromav({"-r", "-o", "out.pcx", "back.raw"}, dir.path());
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    const auto ours = testsupport::parseRaw(testsupport::readFile(dir.file("back.raw")));
    // Comparing only with the program's own reading of out.pcx would not notice a bitmap whose
    // colours were already wrong when loaded. The bitmap loses no colours on the way, so it can
    // also be held against a peer's decoding of the input; the reduced images cannot and leave
    // source empty.
    if (!c.source.empty()) {
      const auto source = peerDecode(c.source, dir);
      EXPECT_EQ(ours.width, source.width) << c.what;
      EXPECT_TRUE(ours.rgb == source.rgb) << c.what;
    }
    expectPeersDecodeTo(
        {"pcxtoppm out.pcx", "convert-im6.q16 out.pcx -depth 8 ppm:-", "gm convert out.pcx -depth 8 ppm:-"}, dir,
        ours.width, ours.height, ours.rgb, c.what);
  }
}

}  // namespace
