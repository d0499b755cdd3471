// The SSE2 build of the TARGA kernels (every x86-64 processor).
#define TARGA_KERNEL_NAMESPACE targa_sse2
#include "formats/targa/targa_kernels_body.h"
