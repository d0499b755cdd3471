#include "formats/tiff/tiff.h"

#include "driver/formattable.h"
#include "image/byteorder.h"

// "II" with 42 little-endian or "MM" with 42 big-endian.
int16_t tiffIdentify(const char* fileName) {
  FilePtr f = openForReading(fileName);
  if (!f) return 0;
  const int b0 = std::getc(f.get());
  const int b1 = std::getc(f.get());
  if ((b0 != 'I' && b0 != 'M') || b1 != b0) return 0;
  const uint16_t version = b0 == 'I' ? getLE16(f.get()) : getBE16(f.get());
  return version == 42 ? 1 : 0;
}

const FormatModule tiffModule = {
    .type = FT_TIFF,
    .name = "TIFF",
    .extensions = {".tif"},
    .readingMessage = "Reading Tiff file %s\n",
    .writingMessage = "Writing Tiff file %s (compression type %d)\n",
    .identify = tiffIdentify,
    .writeOption = &ConversionSettings::tiffCompression,
};
