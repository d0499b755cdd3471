#include "formats/jpeg/encode_kernels.h"

#include <array>

#include "formats/jpeg/band.h"
#include "image/cpufeatures.h"

#include "image/simd.h"

#if defined(__x86_64__)
#define CHROMAV_X86_KERNELS 1
#endif
// The SSE2 kernels are the baseline build on x86-64, and its NEON build on arm64.
#if defined(__x86_64__) || defined(__aarch64__)
#define CHROMAV_SSE2_KERNELS 1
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
// (zigzagOrder's order, known here at compile time for the tables below).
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

// The non-zero mask's bits in scan order from its bits in natural order, a row (one byte of
// the natural mask) at a time: kRowScanBits[r][b] has bit k set for each scan position k
// whose coefficient lies in row r at a column set in b.
constexpr std::array<std::array<uint64_t, 256>, 8> kRowScanBits = [] {
  std::array<std::array<uint64_t, 256>, 8> t{};
  for (size_t k = 0; k < 64; ++k) {
    const size_t row = kScanOrder[k] / 8, col = kScanOrder[k] % 8;
    for (size_t b = 0; b < 256; ++b) {
      if ((b >> col) & 1) t[row][b] |= uint64_t{1} << k;
    }
  }
  return t;
}();

// The scan mask from the natural one, with bit 0 for a coefficient out of range.
uint64_t scanMaskFromNatural(uint64_t natural, bool outOfRange) {
  uint64_t mask = 0;
  for (size_t r = 0; r < 8; ++r) mask |= kRowScanBits[r][(natural >> (8 * r)) & 0xFF];
  return (mask & ~uint64_t{1}) | (outOfRange ? 1 : 0);
}

#if defined(CHROMAV_SSE2_KERNELS)
// The natural mask from eight coefficients at a time: compare with zero, pack to bytes, take
// the bytes' top bits; the range test compares with both limits.
uint64_t scanMaskBlockSse2(const CoefBlock& block) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i above = _mm_set1_epi16(kLargestCoefficient), below = _mm_set1_epi16(-kLargestCoefficient);
  uint64_t zeros = 0;
  __m128i beyond = zero;
  for (int i = 0; i < 64; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data() + i + 8));
    const __m128i isZero = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(isZero))) << i;
    __m128i outA = _mm_or_si128(_mm_cmpgt_epi16(a, above), _mm_cmpgt_epi16(below, a));
    if (i == 0) outA = _mm_and_si128(outA, _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1));  // not the DC
    beyond = _mm_or_si128(beyond, _mm_or_si128(outA, _mm_or_si128(_mm_cmpgt_epi16(b, above), _mm_cmpgt_epi16(below, b))));
  }
  return scanMaskFromNatural(~zeros, _mm_movemask_epi8(beyond) != 0);
}
#endif

// ---- Portable ---------------------------------------------------------------------------

uint64_t scanMaskBlockScalar(const CoefBlock& block) {
  uint64_t natural = 0;
  bool outOfRange = false;
  for (size_t i = 0; i < 64; ++i) {
    natural |= static_cast<uint64_t>(block[i] != 0) << i;
    if (i > 0) outOfRange |= block[i] < -kLargestCoefficient || block[i] > kLargestCoefficient;
  }
  return scanMaskFromNatural(natural, outOfRange);
}

#if defined(CHROMAV_SSE2_KERNELS)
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
#endif

void quantizeBlockScalar(CoefBlock& block, const uint16_t* multipliers) {
  for (int i = 0; i < 64; ++i) {
    // |c| <= 1023 and M <= 65535 keep the product inside 32 bits; >> 16 is the floor.
    const int32_t v = (block[i] * static_cast<int32_t>(multipliers[i]) + 32768) >> 16;
    block[i] = static_cast<int16_t>(v);
  }
}

uint64_t transformBlockPortable(const SampleBlock& in, const uint16_t* multipliers, CoefBlock& out) {
  forwardDctBaseline(in, out);
  quantizeBlockScalar(out, multipliers);
  return scanMaskBlockScalar(out);
}

