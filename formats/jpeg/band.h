// The pixel side of the codec: colour conversion, MCU assembly and the band routines' helpers.
#pragma once

#include "formats/jpeg/jpegcodec.h"

// Level-shifted luminance of one pixel: floor((77 R + 150 G + 29 B + 128) / 256) - 128.
inline int jpegLuminance(int r, int g, int b) { return ((77 * r + 150 * g + 29 * b + 128) >> 8) - 128; }

// Fills jpegWriter.paletteYCbCr for entries 0..count-1 (the rest become 0).
void buildPaletteYCbCr(int count, const Palette& palette);

// The sample blocks of the MCU starting at column x0 of a band of `rows` rows: rows past the
// band repeat its last row, columns past `width` repeat its last column.
// Colour from red, green, blue: blocks Y left, Y right, Cb, Cr.
void jpegFillTrueColourMcu(const uint8_t* band, int width, int rows, int pitch, int x0,
                           SampleBlock (&blocks)[4]);
// Colour from palette indices through paletteYCbCr: the same four blocks.
void jpegFillPaletteMcu(const uint8_t* band, int width, int rows, int pitch, int x0,
                        SampleBlock (&blocks)[4]);
// Grey from palette indices: one 8-wide Y block.
void jpegFillGreyMcu(const uint8_t* band, int width, int rows, int pitch, int x0, SampleBlock& block);

// The pixel of a decoded colour sample: Y', Cb, Cr to red, green, blue.
void jpegYCbCrToRgb(int y, int cb, int cr, uint8_t* rgb);
