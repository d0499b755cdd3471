// TIFF: the entry points of the format contract (image/imageinfo.h), read and written through
// the system's TIFF library.
//
// The reader accepts min-is-white, min-is-black and palette images of 1, 4 or 8 bits per sample
// (one sample per pixel), and RGB with 3 or 4 samples of 8 bits, contiguous or in separate
// planes; the fourth sample of RGB is dropped. The writer makes RGB, min-is-black (a grey
// palette) or palette images with a ColorMap, 8 bits per sample, 8 rows per strip, LZW or no
// compression.
//
// The library's errors go to the first-error latch ("<module>: <message>.\n", the first of a run
// only); its warnings go to the warning stream: the log "tiffwarn.log" in the current directory
// while a TIFF file is being read, the standard output otherwise. A log that stays empty is
// removed when the reader closes (and at the latest when the process ends), one that already
// held warnings is kept and extended.
#pragma once

#include "image/imageinfo.h"

int16_t tiffIdentify(const char* fileName);
int16_t tiffReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                       Palette& palette);
void tiffReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer);
void tiffCloseReader();
// Compression for the next file written: 1 selects LZW (code 5), any other value none (code 1).
void tiffSetCompression(int16_t compression);
int16_t tiffWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                        const Palette& palette);
void tiffWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer);
void tiffCloseWriter();
// Closes "tiffwarn.log" (removing it when it is empty); the warning stream becomes the standard
// output again. Harmless when the log is not open.
void tiffCloseWarningLog();

// The format's row in the driver's format table.
extern const FormatModule tiffModule;
