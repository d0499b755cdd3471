#include "formats/jpeg/dct.h"

#include <algorithm>
#include <cstring>

#include "formats/jpeg/decode_kernels.h"
#include "formats/jpeg/encode_kernels.h"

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


}  // namespace

void fdctBlock(const SampleBlock& in, CoefBlock& out) { encodeKernels.forwardDct(in, out); }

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
  encodeKernels.quantizeBlock(block, multipliers);
}

void dequantizeBlock(CoefBlock& block, const uint16_t* steps) {
  for (int i = 0; i < 64; ++i) {
    const int64_t v = static_cast<int64_t>(block[i]) * steps[i];
    block[i] = clampCoef(v);
  }
}
