#include "formats/gif/gif.h"

#include <cstring>

#include "driver/formattable.h"
#include "image/byteorder.h"

// Only the 87a edition is accepted, and only when at least the first 10 bytes can be read.
int16_t gifIdentify(const char* fileName) {
  FilePtr f = openForReading(fileName);
  if (!f) return 0;
  char head[10];
  if (std::fread(head, 1, sizeof head, f.get()) != sizeof head) return 0;
  return std::memcmp(head, "GIF87a", 6) == 0 ? 1 : 0;
}

const FormatModule gifModule = {
    .type = FT_GIF,
    .name = "GIF",
    .extensions = {".gif"},
    .readingMessage = "Reading Gif file %s\n",
    .writingMessage = "Writing Gif file %s\n",
    .identify = gifIdentify,
    .countIsColoursWanted = true,
    .writeBuffer = BandBuffer::Single,
    .writesRowByRow = true,
};
