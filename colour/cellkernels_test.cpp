// The cell kernels: the baseline and AVX2 builds give the same cells on the same pixels.
#include "colour/cellkernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

std::vector<uint16_t> cellsBy(const CellKernels& kernels, const std::vector<uint8_t>& rgb) {
  // One spare cell past the run: a kernel writes none there.
  std::vector<uint16_t> cells(rgb.size() / 3 + 1, 0xBEEF);
  kernels.cellsOf(rgb.data(), rgb.size() / 3, cells.data());
  EXPECT_EQ(cells.back(), 0xBEEF) << kernels.name << " wrote past the run";
  cells.pop_back();
  return cells;
}

TEST(CellKernels, TheProcessorsBuildIsChosen) {
  const CellKernels* avx2 = cellKernelsAvx2();
  EXPECT_EQ(&cellKernels, avx2 != nullptr ? avx2 : &cellKernelsBaseline);
}

TEST(CellKernels, ChannelsLandInTheirBits) {
  struct Case {
    uint8_t r, g, b;
    uint16_t cell;
  };
  const Case cases[] = {{0, 0, 0, 0},          {7, 7, 7, 0},         {8, 0, 0, 1024},      {0, 8, 0, 32},
                        {0, 0, 8, 1},          {255, 0, 0, 31744},   {0, 255, 0, 992},     {0, 0, 255, 31},
                        {255, 255, 255, 32767}, {0x88, 0x44, 0x22, 17 * 1024 + 8 * 32 + 4}};
  // Repeated so that the AVX2 build's eight-pixel steps take every case at every position.
  std::vector<uint8_t> rgb;
  std::vector<uint16_t> expected;
  for (int repeat = 0; repeat < 9; ++repeat) {
    for (const Case& c : cases) {
      rgb.insert(rgb.end(), {c.r, c.g, c.b});
      expected.push_back(c.cell);
    }
  }
  EXPECT_EQ(cellsBy(cellKernelsBaseline, rgb), expected);
  if (const CellKernels* avx2 = cellKernelsAvx2()) {
    EXPECT_EQ(cellsBy(*avx2, rgb), expected);
  }
}

TEST(CellKernels, BuildsAgreeOnRandomRunsOfEveryLength) {
  const CellKernels* avx2 = cellKernelsAvx2();
  if (avx2 == nullptr) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 random(7);
  // Every length up to a few steps (the end of a run falls at every place in a step), then a
  // long one.
  for (size_t count = 0; count <= 40; ++count) {
    std::vector<uint8_t> rgb(3 * count);
    for (uint8_t& v : rgb) v = static_cast<uint8_t>(random());
    ASSERT_EQ(cellsBy(cellKernelsBaseline, rgb), cellsBy(*avx2, rgb)) << count << " pixels";
  }
  std::vector<uint8_t> rgb(3 * kCellRun);
  for (uint8_t& v : rgb) v = static_cast<uint8_t>(random());
  EXPECT_EQ(cellsBy(cellKernelsBaseline, rgb), cellsBy(*avx2, rgb));
}

}  // namespace
