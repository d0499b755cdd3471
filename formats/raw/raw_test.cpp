/*
 * Runs the raw format's identify, header, band and close functions on real files and compares
 * bytes, return values and latched messages with what is expected. A pass over an image goes
 * header first, then bands from the top down, then close. The reader, the writer and the error
 * latch are globals that outlive a single test, so the fixture resets them around each one. Band
 * and close functions return nothing, so their failures show only in the latch, which keeps its
 * first message.
 */
#include "formats/raw/raw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "image/errorlatch.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

class RawModule : public ::testing::Test {
 protected:
  void SetUp() override { resetErrorLatch(); }
  // Runs even when an ASSERT has left the test early, and before dir is destroyed, so no open file
  // carries over into the next test.
  void TearDown() override {
    rawCloseReader();
    rawCloseWriter();
  }
  TempDir dir;
  Palette palette{};
};

TEST_F(RawModule, OneByOneImageIsFifteenBytes) {
  const std::string name = dir.file("one.raw");
  ASSERT_EQ(rawWriteHeader(1, 1, -24, name.c_str(), palette), 1);
  const uint8_t pixel[3] = {10, 20, 30};
  rawWriteBand(1, 1, 1, pixel);
  // The close must come before the file is read back: until then the 12 header bytes and 3 pixel
  // bytes may still sit in the writer's block.
  rawCloseWriter();
  EXPECT_EQ(errorFlag, 0);
  EXPECT_EQ(testsupport::readFile(name),
            (Bytes{'k', 'v', 'x', 'r', 'a', 'w', 0, 2, 0, 1, 0, 1, 10, 20, 30}));
}

// Only a positive count is refused, and the count is not stored in the header, so zero and
// negative values must give identical bytes.
TEST_F(RawModule, ZeroAndMinus24ColoursWriteTheSameFile) {
  const std::string a = dir.file("a.raw"), b = dir.file("b.raw");
  const uint8_t px[6] = {1, 2, 3, 4, 5, 6};
  rawWriteHeader(2, 1, 0, a.c_str(), palette);
  rawWriteBand(2, 1, 2, px);
  rawCloseWriter();
  rawWriteHeader(2, 1, -24, b.c_str(), palette);
  rawWriteBand(2, 1, 2, px);
  rawCloseWriter();
  EXPECT_EQ(testsupport::readFile(a), testsupport::readFile(b));
}

TEST_F(RawModule, PaletteImageIsRefusedWithoutCreatingAFile) {
  const std::string name = dir.file("p.raw");
  EXPECT_EQ(rawWriteHeader(4, 4, 16, name.c_str(), palette), 0);
  EXPECT_STREQ(errorText, "Raw Files cannot be paletted\n");
  EXPECT_FALSE(testsupport::fileExists(name));
  const uint8_t px[48] = {};
  // The refusal came before any file was opened, so this band fails too, but its own message must
  // not replace the first.
  rawWriteBand(4, 4, 4, px);
  EXPECT_STREQ(errorText, "Raw Files cannot be paletted\n");
}

TEST_F(RawModule, ReadsBandsAndLatchesAShortFile) {
  const std::string name = dir.file("r.raw");
  Bytes pixels;
  // 45 bytes in all: the first band of 4 rows takes 36, which leaves 9 for a second request of 36.
  for (int i = 0; i < 3 * 5 * 3; ++i) pixels.push_back(static_cast<uint8_t>(i));
  testsupport::writeFile(name, testsupport::makeRaw(3, 5, pixels));
  uint16_t w = 0, h = 0;
  int16_t n = 7;
  ASSERT_EQ(rawReadHeader(name.c_str(), w, h, n, palette), 1);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 5);
  EXPECT_EQ(n, 0);
  uint8_t band[3 * 8 * 3] = {};
  rawReadBand(3, 4, 3, band);
  EXPECT_EQ(errorFlag, 0);
  EXPECT_EQ(Bytes(band, band + 36), Bytes(pixels.begin(), pixels.begin() + 36));
  rawReadBand(3, 4, 3, band);  // only one row is left
  EXPECT_STREQ(errorText, "Error reading Raw file\n");
}

