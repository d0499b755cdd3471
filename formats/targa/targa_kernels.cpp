#include "formats/targa/targa_kernels.h"

#include "formats/targa/targa_kernels_builds.h"
#include "image/cpufeatures.h"

namespace {

#define TARGA_KERNEL_TABLE(build) \
  { build::swapRedBlue, build::swapRedBlueOver, build::equalNeighbours3, build::equalNeighbours1 }

const TargaKernels portableKernels = TARGA_KERNEL_TABLE(targa_portable);
#if defined(__x86_64__)
const TargaKernels sse2Kernels = TARGA_KERNEL_TABLE(targa_sse2);
const TargaKernels avx2Kernels = TARGA_KERNEL_TABLE(targa_avx2);
#elif defined(__aarch64__)
const TargaKernels neonKernels = TARGA_KERNEL_TABLE(targa_neon);
#endif

}  // namespace

std::vector<KernelBuild<TargaKernels>> targaKernelBuilds() {
#if defined(__x86_64__)
  return kernelBuilds<TargaKernels>(portableKernels, &sse2Kernels, &avx2Kernels, nullptr);
#elif defined(__aarch64__)
  return kernelBuilds<TargaKernels>(portableKernels, nullptr, nullptr, &neonKernels);
#else
  return kernelBuilds<TargaKernels>(portableKernels, nullptr, nullptr, nullptr);
#endif
}

const TargaKernels& targaKernels() {
#if defined(__x86_64__)
  static const TargaKernels& chosen = cpuHasAvx2() ? avx2Kernels : sse2Kernels;
  return chosen;
#elif defined(__aarch64__)
  return neonKernels;
#else
  return portableKernels;
#endif
}
