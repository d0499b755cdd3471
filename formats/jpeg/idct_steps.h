// The inverse DCT's integer steps, written once for any arithmetic type: a scalar (dct.cpp, 32 bits
// in the row pass and 64 in the column pass) or a vector of lanes (decode_kernels_body.h, one row
// or column of the block per lane). Every definition has internal linkage, so that each build of
// the kernels keeps its own copies, compiled for its own instruction set.
#pragma once

namespace {
namespace idct_steps {

// Rounding shifts of the 8-bit fixed point: add half, then shift (towards minus infinity).
template <class V>
inline V r8(const V& x) {
  return (x + 128) >> 8;
}
template <class V>
inline V r10(const V& x) {
  return (x + 512) >> 10;
}

// Row pass: X[k] holds coefficient k of each row; y[k] receives value k of each row. With
// coefficients within -1023..1023 the largest product is below 2^30, so 32 bits suffice; the
// results reach a few million.
template <class V>
inline void rowPass(const V (&X)[8], V (&y)[8]) {
  const V e0 = 181 * X[0], e4 = 181 * X[4], S = 181 * (X[2] + X[6]);
  const V q = r8((S + 256 * X[2]) * 139), p = r8((256 * X[2] - S) * 334);
  const V A = e0 + e4 + q, B = e0 - e4 + p, C = e0 + e4 - q, D = e0 - e4 - p;
  const V m1 = 181 * (X[1] + X[3] + X[5] + X[7]);
  const V m = r8((m1 + 256 * (X[1] + X[3])) * 139);
  const V n = r8((256 * (X[1] + X[3]) - m1) * 334);
  const V P = 181 * (X[3] + X[5]) + 256 * X[1], Q = 256 * X[1] - 181 * (X[3] + X[5]);
  const V r0 = r8((m + P) * 131), r1 = r8((n + Q) * 154), r2 = r8((Q - n) * 230),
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

// Column pass: Z[i] holds row i's row-pass values; o[i] receives output row i, unclamped.
// Products of row-pass values need 64 bits unless those stay below 2^19 in magnitude.
template <class V>
inline void columnPass(const V (&Z)[8], V (&o)[8]) {
  const V P0 = r8(181 * Z[0]), P4 = r8(181 * Z[4]), S = r8(181 * (Z[2] + Z[6]));
  const V m = r8((S + Z[2]) * 139), n = r8((Z[2] - S) * 334);
  const V A = P0 + P4 + m, B = P0 - P4 + n, C = P0 + P4 - m, D = P0 - P4 - n;
  const V T = r8(181 * (Z[1] + Z[3] + Z[5] + Z[7]));
  const V m2 = r8((T + Z[1] + Z[3]) * 139);
  const V k2 = r8((Z[1] + Z[3] - T) * 334);
  const V r = r8(181 * (Z[3] + Z[5]));
  const V P = Z[1] + r, Q = Z[1] - r;
  const V o0 = r8((P + m2) * 131), o1 = r8((k2 + Q) * 154), o2 = r8((Q - k2) * 230),
          o3 = r8((P - m2) * 656);
  o[0] = r10(A + o0);
  o[7] = r10(A - o0);
  o[1] = r10(B + o1);
  o[6] = r10(B - o1);
  o[2] = r10(D + o2);
  o[5] = r10(D - o2);
  o[3] = r10(C + o3);
  o[4] = r10(C - o3);
}

}  // namespace idct_steps
}  // namespace
