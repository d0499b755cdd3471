// The NEON build of the TARGA kernels (every arm64 processor): the SSE2 text, its vector
// operations made of Advanced SIMD instructions.
#define TARGA_KERNEL_NAMESPACE targa_neon
#include "formats/targa/targa_kernels_body.h"
