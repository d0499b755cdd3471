// The two builds of the decoder's kernels (decode_kernels_body.h compiled twice); only
// decode_kernels.cpp and the builds themselves include this.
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
