// The TARGA reader's and writer's vector kernels, in a portable build and the target's vector
// builds (SSE2, and AVX2 where the processor has it, on x86-64; NEON on arm64), chosen once when
// the program starts. Every build gives the same bytes on the same input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/cpufeatures.h"

struct TargaKernels {
  // Turns `count` pixels of three bytes around (red, green, blue to blue, green, red and back):
  // `in` and `out` hold count * 3 bytes and do not overlap. Nothing outside them is touched.
  void (*swapRedBlue)(const uint8_t* in, uint8_t* out, size_t count);
  // The same where the 32 bytes after the pixels of `in` may be read and those after the pixels
  // of `out` written (with any values), for short stretches.
  void (*swapRedBlueOver)(const uint8_t* in, uint8_t* out, size_t count);
  // Bit i of `bits` (bit i % 64 of word i / 64) set when pixel i of `count` equals pixel i + 1,
  // for pixels of three bytes and of one byte; every other bit of the count / 64 + 2 words of
  // `bits` cleared.
  void (*equalNeighbours3)(const uint8_t* pixels, size_t count, uint64_t* bits);
  void (*equalNeighbours1)(const uint8_t* pixels, size_t count, uint64_t* bits);
};

// The words `bits` of the equalNeighbours kernels must hold for a row of `count` pixels.
constexpr size_t targaNeighbourWords(size_t count) { return count / 64 + 2; }

// The kernels this processor runs, chosen on the first call.
const TargaKernels& targaKernels();
// Every build this processor can run, the portable one first (for the tests and the
// micro-benchmarks).
std::vector<KernelBuild<TargaKernels>> targaKernelBuilds();

// Makes the reader and the writer run `kernels` from now on instead of targaKernels(), so that
// the tests can run each build through whole files.
void targaUseKernels(const TargaKernels& kernels);