void transformMcuPortable(const SampleBlock (&in)[4], const uint16_t* lumMultipliers, const uint16_t* chromMultipliers,
                          CoefBlock (&out)[4], uint64_t (&masks)[4]) {
  for (size_t b = 0; b < 4; ++b) masks[b] = transformBlockPortable(in[b], b < 2 ? lumMultipliers : chromMultipliers, out[b]);
}

// ---- AVX2 -------------------------------------------------------------------------------

#if defined(CHROMAV_X86_KERNELS)

// Vectors with every lane one of the constants K..., for one kernel. GCC builds such constants
// in a register (two or three instructions each, again in every loop round once registers run
// short); read from a table whose address it cannot see through, they become memory operands
// of the instructions instead, all from one base register.
template <typename T, T... K>
class LaneTable {
 public:
  using Row = std::array<T, 32 / sizeof(T)>;
  LaneTable() : rows_(kRows.data()) { asm("" : "+r"(rows_)); }
  template <T V>
  __attribute__((target("avx2"))) __m256i get() const {
    constexpr size_t i = indexOf(V);
    static_assert(i < sizeof...(K), "not in the table");
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(rows_[i].data()));
  }

 private:
  static constexpr size_t indexOf(T v) {
    size_t i = 0;
    for (T k : {K...}) {
      if (k == v) return i;
      ++i;
    }
    return i;
  }
  static constexpr Row row(T k) {
    Row r{};
    r.fill(k);
    return r;
  }
  alignas(32) static constexpr std::array<Row, sizeof...(K)> kRows = {row(K)...};
  const Row* rows_;
};

// Byte shuffles that gather one channel of 16 pixels (48 bytes) from the 16-byte piece `piece`:
// the channel's byte of pixel i is byte 3 i + channel of the row; 0x80 clears the lane. Both
// halves of a register hold the same shuffle, for two rows at once.
constexpr std::array<uint8_t, 32> channelShuffle(int channel, int piece) {
  std::array<uint8_t, 32> m{};
  for (int i = 0; i < 32; ++i) {
    const int at = 3 * (i % 16) + channel - 16 * piece;
    m[static_cast<size_t>(i)] = at >= 0 && at < 16 ? static_cast<uint8_t>(at) : 0x80;
  }
  return m;
}
alignas(32) constexpr std::array<std::array<std::array<uint8_t, 32>, 3>, 3> kChannelShuffles = {{
    {channelShuffle(0, 0), channelShuffle(0, 1), channelShuffle(0, 2)},
    {channelShuffle(1, 0), channelShuffle(1, 1), channelShuffle(1, 2)},
    {channelShuffle(2, 0), channelShuffle(2, 1), channelShuffle(2, 2)},
}};

// One channel of two rows' 16 pixels: the bytes of row r in the low half, row r + 1 in the
// high half, from the rows' three pieces paired the same way.
__attribute__((target("avx2"))) inline __m256i gatherChannel(__m256i p0, __m256i p1, __m256i p2, int channel) {
  const auto& s = kChannelShuffles[static_cast<size_t>(channel)];
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_shuffle_epi8(p0, _mm256_load_si256(reinterpret_cast<const __m256i*>(s[0].data()))),
                      _mm256_shuffle_epi8(p1, _mm256_load_si256(reinterpret_cast<const __m256i*>(s[1].data())))),
      _mm256_shuffle_epi8(p2, _mm256_load_si256(reinterpret_cast<const __m256i*>(s[2].data()))));
}

__attribute__((target("avx2"))) inline __m256i loadPieces(const uint8_t* upper, const uint8_t* lower) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(upper))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower)), 1);
}

// A pair's chroma from the sum of its 256-scaled values: (|sum| + 256) >> 9 with the sum's sign
// is the nearest with halves away from zero; the packs below clamp it to -128..127. `half`
// holds the 256.
__attribute__((target("avx2"))) inline __m256i pairChromaLanes(__m256i sum, __m256i half) {
  const __m256i v = _mm256_srli_epi32(_mm256_add_epi32(_mm256_abs_epi32(sum), half), 9);
  return _mm256_sign_epi32(v, sum);
}

