// The register-level 8514/A library the 8514/A back end is written against: probing the adapter,
// querying the board, opening and activating a mode, the DAC width, the masks and mixes, the
// scissor, the colours, rectangle fill, wait for idle, loading the DAC, image transfer, and
// closing.
//
// What answers these calls is the emulated adapter of the machine (display/platform/emulator.h:
// CHROMAV_8514 makes one present and names its largest resolution, CHROMAV_8514_DAC says whether
// it grants an 8-bit DAC). Its video memory holds up to 1280 x 1024 pixels of 8 bits; what is
// drawn lands there and, while the adapter's mode is active, is what the screen shows.
//
// Rectangles are given as the 8514/A's drawing registers take them: a corner and the width and
// height each less one. Every call is recorded ("8514 open 1024 768 8 -> 1", see each call).
#pragma once

#include <cstdint>

// The answer of the board query, six 16-bit fields.
struct BoardInfo8514 {
  uint16_t version;        // board revision (1)
  uint16_t memoryKb;       // video memory in kilobytes
  uint16_t largestBits;    // bits per pixel of the deepest mode (8)
  uint16_t dacBits;        // the widest DAC the board offers (8 or 6)
  uint16_t largestHeight;  // the vertical resolution of the largest mode
  uint16_t largestWidth;   // the largest horizontal resolution: 640, 1024 or 1280
};

// The library's context block for a mode: filled in by lib8514OpenMode, handed back to
// lib8514ActivateContext. Its contents belong to the library.
struct Context8514 {
  uint32_t tag;
  uint16_t width, height, bitsPerPixel;
};

// 0 when there is no adapter, nonzero otherwise.               "8514 probe -> 1"
int16_t lib8514Probe();
// Fills `info`.                                                "8514 query -> 1 1280 8 8 1024 1280"
void lib8514QueryBoard(BoardInfo8514& info);
// Prepares the mode (640 x 480, 1024 x 768 or 1280 x 1024 within the board's largest, 8 bits per
// pixel) in `context`; nonzero when it can be set.              "8514 open 1024 768 8 -> 1"
int16_t lib8514OpenMode(uint16_t width, uint16_t height, uint16_t bitsPerPixel, Context8514& context);
// The adapter runs the mode of `context` and drives the screen. "8514 activate 1024 768"
void lib8514ActivateContext(const Context8514& context);
// Asks for a DAC of 8 or 6 bits per component; nonzero when granted (6 always is, 8 when the
// board grants it). A 6-bit DAC uses the low six bits of what is loaded into it.
//                                                              "8514 dacwidth 8 -> 1"
int16_t lib8514SetDacWidth(uint16_t bits);
// The line pattern (0: solid) and the colour compare (0: off). Nothing drawn here depends on them.
//                                                              "8514 linepattern 0", "8514 colourcompare 0"
void lib8514SetLinePattern(uint16_t pattern);
void lib8514SetColourCompare(uint16_t compare);
// The bits of a pixel that reach the DAC.                      "8514 palettemask FF"
void lib8514SetPaletteMask(uint8_t mask);
// The bits of a pixel that drawing may change.                 "8514 writemask FF"
void lib8514SetWriteMask(uint8_t mask);
// The mix functions (0 to 15, as the 8514/A numbers them: 7 replaces the pixel with the source, 3
// leaves it). Fills and image transfers use the foreground mix. "8514 mix 7 7"
void lib8514SetMixes(uint8_t foregroundMix, uint8_t backgroundMix);
// Nothing is drawn outside rows top ... bottom and columns left ... right (inclusive).
//                                                              "8514 scissor 0 767 0 1023"
void lib8514SetScissor(int16_t top, int16_t bottom, int16_t left, int16_t right);
//                                                              "8514 background 0", "8514 foreground 3"
void lib8514SetBackgroundColour(uint8_t colour);
void lib8514SetForegroundColour(uint8_t colour);
// Fills (widthLess1 + 1) x (heightLess1 + 1) pixels at (x, y) with the foreground colour.
//                                                              "8514 fill 0 0 1023 767"
void lib8514FillRectangle(int32_t x, int32_t y, uint16_t widthLess1, uint16_t heightLess1);
// Returns once drawing has finished.                           "8514 idle"
void lib8514WaitIdle();
// Loads `count` DAC entries from `first` on from `table` (red, green, blue per entry); entries
// beyond 255 are not loaded.                                   "8514 loaddac 0 2 000000FFFFFF"
void lib8514LoadDac(uint16_t first, uint16_t count, const uint8_t* table);
// Draws a block of (widthLess1 + 1) x (rowsLess1 + 1) pixels, rows of widthLess1 + 1 bytes from
// `pixels`, with its top-left corner at (x, y), clipped by the scissor.
//                                                              "8514 transfer 99 7 0 8"
void lib8514ImageTransfer(uint16_t widthLess1, uint16_t rowsLess1, int32_t x, int32_t y,
                          const uint8_t* pixels);
// The VGA drives the screen again.                             "8514 close"
void lib8514Close();
