/*
 * Fills one table of function pointers per build and hands out the AVX2 one where the processor
 * has it, else SSE2.
 */
#include "formats/targa/targa_kernels.h"

#include "formats/targa/targa_kernels_builds.h"
#include "image/cpufeatures.h"

namespace {

// Filled by position: exchanging the two swaps, or the two comparisons, would still compile, as
// their signatures match.
const TargaKernels sse2Kernels = {targa_sse2::swapRedBlue, targa_sse2::swapRedBlueOver,
                                  targa_sse2::equalNeighbours3, targa_sse2::equalNeighbours1};
const TargaKernels avx2Kernels = {targa_avx2::swapRedBlue, targa_avx2::swapRedBlueOver,
                                  targa_avx2::equalNeighbours3, targa_avx2::equalNeighbours1};

}  // namespace

const TargaKernels& targaKernelsSse2() { return sse2Kernels; }
const TargaKernels& targaKernelsAvx2() { return avx2Kernels; }

const TargaKernels& targaKernels() {
  // The static keeps the first call's choice, so the processor is queried once.
  static const TargaKernels& chosen = cpuHasAvx2() ? avx2Kernels : sse2Kernels;
  return chosen;
}
