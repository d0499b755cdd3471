#include "formats/jpeg/encode_kernels.h"

#include <array>

#include "formats/jpeg/band.h"
#include "image/cpufeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define CHROMAV_X86_KERNELS 1
#endif

namespace {

// ---- Baseline ---------------------------------------------------------------------------

void fillTrueColourMcuBaseline(const uint8_t* first, size_t rowBytes, SampleBlock (&blocks)[4]) {
  for (int r = 0; r < 8; ++r) {
    const uint8_t* row = first + rowBytes * static_cast<size_t>(r);
    for (int c = 0; c < 8; ++c) {
      const uint8_t* a = row + 6 * c;
      jpegStoreTrueColourPair(a, a + 3, r, c, blocks);
    }
  }
}

// Rounding shifts of the 8-bit fixed point: add half, then shift (towards minus infinity).
constexpr int32_t r8(int32_t x) { return (x + 128) >> 8; }
constexpr int32_t r10(int32_t x) { return (x + 512) >> 10; }
int16_t clampCoef32(int32_t v) { return static_cast<int16_t>(v < -1023 ? -1023 : v > 1023 ? 1023 : v); }

// Column pass of the forward DCT, all eight columns at once (the loop over the columns is the
// inner one, so it runs on vector registers). The row-pass values of samples within -128..127
// stay below 190,000, which bounds every product here below 2^29: 32 bits suffice.
void fdctColumn(const int32_t* __restrict z, int16_t* __restrict out) {
  for (int c = 0; c < 8; ++c) {
    const int32_t z0 = z[c], z1 = z[8 + c], z2 = z[16 + c], z3 = z[24 + c], z4 = z[32 + c],
                  z5 = z[40 + c], z6 = z[48 + c], z7 = z[56 + c];
    const int32_t s07 = z0 + z7, s34 = z3 + z4, s16 = z1 + z6, s25 = z2 + z5;
    const int32_t a = s07 + s34, b = s16 + s25;
    const int32_t t1 = r8((s07 - s34) * 139), t2 = r8((s16 - s25) * 334);
    const int32_t u1 = r8((z0 - z7) * 131), u2 = r8((z3 - z4) * 656);
    const int32_t c1 = r8((z1 - z6) * 154), c2 = r8((z2 - z5) * 230);
    const int32_t w1 = r8((u1 - u2) * 139), w2 = r8((c1 - c2) * 334);
    out[c] = clampCoef32(((a + b) * 181 + 131072) >> 18);
    out[32 + c] = clampCoef32(((a - b) * 181 + 131072) >> 18);
    const int32_t e = r8((t1 - t2) * 181);
    out[16 + c] = clampCoef32(r10(e + t1 + t2));
    out[48 + c] = clampCoef32(r10(e));
    const int32_t f = r8((w1 - w2) * 181);
    const int32_t g = f + w1 + w2;
    const int32_t h = r8(((u1 + u2) - (c1 + c2)) * 181);
    out[8 + c] = clampCoef32(r10(g + (u1 + u2) + (c1 + c2)));
    out[24 + c] = clampCoef32(r10(g + h));
    out[40 + c] = clampCoef32(r10(f + h));
    out[56 + c] = clampCoef32(r10(f));
  }
}

// The forward DCT. Row pass: eight samples give eight values scaled by 256; inputs are at most
// 255 apart, so every product stays far inside 32 bits. The block is transposed first so that
// the loop over the rows is the inner one and runs on vector registers, and transposed back
// for the column pass.
void forwardDctBaseline(const SampleBlock& samples, CoefBlock& coefs) {
  const int8_t* in = samples.data();
  int16_t* out = coefs.data();
  int32_t x[64];  // x[k * 8 + r]: sample k of row r
  for (int r = 0; r < 8; ++r) {
    for (int k = 0; k < 8; ++k) x[k * 8 + r] = in[r * 8 + k];
  }
  int32_t y[64];  // y[k * 8 + r]: value k of row r
  for (int r = 0; r < 8; ++r) {
    const int32_t x0 = x[r], x1 = x[8 + r], x2 = x[16 + r], x3 = x[24 + r], x4 = x[32 + r],
                  x5 = x[40 + r], x6 = x[48 + r], x7 = x[56 + r];
    const int32_t s07 = x0 + x7, s34 = x3 + x4, s16 = x1 + x6, s25 = x2 + x5;
    const int32_t a = s07 + s34, b = s16 + s25;
    const int32_t t1 = (s07 - s34) * 139, t2 = (s16 - s25) * 334;
    const int32_t u1 = (x0 - x7) * 131, u2 = (x3 - x4) * 656;
    const int32_t c1 = (x1 - x6) * 154, c2 = (x2 - x5) * 230;
    const int32_t w1 = r8((u1 - u2) * 139), w2 = r8((c1 - c2) * 334);
    y[r] = (a + b) * 181;
    y[32 + r] = (a - b) * 181;
    const int32_t e = r8((t1 - t2) * 181);
    y[16 + r] = e + t1 + t2;
    y[48 + r] = e;
    const int32_t f = r8((w1 - w2) * 181);
    const int32_t g = f + w1 + w2;
    const int32_t h = r8(((u1 + u2) - (c1 + c2)) * 181);
    y[8 + r] = g + (u1 + u2) + (c1 + c2);
    y[24 + r] = g + h;
    y[40 + r] = f + h;
    y[56 + r] = f;
  }
  int32_t rows[64];
  for (int r = 0; r < 8; ++r) {
    for (int k = 0; k < 8; ++k) rows[r * 8 + k] = y[k * 8 + r];
  }
  fdctColumn(rows, out);
}

// The natural index of each scan position, walking the anti-diagonals alternately up and down
// (zigzagOrder's order, known here at compile time so that the gathers below unroll).
constexpr std::array<uint8_t, 64> kScanOrder = [] {
  std::array<uint8_t, 64> order{};
  size_t k = 0;
  for (int d = 0; d < 15; ++d) {
    for (int i = 0; i <= d; ++i) {
      const int row = d % 2 == 0 ? d - i : i;  // even diagonals run from bottom left upwards
      const int col = d - row;
      if (row < 8 && col < 8) order[k++] = static_cast<uint8_t>(row * 8 + col);
    }
  }
  return order;
}();

void gatherScanOrder(const CoefBlock& block, int16_t* scanOrder) {
  for (size_t k = 0; k < 64; ++k) scanOrder[k] = block[kScanOrder[k]];
}

#if defined(CHROMAV_X86_KERNELS)
// The non-zero mask from eight coefficients at a time: compare with zero, pack to bytes, take
// the bytes' top bits.
uint64_t scanOrderBlockSse2(const CoefBlock& block, int16_t* scanOrder) {
  gatherScanOrder(block, scanOrder);
  const __m128i zero = _mm_setzero_si128();
  uint64_t zeros = 0;
  for (int i = 0; i < 64; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scanOrder + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scanOrder + i + 8));
    const __m128i isZero = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(isZero))) << i;
  }
  return ~zeros & ~uint64_t{1};
}
#else
uint64_t scanOrderBlockScalar(const CoefBlock& block, int16_t* scanOrder) {
  gatherScanOrder(block, scanOrder);
  uint64_t nonZero = 0;
  for (int k = 1; k < 64; ++k) nonZero |= static_cast<uint64_t>(scanOrder[k] != 0) << k;
  return nonZero;
}
#endif

