// The SSE2 build of the decoder's kernels (every x86-64 processor).
#define JPEG_KERNEL_NAMESPACE jpeg_sse2
#include "formats/jpeg/decode_kernels_body.h"
