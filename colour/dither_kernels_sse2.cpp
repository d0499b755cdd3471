// The SSE2 build of the dithering kernel (every x86-64 processor).
#define DITHER_KERNEL_NAMESPACE dither_sse2
#include "colour/dither_kernels_body.h"