#if defined(CHROMAV_X86_KERNELS)
// The quantization in 16-bit lanes, eight (SSE2) or sixteen (AVX2) at a time. With M read as a
// signed 16-bit number Ms (M - 65536 when M >= 32768), c * M = c * Ms + 65536 c [M >= 32768];
// the high half of c * Ms plus that c is floor(c * M / 65536), and the rounding's carry is the
// top bit of the low half. Every step is exact modulo 65536, as is the scalar recipe's store.
void quantizeBlockSse2(CoefBlock& block, const uint16_t* multipliers) {
  for (int i = 0; i < 64; i += 8) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data() + i));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(multipliers + i));
    const __m128i low = _mm_mullo_epi16(c, m);
    __m128i high = _mm_mulhi_epi16(c, m);
    high = _mm_add_epi16(high, _mm_and_si128(c, _mm_srai_epi16(m, 15)));
    const __m128i q = _mm_add_epi16(high, _mm_srli_epi16(low, 15));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block.data() + i), q);
  }
}
#else
void quantizeBlockScalar(CoefBlock& block, const uint16_t* multipliers) {
  for (int i = 0; i < 64; ++i) {
    // |c| <= 1023 and M <= 65535 keep the product inside 32 bits; >> 16 is the floor.
    const int32_t v = (block[i] * static_cast<int32_t>(multipliers[i]) + 32768) >> 16;
    block[i] = static_cast<int16_t>(v);
  }
}
#endif