// Bands of every size the reader meets: narrow ones taken from its own buffer, and wide ones the
// system reads straight into the caller's, the first of them partly buffered with the header.
// Every band arrives whole and in order, and a file cut short latches at the first band it
// cannot fill, never earlier.
TEST_F(RawModule, BandsOfEverySizeArriveWholeAndACutFileLatchesAtItsBand) {
  struct Case {
    uint16_t width;
    uint16_t height;
    size_t cut;  // bytes missing at the end
  };
  // A full band of width 600 is 14400 bytes, under the reader's 16384; width 700 gives 16800, over
  // it; width 2720 gives 65280, close to the 16-bit limit of the band size. Cutting exactly 65280
  // bytes from 48 rows loses only the band at row 40, and one byte more makes the band at row 32
  // fail.
  const Case cases[] = {
      {600, 40, 0}, {600, 40, 1}, {700, 40, 0}, {700, 37, 1}, {2720, 48, 0},
      {2720, 48, 2720 * 3 * 8}, {2720, 48, 2720 * 3 * 8 + 1}, {2720, 21, 2720 * 3 * 5 - 7},
  };
  for (const auto& c : cases) {
    resetErrorLatch();
    const std::string name = dir.file("bands.raw");
    Bytes pixels(static_cast<size_t>(c.width) * c.height * 3);
    // The i / 251 term keeps the pattern from repeating every 256 bytes, so a band taken from a
    // wrong offset of that size shows up.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + i / 251);
    Bytes file = testsupport::makeRaw(c.width, c.height, pixels);
    file.resize(file.size() - c.cut);
    testsupport::writeFile(name, file);
    uint16_t w = 0, h = 0;
    int16_t n = 0;
    ASSERT_EQ(rawReadHeader(name.c_str(), w, h, n, palette), 1);
    const size_t stored = pixels.size() - c.cut;  // pixel bytes in the file
    std::vector<uint8_t> band(static_cast<size_t>(c.width) * 8 * 3);
    for (uint32_t top = 0; top < c.height; top += 8) {
      const auto rows = static_cast<uint16_t>(std::min<uint32_t>(8, c.height - top));
      const size_t from = static_cast<size_t>(top) * c.width * 3, bytes = static_cast<size_t>(rows) * c.width * 3;
      // Clears the previous band, so stale bytes cannot pass for newly read ones.
      std::fill(band.begin(), band.end(), 0);
      rawReadBand(c.width, rows, c.width, band.data());
      const std::string what = "width " + std::to_string(c.width) + ", cut " + std::to_string(c.cut) +
                               ", band at row " + std::to_string(top);
      if (from + bytes <= stored) {
        ASSERT_EQ(errorFlag, 0) << what;
        ASSERT_EQ(Bytes(band.begin(), band.begin() + bytes), Bytes(pixels.begin() + from, pixels.begin() + from + bytes))
            << what;
      } else {
        EXPECT_STREQ(errorText, "Error reading Raw file\n") << what;
        break;
      }
    }
    rawCloseReader();
  }
}

// A write that fails latches the message: at a band once the bands no longer fit the writer's
// block, at the close when the whole image did.
TEST_F(RawModule, FailedWritesLatchAtABandOrAtTheClose) {
  // 8 rows make one band of 65280 bytes, which fits the 262144-byte block with the header. 800
  // rows make 100 bands, and the fifth already overflows it.
  for (const uint16_t height : {8, 800}) {
    resetErrorLatch();
    ASSERT_EQ(rawWriteHeader(2720, height, 0, "/dev/full", palette), 1);
    const std::vector<uint8_t> band(2720 * 8 * 3, 9);
    bool latchedAtABand = false;
    for (uint32_t top = 0; top < height; top += 8) {
      rawWriteBand(2720, 8, 2720, band.data());
      latchedAtABand = latchedAtABand || errorFlag != 0;
    }
    // Has to be checked before the close, which can latch the same message.
    EXPECT_EQ(latchedAtABand, height == 800) << height << " rows";
    rawCloseWriter();
    EXPECT_STREQ(errorText, "Error writing Raw file (disk may be full)\n") << height << " rows";
  }
}

