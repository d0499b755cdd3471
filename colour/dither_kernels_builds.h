// The builds of the dithering kernel (dither_kernels_body.h compiled once for each); only
// dither_kernels.cpp and the builds themselves include this. Each processor links the portable
// build and its own vector build.
#pragma once

#include <cstdint>

namespace dither_portable {
void ditherRows(const uint8_t* pixels, uint8_t* indices, int w, int rows, int16_t* errorRowA, int16_t* errorRowB,
                bool& aboveIsA, const uint8_t* table, const int16_t* palette);
}  // namespace dither_portable

namespace dither_sse2 {
void ditherRows(const uint8_t* pixels, uint8_t* indices, int w, int rows, int16_t* errorRowA, int16_t* errorRowB,
                bool& aboveIsA, const uint8_t* table, const int16_t* palette);
}  // namespace dither_sse2

namespace dither_neon {
void ditherRows(const uint8_t* pixels, uint8_t* indices, int w, int rows, int16_t* errorRowA, int16_t* errorRowB,
                bool& aboveIsA, const uint8_t* table, const int16_t* palette);
}  // namespace dither_neon