// ---- AVX2 -------------------------------------------------------------------------------

#if defined(CHROMAV_X86_KERNELS)

// Byte shuffles that gather one channel of 16 pixels (48 bytes) from the 16-byte piece `piece`:
// the channel's byte of pixel i is byte 3 i + channel of the row; 0x80 clears the lane.
constexpr std::array<uint8_t, 16> channelShuffle(int channel, int piece) {
  std::array<uint8_t, 16> m{};
  for (int i = 0; i < 16; ++i) {
    const int at = 3 * i + channel - 16 * piece;
    m[static_cast<size_t>(i)] = at >= 0 && at < 16 ? static_cast<uint8_t>(at) : 0x80;
  }
  return m;
}
alignas(16) constexpr std::array<std::array<std::array<uint8_t, 16>, 3>, 3> kChannelShuffles = {{
    {channelShuffle(0, 0), channelShuffle(0, 1), channelShuffle(0, 2)},
    {channelShuffle(1, 0), channelShuffle(1, 1), channelShuffle(1, 2)},
    {channelShuffle(2, 0), channelShuffle(2, 1), channelShuffle(2, 2)},
}};

__attribute__((target("avx2"))) inline __m256i gatherChannel(__m128i p0, __m128i p1, __m128i p2,
                                                             int channel) {
  const auto& s = kChannelShuffles[static_cast<size_t>(channel)];
  const __m128i v = _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(p0, _mm_load_si128(reinterpret_cast<const __m128i*>(s[0].data()))),
                   _mm_shuffle_epi8(p1, _mm_load_si128(reinterpret_cast<const __m128i*>(s[1].data())))),
      _mm_shuffle_epi8(p2, _mm_load_si128(reinterpret_cast<const __m128i*>(s[2].data()))));
  return _mm256_cvtepu8_epi16(v);
}

// A pair's chroma from the sum of its 256-scaled values: (|sum| + 256) >> 9 with the sum's sign
// is the nearest with halves away from zero; the packs below clamp it to -128..127.
__attribute__((target("avx2"))) inline __m256i pairChromaLanes(__m256i sum) {
  const __m256i v = _mm256_srli_epi32(_mm256_add_epi32(_mm256_abs_epi32(sum), _mm256_set1_epi32(256)), 9);
  return _mm256_sign_epi32(v, sum);
}

