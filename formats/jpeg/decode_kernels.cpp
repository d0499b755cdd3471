#include "formats/jpeg/decode_kernels.h"

#include "formats/jpeg/decode_kernels_builds.h"

namespace {

const JpegDecodeKernels sse2Kernels = {jpeg_sse2::idct, jpeg_sse2::mcuToRgb};
const JpegDecodeKernels avx2Kernels = {jpeg_avx2::idct, jpeg_avx2::mcuToRgb};

}  // namespace

bool jpegHaveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}

const JpegDecodeKernels& jpegDecodeKernelsSse2() { return sse2Kernels; }
const JpegDecodeKernels& jpegDecodeKernelsAvx2() { return avx2Kernels; }

const JpegDecodeKernels& jpegDecodeKernels() {
  static const JpegDecodeKernels& chosen = jpegHaveAvx2() ? avx2Kernels : sse2Kernels;
  return chosen;
}
