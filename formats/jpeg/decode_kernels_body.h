// The text of the decoder's kernels, compiled once per build: decode_kernels_<build>.cpp define
// JPEG_KERNEL_NAMESPACE (and JPEG_KERNEL_AVX2, or CHROMAV_PORTABLE_KERNELS) and include it. Everything but the two entry points has internal linkage, so that no function compiled
// for AVX2 can stand in for a baseline one when the program is linked.
#include "image/simd.h"

#include <array>
#include <cstring>

#include "formats/jpeg/decode_kernels_builds.h"
#include "formats/jpeg/idct_steps.h"

namespace JPEG_KERNEL_NAMESPACE {
namespace {

using Lanes4 = int32_t __attribute__((vector_size(16)));
#if JPEG_KERNEL_AVX2
using Lanes8 = int32_t __attribute__((vector_size(32)));
#endif

// ---- Inverse DCT ------------------------------------------------------------------------
// The steps of idct_steps.h on vectors: in the row pass each lane is one row of the block, in
// the column pass one column.
using idct_steps::columnPass;
using idct_steps::rowPass;

template <class V>
inline V magnitude(const V& x) {
  const V sign = x >> 31;
  return (x ^ sign) - sign;
}

// Row-pass values must stay below this in magnitude for the 32-bit column pass.
constexpr int kColumnShift = 19;

// rows[i] (eight 16-bit values of row i) to columns[k] (value k of each row).
inline void transpose8x16(const __m128i (&rows)[8], __m128i (&columns)[8]) {
  const __m128i a0 = _mm_unpacklo_epi16(rows[0], rows[1]), a1 = _mm_unpackhi_epi16(rows[0], rows[1]);
  const __m128i a2 = _mm_unpacklo_epi16(rows[2], rows[3]), a3 = _mm_unpackhi_epi16(rows[2], rows[3]);
  const __m128i a4 = _mm_unpacklo_epi16(rows[4], rows[5]), a5 = _mm_unpackhi_epi16(rows[4], rows[5]);
  const __m128i a6 = _mm_unpacklo_epi16(rows[6], rows[7]), a7 = _mm_unpackhi_epi16(rows[6], rows[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  columns[0] = _mm_unpacklo_epi64(b0, b4);
  columns[1] = _mm_unpackhi_epi64(b0, b4);
  columns[2] = _mm_unpacklo_epi64(b1, b5);
  columns[3] = _mm_unpackhi_epi64(b1, b5);
  columns[4] = _mm_unpacklo_epi64(b2, b6);
  columns[5] = _mm_unpackhi_epi64(b2, b6);
  columns[6] = _mm_unpacklo_epi64(b3, b7);
  columns[7] = _mm_unpackhi_epi64(b3, b7);
}

inline void loadCoefficientColumns(const int16_t* coefs, __m128i (&columns)[8]) {
  __m128i rows[8];
  for (int i = 0; i < 8; ++i) rows[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefs + 8 * i));
  transpose8x16(rows, columns);
}

#if JPEG_KERNEL_AVX2

// y[k] (value k of each row) to Z[r] (the values of row r).
inline void transpose8x32(const Lanes8 (&y)[8], Lanes8 (&Z)[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(__m256i(y[2 * i]), __m256i(y[2 * i + 1]));
    t[2 * i + 1] = _mm256_unpackhi_epi32(__m256i(y[2 * i]), __m256i(y[2 * i + 1]));
  }
  for (int i = 0; i < 2; ++i) {
    u[4 * i] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    Z[i] = Lanes8(_mm256_permute2x128_si256(u[i], u[i + 4], 0x20));
    Z[i + 4] = Lanes8(_mm256_permute2x128_si256(u[i], u[i + 4], 0x31));
  }
}

bool idctLanes(const int16_t* coefs, int8_t* samples) {
  __m128i columns[8];
  loadCoefficientColumns(coefs, columns);
  Lanes8 X[8], y[8];
  for (int k = 0; k < 8; ++k) X[k] = Lanes8(_mm256_cvtepi16_epi32(columns[k]));
  rowPass(X, y);
  Lanes8 mag = magnitude(y[0]);
  for (int k = 1; k < 8; ++k) mag |= magnitude(y[k]);
  if (!_mm256_testz_si256(__m256i(mag), _mm256_set1_epi32(-(1 << kColumnShift)))) return false;
  Lanes8 Z[8], o[8];
  transpose8x32(y, Z);
  columnPass(Z, o);
  // Saturating packs clamp to -128..127; the permutation puts the rows back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int half = 0; half < 2; ++half) {
    const Lanes8* h = o + 4 * half;
    const __m256i p01 = _mm256_packs_epi32(__m256i(h[0]), __m256i(h[1]));
    const __m256i p23 = _mm256_packs_epi32(__m256i(h[2]), __m256i(h[3]));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(p01, p23), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples + 32 * half), bytes);
  }
  return true;
}

