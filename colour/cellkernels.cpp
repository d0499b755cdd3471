#include "colour/cellkernels.h"

#include "image/cpufeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define CHROMAV_X86_KERNELS 1
#endif

namespace {

void cellsOfBaseline(const uint8_t* rgb, size_t count, uint16_t* cells) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = rgb + 3 * i;
    cells[i] = static_cast<uint16_t>((p[0] & 0xF8) << 7 | (p[1] & 0xF8) << 2 | p[2] >> 3);
  }
}

#if defined(CHROMAV_X86_KERNELS)
// Eight pixels a step: four from each 16-byte load (the last four bytes unused), spread to four
// bytes a pixel with the fourth zero, each byte shifted down to its 5 bits, then weighted and
// summed in two steps: red * 32 + green and blue in 16 bits, then (red * 32 + green) * 32 + blue.
__attribute__((target("avx2"))) void cellsOfAvx2(const uint8_t* rgb, size_t count, uint16_t* cells) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i fiveBits = _mm256_set1_epi8(0x1F);
  const __m256i redGreen = _mm256_set1_epi32(0x00010120);  // bytes 32, 1, 1, 0
  const __m256i rowOfBlue = _mm256_set1_epi32(0x00010020);  // words 32, 1
  size_t i = 0;
  // A step reads 28 bytes from its first pixel.
  for (; 3 * i + 28 <= 3 * count; i += 8) {
    const uint8_t* p = rgb + 3 * i;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1), spread);
    v = _mm256_and_si256(_mm256_srli_epi16(v, 3), fiveBits);
    const __m256i sums = _mm256_madd_epi16(_mm256_maddubs_epi16(v, redGreen), rowOfBlue);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(sums, sums), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + i), _mm256_castsi256_si128(packed));
  }
  cellsOfBaseline(rgb + 3 * i, count - i, cells + i);
}

const CellKernels kAvx2 = {
    .name = "avx2",
    .cellsOf = cellsOfAvx2,
};
#endif

const CellKernels& chooseCellKernels() {
  const CellKernels* avx2 = cellKernelsAvx2();
  return avx2 != nullptr ? *avx2 : cellKernelsBaseline;
}

}  // namespace

const CellKernels cellKernelsBaseline = {
    .name = "baseline",
    .cellsOf = cellsOfBaseline,
};

const CellKernels* cellKernelsAvx2() {
#if defined(CHROMAV_X86_KERNELS)
  if (cpuHasAvx2()) return &kAvx2;
#endif
  return nullptr;
}

const CellKernels& cellKernels = chooseCellKernels();
