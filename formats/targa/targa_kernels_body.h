// The text of the TARGA kernels, compiled once per build: targa_kernels_<build>.cpp define
// TARGA_KERNEL_NAMESPACE (and TARGA_KERNEL_AVX2, or CHROMAV_PORTABLE_KERNELS) and include it.
// Everything but the entry points has internal linkage, so that no function compiled for AVX2
// can stand in for a baseline one when the program is linked.
#include "image/simd.h"

#include <cstring>

#include "formats/targa/targa_kernels.h"
#include "formats/targa/targa_kernels_builds.h"

namespace TARGA_KERNEL_NAMESPACE {
namespace {

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Sets the `n` <= 64 low bits of `value` into `bits` from bit `at` on; bits at or past n must be
// clear in `value`, and the word after the one `at` falls in must exist.
inline void deposit(uint64_t* bits, size_t at, uint64_t value) {
  const size_t word = at / 64;
  const unsigned shift = at % 64;
  bits[word] |= value << shift;
  bits[word + 1] |= (value >> 1) >> (63 - shift);
}

// The pixels from `x` on, one at a time.
void equalTail(const uint8_t* pixels, size_t pixelBytes, size_t x, size_t count, uint64_t* bits) {
  for (; x + 1 < count; ++x) {
    if (std::memcmp(pixels + pixelBytes * x, pixels + pixelBytes * (x + 1), pixelBytes) == 0) {
      bits[x / 64] |= uint64_t{1} << (x % 64);
    }
  }
}

// Whether each of the five three-byte pixels at `p` equals the next (19 bytes are read): a
// pixel does where its three bytes equal those three on.
inline uint32_t equalFive(const uint8_t* p) {
  const auto m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p), load16(p + 3))));
  const uint32_t all = m & m >> 1 & m >> 2;
  return (all & 1u) | (all >> 2 & 2u) | (all >> 4 & 4u) | (all >> 6 & 8u) | (all >> 8 & 16u);
}

#if TARGA_KERNEL_AVX2
// Two sixteen-byte halves from `low` and `high`.
inline __m256i load2x16(const uint8_t* high, const uint8_t* low) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(low)), load16(high), 1);
}

// Whether each of the ten three-byte pixels at `p` equals the next (34 bytes are read): five in
// each half. A byte's comparison with the byte one pixel on is ANDed with those of the next two
// bytes, so that the first byte of each pixel says whether all three agree; those five bytes of
// each half are then gathered to its front.
inline uint32_t equalTen(const uint8_t* p) {
  const __m256i same = _mm256_cmpeq_epi8(load2x16(p + 15, p), load2x16(p + 18, p + 3));
  const __m256i all = _mm256_and_si256(same, _mm256_and_si256(_mm256_bsrli_epi128(same, 1), _mm256_bsrli_epi128(same, 2)));
  const __m256i gather = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, 3, 6, 9, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const auto m = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_shuffle_epi8(all, gather)));
  return (m | m >> 11) & 0x3FFu;
}
#endif

// The constants of swapFive, made once for a row rather than in every step (swapMasks).
struct SwapMasks {
#if TARGA_KERNEL_AVX2
  __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
#else
  __m128i green = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0);
  __m128i first = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0);
  __m128i third = _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0);
#endif
};

// Five three-byte pixels turned around in the first fifteen bytes of `v`; the sixteenth is left
// for the next step to write. Green stays, red and blue move two bytes each way.
// The portable build assembles the masks byte by byte, slowly: it makes them once for the run.
#if defined(CHROMAV_PORTABLE_KERNELS)
inline const SwapMasks& swapMasks() {
  static const SwapMasks masks;
  return masks;
}
#else
inline SwapMasks swapMasks() { return SwapMasks{}; }
#endif

inline __m128i swapFive(__m128i v, const SwapMasks& m) {
#if TARGA_KERNEL_AVX2
  return _mm_shuffle_epi8(v, m.order);
#else
  return _mm_or_si128(_mm_and_si128(v, m.green),
                      _mm_or_si128(_mm_and_si128(_mm_srli_si128(v, 2), m.first), _mm_and_si128(_mm_slli_si128(v, 2), m.third)));
#endif
}