// Two rows of the MCU per step, in 16-bit lanes: the left eight pixels of both rows in one
// register (row r, then row r + 1), the right eight in another, which are the two luminance
// blocks' rows. Luminance needs at most 65,408 before its shift, so unsigned 16-bit sums hold
// it; each pair's chroma sum comes from multiply-adds of neighbouring lanes into 32 bits.
__attribute__((target("avx2"))) void fillTrueColourMcuAvx2(const uint8_t* first, size_t rowBytes,
                                                           SampleBlock (&blocks)[4]) {
  const LaneTable<int16_t, 77, 150, 29, 128, -43, -85, -107, -21> k16;
  const LaneTable<int32_t, 256> k32;
  const __m256i kR = k16.get<77>(), kG = k16.get<150>(), kB = k16.get<29>();
  const __m256i half = k16.get<128>();
  const __m256i cbR = k16.get<-43>(), cbG = k16.get<-85>();
  const __m256i crG = k16.get<-107>(), crB = k16.get<-21>();
  const __m256i chromaHalf = k32.get<256>();
  const __m256i zero = _mm256_setzero_si256();
  for (int r = 0; r < 8; r += 2) {
    const uint8_t* upper = first + rowBytes * static_cast<size_t>(r);
    const uint8_t* lower = upper + rowBytes;
    const __m256i p0 = loadPieces(upper, lower);
    const __m256i p1 = loadPieces(upper + 16, lower + 16);
    const __m256i p2 = loadPieces(upper + 32, lower + 32);
    const __m256i redBytes = gatherChannel(p0, p1, p2, 0);
    const __m256i greenBytes = gatherChannel(p0, p1, p2, 1);
    const __m256i blueBytes = gatherChannel(p0, p1, p2, 2);
    __m256i y[2], cb[2], cr[2];
    for (int side = 0; side < 2; ++side) {  // pixels 0-7, then 8-15, of both rows
      const __m256i red = side == 0 ? _mm256_unpacklo_epi8(redBytes, zero) : _mm256_unpackhi_epi8(redBytes, zero);
      const __m256i green = side == 0 ? _mm256_unpacklo_epi8(greenBytes, zero) : _mm256_unpackhi_epi8(greenBytes, zero);
      const __m256i blue = side == 0 ? _mm256_unpacklo_epi8(blueBytes, zero) : _mm256_unpackhi_epi8(blueBytes, zero);
      __m256i l = _mm256_add_epi16(_mm256_mullo_epi16(red, kR), _mm256_mullo_epi16(green, kG));
      l = _mm256_add_epi16(_mm256_add_epi16(l, _mm256_mullo_epi16(blue, kB)), half);
      y[side] = _mm256_sub_epi16(_mm256_srli_epi16(l, 8), half);
      const __m256i cbSum = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(red, cbR), _mm256_madd_epi16(green, cbG)), _mm256_madd_epi16(blue, half));
      const __m256i crSum = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(red, half), _mm256_madd_epi16(green, crG)), _mm256_madd_epi16(blue, crB));
      cb[side] = pairChromaLanes(cbSum, chromaHalf);  // pairs 4 side .. 4 side + 3 of row r | of row r + 1
      cr[side] = pairChromaLanes(crSum, chromaHalf);
    }
    // The packs work within each 128-bit half: luminance gives left r, right r | left r + 1,
    // right r + 1, which the permute turns into left r, r + 1 | right r, r + 1.
    const __m256i yBytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(y[0], y[1]), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[0].data() + 8 * r), _mm256_castsi256_si128(yBytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[1].data() + 8 * r), _mm256_extracti128_si256(yBytes, 1));
    // Chroma: Cb r | Cb r + 1 and Cr r | Cr r + 1 in 16 bits, then Cb r, Cr r | Cb r + 1, Cr r + 1
    // in bytes, permuted to Cb r, r + 1 | Cr r, r + 1.
    const __m256i cbWords = _mm256_packs_epi32(cb[0], cb[1]);
    const __m256i crWords = _mm256_packs_epi32(cr[0], cr[1]);
    const __m256i cBytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(cbWords, crWords), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[2].data() + 8 * r), _mm256_castsi256_si128(cBytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[3].data() + 8 * r), _mm256_extracti128_si256(cBytes, 1));
  }
}

