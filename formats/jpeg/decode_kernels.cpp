/*
 * Groups each build's two entry points into a table and hands out the one the processor can run.
 */
#include "formats/jpeg/decode_kernels.h"

#include "formats/jpeg/decode_kernels_builds.h"
#include "image/cpufeatures.h"

namespace {

const JpegDecodeKernels sse2Kernels = {jpeg_sse2::idct, jpeg_sse2::mcuToRgb};
const JpegDecodeKernels avx2Kernels = {jpeg_avx2::idct, jpeg_avx2::mcuToRgb};

}  // namespace

const JpegDecodeKernels& jpegDecodeKernelsSse2() { return sse2Kernels; }
const JpegDecodeKernels& jpegDecodeKernelsAvx2() { return avx2Kernels; }

const JpegDecodeKernels& jpegDecodeKernels() {
  // A function-local static, so cpuHasAvx2 is asked once and later calls reuse the answer.
  static const JpegDecodeKernels& chosen = cpuHasAvx2() ? avx2Kernels : sse2Kernels;
  return chosen;
}
