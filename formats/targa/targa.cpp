#include "formats/targa/targa.h"

#include "driver/formattable.h"
#include "image/byteorder.h"

namespace {
// A byte read past the end counts as all ones.
int getByte(std::FILE* f) {
  const int c = std::getc(f);
  return c == EOF ? 0xFF : c;
}
}  // namespace

// TARGA has no signature: the header's fields must lie in their ranges.
int16_t targaIdentify(const char* fileName) {
  FilePtr f = openForReading(fileName);
  if (!f) return 0;
  std::FILE* s = f.get();
  (void)getByte(s);  // identification field length
  const int colourMapType = getByte(s);
  if (colourMapType != 0 && colourMapType != 1) return 0;
  const int imageType = getByte(s);
  if (imageType != 0 && imageType != 1 && imageType != 2 && imageType != 3 && imageType != 9 &&
      imageType != 10 && imageType != 11)
    return 0;
  (void)getLE16(s);  // colour map origin
  const uint32_t mapLength = getLE16(s);
  const int entrySize = getByte(s);
  if (entrySize != 0 && entrySize != 15 && entrySize != 16 && entrySize != 24 && entrySize != 32)
    return 0;
  const uint32_t mapBytes = mapLength * static_cast<uint32_t>((entrySize + 7) / 8);
  (void)getLE16(s);  // x origin
  (void)getLE16(s);  // y origin
  const uint16_t width = getLE16(s);
  const uint16_t height = getLE16(s);
  const int depth = getByte(s);
  bool ok = true;
  if (mapBytes == 0 && (width == 0 || height == 0 || depth == 0)) ok = false;
  const int descriptor = getByte(s);
  if ((descriptor & 0xC0) != 0) ok = false;
  return ok ? 1 : 0;
}

const FormatModule targaModule = {
    .type = FT_TARGA,
    .name = "TARGA",
    .extensions = {".tga"},
    .readingMessage = "Reading Targa file %s\n",
    .writingMessage = "Writing Targa file %s\n",
    .identify = targaIdentify,
};
