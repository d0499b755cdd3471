#include "formats/jpeg/decode_kernels.h"

#include "formats/jpeg/decode_kernels_builds.h"
#include "image/cpufeatures.h"

namespace {

const JpegDecodeKernels portableKernels = {jpeg_portable::idct, jpeg_portable::mcuToRgb};
#if defined(__x86_64__)
const JpegDecodeKernels sse2Kernels = {jpeg_sse2::idct, jpeg_sse2::mcuToRgb};
const JpegDecodeKernels avx2Kernels = {jpeg_avx2::idct, jpeg_avx2::mcuToRgb};
#elif defined(__aarch64__)
const JpegDecodeKernels neonKernels = {jpeg_neon::idct, jpeg_neon::mcuToRgb};
#endif

}  // namespace

std::vector<KernelBuild<JpegDecodeKernels>> jpegDecodeKernelBuilds() {
#if defined(__x86_64__)
  return kernelBuilds<JpegDecodeKernels>(portableKernels, &sse2Kernels, &avx2Kernels, nullptr);
#elif defined(__aarch64__)
  return kernelBuilds<JpegDecodeKernels>(portableKernels, nullptr, nullptr, &neonKernels);
#else
  return kernelBuilds<JpegDecodeKernels>(portableKernels, nullptr, nullptr, nullptr);
#endif
}

const JpegDecodeKernels& jpegDecodeKernels() {
#if defined(__x86_64__)
  static const JpegDecodeKernels& chosen = cpuHasAvx2() ? avx2Kernels : sse2Kernels;
  return chosen;
#elif defined(__aarch64__)
  return neonKernels;
#else
  return portableKernels;
#endif
}