#else

inline void transpose4x32(Lanes4& a, Lanes4& b, Lanes4& c, Lanes4& d) {
  const __m128i t0 = _mm_unpacklo_epi32(__m128i(a), __m128i(b)), t1 = _mm_unpacklo_epi32(__m128i(c), __m128i(d));
  const __m128i t2 = _mm_unpackhi_epi32(__m128i(a), __m128i(b)), t3 = _mm_unpackhi_epi32(__m128i(c), __m128i(d));
  a = Lanes4(_mm_unpacklo_epi64(t0, t1));
  b = Lanes4(_mm_unpackhi_epi64(t0, t1));
  c = Lanes4(_mm_unpacklo_epi64(t2, t3));
  d = Lanes4(_mm_unpackhi_epi64(t2, t3));
}

bool idctLanes(const int16_t* coefs, int8_t* samples) {
  __m128i columns[8];
  loadCoefficientColumns(coefs, columns);
  // y[h][k]: value k of rows 4h..4h+3.
  Lanes4 y[2][8];
  for (int h = 0; h < 2; ++h) {
    Lanes4 X[8];
    for (int k = 0; k < 8; ++k) {
      const __m128i pairs = h == 0 ? _mm_unpacklo_epi16(columns[k], columns[k]) : _mm_unpackhi_epi16(columns[k], columns[k]);
      X[k] = Lanes4(_mm_srai_epi32(pairs, 16));
    }
    rowPass(X, y[h]);
  }
  Lanes4 mag = magnitude(y[0][0]);
  for (int h = 0; h < 2; ++h) {
    for (int k = 0; k < 8; ++k) mag |= magnitude(y[h][k]);
  }
  const __m128i over = _mm_srli_epi32(__m128i(mag), kColumnShift);
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(over, _mm_setzero_si128())) != 0xFFFF) return false;
  // Z[g][r]: row r's values of columns 4g..4g+3.
  Lanes4 Z[2][8], o[2][8];
  for (int g = 0; g < 2; ++g) {
    for (int h = 0; h < 2; ++h) {
      Lanes4 a = y[h][4 * g], b = y[h][4 * g + 1], c = y[h][4 * g + 2], d = y[h][4 * g + 3];
      transpose4x32(a, b, c, d);
      Z[g][4 * h] = a;
      Z[g][4 * h + 1] = b;
      Z[g][4 * h + 2] = c;
      Z[g][4 * h + 3] = d;
    }
    columnPass(Z[g], o[g]);
  }
  // Saturating packs clamp to -128..127.
  for (int pair = 0; pair < 4; ++pair) {
    const __m128i top = _mm_packs_epi32(__m128i(o[0][2 * pair]), __m128i(o[1][2 * pair]));
    const __m128i bottom = _mm_packs_epi32(__m128i(o[0][2 * pair + 1]), __m128i(o[1][2 * pair + 1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + 16 * pair), _mm_packs_epi16(top, bottom));
  }
  return true;
}

#endif

