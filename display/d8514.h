// The 8514/A back end: finding the adapter, setting a 256-colour mode of 640 x 480, 1024 x 768 or
// 1280 x 1024 cleared to a background colour, loading the palette into its DAC, drawing a band
// with one image transfer, and handing the screen back to the VGA. Also the choices the pipeline
// makes before the mode is set: the resolution and the background colour.
//
// Everything here reaches the adapter through the register library of
// display/platform/lib8514.h and nothing else.
#pragma once

#include <cstdint>

#include "image/imageinfo.h"

// The largest horizontal resolution of the adapter (640, 1024 or 1280), or 0 when there is none.
int16_t detect8514();
// Sets the mode `width` across (640, 1024 or 1280) and clears the screen to palette index
// `background`. Another width latches "init8514:  width is non-standard\n", a mode the library
// cannot open latches "Error initializing 8514 board\n"; either way nothing else is done.
void init8514(int16_t width, int16_t background);
// Asks the adapter for the 8-bit DAC (twice; the second answer decides), else sets a 6-bit one,
// and remembers the width granted. It changes no pixel, so a run that adds an image to the
// screen of an earlier run (a display offset, no init8514) calls it to load its palette for the
// DAC the adapter runs with.
void request8514Dac();
// Loads palette entries first ... count - 1 into the DAC: as they are into an 8-bit DAC, each
// component shifted right by 2 into a 6-bit one.
void load8514Palette(int16_t first, int16_t count, const Palette& palette);
// Draws `rows` rows of `width` palette indices from `pixels` with the top-left corner at (x, y);
// whatever lies beyond the screen is cut off by the scissor.
void put8514Band(uint16_t width, uint16_t rows, int16_t x, uint16_t y, const uint8_t* pixels);
// A 6-bit DAC again, then VGA operation.
void close8514();

// The DAC width init8514 obtained (8 or 6; 6 before any mode was set).
int16_t dac8514Bits();

// The resolution to use on an adapter whose largest is `available`, for an image of
// `width` x `height` and the resolution asked for with -v (0: none): the smallest of 640 and
// 1024 the image fits in, or else `available`, replaced by `requested` when one is given. False
// when `requested` is larger than `available`.
bool choose8514Resolution(int16_t available, int16_t requested, uint16_t width, uint16_t height,
                          int16_t& chosen);
// The index of the first of palette entries 0 ... count - 1 with the smallest red + green + blue
// (0 when there are none).
int16_t find8514Background(int16_t count, const Palette& palette);
