// The AVX2 build of the TARGA kernels; this file alone is compiled with -mavx2 and runs only
// after targaKernels has seen the processor has AVX2.
#define TARGA_KERNEL_NAMESPACE targa_avx2
#define TARGA_KERNEL_AVX2 1
#include "formats/targa/targa_kernels_body.h"
