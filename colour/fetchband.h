// The band fetch: the one routine through which the driver obtains the next band.
//
// fetchBand(rows, expand, map, dither) calls the input's band reader (`bandReader`) into
// `tripleArray` for a true-colour input or `singleArray` for a palette input, stops the run if a
// message is latched (after `fetchBandCleanup`, it prints "\n" and the message on the standard
// error stream and ends the run with status 255), then converts the band:
//   - expand: palette input with expand, dither or needQuantize set: indices to red, green, blue;
//   - dither: Floyd-Steinberg error diffusion to `backwardTable` indices (error rows persist
//     from band to band and must be allocated with allocDitherRows first);
//   - map: true-colour input with map and without dither: each pixel by its cell alone (also a
//     palette input that was expanded through `expansionPalette`).
// It reads the width from `imageInfo` and the flags from `conversionSettings`.
#pragma once

#include <cstdint>

#include "image/imageinfo.h"

// The band reader of the input (null: nothing is read). Set by the driver.
extern ReadBandFn bandReader;
// Runs before the error message is printed: restores the display, removes temporary files.
extern void (*fetchBandCleanup)();
// The palette that expansion reads; null means imageInfo.palette.
extern const Palette* expansionPalette;

void fetchBand(uint16_t rows, bool expand, bool map, bool dither);

// The two dither error rows of (width + 1) * 3 signed 16-bit values, zeroed. False when they
// cannot be allocated.
bool allocDitherRows(uint16_t width);
void freeDitherRows();
