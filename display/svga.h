// The SuperVGA back end: recognising the card family, its 640 x 400 x 256 mode, the colour
// registers, drawing rows through the 64 KB display window, and text mode.
//
// Everything here reaches the hardware through the PC video facilities of
// display/platform/pcvideo.h and nothing else.
#pragma once

#include <cstdint>

#include "image/imageinfo.h"

enum class SvgaChipset : uint8_t {
  None,
  Ati,
  Everex,
  Trident,
  Video7,
  Cirrus,
  Paradise,
  Chips,
  TsengEt3000,
  TsengEt4000,
  AheadA,
  AheadB,
  Oak,
};

// Runs the probes once per program and gives 1 when a card family was recognised, else 0; later
// calls give the stored result.
int16_t detectSvgaChipset();
// Sets the 640 x 400 x 256 mode of the detected family (nothing for Cirrus and none) and marks
// the current bank as unknown.
void setSvgaMode();
// Loads palette entries first ... count - 1 into the colour registers, 6 bits per component.
void loadVgaPalette(int16_t first, int16_t count, const Palette& palette);
// Writes `count` pixels at screen position (x, y), in two pieces where the row crosses a bank
// boundary. Nothing is written beyond the 640 x 400 bytes of the screen.
void putDisplayRow(uint16_t x, uint16_t y, uint16_t count, const uint8_t* pixels);
// Video mode 3, 80 x 25 colour text.
void restoreTextMode();
// Selects bank 0 through the family's bank routine (nothing when there is none). A picture left
// on the screen (-w) is left with bank 0 selected, as the mode set leaves it: the next run's
// detection reads the bank registers (Paradise: graphics-controller register 9 must read 0).
void selectFirstBank();

// Places the rows top ... top + rows - 1 of an image `width` x `height` (palette indices, `width`
// bytes per row from `band`) on the screen, `offset` pixels from the left: images taller than
// 400 rows lose one row in six and everything from row 480 on; columns beyond 640 - offset are
// not shown, and an offset of 640 or more shows nothing.
void putVgaBand(uint16_t top, uint16_t rows, uint16_t width, uint16_t height, uint16_t offset,
                const uint8_t* band);

// What detection found (None before it has run) and the bank last selected (-1: unknown).
SvgaChipset svgaChipset();
int32_t currentSvgaBank();
// Forgets the detection, so that the next detectSvgaChipset probes again (the card was changed).
void forgetSvgaDetection();