// Sixteen coefficients quantized by their sixteen multipliers (see quantizeBlockSse2).
__attribute__((target("avx2"))) inline __m256i quantizeLanes(__m256i c, __m256i m) {
  const __m256i low = _mm256_mullo_epi16(c, m);
  __m256i high = _mm256_mulhi_epi16(c, m);
  high = _mm256_add_epi16(high, _mm256_and_si256(c, _mm256_srai_epi16(m, 15)));
  return _mm256_add_epi16(high, _mm256_srli_epi16(low, 15));
}

__attribute__((target("avx2"))) void quantizeBlockAvx2(CoefBlock& block, const uint16_t* multipliers) {
  for (int i = 0; i < 64; i += 16) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block.data() + i));
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(multipliers + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block.data() + i), quantizeLanes(c, m));
  }
}

// The scan mask by byte shuffles. The comparisons with zero, packed to bytes, hold 64 bytes in
// four 16-byte pieces, in the order the packs leave them; each half of an output register
// gathers 16 scan positions' bytes from the pieces (0x80 where a byte comes from another).
struct PackedAt {
  uint8_t piece, byte;
};
// Where natural index i lands: registers of 16 coefficients c0..c3; packs(c0, c1) gives
// c0 0-7, c1 0-7 | c0 8-15, c1 8-15 (pieces 0 and 1), packs(c2, c3) likewise pieces 2 and 3.
constexpr PackedAt packedAt(size_t i) {
  const size_t pair = i / 32, inPair = i % 32, reg = inPair / 16, lane = inPair % 16;
  return {static_cast<uint8_t>(2 * pair + lane / 8), static_cast<uint8_t>(8 * reg + lane % 8)};
}
// kScanMaskShuffles[o][p]: for output register o (scan positions 32 o .. 32 o + 31, 16 per
// half), the shuffle of piece p (broadcast to both halves).
constexpr std::array<std::array<std::array<uint8_t, 32>, 4>, 2> kScanMaskShuffles = [] {
  std::array<std::array<std::array<uint8_t, 32>, 4>, 2> t{};
  for (auto& o : t) {
    for (auto& p : o) p.fill(0x80);
  }
  for (size_t k = 0; k < 64; ++k) {
    const PackedAt at = packedAt(kScanOrder[k]);
    t[k / 32][at.piece][k % 32] = at.byte;
  }
  return t;
}();

// The scan mask's AC bits of a block held in four registers of sixteen coefficients.
__attribute__((target("avx2"))) inline uint64_t scanMaskLanes(const __m256i (&c)[4]) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i low = _mm256_packs_epi16(_mm256_cmpeq_epi16(c[0], zero), _mm256_cmpeq_epi16(c[1], zero));
  const __m256i high = _mm256_packs_epi16(_mm256_cmpeq_epi16(c[2], zero), _mm256_cmpeq_epi16(c[3], zero));
  const __m256i pieces[4] = {
      _mm256_permute4x64_epi64(low, _MM_SHUFFLE(1, 0, 1, 0)), _mm256_permute4x64_epi64(low, _MM_SHUFFLE(3, 2, 3, 2)),
      _mm256_permute4x64_epi64(high, _MM_SHUFFLE(1, 0, 1, 0)), _mm256_permute4x64_epi64(high, _MM_SHUFFLE(3, 2, 3, 2))};
  uint64_t zeros = 0;
  for (size_t o = 0; o < 2; ++o) {
    __m256i v = zero;
    for (size_t p = 0; p < 4; ++p) {
      const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kScanMaskShuffles[o][p].data()));
      v = _mm256_or_si256(v, _mm256_shuffle_epi8(pieces[p], m));
    }
    zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(v))) << (32 * o);
  }
  return ~zeros & ~uint64_t{1};
}

__attribute__((target("avx2"))) uint64_t scanMaskBlockAvx2(const CoefBlock& block) {
  const __m256i largest = _mm256_set1_epi16(kLargestCoefficient);
  __m256i c[4];
  __m256i beyond = _mm256_setzero_si256();
  for (int i = 0; i < 4; ++i) {
    c[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block.data() + 16 * i));
    // Out of range: |c| - 1023 with unsigned saturation is non-zero (|-32768| reads as 32768
    // unsigned).
    __m256i excess = _mm256_subs_epu16(_mm256_abs_epi16(c[i]), largest);
    if (i == 0) {  // not the DC
      excess = _mm256_and_si256(excess, _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    }
    beyond = _mm256_or_si256(beyond, excess);
  }
  return scanMaskLanes(c) | (_mm256_testz_si256(beyond, beyond) ? 0 : 1);
}

