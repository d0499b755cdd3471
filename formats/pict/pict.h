// Macintosh PICT: the entry points of the format contract (image/imageinfo.h).
//
// The reader takes version 1 and version 2 pictures: it scans the whole opcode stream once in
// pictReadHeader, keeps every bit map and pixel map it finds (geometry, colour table, where each
// stored row lies in the file), and composes each band from the maps that cover it. The writer
// puts out a version 2 picture holding one pixel map over the whole frame: indexed at 1, 2, 4 or
// 8 bits with its colour table, or 32-bit direct colour packed component by component.
#pragma once

#include "image/imageinfo.h"

int16_t pictIdentify(const char* fileName);
int16_t pictReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                       Palette& palette);
void pictReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer);
void pictCloseReader();
int16_t pictWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                        const Palette& palette);
void pictWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer);
void pictCloseWriter();

// The format's row in the driver's format table.
extern const FormatModule pictModule;
