// Every build of the encoder's kernels (the portable one and the processor's vector builds)
// gives the same results on the same inputs.
#include "formats/jpeg/encode_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace {

TEST(EncodeKernels, TheProcessorsBuildIsChosen) {
  const EncodeKernels* avx2 = encodeKernelsAvx2();
  EXPECT_EQ(&encodeKernels, avx2 != nullptr ? avx2 : &encodeKernelsBaseline);
}

// The builds held to the portable one: every other build this processor runs.
std::vector<const EncodeKernels*> otherBuilds() {
  std::vector<const EncodeKernels*> builds = encodeKernelBuilds();
  builds.erase(builds.begin());
  return builds;
}

// One 16x8 MCU of red, green, blue, rows `rowBytes` apart.
struct Mcu {
  std::vector<uint8_t> pixels;
  size_t rowBytes = 48;
};

void expectSameBlocks(const Mcu& mcu, const EncodeKernels& k, const char* what) {
  SampleBlock base[4], wide[4];
  for (int b = 0; b < 4; ++b) {
    base[b].fill(99);
    wide[b].fill(-99);
  }
  encodeKernelsPortable.fillTrueColourMcu(mcu.pixels.data(), mcu.rowBytes, base);
  k.fillTrueColourMcu(mcu.pixels.data(), mcu.rowBytes, wide);
  for (int b = 0; b < 4; ++b) {
    ASSERT_EQ(base[b], wide[b]) << k.name << ", " << what << ", block " << b;
  }
}

TEST(EncodeKernels, ColourConversionOfRandomAndExtremeMcus) {
  if (otherBuilds().empty()) GTEST_SKIP() << "only the portable build on this processor";
  std::mt19937 random(20);
  // Random pixels, with rows spaced wider than the MCU as in a band.
  for (int n = 0; n < 2000; ++n) {
    Mcu mcu;
    mcu.rowBytes = 48 + static_cast<size_t>(n % 5) * 3;
    mcu.pixels.resize(mcu.rowBytes * 8);
    for (auto& p : mcu.pixels) p = static_cast<uint8_t>(random());
    for (const EncodeKernels* k : otherBuilds()) expectSameBlocks(mcu, *k, "random");
  }
  // Each pixel's channel from a two-level pattern: pure colours and their neighbours hit the
  // luminance's and the chroma sums' extremes (a pair of pure blue or pure red gives the
  // chroma of 127.5 that the clamp cuts to 127).
  const uint8_t levels[][2] = {{0, 255}, {0, 0}, {255, 255}, {1, 254}, {127, 128}};
  for (const auto& level : levels) {
    for (int pattern = 0; pattern < 64; ++pattern) {
      Mcu mcu;
      mcu.pixels.resize(48 * 8);
      for (size_t i = 0; i < mcu.pixels.size(); ++i) {
        const size_t pixel = i / 3, channel = i % 3;
        const int bit = (pattern >> ((pixel + channel) % 6)) & 1;
        mcu.pixels[i] = level[bit];
      }
      for (const EncodeKernels* k : otherBuilds()) expectSameBlocks(mcu, *k, "two-level pattern");
    }
  }
}

TEST(EncodeKernels, QuantizationOfRandomAndExtremeBlocks) {
  if (otherBuilds().empty()) GTEST_SKIP() << "only the portable build on this processor";
  std::mt19937 random(21);
  const int16_t extremeCoefs[] = {0, 1, -1, 1023, -1023, 32767, -32768, 511, -512};
  const uint16_t extremeMultipliers[] = {0, 1, 2, 32767, 32768, 32769, 65535, 65534};
  std::vector<uint16_t> multipliers(64);
  for (int n = 0; n < 4000; ++n) {
    CoefBlock base;
    for (size_t i = 0; i < 64; ++i) {
      // A third of the blocks in the DCT's range, a third anywhere, a third from the extremes.
      switch (n % 3) {
        case 0:
          base[i] = static_cast<int16_t>(static_cast<int>(random() % 2047) - 1023);
          multipliers[i] = static_cast<uint16_t>(random());
          break;
        case 1:
          base[i] = static_cast<int16_t>(random());
          multipliers[i] = static_cast<uint16_t>(random());
          break;
        default:
          base[i] = extremeCoefs[random() % std::size(extremeCoefs)];
          multipliers[i] = extremeMultipliers[random() % std::size(extremeMultipliers)];
      }
    }
    const CoefBlock coefs = base;
    encodeKernelsPortable.quantizeBlock(base, multipliers.data());
    for (const EncodeKernels* k : otherBuilds()) {
      CoefBlock wide = coefs;
      k->quantizeBlock(wide, multipliers.data());
      ASSERT_EQ(base, wide) << k->name << ", block " << n;
    }
  }
}

