#include "formats/pict/pict.h"

#include "driver/formattable.h"
#include "image/byteorder.h"

// After the 512-byte preamble, the picture size and the frame, the first non-zero word is the
// version opcode: 0x1101 for version 1, or 0x0011 followed by 0x02FF 0x0C00 for version 2. A word
// read past the end is 0xFFFF, which ends the search.
int16_t pictIdentify(const char* fileName) {
  FilePtr f = openForReading(fileName);
  if (!f) return 0;
  if (std::fseek(f.get(), 522, SEEK_SET) != 0) return 0;
  uint16_t word;
  do {
    word = getBE16(f.get());
  } while (word == 0);
  if (word == 0x1101) return 1;
  if (word != 0x0011) return 0;
  const uint16_t second = getBE16(f.get());
  const uint16_t third = getBE16(f.get());
  return (second == 0x02FF && third == 0x0C00) ? 1 : 0;
}

const FormatModule pictModule = {
    .type = FT_PICT,
    .name = "PICT",
    .extensions = {".pic"},
    .readingMessage = "Reading PICT file %s\n",
    .writingMessage = "Writing PICT file %s\n",
    .identify = pictIdentify,
};
