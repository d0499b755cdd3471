#include "colour/fetchband.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "colour/backwardtable.h"
#include "colour/dither_kernels.h"
#include "image/errorlatch.h"
#include "image/runend.h"

namespace {

// The band reader under test hands out rows of a prepared image, one band per call.
std::vector<uint8_t> sourceImage;  // indices or red, green, blue, rows from the top
size_t sourceOffset = 0;
int bytesPerPixel = 3;

void fakeReader(uint16_t width, uint16_t rows, uint16_t /*pitch*/, uint8_t* buffer) {
  const size_t bytes = static_cast<size_t>(width) * rows * static_cast<size_t>(bytesPerPixel);
  std::copy(sourceImage.begin() + static_cast<long>(sourceOffset),
            sourceImage.begin() + static_cast<long>(sourceOffset + bytes), buffer);
  sourceOffset += bytes;
}

void failingReader(uint16_t, uint16_t, uint16_t, uint8_t*) { setError("Error reading test file\n"); }

class FetchBand : public ::testing::Test {
 protected:
  void SetUp() override {
    resetErrorLatch();
    conversionSettings = ConversionSettings{};
    imageInfo = ImageInfo{};
    bandReader = fakeReader;
    expansionPalette = nullptr;
    sourceOffset = 0;
  }
  void TearDown() override {
    freeBackwardTable();
    freeDitherRows();
    bandReader = nullptr;
    expansionPalette = nullptr;
  }

  // A true-colour input of width w, mapped onto a black and white palette.
  void greyImage(uint16_t w, const std::vector<uint8_t>& greys) {
    imageInfo.width = w;
    imageInfo.numColours = 0;
    conversionSettings.inputIsTrueColour = true;
    conversionSettings.inputFileType = FT_RAW;
    conversionSettings.needQuantize = true;
    bytesPerPixel = 3;
    sourceImage.clear();
    for (uint8_t g : greys) sourceImage.insert(sourceImage.end(), {g, g, g});
    imageInfo.palette[0] = {0, 0, 0};
    imageInfo.palette[1] = {255, 255, 255};
    ::testing::internal::CaptureStderr();
    makeBackwardTable(2, imageInfo.palette);
    ::testing::internal::GetCapturedStderr();
    singleArray.assign(static_cast<size_t>(w) * BAND_ROWS, 0xEE);
    tripleArray.assign(static_cast<size_t>(w) * BAND_ROWS * 3, 0);
    ASSERT_TRUE(allocDitherRows(w));
  }