// One row of the MCU per step: the 16 pixels' channels in 16-bit lanes; luminance needs at most
// 65,408 before its shift, so unsigned 16-bit sums hold it; each pair's chroma sum comes from
// multiply-adds of neighbouring lanes into 32 bits.
__attribute__((target("avx2"))) void fillTrueColourMcuAvx2(const uint8_t* first, size_t rowBytes,
                                                           SampleBlock (&blocks)[4]) {
  const __m256i kR = _mm256_set1_epi16(77), kG = _mm256_set1_epi16(150), kB = _mm256_set1_epi16(29);
  const __m256i half = _mm256_set1_epi16(128);
  const __m256i cbR = _mm256_set1_epi16(-43), cbG = _mm256_set1_epi16(-85);
  const __m256i crG = _mm256_set1_epi16(-107), crB = _mm256_set1_epi16(-21);
  for (int r = 0; r < 8; ++r) {
    const uint8_t* row = first + rowBytes * static_cast<size_t>(r);
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16));
    const __m128i p2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 32));
    const __m256i red = gatherChannel(p0, p1, p2, 0);
    const __m256i green = gatherChannel(p0, p1, p2, 1);
    const __m256i blue = gatherChannel(p0, p1, p2, 2);

    __m256i y = _mm256_add_epi16(_mm256_mullo_epi16(red, kR), _mm256_mullo_epi16(green, kG));
    y = _mm256_add_epi16(_mm256_add_epi16(y, _mm256_mullo_epi16(blue, kB)), half);
    y = _mm256_sub_epi16(_mm256_srli_epi16(y, 8), half);
    const __m128i yBytes = _mm_packs_epi16(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(blocks[0].data() + 8 * r), yBytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(blocks[1].data() + 8 * r), _mm_srli_si128(yBytes, 8));

    const __m256i cbSum = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(red, cbR), _mm256_madd_epi16(green, cbG)),
        _mm256_madd_epi16(blue, half));
    const __m256i crSum = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(red, half), _mm256_madd_epi16(green, crG)),
        _mm256_madd_epi16(blue, crB));
    // packs works within each 128-bit half: Cb 0-3, Cr 0-3 | Cb 4-7, Cr 4-7; the permute puts
    // Cb 0-7 before Cr 0-7.
    __m256i chroma = _mm256_packs_epi32(pairChromaLanes(cbSum), pairChromaLanes(crSum));
    chroma = _mm256_permute4x64_epi64(chroma, _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i cBytes = _mm_packs_epi16(_mm256_castsi256_si128(chroma), _mm256_extracti128_si256(chroma, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(blocks[2].data() + 8 * r), cBytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(blocks[3].data() + 8 * r), _mm_srli_si128(cBytes, 8));
  }
}

__attribute__((target("avx2"))) void quantizeBlockAvx2(CoefBlock& block, const uint16_t* multipliers) {
  for (int i = 0; i < 64; i += 16) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block.data() + i));
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(multipliers + i));
    const __m256i low = _mm256_mullo_epi16(c, m);
    __m256i high = _mm256_mulhi_epi16(c, m);
    high = _mm256_add_epi16(high, _mm256_and_si256(c, _mm256_srai_epi16(m, 15)));
    const __m256i q = _mm256_add_epi16(high, _mm256_srli_epi16(low, 15));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block.data() + i), q);
  }
}

// The scan order by byte shuffles: each row of the block is one 16-byte register, and the eight
// coefficients of scan positions 8 g .. 8 g + 7 are gathered from the rows that hold them.
struct ScanGroupShuffles {
  std::array<std::array<uint8_t, 16>, 8> fromRow{};  // 0x80: the byte comes from another row
  std::array<bool, 8> uses{};
};
constexpr std::array<ScanGroupShuffles, 8> kScanGroupShuffles = [] {
  std::array<ScanGroupShuffles, 8> groups{};
  for (auto& g : groups) {
    for (auto& m : g.fromRow) m.fill(0x80);
  }
  for (size_t k = 0; k < 64; ++k) {
    ScanGroupShuffles& g = groups[k / 8];
    const size_t row = kScanOrder[k] / 8, col = kScanOrder[k] % 8, at = k % 8;
    g.fromRow[row][2 * at] = static_cast<uint8_t>(2 * col);
    g.fromRow[row][2 * at + 1] = static_cast<uint8_t>(2 * col + 1);
    g.uses[row] = true;
  }
  return groups;
}();

__attribute__((target("avx2"))) uint64_t scanOrderBlockAvx2(const CoefBlock& block, int16_t* scanOrder) {
  __m128i rows[8];
  for (int r = 0; r < 8; ++r) rows[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data() + 8 * r));
  __m128i groups[8];
