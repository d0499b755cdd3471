// Sun raster: the entry points of the format contract (image/imageinfo.h).
//
// A 32-byte big-endian header, an optional colour map (all reds, then all greens, then all
// blues) and the pixel rows, top row first, each padded to a multiple of 16 bits. Depths 1, 8,
// 24 and 32 are read, plain or run-length encoded; depth 1 is written for black and white, depth
// 8 for other palettes and depth 32 for true colour. sunReadHeader and sunWriteHeader latch
// nothing when the file cannot be opened or created (or lacks the magic number): they return 0
// and the band routines then report or ignore the missing file.
#pragma once

#include "image/imageinfo.h"

int16_t sunIdentify(const char* fileName);
int16_t sunReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                      Palette& palette);
void sunReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer);
void sunCloseReader();
int16_t sunWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                       const Palette& palette);
void sunWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer);
void sunCloseWriter();

// The format's row in the driver's format table.
extern const FormatModule sunModule;