struct IdentifyCase {
  const char* what;
  Bytes contents;
  int16_t expected;
};

TEST_F(RawModule, Identify) {
  // Both magic and version must match. With the version absent, the read past the end gives
  // 0xFFFF, which is not 2.
  const IdentifyCase cases[] = {
      {"magic and version 2", {'k', 'v', 'x', 'r', 'a', 'w', 0, 2}, 1},
      {"version 1", {'k', 'v', 'x', 'r', 'a', 'w', 0, 1}, 0},
      {"version 3", {'k', 'v', 'x', 'r', 'a', 'w', 0, 3}, 0},
      {"no version", {'k', 'v', 'x', 'r', 'a', 'w'}, 0},
      {"wrong magic", {'k', 'v', 'x', 'r', 'a', 'W', 0, 2}, 0},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    const std::string name = dir.file("id.raw");
    testsupport::writeFile(name, c.contents);
    EXPECT_EQ(rawIdentify(name.c_str()), c.expected) << c.what;
  }
  EXPECT_EQ(rawIdentify(dir.file("missing.raw").c_str()), 0);
}

// The signature is complete, so the result is 1 although both sizes lie past the end of the file;
// callers cannot take success as proof of real sizes.
TEST_F(RawModule, HeaderOfMagicOnlyReadsAllOnes) {
  const std::string name = dir.file("m.raw");
  testsupport::writeFile(name, {'k', 'v', 'x', 'r', 'a', 'w', 0, 2});
  uint16_t w = 0, h = 0;
  int16_t n = 5;
  EXPECT_EQ(rawReadHeader(name.c_str(), w, h, n, palette), 1);
  EXPECT_EQ(w, 0xFFFF);
  EXPECT_EQ(h, 0xFFFF);
  EXPECT_EQ(n, 0);
}

// The sizes are read from fixed offsets 8 and 10 even after a mismatch, so only the return value
// tells that the file is not a raw one.
TEST_F(RawModule, BadSignatureStillGivesTheSizes) {
  const std::string name = dir.file("bad.raw");
  testsupport::writeFile(name, {'x', 'x', 'x', 'x', 'x', 'x', 0, 9, 0, 5, 0, 6});
  uint16_t w = 0, h = 0;
  int16_t n = 5;
  EXPECT_EQ(rawReadHeader(name.c_str(), w, h, n, palette), 0);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 6);
  EXPECT_EQ(n, 0);
}

TEST_F(RawModule, MissingFileLeavesOutputsAndLatchesOnRead) {
  // Distinct nonzero values show that a failed open returns before any output is assigned.
  uint16_t w = 11, h = 12;
  int16_t n = 13;
  EXPECT_EQ(rawReadHeader(dir.file("none.raw").c_str(), w, h, n, palette), 0);
  EXPECT_EQ(w, 11);
  EXPECT_EQ(n, 13);
  EXPECT_EQ(errorFlag, 0);
  uint8_t band[3] = {};
  rawReadBand(1, 1, 1, band);
  EXPECT_STREQ(errorText, "Error reading Raw file\n");
}

TEST_F(RawModule, UncreatableFileLatchesOnTheFirstBand) {
  // The parent directory does not exist, so the file cannot be created.
  const std::string name = dir.file("no/such/dir.raw");
  EXPECT_EQ(rawWriteHeader(1, 1, 0, name.c_str(), palette), 0);
  EXPECT_EQ(errorFlag, 0);
  const uint8_t px[3] = {};
  rawWriteBand(1, 1, 1, px);
  EXPECT_STREQ(errorText, "Error writing Raw file (disk may be full)\n");
}

TEST_F(RawModule, FullDiskIsLatchedByTheLastWriteOrTheClose) {
  if (!testsupport::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(rawWriteHeader(2, 1, 0, "/dev/full", palette), 1);
  const uint8_t px[6] = {};
  // 12 header bytes and 6 pixel bytes stay in the block, so the device first refuses them when the
  // close flushes.
  rawWriteBand(2, 1, 2, px);  // fits the stream's buffer
  rawCloseWriter();
  EXPECT_STREQ(errorText, "Error writing Raw file (disk may be full)\n");
}

}  // namespace
