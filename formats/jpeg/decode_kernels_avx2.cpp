// The AVX2 build of the decoder's kernels; this file alone is compiled with -mavx2 and runs
// only after jpegDecodeKernels has seen the processor has AVX2.
#define JPEG_KERNEL_NAMESPACE jpeg_avx2
#define JPEG_KERNEL_AVX2 1
#include "formats/jpeg/decode_kernels_body.h"
