// The portable build of the dithering kernel: the same text in plain C++, for every processor.
#define DITHER_KERNEL_NAMESPACE dither_portable
#define CHROMAV_PORTABLE_KERNELS 1
#include "colour/dither_kernels_body.h"
