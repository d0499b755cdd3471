/*
 * Defines the process-wide descriptor, settings and band buffers; both vectors start out empty.
 */
#include "image/imageinfo.h"

ImageInfo imageInfo;
ConversionSettings conversionSettings;
std::vector<uint8_t> singleArray;
std::vector<uint8_t> tripleArray;
