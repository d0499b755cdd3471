#include "colour/heckbert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "image/cpufeatures.h"
#include "image/errorlatch.h"

namespace {

// A number of pixels that all fall in one colour cell (5-bit coordinates).
struct CellPixels {
  int r, g, b;
  int pixels;
};

// A pixel value inside cell `c`, with low bits set so that the cell comes from the shift alone.
uint8_t inCell(int c) { return static_cast<uint8_t>(c * 8 + (c * 3 + 5) % 8); }

const PaletteEntry kUntouched{1, 2, 3};

struct Quantized {
  int16_t count = -1;
  Palette palette;
};

// Runs the whole quantizer over the pixels, cell after cell, on a palette filled with kUntouched.
Quantized quantize(int16_t wanted, const std::vector<CellPixels>& cells) {
  heckbertInit(wanted);
  for (const CellPixels& c : cells) {
    for (int i = 0; i < c.pixels; ++i) heckbertAddPixel(inCell(c.r), inCell(c.g), inCell(c.b));
  }
  heckbertCut();
  Quantized q;
  q.palette.fill(kUntouched);
  heckbertGetPalette(q.count, q.palette);
  return q;
}

std::string show(const PaletteEntry& e) {
  return "(" + std::to_string(e[0]) + "," + std::to_string(e[1]) + "," + std::to_string(e[2]) + ")";
}

void expectPalette(const Quantized& q, int16_t wanted, const std::vector<PaletteEntry>& expected) {
  ASSERT_EQ(q.count, static_cast<int16_t>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(q.palette[i], expected[i]) << "entry " << i << " is " << show(q.palette[i]);
  }
  for (int i = static_cast<int>(expected.size()); i < 256; ++i) {
    ASSERT_EQ(q.palette[static_cast<size_t>(i)], kUntouched) << "entry " << i << " of " << wanted;
  }
}

class Heckbert : public ::testing::Test {
 protected:
  void SetUp() override { resetErrorLatch(); }
  void TearDown() override { EXPECT_EQ(errorFlag, 0) << errorText; }
};

TEST_F(Heckbert, SingleColourGivesTheCellCentre) {
  heckbertInit(256);
  for (int i = 0; i < 7; ++i) heckbertAddPixel(100, 150, 200);
  heckbertCut();
  Quantized q;
  q.palette.fill(kUntouched);
  heckbertGetPalette(q.count, q.palette);
  expectPalette(q, 256, {{98, 148, 205}});
}

TEST_F(Heckbert, BandOfPixelsCountsLikeSinglePixels) {
  const std::vector<uint8_t> rgb = {100, 150, 200, 0, 0, 0, 7, 7, 7, 255, 255, 255};
  heckbertInit(4);
  heckbertAddPixels(rgb.data(), 4);
  heckbertCut();
  Quantized q;
  q.palette.fill(kUntouched);
  heckbertGetPalette(q.count, q.palette);
  // Two pixels share cell (0,0,0); three cells make three colours out of four asked for. The first
  // split (blue) leaves black below; the upper box then splits on red, its newer part first.
  expectPalette(q, 4, {{98, 148, 205}, {0, 0, 0}, {255, 255, 255}});
}

// Each case is worked out by hand from the cut rules: the split axis, the split position from
// the running marginal sums, the shrink of both parts, and the used list with the newest box first.
struct CutCase {
  const char* name;
  int16_t wanted;
  std::vector<CellPixels> cells;
  std::vector<PaletteEntry> expected;
};

// How the test lists show a case: what is asked of which cells, not the bytes of the struct.
void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.wanted << " colours from " << c.cells.size() << " cells";
}

class HeckbertCut : public Heckbert, public ::testing::WithParamInterface<CutCase> {};

TEST_P(HeckbertCut, GivesThePalette) {
  const CutCase& c = GetParam();
  expectPalette(quantize(c.wanted, c.cells), c.wanted, c.expected);
}

