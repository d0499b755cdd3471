// The encoder's inner loops in a portable build and the processor's vector builds (SSE2, and AVX2
// where the processor has it, on x86-64; NEON on arm64), with the same integer arithmetic and so
// the same results; the processor's build is chosen once when the program starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/jpeg/jpegcodec.h"

// The largest magnitude of a quantized coefficient (the forward DCT's clamp).
constexpr int kLargestCoefficient = 1023;

struct EncodeKernels {
  const char* name;
  // The four blocks (Y left, Y right, Cb, Cr) of a 16x8 MCU of red, green, blue with no edge
  // to repeat: `first` is its top left pixel, rows `rowBytes` apart.
  void (*fillTrueColourMcu)(const uint8_t* first, size_t rowBytes, SampleBlock (&blocks)[4]);
  // q = floor((c * M + 32768) / 65536) with M the multiplier of each position.
  void (*quantizeBlock)(CoefBlock& block, const uint16_t* multipliers);
  // Which AC coefficients of `block` are non-zero, in scan order: bit k for scan position k
  // (zigzagOrder[k] in natural order). Bit 0 is set when some AC coefficient lies outside
  // -kLargestCoefficient..kLargestCoefficient.
  uint64_t (*scanMaskBlock)(const CoefBlock& block);
  // The forward DCT (see fdctBlock).
  void (*forwardDct)(const SampleBlock& in, CoefBlock& out);
  // forwardDct, quantizeBlock and scanMaskBlock in turn: the quantized coefficients of `in`
  // into `out`, and their scan mask.
  uint64_t (*transformBlock)(const SampleBlock& in, const uint16_t* multipliers, CoefBlock& out);
  // transformBlock for the four blocks of a colour MCU (Y, Y, Cb, Cr) in one call, with the
  // luminance multipliers for the first two and the chrominance ones for the others.
  void (*transformMcu)(const SampleBlock (&in)[4], const uint16_t* lumMultipliers, const uint16_t* chromMultipliers,
                       CoefBlock (&out)[4], uint64_t (&masks)[4]);
};

// The portable build: plain C++ for every processor.
extern const EncodeKernels encodeKernelsPortable;
// The build of the processor's baseline vector extension: SSE2 on x86-64, NEON on arm64; on
// other processors the portable kernels.
extern const EncodeKernels encodeKernelsBaseline;
// The AVX2 build, or nullptr when this processor (or this build) has none.
const EncodeKernels* encodeKernelsAvx2();
// The build the encoder runs: AVX2 where the processor has it.
extern const EncodeKernels& encodeKernels;
// Every build this processor can run, the portable one first (for the tests and the
// micro-benchmarks).
std::vector<const EncodeKernels*> encodeKernelBuilds();