// ---- Colour conversion ------------------------------------------------------------------
// band.cpp's convertMcuRow in 16-bit lanes. Each chroma term is split into a whole multiple of
// the sample and a remainder whose product fits 16 bits, with the same floor:
//   (359 r) >> 8 = r + ((103 r) >> 8), (-88 b - 183 r) >> 8 = -r + ((73 r - 88 b) >> 8),
//   (454 b) >> 8 = 2 b + ((-58 b) >> 8),
// and the saturating pack to unsigned bytes is the clamp to 0..255.

// Which source byte each output byte of 16 red, green, blue pixels takes: for output block q
// (bytes 16q..16q+15) and channel ch, the pixel's index, or 0x80 (a zero byte) for the other
// channels' bytes.
constexpr std::array<std::array<std::array<uint8_t, 16>, 3>, 3> kInterleave = [] {
  std::array<std::array<std::array<uint8_t, 16>, 3>, 3> t{};
  for (int q = 0; q < 3; ++q) {
    for (int ch = 0; ch < 3; ++ch) {
      for (int i = 0; i < 16; ++i) {
        const int n = 16 * q + i;
        t[q][ch][i] = static_cast<uint8_t>(n % 3 == ch ? n / 3 : 0x80);
      }
    }
  }
  return t;
}();

#if JPEG_KERNEL_AVX2

inline __m256i load2Rows(const int8_t* block, int r) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r)));
}

inline __m256i channel(__m256i yLeft, __m256i yRight, __m256i term) {
  const __m256i bias = _mm256_set1_epi16(128);
  const __m256i left = _mm256_add_epi16(_mm256_add_epi16(yLeft, _mm256_unpacklo_epi16(term, term)), bias);
  const __m256i right = _mm256_add_epi16(_mm256_add_epi16(yRight, _mm256_unpackhi_epi16(term, term)), bias);
  return _mm256_packus_epi16(left, right);
}

inline __m256i mask(int q, int ch) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kInterleave[q][ch].data())));
}

// Rows r and r + 1 of the MCU at once, one per 128-bit half; the second row is stored only
// when `both`.
void mcuToRgbLanes(const int8_t* yLeft, const int8_t* yRight, const int8_t* cb, const int8_t* cr, int rows,
                   uint8_t* out, size_t rowBytes) {
  for (int r = 0; r < rows; r += 2) {
    const __m256i yl = load2Rows(yLeft, r), yr = load2Rows(yRight, r);
    const __m256i b = load2Rows(cb, r), c = load2Rows(cr, r);
    const __m256i addR = _mm256_add_epi16(c, _mm256_srai_epi16(_mm256_mullo_epi16(c, _mm256_set1_epi16(103)), 8));
    const __m256i mixG = _mm256_sub_epi16(_mm256_mullo_epi16(c, _mm256_set1_epi16(73)),
                                          _mm256_mullo_epi16(b, _mm256_set1_epi16(88)));
    const __m256i addG = _mm256_sub_epi16(_mm256_srai_epi16(mixG, 8), c);
    const __m256i addB = _mm256_add_epi16(_mm256_add_epi16(b, b),
                                          _mm256_srai_epi16(_mm256_mullo_epi16(b, _mm256_set1_epi16(-58)), 8));
    const __m256i red = channel(yl, yr, addR), green = channel(yl, yr, addG), blue = channel(yl, yr, addB);
    __m256i pieces[3];
    for (int q = 0; q < 3; ++q) {
      pieces[q] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(red, mask(q, 0)), _mm256_shuffle_epi8(green, mask(q, 1))),
                                  _mm256_shuffle_epi8(blue, mask(q, 2)));
    }
    uint8_t* row = out + rowBytes * static_cast<size_t>(r);
    for (int q = 0; q < 3; ++q) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 16 * q), _mm256_castsi256_si128(pieces[q]));
    }
    if (r + 1 < rows) {
      row += rowBytes;
      for (int q = 0; q < 3; ++q) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 16 * q), _mm256_extracti128_si256(pieces[q], 1));
      }
    }
  }
}

