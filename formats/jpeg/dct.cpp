#include "formats/jpeg/dct.h"

#include <algorithm>
#include <cstring>

#include "formats/jpeg/decode_kernels.h"
#include "image/vectorclones.h"

namespace {


// Rounding shifts of the 8-bit fixed point: add half, then shift (towards minus infinity).
template <typename T>
constexpr T r8(T x) {
  return (x + 128) >> 8;
}
template <typename T>
constexpr T r10(T x) {
  return (x + 512) >> 10;
}

int16_t clampCoef(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -1023, 1023)); }
int16_t clampCoef32(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, -1023, 1023)); }

// Column pass of the forward DCT, all eight columns at once (the loop over the columns is the
// inner one, so it runs on vector registers). The row-pass values of samples within -128..127
// stay below 190,000, which bounds every product here below 2^29: 32 bits suffice.
CHROMAV_VECTOR_CLONES void fdctColumn(const int32_t* __restrict z, int16_t* __restrict out) {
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

// Row pass of the inverse DCT. With coefficients within -1023..1023 the largest product is
// below 2^30, so 32 bits suffice here; the results reach a few million.
void idctRow(const int16_t* x, int32_t* y) {
  if ((x[1] | x[2] | x[3] | x[4] | x[5] | x[6] | x[7]) == 0) {
    // Only DC: every term but 181 * X0 vanishes.
    const int32_t v = 181 * x[0];
    for (int i = 0; i < 8; ++i) y[i] = v;
    return;
  }
  const int32_t X0 = x[0], X1 = x[1], X2 = x[2], X3 = x[3], X4 = x[4], X5 = x[5], X6 = x[6],
                X7 = x[7];
  const int32_t e0 = 181 * X0, e4 = 181 * X4, S = 181 * (X2 + X6);
  const int32_t q = r8((S + 256 * X2) * 139), p = r8((256 * X2 - S) * 334);
  const int32_t A = e0 + e4 + q, B = e0 - e4 + p, C = e0 + e4 - q, D = e0 - e4 - p;
  const int32_t m1 = 181 * (X1 + X3 + X5 + X7);
  const int32_t m = r8((m1 + 256 * (X1 + X3)) * 139);
  const int32_t n = r8((256 * (X1 + X3) - m1) * 334);
  const int32_t P = 181 * (X3 + X5) + 256 * X1, Q = 256 * X1 - 181 * (X3 + X5);
  const int32_t r0 = r8((m + P) * 131), r1 = r8((n + Q) * 154), r2 = r8((Q - n) * 230),
                r3 = r8((P - m) * 656);
  y[0] = A + r0;
  y[7] = A - r0;
  y[1] = B + r1;
  y[6] = B - r1;
  y[2] = D + r2;
  y[5] = D - r2;
  y[3] = C + r3;
  y[4] = C - r3;
}

int8_t clampSample(int64_t v) { return static_cast<int8_t>(std::clamp<int64_t>(v, -128, 127)); }

// Column pass of the inverse DCT over row-pass values at stride 8; 64-bit products.
void idctColumn(const int32_t* z32, int8_t* out) {
  if ((z32[8] | z32[16] | z32[24] | z32[32] | z32[40] | z32[48] | z32[56]) == 0) {
    const int8_t v = clampSample(r10(r8(181 * static_cast<int64_t>(z32[0]))));
    for (int i = 0; i < 8; ++i) out[i * 8] = v;
    return;
  }
  int64_t Z[8];
  for (int i = 0; i < 8; ++i) Z[i] = z32[i * 8];
  const int64_t P0 = r8(181 * Z[0]), P4 = r8(181 * Z[4]), S = r8(181 * (Z[2] + Z[6]));
  const int64_t m = r8((S + Z[2]) * 139), n = r8((Z[2] - S) * 334);
  const int64_t A = P0 + P4 + m, B = P0 - P4 + n, C = P0 + P4 - m, D = P0 - P4 - n;
  const int64_t T = r8(181 * (Z[1] + Z[3] + Z[5] + Z[7]));
  const int64_t m2 = r8((T + Z[1] + Z[3]) * 139);
  const int64_t k2 = r8((Z[1] + Z[3] - T) * 334);
  const int64_t r = r8(181 * (Z[3] + Z[5]));
  const int64_t P = Z[1] + r, Q = Z[1] - r;
  const int64_t o0 = r8((P + m2) * 131), o1 = r8((k2 + Q) * 154), o2 = r8((Q - k2) * 230),
                o3 = r8((P - m2) * 656);
  out[0] = clampSample(r10(A + o0));
  out[56] = clampSample(r10(A - o0));
  out[8] = clampSample(r10(B + o1));
  out[48] = clampSample(r10(B - o1));
  out[16] = clampSample(r10(D + o2));
  out[40] = clampSample(r10(D - o2));
  out[24] = clampSample(r10(C + o3));
  out[32] = clampSample(r10(C - o3));
}

// The forward DCT. Row pass: eight samples give eight values scaled by 256; inputs are at most
// 255 apart, so every product stays far inside 32 bits. The block is transposed first so that
// the loop over the rows is the inner one and runs on vector registers, and transposed back
// for the column pass.
CHROMAV_VECTOR_CLONES void fdctBlockLanes(const int8_t* __restrict in, int16_t* __restrict out) {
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

}  // namespace

void fdctBlock(const SampleBlock& in, CoefBlock& out) { fdctBlockLanes(in.data(), out.data()); }

void idctBlock(const CoefBlock& in, SampleBlock& out) {
  uint32_t rows = 0;
  for (int r = 0; r < 8; ++r) {
    int nonZero = 0;
    for (int c = 0; c < 8; ++c) nonZero |= in[static_cast<size_t>(r * 8 + c)];
    rows |= static_cast<uint32_t>(nonZero != 0) << r;
  }
  idctBlockRows(in, rows, out);
}

void idctBlockRows(const CoefBlock& in, uint32_t rows, SampleBlock& out) {
  if (rows == 0) {  // every pass gives 0
    out.fill(0);
    return;
  }
  const bool rowZeroOnly = (rows & 0xFE) == 0;
  if (rowZeroOnly && (in[1] | in[2] | in[3] | in[4] | in[5] | in[6] | in[7]) == 0) {
    // Only DC: the row pass gives 181 * DC across the first row, and every column the same.
    out.fill(clampSample(r10(r8(181 * static_cast<int64_t>(181 * in[0])))));
    return;
  }
  if (!rowZeroOnly && jpegDecodeKernels().idct(in.data(), out.data())) return;
  int32_t z[64];
  for (int r = 0; r < 8; ++r) {
    if ((rows >> r & 1) != 0) {
      idctRow(in.data() + r * 8, z + r * 8);
    } else {
      for (int c = 0; c < 8; ++c) z[r * 8 + c] = 0;
    }
  }
  if (rowZeroOnly) {  // every column holds only its first value
    for (int c = 0; c < 8; ++c) {
      const int8_t v = clampSample(r10(r8(181 * static_cast<int64_t>(z[c]))));
      for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i * 8 + c)] = v;
    }
    return;
  }
  // Row-pass values too large for the kernel's 32-bit column pass.
  for (int c = 0; c < 8; ++c) idctColumn(z + c, out.data() + c);
}

void quantizeBlock(CoefBlock& block, const uint16_t* multipliers) {
  for (int i = 0; i < 64; ++i) {
    // |c| <= 1023 and M <= 65535 keep the product inside 32 bits; >> 16 is the floor.
    const int32_t v = (block[i] * static_cast<int32_t>(multipliers[i]) + 32768) >> 16;
    block[i] = static_cast<int16_t>(v);
  }
}

void dequantizeBlock(CoefBlock& block, const uint16_t* steps) {
  for (int i = 0; i < 64; ++i) {
    const int64_t v = static_cast<int64_t>(block[i]) * steps[i];
    block[i] = clampCoef(v);
  }
}