// The forward DCT on whole block rows: eight 32-bit lanes, one per row in the row pass and one
// per column in the column pass, with the same steps as the baseline's (all inside 32 bits).
// The samples are loaded column by column, and a transpose between the passes turns the
// row pass's lanes into registers.

// The samples of column k into x[k], widened to 32 bits, the rows in the lanes in the order
// kColumnLaneRows. Each half of a register holds two rows; the byte shuffle interleaves them
// (row a's column c, then row b's), the 16-bit unpacks pair rows 0, 1 with 4, 5 and rows 2, 3
// with 6, 7 for four columns, and the permute puts each column's two halves together.
constexpr std::array<int, 8> kColumnLaneRows = {0, 1, 4, 5, 2, 3, 6, 7};
__attribute__((target("avx2"))) inline void loadColumns(const SampleBlock& in, __m256i (&x)[8]) {
  const __m256i interleave = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
                                              0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  const __m256i upper = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.data())), interleave);
  const __m256i lower = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.data() + 32)), interleave);
  const __m256i halves = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i columns[2] = {_mm256_permutevar8x32_epi32(_mm256_unpacklo_epi16(upper, lower), halves),
                              _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi16(upper, lower), halves)};
  for (int g = 0; g < 2; ++g) {  // columns 0-3, then 4-7: eight bytes each
    const __m128i first = _mm256_castsi256_si128(columns[g]);
    const __m128i second = _mm256_extracti128_si256(columns[g], 1);
    x[4 * g] = _mm256_cvtepi8_epi32(first);
    x[4 * g + 1] = _mm256_cvtepi8_epi32(_mm_unpackhi_epi64(first, first));
    x[4 * g + 2] = _mm256_cvtepi8_epi32(second);
    x[4 * g + 3] = _mm256_cvtepi8_epi32(_mm_unpackhi_epi64(second, second));
  }
}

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

#define MULV(x, k) _mm256_mullo_epi32((x), k32.get<k>())
// The same product for x within -32768..32767 and k within 0..32767, in one multiply-add: the
// low 16 bits of each lane hold x, and the high half meets k's zero high half.
#define MUL16V(x, k) _mm256_madd_epi16((x), k32.get<k>())
#define R8V(x) _mm256_srai_epi32(_mm256_add_epi32((x), k32.get<128>()), 8)
#define R10V(x) _mm256_srai_epi32(_mm256_add_epi32((x), k32.get<512>()), 10)
#define ADDV _mm256_add_epi32
#define SUBV _mm256_sub_epi32

