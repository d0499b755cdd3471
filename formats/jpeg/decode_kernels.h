// The decoder's vector kernels: the inverse DCT and the colour conversion of a whole MCU, in a
// portable build and the target's vector builds (SSE2, and AVX2 where the processor has it, on
// x86-64; NEON on arm64), chosen once when the program starts. Every build runs the same integer
// steps as the scalar code, so they give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/cpufeatures.h"

struct JpegDecodeKernels {
  // Both passes of the inverse DCT of `coefs` (64 coefficients within -1023..1023, row-major)
  // to `samples` (64 level-shifted samples, row-major), with every product of the column pass
  // in 32 bits. Returns false, writing nothing, when a row-pass value is too large for that
  // (at least 2^19 in magnitude); the caller then runs the 64-bit column pass.
  bool (*idct)(const int16_t* coefs, int8_t* samples);
  // The first `rows` (1..8) rows of a 16-pixel-wide MCU (blocks Y left, Y right, Cb, Cr, each
  // 64 samples row-major) to red, green, blue: 48 bytes for each row, rows `rowBytes` apart.
  void (*mcuToRgb)(const int8_t* yLeft, const int8_t* yRight, const int8_t* cb, const int8_t* cr,
                   int rows, uint8_t* out, size_t rowBytes);
};

// The kernels this processor runs, chosen on the first call.
const JpegDecodeKernels& jpegDecodeKernels();
// Every build this processor can run, the portable one first (for the tests and the
// micro-benchmarks).
std::vector<KernelBuild<JpegDecodeKernels>> jpegDecodeKernelBuilds();
