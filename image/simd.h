// The vector intrinsics the kernels are written in: x86's SSE2 and AVX2 functions and types.
// On x86-64 they are the compiler's own. Elsewhere SIMDe (libsimde-dev) supplies the same
// functions under the same names with the same results: on arm64 built from Advanced SIMD
// (NEON) instructions, which every arm64 processor has. A kernel file that defines
// CHROMAV_PORTABLE_KERNELS before including this gets them in plain C++, with no instruction
// of any vector extension, on every processor: the portable build of the kernels, which runs
// where no vector build fits and which the tests hold the vector builds to.
#pragma once

#if defined(__x86_64__) && !defined(CHROMAV_PORTABLE_KERNELS)
#include <immintrin.h>
#else
#if defined(CHROMAV_PORTABLE_KERNELS)
#define SIMDE_NO_NATIVE
#endif
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx2.h>
#endif
