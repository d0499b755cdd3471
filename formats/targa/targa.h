// TARGA: the entry points of the format contract (image/imageinfo.h).
//
// The reader takes colour-mapped, true-colour and grey files, uncompressed or run-length encoded,
// and always delivers the top row first and each row left to right, whatever order the file
// stores them in. The writer always writes run-length encoded files, top row first, followed by
// the extension area, the row-offset table and the footer.
#pragma once

#include "image/imageinfo.h"

int16_t targaIdentify(const char* fileName);
int16_t targaReadHeader(const char* fileName, uint16_t& width, uint16_t& height,
                        int16_t& numColours, Palette& palette);
void targaReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer);
void targaCloseReader();
int16_t targaWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                         const Palette& palette);
void targaWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer);
void targaCloseWriter();

// The format's row in the driver's format table.
extern const FormatModule targaModule;
