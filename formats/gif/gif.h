// GIF87a: the entry points of the format contract (image/imageinfo.h).
//
// The reader takes a file with a global colour table and one non-interlaced image (a local
// colour table, when present, replaces the global one as the palette) and streams it: the file
// is read in chunks of 32000 bytes, their data sub-blocks are unpacked into a 64000-byte code
// buffer, and the LZW decoder keeps its state between band calls. The writer stores a palette
// image of 1 to 256 colours with a global colour table padded to a power of two, as one LZW code
// stream that runs across all the rows it is given, one row per gifWriteBand call.
#pragma once

#include "image/imageinfo.h"

int16_t gifIdentify(const char* fileName);
int16_t gifReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                      Palette& palette);
void gifReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer);
void gifCloseReader();
int16_t gifWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                       const Palette& palette);
void gifWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer);
void gifCloseWriter();

// The format's row in the driver's format table.
extern const FormatModule gifModule;
