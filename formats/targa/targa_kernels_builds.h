// The builds of the TARGA kernels (targa_kernels_body.h compiled once for each); only
// targa_kernels.cpp and the builds themselves include this. Each processor links the portable
// build and its own vector builds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace targa_sse2 {
void swapRedBlue(const uint8_t* in, uint8_t* out, size_t count);
void swapRedBlueOver(const uint8_t* in, uint8_t* out, size_t count);
void equalNeighbours3(const uint8_t* pixels, size_t count, uint64_t* bits);
void equalNeighbours1(const uint8_t* pixels, size_t count, uint64_t* bits);
}  // namespace targa_sse2

namespace targa_avx2 {
void swapRedBlue(const uint8_t* in, uint8_t* out, size_t count);
void swapRedBlueOver(const uint8_t* in, uint8_t* out, size_t count);
void equalNeighbours3(const uint8_t* pixels, size_t count, uint64_t* bits);
void equalNeighbours1(const uint8_t* pixels, size_t count, uint64_t* bits);
}  // namespace targa_avx2

namespace targa_portable {
void swapRedBlue(const uint8_t* in, uint8_t* out, size_t count);
void swapRedBlueOver(const uint8_t* in, uint8_t* out, size_t count);
void equalNeighbours3(const uint8_t* pixels, size_t count, uint64_t* bits);
void equalNeighbours1(const uint8_t* pixels, size_t count, uint64_t* bits);
}  // namespace targa_portable

namespace targa_neon {
void swapRedBlue(const uint8_t* in, uint8_t* out, size_t count);
void swapRedBlueOver(const uint8_t* in, uint8_t* out, size_t count);
void equalNeighbours3(const uint8_t* pixels, size_t count, uint64_t* bits);
void equalNeighbours1(const uint8_t* pixels, size_t count, uint64_t* bits);
}  // namespace targa_neon