TEST(EncodeKernels, ForwardDctOfRandomAndExtremeBlocks) {
  if (otherBuilds().empty()) GTEST_SKIP() << "only the portable build on this processor";
  std::mt19937 random(23);
  std::vector<SampleBlock> blocks;
  for (int n = 0; n < 3000; ++n) {
    SampleBlock b;
    for (auto& v : b) v = static_cast<int8_t>(random());
    blocks.push_back(b);
  }
  // Samples at -128 and 127 in two-level patterns: flat, stripes, checkerboards, single
  // corners; they drive every coefficient to its largest magnitude and into the clamp.
  for (int pattern = 0; pattern < 256; ++pattern) {
    for (const auto& level : {std::pair<int8_t, int8_t>{-128, 127}, std::pair<int8_t, int8_t>{127, -128}}) {
      SampleBlock b;
      for (int i = 0; i < 64; ++i) {
        const int r = i / 8, c = i % 8;
        const bool on = ((pattern >> (r % 4)) & 1) != ((pattern >> (4 + c % 4)) & 1);
        b[static_cast<size_t>(i)] = on ? level.first : level.second;
      }
      blocks.push_back(b);
    }
  }
  for (size_t n = 0; n < blocks.size(); ++n) {
    CoefBlock base;
    base.fill(7);
    encodeKernelsPortable.forwardDct(blocks[n], base);
    for (const EncodeKernels* k : otherBuilds()) {
      CoefBlock wide;
      wide.fill(-7);
      k->forwardDct(blocks[n], wide);
      ASSERT_EQ(base, wide) << k->name << ", block " << n;
    }
  }
}

// The transform of a block in one kernel: samples random and at the extremes, multipliers
// of every quality factor's range and the extremes of 16 bits.
TEST(EncodeKernels, TransformOfRandomAndExtremeBlocks) {
  if (otherBuilds().empty()) GTEST_SKIP() << "only the portable build on this processor";
  std::mt19937 random(24);
  const uint16_t extremeMultipliers[] = {0, 1, 2, 32767, 32768, 32769, 65535, 65534};
  std::vector<uint16_t> multipliers(64);
  for (int n = 0; n < 3000; ++n) {
    SampleBlock samples;
    for (size_t i = 0; i < 64; ++i) {
      const bool twoLevel = n % 4 == 3;  // -128 and 127 only: coefficients up to the clamp
      samples[i] = static_cast<int8_t>(twoLevel ? ((random() & 1) != 0 ? 127 : -128) : static_cast<int>(random()));
      multipliers[i] = n % 3 == 0 ? extremeMultipliers[random() % std::size(extremeMultipliers)]
                                  : static_cast<uint16_t>(1 + random() % (n % 3 == 1 ? 65535 : 4096));
    }
    CoefBlock base;
    base.fill(7);
    const uint64_t baseMask = encodeKernelsPortable.transformBlock(samples, multipliers.data(), base);
    for (const EncodeKernels* k : otherBuilds()) {
      CoefBlock wide;
      wide.fill(-7);
      const uint64_t wideMask = k->transformBlock(samples, multipliers.data(), wide);
      ASSERT_EQ(base, wide) << k->name << ", block " << n;
      ASSERT_EQ(baseMask, wideMask) << k->name << ", block " << n;
    }
  }
}

// An MCU's four blocks at once: each as transformBlock gives it, the first two with the
// luminance multipliers and the others with the chrominance ones.
TEST(EncodeKernels, TransformOfMcusMatchesTheBlocksOneByOne) {
  std::mt19937 random(25);
  std::vector<uint16_t> lum(64), chrom(64);
  for (int n = 0; n < 500; ++n) {
    SampleBlock samples[4];
    for (auto& b : samples) {
      for (auto& v : b) v = static_cast<int8_t>(random());
    }
    for (size_t i = 0; i < 64; ++i) {
      lum[i] = static_cast<uint16_t>(1 + random() % 8192);
      chrom[i] = static_cast<uint16_t>(1 + random() % 8192);
    }
    for (const EncodeKernels* k : encodeKernelBuilds()) {
      CoefBlock out[4];
      uint64_t masks[4];
      k->transformMcu(samples, lum.data(), chrom.data(), out, masks);
      for (size_t b = 0; b < 4; ++b) {
        CoefBlock one;
        const uint64_t mask = encodeKernelsPortable.transformBlock(samples[b], (b < 2 ? lum : chrom).data(), one);
        ASSERT_EQ(out[b], one) << k->name << ", MCU " << n << ", block " << b;
        ASSERT_EQ(masks[b], mask) << k->name << ", MCU " << n << ", block " << b;
      }
    }
  }
}

TEST(EncodeKernels, ScanMaskOfSparseDenseAndExtremeBlocks) {
  std::mt19937 random(22);
  const int16_t extremeCoefs[] = {1, -1, 32767, -32768, 256, -256, 1023, -1023, 1024, -1024};
  for (int n = 0; n < 4000; ++n) {
    // From all zero to all non-zero: each coefficient non-zero with chance n % 65 in 64.
    CoefBlock block{};
    for (auto& c : block) {
      if (static_cast<int>(random() % 64) < n % 65) c = extremeCoefs[random() % std::size(extremeCoefs)];
    }
    // Bit 0: a DC out of range does not set it; the last AC alone out of range does.
    if (n == 1) block = {-32768, 0, 1};
    if (n == 2 || n == 3) {
      block = {};
      block[63] = n == 2 ? -1024 : 1024;
    }
    // Each scan position alone, so that any bit taken from the wrong coefficient shows.
    if (n >= 4 && n < 68) {
      block = {};
      block[zigzagOrder[static_cast<size_t>(n - 4)]] = static_cast<int16_t>(n % 2 == 0 ? 5 : -5);
    }
    uint64_t expected = 0;
    for (size_t k = 1; k < 64; ++k) {
      const int16_t c = block[zigzagOrder[k]];
      expected |= static_cast<uint64_t>(c != 0) << k;
      if (c < -kLargestCoefficient || c > kLargestCoefficient) expected |= 1;
    }
    for (const EncodeKernels* k : encodeKernelBuilds()) {
      ASSERT_EQ(k->scanMaskBlock(block), expected) << k->name << ", block " << n;
    }
  }
}

}  // namespace