// The row pass: x[k] holds sample k of every row, y[k] gets value k of every row.
__attribute__((target("avx2"), always_inline)) inline void dctRowPass(const __m256i (&x)[8], __m256i (&y)[8]) {
  const LaneTable<int32_t, 128, 131, 139, 154, 181, 230, 334, 656> k32;
  const __m256i s07 = ADDV(x[0], x[7]), s34 = ADDV(x[3], x[4]), s16 = ADDV(x[1], x[6]), s25 = ADDV(x[2], x[5]);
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

// The column pass: y[r] holds row r of the row pass's values, one column per lane; o[v] gets
// row v of the coefficients.
__attribute__((target("avx2"), always_inline)) inline void dctColumnPass(const __m256i (&y)[8], __m256i (&o)[8]) {
  const LaneTable<int32_t, 128, 512, 131072, 131, 139, 154, 181, 230, 334, 656> k32;
  const __m256i s07 = ADDV(y[0], y[7]), s34 = ADDV(y[3], y[4]), s16 = ADDV(y[1], y[6]), s25 = ADDV(y[2], y[5]);
  const __m256i a = ADDV(s07, s34), b = ADDV(s16, s25);
  const __m256i t1 = R8V(MULV(SUBV(s07, s34), 139)), t2 = R8V(MULV(SUBV(s16, s25), 334));
  const __m256i u1 = R8V(MULV(SUBV(y[0], y[7]), 131)), u2 = R8V(MULV(SUBV(y[3], y[4]), 656));
  const __m256i c1 = R8V(MULV(SUBV(y[1], y[6]), 154)), c2 = R8V(MULV(SUBV(y[2], y[5]), 230));
  const __m256i w1 = R8V(MULV(SUBV(u1, u2), 139)), w2 = R8V(MULV(SUBV(c1, c2), 334));
  const __m256i dcRound = k32.get<131072>();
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

// The forward DCT of N blocks into four registers each: rows 0-1, 2-3, 4-5, 6-7 of the
// coefficients. The blocks go through each stage in turn, so that their independent chains
// stand side by side in the instruction stream.
template <size_t N>
__attribute__((target("avx2"), always_inline)) inline void forwardDctLanes(const SampleBlock* const (&in)[N],
                                                                         __m256i (&rows)[N][4]) {
  const LaneTable<int16_t, -1023, 1023> k16;
  __m256i x[N][8], y[N][8], o[N][8];
  for (size_t n = 0; n < N; ++n) loadColumns(*in[n], x[n]);  // x[k]: sample k of every row
  for (size_t n = 0; n < N; ++n) dctRowPass(x[n], y[n]);
  for (size_t n = 0; n < N; ++n) {
    transpose8x8(y[n]);  // y[j]: row kColumnLaneRows[j] of the row pass's values
    // kColumnLaneRows is its own inverse: row r is y[kColumnLaneRows[r]].
    const __m256i inLaneOrder[8] = {y[n][0], y[n][1], y[n][2], y[n][3], y[n][4], y[n][5], y[n][6], y[n][7]};
    for (size_t r = 0; r < 8; ++r) y[n][r] = inLaneOrder[kColumnLaneRows[r]];
  }
  for (size_t n = 0; n < N; ++n) dctColumnPass(y[n], o[n]);
  // The clamp after the packs' saturation to 16 bits, on half as many registers: saturating
  // first moves no value across -1023 or 1023.
  const __m256i low = k16.get<-1023>(), high = k16.get<1023>();
  for (size_t n = 0; n < N; ++n) {
    for (int i = 0; i < 8; i += 2) {
      // packs works within each 128-bit half; the permute puts row i before row i + 1.
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(o[n][i], o[n][i + 1]), _MM_SHUFFLE(3, 1, 2, 0));
      rows[n][i / 2] = _mm256_min_epi16(_mm256_max_epi16(packed, low), high);
    }
  }
}

__attribute__((target("avx2"))) void forwardDctAvx2(const SampleBlock& in, CoefBlock& out) {
  __m256i rows[1][4];
  forwardDctLanes<1>({&in}, rows);
  for (int i = 0; i < 4; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data() + 16 * i), rows[0][i]);
}

// The three kernels in registers. The quantized coefficients of the DCT's range stay within
// it (every multiplier is below 65536), so the mask's bit 0 is always clear.
// transformBlock's steps for N blocks side by side (see forwardDctLanes), each with its
// multipliers.
template <size_t N>
__attribute__((target("avx2"), always_inline)) inline void transformLanes(const SampleBlock* const (&in)[N],
                                                                        const uint16_t* const (&multipliers)[N],
                                                                        CoefBlock* const (&out)[N], uint64_t (&masks)[N]) {
  __m256i rows[N][4];
  forwardDctLanes<N>(in, rows);
  for (size_t n = 0; n < N; ++n) {
    for (int i = 0; i < 4; ++i) {
      const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(multipliers[n] + 16 * i));
      rows[n][i] = quantizeLanes(rows[n][i], m);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[n]->data() + 16 * i), rows[n][i]);
    }
  }
  for (size_t n = 0; n < N; ++n) masks[n] = scanMaskLanes(rows[n]);
}

__attribute__((target("avx2"))) uint64_t transformBlockAvx2(const SampleBlock& in, const uint16_t* multipliers,
                                                           CoefBlock& out) {
  uint64_t mask[1];
  transformLanes<1>({&in}, {multipliers}, {&out}, mask);
  return mask[0];
}

