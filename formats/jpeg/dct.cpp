#include "formats/jpeg/dct.h"

#include <algorithm>
#include <cstring>

#include "formats/jpeg/decode_kernels.h"
#include "formats/jpeg/encode_kernels.h"
#include "formats/jpeg/idct_steps.h"

namespace {

using idct_steps::r10;
using idct_steps::r8;

int16_t clampCoef(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -1023, 1023)); }

// Row pass of the inverse DCT in 32 bits.
void idctRow(const int16_t* x, int32_t* y) {
  if ((x[1] | x[2] | x[3] | x[4] | x[5] | x[6] | x[7]) == 0) {
    // Only DC: every term but 181 * X0 vanishes.
    const int32_t v = 181 * x[0];
    for (int i = 0; i < 8; ++i) y[i] = v;
    return;
  }
  int32_t X[8], out[8];
  for (int i = 0; i < 8; ++i) X[i] = x[i];
  idct_steps::rowPass(X, out);
  for (int i = 0; i < 8; ++i) y[i] = out[i];
}

int8_t clampSample(int64_t v) { return static_cast<int8_t>(std::clamp<int64_t>(v, -128, 127)); }

// Column pass of the inverse DCT over row-pass values at stride 8; 64-bit products.
void idctColumn(const int32_t* z32, int8_t* out) {
  if ((z32[8] | z32[16] | z32[24] | z32[32] | z32[40] | z32[48] | z32[56]) == 0) {
    const int8_t v = clampSample(r10(r8(181 * static_cast<int64_t>(z32[0]))));
    for (int i = 0; i < 8; ++i) out[i * 8] = v;
    return;
  }
  int64_t Z[8], o[8];
  for (int i = 0; i < 8; ++i) Z[i] = z32[i * 8];
  idct_steps::columnPass(Z, o);
  for (int i = 0; i < 8; ++i) out[i * 8] = clampSample(o[i]);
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
