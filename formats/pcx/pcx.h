// PCX: the entry points of the format contract (image/imageinfo.h).
//
// Two layouts are read and written, both run-length encoded: 16 colours as four bit planes of
// one bit per pixel (palette in the header), and 256 colours as one plane of one byte per pixel
// (palette in a trailer at the end of the file). The reader always delivers palette indices and
// the writer always takes them.
#pragma once

#include "image/imageinfo.h"

int16_t pcxIdentify(const char* fileName);
int16_t pcxReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                      Palette& palette);
void pcxReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer);
void pcxCloseReader();
int16_t pcxWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                       const Palette& palette);
void pcxWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer);
void pcxCloseWriter();

// The format's row in the driver's format table.
extern const FormatModule pcxModule;
