// The builds of the decoder's kernels (decode_kernels_body.h compiled once for each); only
// decode_kernels.cpp and the builds themselves include this. Each processor links the portable
// build and its own vector builds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jpeg_sse2 {
bool idct(const int16_t* coefs, int8_t* samples);
void mcuToRgb(const int8_t* yLeft, const int8_t* yRight, const int8_t* cb, const int8_t* cr, int rows,
              uint8_t* out, size_t rowBytes);
}  // namespace jpeg_sse2

namespace jpeg_avx2 {
bool idct(const int16_t* coefs, int8_t* samples);
void mcuToRgb(const int8_t* yLeft, const int8_t* yRight, const int8_t* cb, const int8_t* cr, int rows,
              uint8_t* out, size_t rowBytes);
}  // namespace jpeg_avx2

namespace jpeg_portable {
bool idct(const int16_t* coefs, int8_t* samples);
void mcuToRgb(const int8_t* yLeft, const int8_t* yRight, const int8_t* cb, const int8_t* cr, int rows,
              uint8_t* out, size_t rowBytes);
}  // namespace jpeg_portable

namespace jpeg_neon {
bool idct(const int16_t* coefs, int8_t* samples);
void mcuToRgb(const int8_t* yLeft, const int8_t* yRight, const int8_t* cb, const int8_t* cr, int rows,
              uint8_t* out, size_t rowBytes);
}  // namespace jpeg_neon
