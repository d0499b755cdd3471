#include "driver/formattable.h"

#include <cstddef>

namespace {

const std::array<const FormatModule*, FILE_TYPE_COUNT> formatTable = {
    nullptr,       // FT_NONE
    &gifModule,    // FT_GIF
    &jpegModule,   // FT_JPEG
    nullptr,       // FT_PALETTE (reserved)
    &tiffModule,   // FT_TIFF
    &rawModule,    // FT_RAW
    &targaModule,  // FT_TARGA
    &ilbmModule,   // FT_ILBM
    &sunModule,    // FT_SUN
    &pcxModule,    // FT_PCX
    &pictModule,   // FT_PICT
};

}  // namespace

const FormatModule* formatModule(int type) {
  if (type < 0 || type >= FILE_TYPE_COUNT) return nullptr;
  return formatTable[static_cast<size_t>(type)];
}
