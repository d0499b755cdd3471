// The TARGA kernels: every build (the portable one and the processor's vector builds) gives the
// same results on the same inputs, those of a byte-by-byte model, touching nothing outside the
// bytes they are given.
#include "formats/targa/targa_kernels.h"
#include "image/cpufeatures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 40;

// Row lengths around every step of the vector loops (5, 10, 16, 32 and 60 pixels) and long rows.
std::vector<size_t> rowLengths() {
  std::vector<size_t> counts;
  for (size_t n = 0; n <= 200; ++n) counts.push_back(n);
  for (const size_t n : {255, 256, 257, 1000, 2719, 2720}) counts.push_back(n);
  return counts;
}

// Pixels of `size` bytes from a few values, so that equal neighbours, and neighbours alike but
// for one byte, are common; each pixel repeats the one before with a chance of `repeatIn8` / 8.
std::vector<uint8_t> row(std::mt19937& rng, size_t count, size_t size, unsigned repeatIn8) {
  std::vector<uint8_t> v(count * size);
  for (size_t i = 0; i < count; ++i) {
    const bool again = i > 0 && rng() % 8 < repeatIn8;
    for (size_t c = 0; c < size; ++c) v[i * size + c] = again ? v[(i - 1) * size + c] : static_cast<uint8_t>(rng() % 3);
  }
  return v;
}


// Both swaps, the exact one and the one that may run 32 bytes past the pixels.
TEST(TargaKernels, SwapRedBlueBuildsAgreeWithTheByteOrder) {
  std::mt19937 rng(3);
  for (const bool over : {false, true}) {
    const size_t past = over ? 32 : 0;  // bytes after the pixels that may be read and written
    for (const size_t count : rowLengths()) {
      for (const size_t offset : {0, 1, 3}) {  // where the pixels begin, for alignment
        std::vector<uint8_t> in(offset + 3 * count + past);
        for (auto& b : in) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> expected(3 * count);
        for (size_t i = 0; i < count; ++i) {
          expected[3 * i] = in[offset + 3 * i + 2];
          expected[3 * i + 1] = in[offset + 3 * i + 1];
          expected[3 * i + 2] = in[offset + 3 * i];
        }
        for (const auto& [what, k] : targaKernelBuilds()) {
          std::vector<uint8_t> out(kGuardBytes + 3 * count + past + kGuardBytes, kGuard);
          (over ? k->swapRedBlueOver : k->swapRedBlue)(in.data() + offset, out.data() + kGuardBytes, count);
          const std::vector<uint8_t> got(out.begin() + kGuardBytes, out.begin() + kGuardBytes + 3 * count);
          ASSERT_EQ(got, expected) << what << (over ? " over" : "") << ", " << count << " pixels";
          for (size_t i = 0; i < kGuardBytes; ++i) {
            ASSERT_EQ(out[i], kGuard) << what << (over ? " over" : "") << ": written before the pixels";
            ASSERT_EQ(out[out.size() - 1 - i], kGuard) << what << (over ? " over" : "") << ": written too far past "
                                                       << count << " pixels";
          }
        }
      }
    }
  }
}

TEST(TargaKernels, EqualNeighbourBuildsAgreeWithThePixels) {
  std::mt19937 rng(5);
  for (const size_t size : {size_t{1}, size_t{3}}) {
    for (const unsigned repeatIn8 : {0u, 4u, 7u}) {
      for (const size_t count : rowLengths()) {
        const std::vector<uint8_t> v = row(rng, count, size, repeatIn8);
        const size_t words = targaNeighbourWords(count);
        std::vector<uint64_t> expected(words, 0);
        for (size_t i = 0; i + 1 < count; ++i) {
          bool same = true;
          for (size_t c = 0; c < size; ++c) same = same && v[i * size + c] == v[(i + 1) * size + c];
          if (same) expected[i / 64] |= uint64_t{1} << (i % 64);
        }
        for (const auto& [what, k] : targaKernelBuilds()) {
          // Every word filled beforehand, so that a word left alone shows; exactly `words` of them
          // are handed over (the vector is checked by the sanitizer builds).
          std::vector<uint64_t> bits(words, ~uint64_t{0});
          (size == 1 ? k->equalNeighbours1 : k->equalNeighbours3)(v.data(), count, bits.data());
          ASSERT_EQ(bits, expected) << what << ", " << size << "-byte pixels, "
                                    << count << " of them, repeats " << repeatIn8 << "/8";
        }
      }
    }
  }
}

}  // namespace
