#include "colour/backwardtable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/errorlatch.h"

namespace {

class BackwardTable : public ::testing::Test {
 protected:
  void SetUp() override {
    resetErrorLatch();
    backwardTableForceSlowMode = false;
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    progress = ::testing::internal::GetCapturedStderr();
    freeBackwardTable();
    backwardTableForceSlowMode = false;
  }
  std::string progress;
};

int levelOf(int v) { return v * 255 / 31; }

// The nearest entry by the weighted distance, the way a plain full search finds it (first of
// equals in palette order); used where the table's search order cannot produce a tie.
int nearest(const Palette& p, int n, int r5, int g5, int b5) {
  int best = 0;
  long bestD = -1;
  for (int i = 0; i < n; ++i) {
    const long dr = levelOf(r5) - p[i][0], dg = levelOf(g5) - p[i][1], db = levelOf(b5) - p[i][2];
    const long d = 900 * dr * dr + 3481 * dg * dg + 121 * db * db;
    if (bestD < 0 || d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

TEST_F(BackwardTable, UniformCells) {
  EXPECT_EQ(makeUniformBackwardTable(7, 9, 4), 252);
  ASSERT_NE(backwardTable, nullptr);
  EXPECT_EQ(backwardTable[backwardTableCell(0, 0, 0)], 0);
  EXPECT_EQ(backwardTable[backwardTableCell(255, 255, 255)], 251);
  // Mid grey: every channel in the cell of level 131.
  EXPECT_EQ(backwardTable[backwardTableCell(131, 131, 131)], (3 * 9 + 4) * 4 + 2);
  EXPECT_EQ(backwardTable[backwardTableCell(255, 0, 0)], 6 * 9 * 4);
}

TEST_F(BackwardTable, OneEntryPaletteFillsEveryCellWithZero) {
  Palette p{};
  p[0] = {200, 10, 90};
  makeBackwardTable(1, p);
  ASSERT_NE(backwardTable, nullptr);
  for (int i = 0; i < BACKWARD_TABLE_SIZE; ++i) ASSERT_EQ(backwardTable[i], 0) << i;
}

TEST_F(BackwardTable, FindsTheNearestEntry) {
  Palette p{};
  const int n = 40;
  uint32_t state = 7;
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      state = state * 1664525 + 1013904223;
      p[i][c] = static_cast<uint8_t>(state >> 24);
    }
  }
  makeBackwardTable(n, p);
  ASSERT_NE(backwardTable, nullptr);
  int checked = 0;
  for (int r5 = 0; r5 < 32; r5 += 3)
    for (int g5 = 0; g5 < 32; g5 += 5)
      for (int b5 = 0; b5 < 32; b5 += 2) {
        const int got = backwardTable[(r5 * 32 + g5) * 32 + b5];
        const int want = nearest(p, n, r5, g5, b5);
        // Equal distances may legitimately pick another entry; compare distances.
        auto dist = [&](int i) {
          const long dr = levelOf(r5) - p[i][0], dg = levelOf(g5) - p[i][1], db = levelOf(b5) - p[i][2];
          return 900 * dr * dr + 3481 * dg * dg + 121 * db * db;
        };
        EXPECT_EQ(dist(got), dist(want)) << r5 << "," << g5 << "," << b5;
        ++checked;
      }
  EXPECT_GT(checked, 0);
}

TEST_F(BackwardTable, TiesGoToTheStartPositionFirst) {
  // Entries 0 and 1 are the same colour: the green order keeps 0 before 1, the binary search
  // starts at one of them and only a strictly smaller distance replaces it. Entry 2 is far away.
  Palette p{};
  p[0] = {100, 100, 100};
  p[1] = {100, 100, 100};
  p[2] = {0, 255, 0};
  makeBackwardTable(3, p);
  ASSERT_NE(backwardTable, nullptr);
  // Green order is 0, 1, 2. Green level 99 (g5 = 12) searches low = 0, high = 2: mid 1 (green
  // 100 > 99), high = 0, mid 0: start position 0.
  EXPECT_EQ(backwardTable[backwardTableCell(99, 99, 99)], 0);
  // Level 106 (g5 = 13): mid 1 (100 < 106), low = 2, mid 2 (255 > 106): start 2, then the
  // previous cell's winner (position 0) is strictly nearer; position 1 ties and does not win.
  EXPECT_EQ(backwardTable[backwardTableCell(106, 106, 106)], 0);
}

TEST_F(BackwardTable, FastAndSlowModeBuildTheSameTable) {
  Palette p{};
  const int n = 256;
  uint32_t state = 3;
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      state = state * 1664525 + 1013904223;
      p[i][c] = static_cast<uint8_t>((state >> 24) & 0xF0);  // many equal channels: many ties
    }
  }
  makeBackwardTable(n, p);
  ASSERT_NE(backwardTable, nullptr);
  std::vector<uint8_t> fast(backwardTable, backwardTable + BACKWARD_TABLE_SIZE);
  freeBackwardTable();
  backwardTableForceSlowMode = true;
  makeBackwardTable(n, p);
  ASSERT_NE(backwardTable, nullptr);
  EXPECT_EQ(std::memcmp(fast.data(), backwardTable, BACKWARD_TABLE_SIZE), 0);
}

TEST_F(BackwardTable, ProgressLines) {
  Palette p{};
  makeBackwardTable(130, p);  // fast mode: dots before positions 0, 64 and 128
  freeBackwardTable();
  backwardTableForceSlowMode = true;
  makeBackwardTable(2, p);
  const std::string out = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(out, "Generating inverse palette" + std::string(3 + 32, '.') + "\n" +
                     "(Low on memory)\nGenerating inverse palette slowly" + std::string(32, '.') + "\n");
}

}  // namespace
