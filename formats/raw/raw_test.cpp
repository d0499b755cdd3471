#include "formats/raw/raw.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "image/errorlatch.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

class RawModule : public ::testing::Test {
 protected:
  void SetUp() override { resetErrorLatch(); }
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
  rawCloseWriter();
  EXPECT_EQ(errorFlag, 0);
  EXPECT_EQ(testsupport::readFile(name),
            (Bytes{'k', 'v', 'x', 'r', 'a', 'w', 0, 2, 0, 1, 0, 1, 10, 20, 30}));
}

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
  rawWriteBand(4, 4, 4, px);
  EXPECT_STREQ(errorText, "Raw Files cannot be paletted\n");
}

TEST_F(RawModule, ReadsBandsAndLatchesAShortFile) {
  const std::string name = dir.file("r.raw");
  Bytes pixels;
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

struct IdentifyCase {
  const char* what;
  Bytes contents;
  int16_t expected;
};

TEST_F(RawModule, Identify) {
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
  rawWriteBand(2, 1, 2, px);  // fits the stream's buffer
  rawCloseWriter();
  EXPECT_STREQ(errorText, "Error writing Raw file (disk may be full)\n");
}

}  // namespace