const CutCase kCutCases[] = {
    // Three cells asked to make eight colours: the cut stops when every box is one cell.
    // First split on blue (all lengths 31) after slice 0; the lower box {A, C} then splits on green.
    {"FewerCellsThanAsked", 8,
     {{0, 0, 0, 1}, {31, 31, 31, 1}, {0, 31, 0, 1}},
     {{0, 0, 0}, {0, 255, 0}, {255, 255, 255}}},
    // Equal lengths on all three axes: blue. The lower part is slice b = 0: {A, B}.
    {"AllLengthsEqualSplitsBlue", 2,
     {{0, 0, 0, 1}, {4, 4, 0, 1}, {0, 4, 4, 1}},
     {{16, 16, 0}, {0, 32, 32}}},
    // Red and green equal, blue shorter: green. The lower part is slice g = 0: {A}.
    {"RedEqualsGreenSplitsGreen", 2,
     {{0, 0, 0, 1}, {4, 4, 0, 1}, {0, 4, 2, 1}},
     {{0, 0, 0}, {16, 32, 8}}},
    // Red and blue equal, green shorter: blue, never red.
    {"RedEqualsBlueSplitsBlue", 2,
     {{0, 0, 0, 1}, {4, 2, 0, 1}, {0, 2, 4, 1}},
     {{16, 8, 0}, {0, 16, 32}}},
    // Red strictly longest: red. The lower part is slice r = 0: {A, C}.
    {"RedLongestSplitsRed", 2,
     {{0, 0, 0, 1}, {6, 4, 0, 1}, {0, 4, 4, 1}},
     {{0, 16, 16}, {49, 32, 0}}},
    // Green longer than blue and red: green.
    {"GreenLongestSplitsGreen", 2,
     {{0, 0, 0, 1}, {4, 6, 0, 1}, {0, 4, 4, 1}},
     {{0, 0, 0}, {16, 41, 16}}},
    // Half of 8 is reached at r = 4: the lower part is r 0..3, shrunk to 0..2.
    {"SplitWhereTheRunningSumReachesHalf", 2,
     {{0, 0, 0, 1}, {2, 0, 0, 1}, {4, 0, 0, 5}, {6, 0, 0, 1}},
     {{8, 0, 0}, {41, 0, 0}}},
    // Half of 8 is reached exactly at r = 1: that slice goes to the upper part.
    {"SliceThatReachesHalfGoesUp", 2,
     {{0, 0, 0, 2}, {1, 0, 0, 2}, {2, 0, 0, 4}},
     {{0, 0, 0}, {12, 0, 0}}},
    // The first slice already holds half: the split comes after it (lo + 1).
    {"FirstSliceHoldsHalf", 2,
     {{0, 0, 0, 4}, {3, 0, 0, 2}, {5, 0, 0, 2}},
     {{0, 0, 0}, {32, 0, 0}}},
    // Cell A holds 40000 pixels but counts 32767; the first box's count stays exact (71000), so
    // half is 35500 and is reached only at b = 4: the lower part is {A, B}.
    {"CellCountStopsAt32767FirstBoxCountExact", 2,
     {{0, 0, 0, 40000}, {0, 0, 2, 1000}, {0, 0, 4, 30000}},
     {{0, 0, 8}, {0, 0, 32}}},
    // After the first split counts are sums of capped cells: the X box counts 32768, not 40001,
    // so the Y box (33000) is the one split next.
    {"LaterCountsAreCappedSums", 3,
     {{0, 0, 0, 40000}, {0, 2, 0, 1}, {10, 0, 0, 16500}, {10, 2, 0, 16500}},
     {{82, 0, 0}, {0, 8, 0}, {82, 16, 0}}},
    // Both boxes count 2: the one nearer the head of the used list (the newer, lower one) splits.
    {"EqualCountsSplitTheNewerBox", 3,
     {{0, 0, 0, 1}, {0, 2, 0, 1}, {10, 0, 0, 1}, {10, 0, 2, 1}},
     {{0, 0, 0}, {0, 16, 0}, {82, 0, 8}}},
    // The largest box is a single cell and cannot be split: the smaller box is split instead.
    {"UnsplittableBoxIsPassedOver", 3,
     {{0, 0, 0, 100}, {20, 0, 0, 1}, {20, 0, 4, 1}},
     {{164, 0, 0}, {0, 0, 0}, {164, 0, 32}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, HeckbertCut, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

TEST_F(Heckbert, AsManyCellsAsColoursGivesEveryCellCentre) {
  // 256 distinct cells of different weights asked for 256 colours: every box ends as one cell,
  // so the palette is exactly the set of the cells' centres.
  std::vector<CellPixels> cells;
  std::set<PaletteEntry> centres;
  for (int r = 0; r < 32; r += 8)
    for (int g = 1; g < 32; g += 4)
      for (int b = 3; b < 32; b += 4) {
        cells.push_back({r, g, b, 1 + (r * 7 + g * 3 + b) % 5});
        centres.insert({static_cast<uint8_t>(r * 2 * 255 / 62), static_cast<uint8_t>(g * 2 * 255 / 62),
                        static_cast<uint8_t>(b * 2 * 255 / 62)});
      }
  ASSERT_EQ(centres.size(), 256u);
  const Quantized q = quantize(256, cells);
  ASSERT_EQ(q.count, 256);
  const std::set<PaletteEntry> made(q.palette.begin(), q.palette.end());
  EXPECT_EQ(made, centres);
}

TEST_F(Heckbert, NoPixelsLatchesTheColourCheckAndCopiesNothing) {
  heckbertInit(4);
  heckbertCut();
  Quantized q;
  q.palette.fill(kUntouched);
  heckbertGetPalette(q.count, q.palette);
  EXPECT_EQ(q.count, 1);
  EXPECT_EQ(q.palette[0], kUntouched);
  EXPECT_EQ(errorFlag, 1);
  EXPECT_STREQ(errorText, "One of the colours returned by Heckbert is too big\n");
  resetErrorLatch();
}

// The same cases through heckbertAddPixels: the cells' pixels interleaved in one buffer (so that
// neighbouring pixels fall in different cells and one cell's pixels spread over all the counting
// sub-tables), given in pieces of awkward sizes.
TEST_P(HeckbertCut, BandsGiveTheSamePalette) {
  const CutCase& c = GetParam();
  std::vector<uint8_t> rgb;
  std::vector<int> left;
  for (const CellPixels& cell : c.cells) left.push_back(cell.pixels);
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < c.cells.size(); ++i) {
      if (left[i] == 0) continue;
      --left[i];
      more = true;
      rgb.insert(rgb.end(), {inCell(c.cells[i].r), inCell(c.cells[i].g), inCell(c.cells[i].b)});
    }
  }
  heckbertInit(c.wanted);
  const size_t pixels = rgb.size() / 3;
  for (size_t at = 0, piece = 1; at < pixels; at += piece, piece = piece * 3 + 1) {
    heckbertAddPixels(rgb.data() + 3 * at, std::min(piece, pixels - at));
  }
  heckbertCut();
  Quantized q;
  q.palette.fill(kUntouched);
  heckbertGetPalette(q.count, q.palette);
  expectPalette(q, c.wanted, c.expected);
}

// More pixels of one cell in one call than the counting sub-tables hold between merges
// (4 x 65535), after a short call and single pixels: the result is the one of adding the pixels
// one by one. X (263544 pixels) counts 32767 so its box {X, X'} (32768) is split before {Y, Y'}
// (20000); had the long call's 262544 wrapped in 16 bits (to 400), {Y, Y'} would be.
TEST_F(Heckbert, LongBandsCountLikeSinglePixels) {
  const size_t xPixels = 4 * 65536 + 400 + 1000;
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < xPixels; ++i) rgb.insert(rgb.end(), {inCell(0), inCell(0), inCell(0)});
  const auto others = [] {
    heckbertAddPixel(inCell(0), inCell(2), inCell(0));
    for (int i = 0; i < 10000; ++i) {
      heckbertAddPixel(inCell(10), inCell(0), inCell(0));
      heckbertAddPixel(inCell(10), inCell(2), inCell(0));
    }
  };
  heckbertInit(3);
  heckbertAddPixels(rgb.data(), 1000);
  others();
  heckbertAddPixels(rgb.data(), xPixels - 1000);
  heckbertCut();
  Quantized bands;
  bands.palette.fill(kUntouched);
  heckbertGetPalette(bands.count, bands.palette);

  heckbertInit(3);
  for (size_t i = 0; i < xPixels; ++i) heckbertAddPixel(inCell(0), inCell(0), inCell(0));
  others();
  heckbertCut();
  Quantized single;
  single.palette.fill(kUntouched);
  heckbertGetPalette(single.count, single.palette);
  ASSERT_EQ(single.count, 3);
  expectPalette(bands, 3, {single.palette[0], single.palette[1], single.palette[2]});
  // {X, X'} was split: X and X' are colours of their own.
  EXPECT_NE(std::find(single.palette.begin(), single.palette.begin() + 3, PaletteEntry{0, 0, 0}),
            single.palette.begin() + 3);
}

