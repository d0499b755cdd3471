// The driver's table of format modules, indexed by FileType. Each format folder defines its own
// row; a format whose codec is not built leaves the codec's entry points null, and the driver
// then refuses to read or write it with a clear message.
#pragma once

#include <array>

#include "image/imageinfo.h"

extern const FormatModule gifModule;
extern const FormatModule jpegModule;
extern const FormatModule tiffModule;
extern const FormatModule rawModule;
extern const FormatModule targaModule;
extern const FormatModule ilbmModule;
extern const FormatModule sunModule;
extern const FormatModule pcxModule;
extern const FormatModule pictModule;

// The module of a format code; null for FT_NONE, FT_PALETTE and anything out of range.
const FormatModule* formatModule(int type);

// The order in which identification tries the formats.
constexpr std::array<FileType, 9> identificationOrder = {FT_GIF, FT_JPEG, FT_RAW,   FT_TIFF, FT_ILBM,
                                                         FT_SUN, FT_PICT, FT_TARGA, FT_PCX};
