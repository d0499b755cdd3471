// The portable build of the TARGA kernels: the same text in plain C++, for every processor.
#define TARGA_KERNEL_NAMESPACE targa_portable
#define CHROMAV_PORTABLE_KERNELS 1
#include "formats/targa/targa_kernels_body.h"