  std::vector<uint8_t> indices(uint16_t w, uint16_t rows) const {
    return std::vector<uint8_t>(singleArray.begin(), singleArray.begin() + static_cast<long>(w) * rows);
  }
};

// On the black and white palette grey 127 maps to black and 128 to white, so a pixel next to the
// threshold shows the rounded correction it received.
TEST_F(FetchBand, DitherRoundsTheCorrectionToNearest) {
  struct Case {
    const char* what;
    std::vector<uint8_t> greys;  // 2 x 2
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      // Errors 1 and 1: the pixel below left gets 5 + 3 = 8 sixteenths, rounded up to +1.
      {"8/16 rounds up", {1, 1, 127, 0}, {0, 0, 1, 0}},
      // Errors -1 and -1: -8 sixteenths round to 0, so 128 stays white.
      {"-8/16 rounds to 0", {254, 254, 128, 255}, {1, 1, 1, 1}},
      // Errors 0 and -3: -9 sixteenths round to -1, so 128 becomes black.
      {"-9/16 rounds to -1", {255, 252, 128, 255}, {1, 1, 0, 1}},
      // 7/16 of an error of 2 is 14/16, rounded to +1 for the right neighbour.
      {"14/16 to the right", {2, 127, 0, 0}, {0, 1, 0, 0}},
      {"7/16 to the right", {1, 127, 0, 0}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SetUp();
    greyImage(2, c.greys);
    fetchBand(2, false, true, true);
    EXPECT_EQ(indices(2, 2), c.expected) << c.what;
    TearDown();
  }
}

TEST_F(FetchBand, ErrorComesFromTheUnclampedValue) {
  // 127 goes black with error 127; the next row's correction is (5 * 127 + 8) >> 4 = 40, so 250
  // becomes 290: white, with error 35 although 290 is looked up as 255. That error carries
  // (5 * 35 + 8) >> 4 = 11 into the third row and lifts 117 to 128: white.
  greyImage(1, {127, 250, 117});
  fetchBand(3, false, true, true);
  EXPECT_EQ(indices(1, 3), (std::vector<uint8_t>{0, 1, 1}));
}

TEST_F(FetchBand, ErrorRowsCarryAcrossBands) {
  const std::vector<uint8_t> greys = {127, 250, 117, 100, 140, 3, 77, 200, 128, 60, 190, 30};
  greyImage(1, greys);
  fetchBand(12 > BAND_ROWS ? BAND_ROWS : 12, false, true, true);
  std::vector<uint8_t> inOneGo = indices(1, 8);
  fetchBand(4, false, true, true);
  const std::vector<uint8_t> tail = indices(1, 4);
  inOneGo.insert(inOneGo.end(), tail.begin(), tail.end());
  TearDown();

  SetUp();
  greyImage(1, greys);
  std::vector<uint8_t> rowByRow;
  for (size_t i = 0; i < greys.size(); ++i) {
    fetchBand(1, false, true, true);
    rowByRow.push_back(singleArray[0]);
  }
  EXPECT_EQ(rowByRow, inOneGo);
  EXPECT_EQ(inOneGo[0], 0);
  EXPECT_EQ(inOneGo[1], 1);
  EXPECT_EQ(inOneGo[2], 1);
}

TEST_F(FetchBand, MapWithoutDitherUsesTheCellAlone) {
  greyImage(4, {127, 128, 0, 255});
  fetchBand(1, false, true, false);
  EXPECT_EQ(indices(4, 1), (std::vector<uint8_t>{0, 1, 0, 1}));
}

TEST_F(FetchBand, PaletteInputIsExpandedThenDitheredThroughItsOwnPalette) {
  imageInfo.width = 3;
  imageInfo.numColours = 3;
  conversionSettings.inputIsTrueColour = false;
  conversionSettings.inputFileType = FT_GIF;
  bytesPerPixel = 1;
  sourceImage = {0, 1, 2, 2, 1, 0};
  Palette source{};
  source[0] = {200, 210, 220};
  source[1] = {10, 20, 30};
  source[2] = {255, 0, 0};
  expansionPalette = &source;

  imageInfo.palette = Palette{};
  imageInfo.palette[0] = {0, 0, 0};
  imageInfo.palette[1] = {255, 255, 255};
  imageInfo.palette[2] = {255, 0, 0};
  ::testing::internal::CaptureStderr();
  makeBackwardTable(3, imageInfo.palette);
  ::testing::internal::GetCapturedStderr();
  singleArray.assign(3 * BAND_ROWS, 0);
  tripleArray.assign(3 * BAND_ROWS * 3, 0);
  conversionSettings.needQuantize = true;
  fetchBand(2, false, true, false);
  // Expanded through the input's own colours...
  EXPECT_EQ(std::vector<uint8_t>(tripleArray.begin(), tripleArray.begin() + 9),
            (std::vector<uint8_t>{200, 210, 220, 10, 20, 30, 255, 0, 0}));
  // ...and mapped onto the output palette: light, dark, red.
  EXPECT_EQ(std::vector<uint8_t>(singleArray.begin(), singleArray.begin() + 6),
            (std::vector<uint8_t>{1, 0, 2, 2, 0, 1}));
  // Without an expansion palette of its own a palette input keeps the indices it was read with.
  sourceImage = {1, 1, 1};
  sourceOffset = 0;
  expansionPalette = nullptr;
  fetchBand(1, false, true, false);
  EXPECT_EQ(std::vector<uint8_t>(singleArray.begin(), singleArray.begin() + 3), (std::vector<uint8_t>{1, 1, 1}));
  expansionPalette = &source;
  sourceImage = {0, 1, 2, 2, 1, 0};
  // With the dither flag the expanded band is mapped onto the output palette.
  sourceOffset = 0;
  ASSERT_TRUE(allocDitherRows(3));
  fetchBand(1, false, true, true);
  EXPECT_EQ(singleArray[0], 1);
  EXPECT_EQ(singleArray[1], 0);
  EXPECT_EQ(singleArray[2], 2);
}

TEST_F(FetchBand, ExpandFlagGivesTrueColour) {
  imageInfo.width = 2;
  imageInfo.numColours = 2;
  conversionSettings.inputIsTrueColour = false;
  conversionSettings.inputFileType = FT_GIF;
  bytesPerPixel = 1;
  sourceImage = {1, 0};
  imageInfo.palette[0] = {1, 2, 3};
  imageInfo.palette[1] = {4, 5, 6};
  singleArray.assign(2 * BAND_ROWS, 0);
  tripleArray.assign(2 * BAND_ROWS * 3, 0);
  fetchBand(1, true, false, false);
  EXPECT_EQ(std::vector<uint8_t>(tripleArray.begin(), tripleArray.begin() + 6),
            (std::vector<uint8_t>{4, 5, 6, 1, 2, 3}));
}

TEST_F(FetchBand, ALatchedErrorEndsTheRunWithItsMessage) {
  imageInfo.width = 2;
  conversionSettings.inputIsTrueColour = true;
  singleArray.assign(2 * BAND_ROWS, 0);
  tripleArray.assign(2 * BAND_ROWS * 3, 0);
  bandReader = failingReader;
  static int cleanups = 0;
  cleanups = 0;
  fetchBandCleanup = [] { ++cleanups; };
  ::testing::internal::CaptureStderr();
  int status = -1;
  try {
    fetchBand(1, false, false, false);
  } catch (const RunEnded& e) {
    status = e.status;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\nError reading test file\n");
  EXPECT_EQ(status, 255);
  EXPECT_EQ(cleanups, 1);
  fetchBandCleanup = nullptr;
}


// The diffusion recipe one pixel after the other in plain integers: what the band fetch must give
// whatever the row pairing and vector lanes it uses. `error` carries from call to call.
std::vector<uint8_t> ditherOneByOne(const std::vector<uint8_t>& rgb, int w, int rows, const Palette& palette,
                                    std::vector<int>& error) {
  std::vector<uint8_t> out;
  for (int y = 0; y < rows; ++y) {
    std::vector<int> next(static_cast<size_t>(w + 1) * 3, 0);
    for (int x = 0; x < w; ++x) {
      int clamped[3], value[3];
      for (int c = 0; c < 3; ++c) {
        const size_t at = static_cast<size_t>(x) * 3 + static_cast<size_t>(c);
        // The carry from the left is that pixel's 7/16 plus what the row above left here.
        const int carried = error[at];
        const int t = std::clamp((carried + 8) >> 4, -128, 128);
        value[c] = rgb[(static_cast<size_t>(y) * w + x) * 3 + static_cast<size_t>(c)] + t;
        clamped[c] = std::clamp(value[c], 0, 255);
      }
      const uint8_t index = backwardTable[backwardTableCell(clamped[0], clamped[1], clamped[2])];
      out.push_back(index);
      for (int c = 0; c < 3; ++c) {
        const size_t at = static_cast<size_t>(x) * 3 + static_cast<size_t>(c);
        const int e = value[c] - palette[index][static_cast<size_t>(c)];
        error[at + 3] += 7 * e;
        if (x > 0) next[at - 3] += 3 * e;
        next[at] += 5 * e;
        next[at + 3] += e;
      }
    }
    error = next;
  }
  return out;
}

// Noise over a palette of eight colours: large errors either way, clamped corrections, and every
// row and band arrangement the fetch pairs rows in (odd heights, one- and two-pixel rows).
TEST_F(FetchBand, DitherMatchesThePlainRecipeOverBands) {
  const std::vector<PaletteEntry> colours = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0},  {0, 255, 0},
                                             {0, 0, 255},   {128, 128, 128}, {250, 200, 10}, {20, 90, 160}};
  for (const uint16_t w : {1, 2, 3, 37, 300}) {
    SetUp();
    imageInfo.width = w;
    conversionSettings.inputIsTrueColour = true;
    conversionSettings.inputFileType = FT_RAW;
    conversionSettings.needQuantize = true;
    bytesPerPixel = 3;
    for (size_t i = 0; i < colours.size(); ++i) imageInfo.palette[i] = colours[i];
    ::testing::internal::CaptureStderr();
    makeBackwardTable(static_cast<int16_t>(colours.size()), imageInfo.palette);
    ::testing::internal::GetCapturedStderr();
    const std::vector<uint16_t> bands = {8, 3, 8, 1, 2, 5};
    int totalRows = 0;
    for (uint16_t b : bands) totalRows += b;
    sourceImage.resize(static_cast<size_t>(w) * totalRows * 3);
    uint32_t seed = 99u + w;
    for (uint8_t& v : sourceImage) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(seed >> 24);
    }
    singleArray.assign(static_cast<size_t>(w) * BAND_ROWS, 0xEE);
    tripleArray.assign(static_cast<size_t>(w) * BAND_ROWS * 3, 0);
    ASSERT_TRUE(allocDitherRows(w));
    std::vector<int> error(static_cast<size_t>(w + 1) * 3, 0);
    size_t offset = 0;
    for (uint16_t rows : bands) {
      const std::vector<uint8_t> band(sourceImage.begin() + static_cast<long>(offset),
                                      sourceImage.begin() + static_cast<long>(offset + static_cast<size_t>(w) * rows * 3));
      offset += band.size();
      fetchBand(rows, false, true, true);
      ASSERT_EQ(indices(w, rows), ditherOneByOne(band, w, rows, imageInfo.palette, error))
          << "width " << w << ", band of " << rows << " rows at byte " << offset - band.size();
    }
    TearDown();
  }
}

