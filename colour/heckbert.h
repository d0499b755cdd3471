// Median-cut quantizer on a histogram of 5-bit-per-channel colour cells.
// heckbertInit(n) prepares n boxes and the histogram; heckbertAddPixel counts one pixel;
// heckbertCut splits boxes until n are in use or none can be split, computes the colours and
// releases the working memory; heckbertGetPalette gives the number of colours made and writes
// them, in used-list order (most recently created box first), into the first palette entries.
// Allocation failures are latched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/imageinfo.h"

void heckbertInit(int16_t maxColours);
void heckbertAddPixel(uint8_t red, uint8_t green, uint8_t blue);
// Adds `count` pixels of red, green, blue bytes in that order, as heckbertAddPixel would one by one.
void heckbertAddPixels(const uint8_t* rgb, size_t count);
void heckbertCut();
void heckbertGetPalette(int16_t& count, Palette& palette);

// Test hooks: the loop that finds each channel's smallest and largest byte over `count` pixels,
// built for the baseline instruction set and for AVX2 (call the latter only where the processor
// has AVX2). The program uses whichever the loader chose.
void heckbertChannelBoundsBaseline(const uint8_t* rgb, size_t count, uint8_t (&low)[3], uint8_t (&high)[3]);
void heckbertChannelBoundsAvx2(const uint8_t* rgb, size_t count, uint8_t (&low)[3], uint8_t (&high)[3]);
