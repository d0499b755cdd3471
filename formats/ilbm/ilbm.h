// IFF ILBM: the entry points of the format contract (image/imageinfo.h).
//
// Reads FORM ILBM files with 1 to 8 planes (palette, extra-half-brite, HAM and sliced HAM) or 24
// planes (true colour), uncompressed or ByteRun1, with or without a mask plane. Writes
// ByteRun1-compressed files with a colour map and 1 to 8 planes, or 24 planes for true colour.
#pragma once

#include "image/imageinfo.h"

int16_t ilbmIdentify(const char* fileName);
int16_t ilbmReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                       Palette& palette);
void ilbmReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer);
void ilbmCloseReader();
int16_t ilbmWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                        const Palette& palette);
void ilbmWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer);
void ilbmCloseWriter();

// The format's row in the driver's format table.
extern const FormatModule ilbmModule;