#if TARGA_KERNEL_AVX2
// Ten pixels from `in` to `out`, five in each sixteen bytes (31 bytes are read and written); the
// sixteenth byte of the low half is written again by the high half.
inline void swapTen(const uint8_t* in, uint8_t* out) {
  const __m256i order = _mm256_broadcastsi128_si256(_mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15));
  const __m256i v = _mm256_shuffle_epi8(load2x16(in + 15, in), order);
  store16(out, _mm256_castsi256_si128(v));
  store16(out + 15, _mm256_extracti128_si256(v, 1));
}
#endif

}  // namespace

void swapRedBlue(const uint8_t* in, uint8_t* out, size_t count) {
  const size_t bytes = 3 * count;
  const SwapMasks& masks = swapMasks();
  size_t i = 0;
#if TARGA_KERNEL_AVX2
  for (; i + 31 <= bytes; i += 30) swapTen(in + i, out + i);
  for (; i + 16 <= bytes; i += 15) store16(out + i, swapFive(load16(in + i), masks));
#else
  for (; i + 16 <= bytes; i += 15) store16(out + i, swapFive(load16(in + i), masks));
#endif
  for (; i < bytes; i += 3) {
    const uint8_t r = in[i];
    out[i + 1] = in[i + 1];
    out[i] = in[i + 2];
    out[i + 2] = r;
  }
}

void swapRedBlueOver(const uint8_t* in, uint8_t* out, size_t count) {
  const size_t bytes = 3 * count;
#if TARGA_KERNEL_AVX2
  for (size_t i = 0; i < bytes; i += 30) swapTen(in + i, out + i);
#else
  const SwapMasks& masks = swapMasks();
  for (size_t i = 0; i < bytes; i += 15) store16(out + i, swapFive(load16(in + i), masks));
#endif
}

void equalNeighbours3(const uint8_t* pixels, size_t count, uint64_t* bits) {
  std::memset(bits, 0, targaNeighbourWords(count) * sizeof *bits);
  size_t x = 0;
#if TARGA_KERNEL_AVX2
  // Sixty pixels a step, ten at a time, deposited together.
  for (; 3 * x + 34 + 150 <= 3 * count; x += 60) {
    const uint8_t* p = pixels + 3 * x;
    uint64_t run = 0;
    for (unsigned k = 0; k < 6; ++k) run |= uint64_t{equalTen(p + 30 * k)} << (10 * k);
    deposit(bits, x, run);
  }
  for (; 3 * x + 34 <= 3 * count; x += 10) deposit(bits, x, equalTen(pixels + 3 * x));
#else
  // Sixty pixels a step, five at a time, deposited together.
  for (; 3 * x + 19 + 165 <= 3 * count; x += 60) {
    const uint8_t* p = pixels + 3 * x;
    uint64_t run = 0;
    for (unsigned k = 0; k < 12; ++k) run |= uint64_t{equalFive(p + 15 * k)} << (5 * k);
    deposit(bits, x, run);
  }
  for (; 3 * x + 19 <= 3 * count; x += 5) deposit(bits, x, equalFive(pixels + 3 * x));
#endif
  equalTail(pixels, 3, x, count, bits);
}

void equalNeighbours1(const uint8_t* pixels, size_t count, uint64_t* bits) {
  std::memset(bits, 0, targaNeighbourWords(count) * sizeof *bits);
  size_t x = 0;
#if TARGA_KERNEL_AVX2
  for (; x + 33 <= count; x += 32) {
    const uint8_t* p = pixels + x;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    deposit(bits, x, static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b))));
  }
#endif
  for (; x + 17 <= count; x += 16) {
    const uint8_t* p = pixels + x;
    deposit(bits, x, static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p), load16(p + 1)))));
  }
  equalTail(pixels, 1, x, count, bits);
}

}  // namespace TARGA_KERNEL_NAMESPACE
