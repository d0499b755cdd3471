// Baseline JPEG: the entry points of the format contract (image/imageinfo.h), plus the quality
// setting handed to the writer before its header routine.
//
// Written files: three components (Y sampled 2x1, Cb and Cr 1x1, 16 x 8 MCUs) for true-colour
// and colour-palette input, one component (8 x 8 MCUs) for a palette whose entries are all grey.
// Read files: the same two layouts; everything else is refused with a latched message.
#pragma once

#include "image/imageinfo.h"

int16_t jpegIdentify(const char* fileName);

// On success the image height; 0 on failure. One-component files are reported as a palette
// of 256 grey levels.
int16_t jpegReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                       Palette& palette);
void jpegReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer);
void jpegCloseReader();

// Quality factor: about 16 / q times the example tables; 0 means the default 32.
void jpegSetQuality(int16_t quality);
int16_t jpegWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                        const Palette& palette);
void jpegWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer);
void jpegCloseWriter();

// The format's row in the driver's format table.
extern const FormatModule jpegModule;
