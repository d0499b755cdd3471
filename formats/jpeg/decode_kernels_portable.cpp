// The portable build of the decoder's kernels: the same text in plain C++, for every processor.
#define JPEG_KERNEL_NAMESPACE jpeg_portable
#define CHROMAV_PORTABLE_KERNELS 1
#include "formats/jpeg/decode_kernels_body.h"
