// KVX raw, the program's own uncompressed true-colour format and the form of the spool file.
// Layout (big-endian): "kvxraw", version 2 (16 bits), width (16), height (16), then the rows
// from the top down, three bytes (red, green, blue) per pixel, no padding, no trailer.
//
// Reader and writer are independent and may be open at once. rawReadHeader and rawWriteHeader
// do not latch when the file cannot be opened or created: they return 0, and the next band
// routine latches its own message.
#pragma once

#include "image/imageinfo.h"

int16_t rawIdentify(const char* fileName);
int16_t rawReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                      Palette& palette);
void rawReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer);
void rawCloseReader();
int16_t rawWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                       const Palette& palette);
void rawWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer);
void rawCloseWriter();

// The format's row in the driver's format table.
extern const FormatModule rawModule;