#else

inline __m128i loadRow(const int8_t* block, int r) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 8 * r));
  return _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
}

inline __m128i channel(__m128i yLeft, __m128i yRight, __m128i term) {
  const __m128i bias = _mm_set1_epi16(128);
  const __m128i left = _mm_add_epi16(_mm_add_epi16(yLeft, _mm_unpacklo_epi16(term, term)), bias);
  const __m128i right = _mm_add_epi16(_mm_add_epi16(yRight, _mm_unpackhi_epi16(term, term)), bias);
  return _mm_packus_epi16(left, right);
}

// Four pixels as 32-bit red, green, blue, 0 to their 12 bytes at the bottom of the register.
inline __m128i packPixels(__m128i pixels) {
  const __m128i low = _mm_set1_epi64x(0xFFFFFF), high = _mm_set1_epi64x(0xFFFFFF000000);
  const __m128i sixes = _mm_or_si128(_mm_and_si128(pixels, low), _mm_and_si128(_mm_srli_epi64(pixels, 8), high));
  return _mm_or_si128(_mm_move_epi64(sixes), _mm_slli_si128(_mm_srli_si128(sixes, 8), 6));
}

void mcuToRgbLanes(const int8_t* yLeft, const int8_t* yRight, const int8_t* cb, const int8_t* cr, int rows,
                   uint8_t* out, size_t rowBytes) {
  for (int r = 0; r < rows; ++r) {
    const __m128i yl = loadRow(yLeft, r), yr = loadRow(yRight, r);
    const __m128i b = loadRow(cb, r), c = loadRow(cr, r);
    const __m128i addR = _mm_add_epi16(c, _mm_srai_epi16(_mm_mullo_epi16(c, _mm_set1_epi16(103)), 8));
    const __m128i mixG = _mm_sub_epi16(_mm_mullo_epi16(c, _mm_set1_epi16(73)), _mm_mullo_epi16(b, _mm_set1_epi16(88)));
    const __m128i addG = _mm_sub_epi16(_mm_srai_epi16(mixG, 8), c);
    const __m128i addB = _mm_add_epi16(_mm_add_epi16(b, b), _mm_srai_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(-58)), 8));
    const __m128i red = channel(yl, yr, addR), green = channel(yl, yr, addG), blue = channel(yl, yr, addB);
    const __m128i zero = _mm_setzero_si128();
    const __m128i rgLow = _mm_unpacklo_epi8(red, green), rgHigh = _mm_unpackhi_epi8(red, green);
    const __m128i bLow = _mm_unpacklo_epi8(blue, zero), bHigh = _mm_unpackhi_epi8(blue, zero);
    const __m128i quads[4] = {_mm_unpacklo_epi16(rgLow, bLow), _mm_unpackhi_epi16(rgLow, bLow),
                              _mm_unpacklo_epi16(rgHigh, bHigh), _mm_unpackhi_epi16(rgHigh, bHigh)};
    uint8_t* row = out + rowBytes * static_cast<size_t>(r);
    // Each 16-byte store's last four bytes are overwritten by the next; the last quad is
    // stored as exactly 12 bytes.
    for (int i = 0; i < 3; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 12 * i), packPixels(quads[i]));
    const __m128i last = packPixels(quads[3]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row + 36), last);
    const int32_t tail = _mm_cvtsi128_si32(_mm_srli_si128(last, 8));
    std::memcpy(row + 44, &tail, sizeof tail);
  }
}

#endif

}  // namespace

bool idct(const int16_t* coefs, int8_t* samples) { return idctLanes(coefs, samples); }

void mcuToRgb(const int8_t* yLeft, const int8_t* yRight, const int8_t* cb, const int8_t* cr, int rows,
              uint8_t* out, size_t rowBytes) {
  mcuToRgbLanes(yLeft, yRight, cb, cr, rows, out, rowBytes);
}

}  // namespace JPEG_KERNEL_NAMESPACE
