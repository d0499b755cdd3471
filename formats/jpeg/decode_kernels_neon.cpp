// The NEON build of the decoder's kernels (every arm64 processor): the SSE2 text, its vector
// operations made of Advanced SIMD instructions.
#define JPEG_KERNEL_NAMESPACE jpeg_neon
#include "formats/jpeg/decode_kernels_body.h"