// The channel-bounds loop gives the same extremes built for the baseline and for AVX2, at every
// block and tail length.
TEST(HeckbertChannelBounds, BaselineAndAvx2Agree) {
  std::vector<uint8_t> rgb(3 * 1000);
  uint32_t seed = 7;
  for (uint8_t& v : rgb) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(64 + (seed >> 25));  // 64..191, so an extreme can come from anywhere
  }
  rgb[3 * 500 + 1] = 3;    // a green minimum inside a block
  rgb[3 * 998 + 2] = 250;  // a blue maximum in the tail
  const bool avx2 = cpuHasAvx2();
  for (const size_t count : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{64}, size_t{999}}) {
    uint8_t low[3], high[3];
    heckbertChannelBoundsBaseline(rgb.data(), count, low, high);
    uint8_t wantLow[3] = {255, 255, 255}, wantHigh[3] = {0, 0, 0};
    for (size_t i = 0; i < count; ++i) {
      for (size_t c = 0; c < 3; ++c) {
        wantLow[c] = std::min(wantLow[c], rgb[3 * i + c]);
        wantHigh[c] = std::max(wantHigh[c], rgb[3 * i + c]);
      }
    }
    for (size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(low[c], wantLow[c]) << count << " pixels, channel " << c;
      EXPECT_EQ(high[c], wantHigh[c]) << count << " pixels, channel " << c;
    }
    if (!avx2) continue;
    uint8_t lowAvx2[3], highAvx2[3];
    heckbertChannelBoundsAvx2(rgb.data(), count, lowAvx2, highAvx2);
    for (size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(lowAvx2[c], low[c]) << count << " pixels, channel " << c;
      EXPECT_EQ(highAvx2[c], high[c]) << count << " pixels, channel " << c;
    }
  }
  if (!avx2) GTEST_SKIP() << "no AVX2 on this processor: the baseline half ran alone";
}

}  // namespace
