// The NEON build of the dithering kernel (every arm64 processor): the SSE2 text, its vector
// operations made of Advanced SIMD instructions.
#define DITHER_KERNEL_NAMESPACE dither_neon
#include "colour/dither_kernels_body.h"
