// Fixed-point 8x8 DCT in both directions, quantization and dequantization.
#pragma once

#include "formats/jpeg/jpegcodec.h"

// Forward DCT: rows, then columns. Coefficients are clamped to -1023..1023; a constant block of
// value s gives DC = 8s and no AC.
void fdctBlock(const SampleBlock& in, CoefBlock& out);
// Inverse DCT: rows, then columns. Samples are clamped to -128..127.
void idctBlock(const CoefBlock& in, SampleBlock& out);
// idctBlock for a block whose rows without bit r set in `rows` are known to be all zero.
void idctBlockRows(const CoefBlock& in, uint32_t rows, SampleBlock& out);

// q = floor((c * M + 32768) / 65536) with M the multiplier of each position.
void quantizeBlock(CoefBlock& block, const uint16_t* multipliers);
// c = q * step, clamped to -1023..1023.
void dequantizeBlock(CoefBlock& block, const uint16_t* steps);