// Every build of the dithering kernel (the portable one and the processor's vector build) gives
// the portable build's indices and error rows, band after band, for widths around the kernel's
// steps (a row's first and last two pixels, groups of 8, 4, 2 and 1 rows) and the widest rows.
TEST(DitherKernels, EveryBuildGivesThePortableResults) {
  std::mt19937 rng(11);
  std::vector<uint8_t> table(32768);
  for (auto& v : table) v = static_cast<uint8_t>(rng());
  std::vector<int16_t> palette(256 * 4, 0);
  for (size_t i = 0; i < 256; ++i) {
    for (size_t c = 0; c < 3; ++c) palette[4 * i + c] = static_cast<int16_t>(rng() % 256);
  }
  const auto builds = ditherKernelBuilds();
  for (const int width : {1, 2, 3, 4, 5, 17, 640, 2720}) {
    const size_t errorValues = (static_cast<size_t>(width) + 1) * 3 + 1;
    struct State {
      std::vector<int16_t> a, b;
      bool aboveIsA = false;
    };
    std::vector<State> states(builds.size(), State{std::vector<int16_t>(errorValues, 0),
                                                   std::vector<int16_t>(errorValues, 0), false});
    for (const int rows : {8, 7, 8, 5, 3, 2, 1, 6}) {
      std::vector<uint8_t> pixels(static_cast<size_t>(width) * rows * 3);
      for (auto& p : pixels) p = static_cast<uint8_t>(rng() % 8 == 0 ? (rng() % 2) * 255 : rng());
      std::vector<uint8_t> want;
      for (size_t k = 0; k < builds.size(); ++k) {
        std::vector<uint8_t> indices(static_cast<size_t>(width) * rows, 0);
        State& s = states[k];
        builds[k].kernels->ditherRows(pixels.data(), indices.data(), width, rows, s.a.data(), s.b.data(), s.aboveIsA,
                                      table.data(), palette.data());
        if (k == 0) {
          want = indices;
          continue;
        }
        ASSERT_EQ(indices, want) << builds[k].name << ", width " << width << ", " << rows << " rows";
        ASSERT_EQ(s.a, states[0].a) << builds[k].name << ", width " << width;
        ASSERT_EQ(s.b, states[0].b) << builds[k].name << ", width " << width;
        ASSERT_EQ(s.aboveIsA, states[0].aboveIsA) << builds[k].name;
      }
    }
  }
  if (builds.size() == 1) GTEST_SKIP() << "only the portable build on this processor";
}

}  // namespace
