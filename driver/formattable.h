// The driver's table of format modules: the one place that lists the formats. The driver, the
// command line, the help text, the fuzz targets and the cross-format tests learn everything about
// a format from its row (image/imageinfo.h, FormatModule); each format folder defines its row.
// A format whose codec is not built leaves the codec's entry points null, and the driver then
// refuses to read or write it with a clear message.
#pragma once

#include <span>

#include "image/imageinfo.h"

// The module of a format code; null for FT_NONE, FT_PALETTE and anything out of range.
const FormatModule* formatModule(int type);

// Every format's row, in the order of their codes.
std::span<const FormatModule* const> formatModules();

// The formats in the order identification tries them.
std::span<const FormatModule* const> identificationOrder();
