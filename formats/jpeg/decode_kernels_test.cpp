// The decoder's kernels: the SSE2 and the AVX2 build give the same results on the same inputs,
// and the colour conversion gives each pixel jpegYCbCrToRgb's values.
#include "formats/jpeg/decode_kernels.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "formats/jpeg/band.h"
#include "image/cpufeatures.h"

namespace {

// Coefficient blocks of the kinds a decoder meets, and blocks whose row-pass values straddle
// the 2^19 limit of the 32-bit column pass.
std::vector<std::array<int16_t, 64>> coefficientBlocks() {
  std::mt19937 rng(20);
  std::vector<std::array<int16_t, 64>> blocks;
  const auto draw = [&](int limit) { return static_cast<int16_t>(static_cast<int>(rng() % (2 * limit + 1)) - limit); };
  for (int t = 0; t < 4000; ++t) {
    std::array<int16_t, 64> b{};
    switch (t % 4) {
      case 0:  // a DC and AC terms falling off with frequency
        for (int i = 0; i < 64; ++i) b[static_cast<size_t>(i)] = draw(i == 0 ? 1023 : 300 / (1 + i / 4));
        break;
      case 1:  // large terms everywhere: clamped samples, often too wide for 32 bits
        for (auto& v : b) v = draw(1023);
        break;
      case 2:  // every term at +-L for L around the limit's edge
        for (auto& v : b) v = static_cast<int16_t>((rng() & 1) != 0 ? 470 + t % 20 : -(470 + t % 20));
        break;
      default:  // a few terms anywhere
        for (int n = 0; n < 4; ++n) b[rng() % 64] = draw(1023);
        break;
    }
    blocks.push_back(b);
  }
  return blocks;
}

// Every build gives the portable build's samples and outcome on every block.
TEST(JpegDecodeKernels, IdctBuildsAgree) {
  const auto builds = jpegDecodeKernelBuilds();
  int narrow = 0, wide = 0;
  for (const auto& b : coefficientBlocks()) {
    std::array<int8_t, 64> a{};
    a.fill(1);
    const bool okPortable = builds[0].kernels->idct(b.data(), a.data());
    (okPortable ? narrow : wide) += 1;
    for (size_t i = 1; i < builds.size(); ++i) {
      std::array<int8_t, 64> c{};
      c.fill(1);
      const bool ok = builds[i].kernels->idct(b.data(), c.data());
      ASSERT_EQ(ok, okPortable) << builds[i].name;
      ASSERT_EQ(c, a) << builds[i].name;
    }
  }
  // Both outcomes were seen, so both were compared.
  EXPECT_GT(narrow, 1000);
  EXPECT_GT(wide, 100);
}

// Every row count, luminance and chroma over their whole range (the ends included); the rows
// stand further apart than 48 bytes, and the bytes between them and after the last stay as
// they were.
TEST(JpegDecodeKernels, McuToRgbGivesThePixelsOfJpegYCbCrToRgbInEveryBuild) {
  std::mt19937 rng(7);
  constexpr size_t kRowBytes = 56;
  for (int t = 0; t < 400; ++t) {
    std::array<std::array<int8_t, 64>, 4> blocks;
    for (auto& block : blocks) {
      for (auto& v : block) {
        const unsigned pick = rng() % 8;
        v = static_cast<int8_t>(pick == 0 ? -128 : pick == 1 ? 127 : static_cast<int>(rng() % 256) - 128);
      }
    }
    const int rows = 1 + t % 8;
    for (const auto& [name, k] : jpegDecodeKernelBuilds()) {
      std::vector<uint8_t> out(kRowBytes * 8 + 16, 0xA5);
      k->mcuToRgb(blocks[0].data(), blocks[1].data(), blocks[2].data(), blocks[3].data(), rows, out.data(),
                  kRowBytes);
      for (int r = 0; r < 8; ++r) {
        for (size_t i = 0; i < kRowBytes; ++i) {
          const size_t at = static_cast<size_t>(r) * kRowBytes + i;
          if (r >= rows || i >= 48) {
            ASSERT_EQ(out[at], 0xA5) << name << ": byte " << i << " of row " << r << " of " << rows << " written";
            continue;
          }
          const int x = static_cast<int>(i / 3);
          const int y = blocks[x < 8 ? 0 : 1][static_cast<size_t>(r * 8 + x % 8)];
          const size_t chroma = static_cast<size_t>(r * 8 + x / 2);
          uint8_t expected[3];
          jpegYCbCrToRgb(y + 128, blocks[2][chroma], blocks[3][chroma], expected);
          ASSERT_EQ(out[at], expected[i % 3]) << name << ": pixel " << x << " of row " << r << ", channel " << i % 3;
        }
      }
    }
  }
}

}  // namespace