#pragma GCC unroll 8
  for (size_t g = 0; g < 8; ++g) {
    __m128i v = _mm_setzero_si128();
#pragma GCC unroll 8
    for (size_t r = 0; r < 8; ++r) {
      if (!kScanGroupShuffles[g].uses[r]) continue;  // decided at compile time once unrolled
      const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kScanGroupShuffles[g].fromRow[r].data()));
      v = _mm_or_si128(v, _mm_shuffle_epi8(rows[r], m));
    }
    groups[g] = v;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(scanOrder + 8 * g), v);
  }
  const __m128i zero = _mm_setzero_si128();
  uint64_t zeros = 0;
  for (int g = 0; g < 8; g += 2) {
    const __m128i isZero = _mm_packs_epi16(_mm_cmpeq_epi16(groups[g], zero), _mm_cmpeq_epi16(groups[g + 1], zero));
    zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(isZero))) << (8 * g);
  }
  return ~zeros & ~uint64_t{1};
}

// The forward DCT on whole block rows: eight 32-bit lanes, one per row in the row pass and one
// per column in the column pass, with the same steps as the baseline's (all inside 32 bits).
// Transposes between the passes turn rows into lanes and back.
__attribute__((target("avx2"))) inline void transpose8x8(__m256i (&v)[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(v[i], v[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(v[i], v[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    v[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

#define MULV(x, k) _mm256_mullo_epi32((x), _mm256_set1_epi32(k))
// The same product for x within -32768..32767 and k within 0..32767, in one multiply-add: the
// low 16 bits of each lane hold x, and the high half meets k's zero high half.
#define MUL16V(x, k) _mm256_madd_epi16((x), _mm256_set1_epi32(k))
#define R8V(x) _mm256_srai_epi32(_mm256_add_epi32((x), _mm256_set1_epi32(128)), 8)
#define R10V(x) _mm256_srai_epi32(_mm256_add_epi32((x), _mm256_set1_epi32(512)), 10)
#define ADDV _mm256_add_epi32
#define SUBV _mm256_sub_epi32

__attribute__((target("avx2"))) void forwardDctAvx2(const SampleBlock& in, CoefBlock& out) {
  __m256i x[8];
  for (int r = 0; r < 8; ++r) {
    x[r] = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in.data() + 8 * r)));
  }
  transpose8x8(x);  // x[k]: sample k of every row
  __m256i y[8];
  {
    const __m256i s07 = ADDV(x[0], x[7]), s34 = ADDV(x[3], x[4]), s16 = ADDV(x[1], x[6]),
                  s25 = ADDV(x[2], x[5]);
    const __m256i a = ADDV(s07, s34), b = ADDV(s16, s25);
    const __m256i t1 = MUL16V(SUBV(s07, s34), 139), t2 = MUL16V(SUBV(s16, s25), 334);
    const __m256i u1 = MUL16V(SUBV(x[0], x[7]), 131), u2 = MUL16V(SUBV(x[3], x[4]), 656);
    const __m256i c1 = MUL16V(SUBV(x[1], x[6]), 154), c2 = MUL16V(SUBV(x[2], x[5]), 230);
    const __m256i w1 = R8V(MULV(SUBV(u1, u2), 139)), w2 = R8V(MULV(SUBV(c1, c2), 334));
    y[0] = MUL16V(ADDV(a, b), 181);
    y[4] = MUL16V(SUBV(a, b), 181);
    const __m256i e = R8V(MULV(SUBV(t1, t2), 181));
    y[2] = ADDV(ADDV(e, t1), t2);
    y[6] = e;
    const __m256i f = R8V(MULV(SUBV(w1, w2), 181));
    const __m256i g = ADDV(ADDV(f, w1), w2);
    const __m256i uu = ADDV(u1, u2), cc = ADDV(c1, c2);
    const __m256i h = R8V(MULV(SUBV(uu, cc), 181));
    y[1] = ADDV(ADDV(g, uu), cc);
    y[3] = ADDV(g, h);
    y[5] = ADDV(f, h);
    y[7] = f;
  }
  transpose8x8(y);  // y[i]: row i of the row pass's values, one column per lane
  __m256i o[8];
  {
    const __m256i s07 = ADDV(y[0], y[7]), s34 = ADDV(y[3], y[4]), s16 = ADDV(y[1], y[6]),
                  s25 = ADDV(y[2], y[5]);
    const __m256i a = ADDV(s07, s34), b = ADDV(s16, s25);
    const __m256i t1 = R8V(MULV(SUBV(s07, s34), 139)), t2 = R8V(MULV(SUBV(s16, s25), 334));
    const __m256i u1 = R8V(MULV(SUBV(y[0], y[7]), 131)), u2 = R8V(MULV(SUBV(y[3], y[4]), 656));
    const __m256i c1 = R8V(MULV(SUBV(y[1], y[6]), 154)), c2 = R8V(MULV(SUBV(y[2], y[5]), 230));
    const __m256i w1 = R8V(MULV(SUBV(u1, u2), 139)), w2 = R8V(MULV(SUBV(c1, c2), 334));
    const __m256i dcRound = _mm256_set1_epi32(131072);
    o[0] = _mm256_srai_epi32(ADDV(MULV(ADDV(a, b), 181), dcRound), 18);
    o[4] = _mm256_srai_epi32(ADDV(MULV(SUBV(a, b), 181), dcRound), 18);
    const __m256i e = R8V(MULV(SUBV(t1, t2), 181));
    o[2] = R10V(ADDV(ADDV(e, t1), t2));
    o[6] = R10V(e);
    const __m256i f = R8V(MULV(SUBV(w1, w2), 181));
    const __m256i g = ADDV(ADDV(f, w1), w2);
    const __m256i uu = ADDV(u1, u2), cc = ADDV(c1, c2);
    const __m256i h = R8V(MULV(SUBV(uu, cc), 181));
    o[1] = R10V(ADDV(ADDV(g, uu), cc));
    o[3] = R10V(ADDV(g, h));
    o[5] = R10V(ADDV(f, h));
    o[7] = R10V(f);
  }
  const __m256i low = _mm256_set1_epi32(-1023), high = _mm256_set1_epi32(1023);
  for (int i = 0; i < 8; i += 2) {
    const __m256i a = _mm256_min_epi32(_mm256_max_epi32(o[i], low), high);
    const __m256i b = _mm256_min_epi32(_mm256_max_epi32(o[i + 1], low), high);
    // packs works within each 128-bit half; the permute puts row i before row i + 1.
    const __m256i rows = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data() + 8 * i), rows);
  }
}
#undef MULV
#undef MUL16V
#undef R8V
#undef R10V
#undef ADDV
#undef SUBV

const EncodeKernels kAvx2 = {
    .name = "avx2",
    .fillTrueColourMcu = fillTrueColourMcuAvx2,
    .quantizeBlock = quantizeBlockAvx2,
    .scanOrderBlock = scanOrderBlockAvx2,
    .forwardDct = forwardDctAvx2,
};
#endif

const EncodeKernels& chooseEncodeKernels() {
  const EncodeKernels* avx2 = encodeKernelsAvx2();
  return avx2 != nullptr ? *avx2 : encodeKernelsBaseline;
}

}  // namespace

const EncodeKernels encodeKernelsBaseline = {
    .name = "baseline",
    .fillTrueColourMcu = fillTrueColourMcuBaseline,
#if defined(CHROMAV_X86_KERNELS)
    .quantizeBlock = quantizeBlockSse2,
    .scanOrderBlock = scanOrderBlockSse2,
#else
    .quantizeBlock = quantizeBlockScalar,
    .scanOrderBlock = scanOrderBlockScalar,
#endif
    .forwardDct = forwardDctBaseline,

};

const EncodeKernels* encodeKernelsAvx2() {
#if defined(CHROMAV_X86_KERNELS)
  if (cpuHasAvx2()) return &kAvx2;
#endif
  return nullptr;
}

const EncodeKernels& encodeKernels = chooseEncodeKernels();
