// The pixel side of the codec: colour conversion, MCU assembly and the band routines' helpers.
#pragma once

#include "formats/jpeg/jpegcodec.h"

// Level-shifted luminance of one pixel: floor((77 R + 150 G + 29 B + 128) / 256) - 128.
inline int jpegLuminance(int r, int g, int b) { return ((77 * r + 150 * g + 29 * b + 128) >> 8) - 128; }

// Chroma of a horizontal pair from the sum of both pixels' 256-scaled values: nearest, halves
// away from zero, limited to -128..127.
inline int8_t jpegPairChroma(int sum) {
  const int v = sum >= 0 ? (sum + 256) / 512 : (sum - 256) / 512;
  return static_cast<int8_t>(v > 127 ? 127 : v < -128 ? -128 : v);
}

// The two luminance samples of the pixel pair a, b (row r, pair c of an MCU of red, green,
// blue) and the chroma pair they share.
inline void jpegStoreTrueColourPair(const uint8_t* a, const uint8_t* b, int r, int c, SampleBlock (&blocks)[4]) {
  const int ra = a[0], ga = a[1], ba = a[2];
  const int rb = b[0], gb = b[1], bb = b[2];
  SampleBlock& y = blocks[c < 4 ? 0 : 1];
  const int at = r * 8 + (2 * c & 7);
  y[static_cast<size_t>(at)] = static_cast<int8_t>(jpegLuminance(ra, ga, ba));
  y[static_cast<size_t>(at + 1)] = static_cast<int8_t>(jpegLuminance(rb, gb, bb));
  const int cbSum = (128 * ba - 43 * ra - 85 * ga) + (128 * bb - 43 * rb - 85 * gb);
  const int crSum = (128 * ra - 107 * ga - 21 * ba) + (128 * rb - 107 * gb - 21 * bb);
  blocks[2][static_cast<size_t>(r * 8 + c)] = jpegPairChroma(cbSum);
  blocks[3][static_cast<size_t>(r * 8 + c)] = jpegPairChroma(crSum);
}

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
