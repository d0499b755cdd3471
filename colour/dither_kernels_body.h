// The text of the dithering kernel, compiled once per build: dither_kernels_<build>.cpp define
// DITHER_KERNEL_NAMESPACE (and CHROMAV_PORTABLE_KERNELS for the portable build) and include it.
// Everything but the entry point has internal linkage, so that each build keeps its own copies.
#include "image/simd.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "colour/dither_kernels_builds.h"

namespace DITHER_KERNEL_NAMESPACE {
namespace {

// The error rows hold, at each position, what the pixels of the row before (`above`) pass on
// and what this row collects for the next (`current`). A pixel's error goes 7/16 to the right,
// 3/16 below left, 5/16 below and 1/16 below right; the carry to the right and the two positions
// of `current` still collecting stay in registers, the three channels in the lanes of one
// vector of 16-bit values (the fourth lane is spare). Every value fits 16 bits with room to
// spare (an error is at most 383 either way, a sum of them at most 16 times that), so the
// 16-bit lanes compute exactly what 32-bit arithmetic would.
struct DitherRow {
  const uint8_t* in;
  uint8_t* out;
  const int16_t* above;
  int16_t* current;
  __m128i right;   // the carry to the right plus 8, the rounding of the division by 16
  __m128i left;    // current at x - 1: gets 3/16 of the error at x, then is complete
  __m128i middle;  // current at x: the error at x - 1 so far

  // Before the first pixel: the carry is what the row above left at the first position.
  void begin() {
    right = _mm_add_epi16(load(above), _mm_set1_epi16(8));
    left = middle = _mm_setzero_si128();
  }

  static __m128i load(const int16_t* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); }
  // Four values: the fourth lands on the next position's first, which is stored after.
  static void store(int16_t* at, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(at), v); }

  // `inside`: neither the row's first pixel nor its last, so four bytes from the pixel's first are
  // in the row (the fourth, the next pixel's red, lands in the spare lane).
  template <bool inside = false>
  [[gnu::always_inline]] void step(int x, const uint8_t* table, const int16_t* palette) {
    const uint8_t* p = in + 3 * x;
    int rgb;
    if constexpr (inside) {
      std::memcpy(&rgb, p, 4);
    } else {
      rgb = p[0] | p[1] << 8 | p[2] << 16;
    }
    const __m128i pixel = _mm_unpacklo_epi8(_mm_cvtsi32_si128(rgb), _mm_setzero_si128());
    __m128i t = _mm_srai_epi16(right, 4);
    t = _mm_min_epi16(_mm_max_epi16(t, _mm_set1_epi16(-128)), _mm_set1_epi16(128));
    const __m128i value = _mm_add_epi16(pixel, t);
    const uint32_t clamped = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(value, value)));
    const uint32_t cell = (clamped & 0xF8) << 7 | (clamped >> 6 & 0x3E0) | (clamped >> 19 & 0x1F);
    const size_t index = table[cell];
    const __m128i e = _mm_sub_epi16(value, load(palette + 4 * index));
    // 7e as 8e - e, the row above's value (with the rounding) taking the -e while 8e is shifted.
    const __m128i next = _mm_add_epi16(load(above + 3 * (x + 1)), _mm_set1_epi16(8));
    right = _mm_add_epi16(_mm_sub_epi16(next, e), _mm_slli_epi16(e, 3));
    if (x > 0) store(current + 3 * (x - 1), _mm_add_epi16(left, _mm_add_epi16(_mm_add_epi16(e, e), e)));
    left = _mm_add_epi16(middle, _mm_add_epi16(_mm_slli_epi16(e, 2), e));
    middle = e;
    out[x] = static_cast<uint8_t>(index);
  }

  // After the last pixel (at width - 1): its two positions are complete.
  void finish(int width) {
    store(current + 3 * (width - 1), left);
    store(current + 3 * width, middle);
  }
};

// Rows go in groups of `N` where they can, each two pixels behind the one before: a row reads a
// position of the previous row's `current` only once that row has stored it complete, and
// writes its own `current` (the previous row's `above`, and the `current` of the row two up)
// only where those have already read. The chains of dependent lookups of the rows are
// independent, so the processor overlaps them; the results are those of one row after the
// other. With an even `N` the rows above the next group are in the same error row as before.
// A whole band of eight rows goes as one group: a row's step is a long chain (the table and
// palette lookups among it), and eight chains side by side keep the processor busier than
// four, though their state no longer fits the vector registers.
template <int N>
[[gnu::always_inline]] inline void ditherGroup(const uint8_t* pixels, uint8_t* indices, int w, int16_t* first,
                                               int16_t* second, const uint8_t* table, const int16_t* palette) {
  DitherRow r[N] = {};
#pragma GCC unroll 8
  for (int k = 0; k < N; ++k) {
    r[k].in = pixels + static_cast<size_t>(k) * w * 3;
    r[k].out = indices + static_cast<size_t>(k) * w;
    r[k].above = k % 2 == 0 ? first : second;
    r[k].current = k % 2 == 0 ? second : first;
  }
  constexpr int lag = 2 * (N - 1);  // steps from the first row's first pixel to the last row's
  const auto checkedStep = [&](int t) {
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k) {
      const int x = t - 2 * k;
      if (x < 0 || x >= w) continue;
      if (x == 0) r[k].begin();
      r[k].step(x, table, palette);
      if (x == w - 1) r[k].finish(w);
    }
  };
  // Between the last row's first pixel and the first row's last, every row steps, none begins
  // or ends.
  int t = 0;
  for (; t <= lag && t < w + lag; ++t) checkedStep(t);
  for (; t < w - 1; ++t) {
    // Unrolled, here and at the ends, so that the rows' state stays in registers (some
    // spilled) and `r` needs no memory.
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k) r[k].template step<true>(t - 2 * k, table, palette);
  }
  for (; t < w + lag; ++t) checkedStep(t);
}

}  // namespace

void ditherRows(const uint8_t* pixels, uint8_t* indices, int w, int rows, int16_t* errorRowA, int16_t* errorRowB,
                bool& aboveIsA, const uint8_t* table, const int16_t* palette) {
  int row = 0;
  const auto group = [&](auto n) {
    constexpr int N = decltype(n)::value;
    int16_t* first = aboveIsA ? errorRowB : errorRowA;   // above the first row
    int16_t* second = aboveIsA ? errorRowA : errorRowB;  // below it
    const size_t at = static_cast<size_t>(row) * static_cast<size_t>(w);
    ditherGroup<N>(pixels + at * 3, indices + at, w, first, second, table, palette);
    if (N % 2 == 1) aboveIsA = !aboveIsA;
    row += N;
  };
  while (row + 8 <= rows) group(std::integral_constant<int, 8>{});
  if (row + 4 <= rows) group(std::integral_constant<int, 4>{});
  if (row + 2 <= rows) group(std::integral_constant<int, 2>{});
  if (row < rows) group(std::integral_constant<int, 1>{});
}

}  // namespace DITHER_KERNEL_NAMESPACE
