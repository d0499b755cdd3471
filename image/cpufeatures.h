// The processor's vector extensions, for choosing kernels.
#pragma once

#include <vector>

// Every module with vector kernels keeps a portable build of each (plain C++, any processor)
// and the vector builds the target processor can have: SSE2 and AVX2 on x86-64, NEON on arm64.
// It chooses once, when the kernels are first wanted: on x86-64 a table or pointer of kernels
// set from cpuHasAvx2(), on arm64 the NEON build, elsewhere the portable one. Every build
// computes in the same integer arithmetic, so the choice changes speed only; the tests run
// every build on the same inputs in one run.
bool cpuHasAvx2();

// One build of a module's kernels, by name ("portable", "SSE2", "AVX2", "NEON").
template <class Kernels>
struct KernelBuild {
  const char* name;
  const Kernels* kernels;
};

// The builds this processor runs, the portable one first, then its vector builds (for the tests
// and the micro-benchmarks).
template <class Kernels>
std::vector<KernelBuild<Kernels>> kernelBuilds(const Kernels& portable, const Kernels* sse2, const Kernels* avx2,
                                               const Kernels* neon) {
  std::vector<KernelBuild<Kernels>> builds = {{"portable", &portable}};
  if (sse2 != nullptr) builds.push_back({"SSE2", sse2});
  if (avx2 != nullptr && cpuHasAvx2()) builds.push_back({"AVX2", avx2});
  if (neon != nullptr) builds.push_back({"NEON", neon});
  return builds;
}
