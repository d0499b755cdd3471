#include "formats/sun/sun.h"

#include "driver/formattable.h"
#include "image/byteorder.h"

namespace {
constexpr uint32_t kSunMagic = 0x59A66A95;
}

int16_t sunIdentify(const char* fileName) {
  FilePtr f = openForReading(fileName);
  if (!f) return 0;
  return getBE32(f.get()) == kSunMagic ? 1 : 0;
}

const FormatModule sunModule = {
    .type = FT_SUN,
    .name = "Sun Raster",
    .extensions = {".ras", ".im", ".im1", ".im8", ".im3"},
    .readingMessage = "Reading Sun Raster file %s\n",
    .writingMessage = "Writing Sun Raster file %s\n",
    .identify = sunIdentify,
};