// The four blocks side by side.
__attribute__((target("avx2"))) void transformMcuAvx2(const SampleBlock (&in)[4], const uint16_t* lumMultipliers,
                                                      const uint16_t* chromMultipliers, CoefBlock (&out)[4],
                                                      uint64_t (&masks)[4]) {
  transformLanes<4>({&in[0], &in[1], &in[2], &in[3]},
                    {lumMultipliers, lumMultipliers, chromMultipliers, chromMultipliers},
                    {&out[0], &out[1], &out[2], &out[3]}, masks);
}
#undef MULV
#undef MUL16V
#undef R8V
#undef R10V
#undef ADDV
#undef SUBV

const EncodeKernels kAvx2 = {
    .name = "AVX2",
    .fillTrueColourMcu = fillTrueColourMcuAvx2,
    .quantizeBlock = quantizeBlockAvx2,
    .scanMaskBlock = scanMaskBlockAvx2,
    .forwardDct = forwardDctAvx2,
    .transformBlock = transformBlockAvx2,
    .transformMcu = transformMcuAvx2,
};
#endif

uint64_t transformBlockBaseline(const SampleBlock& in, const uint16_t* multipliers, CoefBlock& out);
void transformMcuBaseline(const SampleBlock (&in)[4], const uint16_t* lumMultipliers, const uint16_t* chromMultipliers,
                          CoefBlock (&out)[4], uint64_t (&masks)[4]);

const EncodeKernels& chooseEncodeKernels() {
  const EncodeKernels* avx2 = encodeKernelsAvx2();
  return avx2 != nullptr ? *avx2 : encodeKernelsBaseline;
}

}  // namespace

const EncodeKernels encodeKernelsPortable = {
    .name = "portable",
    .fillTrueColourMcu = fillTrueColourMcuBaseline,
    .quantizeBlock = quantizeBlockScalar,
    .scanMaskBlock = scanMaskBlockScalar,
    .forwardDct = forwardDctBaseline,
    .transformBlock = transformBlockPortable,
    .transformMcu = transformMcuPortable,
};

const EncodeKernels encodeKernelsBaseline = {
#if defined(CHROMAV_X86_KERNELS)
    .name = "SSE2",
#elif defined(CHROMAV_SSE2_KERNELS)
    .name = "NEON",
#else
    .name = "portable",
#endif
    .fillTrueColourMcu = fillTrueColourMcuBaseline,
#if defined(CHROMAV_SSE2_KERNELS)
    .quantizeBlock = quantizeBlockSse2,
    .scanMaskBlock = scanMaskBlockSse2,
#else
    .quantizeBlock = quantizeBlockScalar,
    .scanMaskBlock = scanMaskBlockScalar,
#endif
    .forwardDct = forwardDctBaseline,
    .transformBlock = transformBlockBaseline,
    .transformMcu = transformMcuBaseline,
};

namespace {

uint64_t transformBlockBaseline(const SampleBlock& in, const uint16_t* multipliers, CoefBlock& out) {
  encodeKernelsBaseline.forwardDct(in, out);
  encodeKernelsBaseline.quantizeBlock(out, multipliers);
  return encodeKernelsBaseline.scanMaskBlock(out);
}

void transformMcuBaseline(const SampleBlock (&in)[4], const uint16_t* lumMultipliers, const uint16_t* chromMultipliers,
                          CoefBlock (&out)[4], uint64_t (&masks)[4]) {
  for (size_t b = 0; b < 4; ++b) masks[b] = transformBlockBaseline(in[b], b < 2 ? lumMultipliers : chromMultipliers, out[b]);
}

}  // namespace

const EncodeKernels* encodeKernelsAvx2() {
#if defined(CHROMAV_X86_KERNELS)
  if (cpuHasAvx2()) return &kAvx2;
#endif
  return nullptr;
}

std::vector<const EncodeKernels*> encodeKernelBuilds() {
  std::vector<const EncodeKernels*> builds = {&encodeKernelsPortable};
#if defined(CHROMAV_SSE2_KERNELS)
  builds.push_back(&encodeKernelsBaseline);
#endif
  if (const EncodeKernels* avx2 = encodeKernelsAvx2()) builds.push_back(avx2);
  return builds;
}

const EncodeKernels& encodeKernels = chooseEncodeKernels();
