#include "colour/dither_kernels.h"

#include "colour/dither_kernels_builds.h"

namespace {

const DitherKernels portableKernels = {dither_portable::ditherRows};
#if defined(__x86_64__)
const DitherKernels sse2Kernels = {dither_sse2::ditherRows};
#elif defined(__aarch64__)
const DitherKernels neonKernels = {dither_neon::ditherRows};
#endif

}  // namespace

const DitherKernels& ditherKernels() {
#if defined(__x86_64__)
  return sse2Kernels;
#elif defined(__aarch64__)
  return neonKernels;
#else
  return portableKernels;
#endif
}

std::vector<KernelBuild<DitherKernels>> ditherKernelBuilds() {
#if defined(__x86_64__)
  return kernelBuilds<DitherKernels>(portableKernels, &sse2Kernels, nullptr, nullptr);
#elif defined(__aarch64__)
  return kernelBuilds<DitherKernels>(portableKernels, nullptr, nullptr, &neonKernels);
#else
  return kernelBuilds<DitherKernels>(portableKernels, nullptr, nullptr, nullptr);
#endif
}
