#include "formats/pcx/pcx.h"

#include "driver/formattable.h"
#include "image/byteorder.h"

// PCX has no signature: the edges and the bytes per line must be non-zero and the 60 bytes of
// the header's tail (68 to 127) must all be zero.
int16_t pcxIdentify(const char* fileName) {
  FilePtr f = openForReading(fileName);
  if (!f) return 0;
  uint8_t header[128];
  if (std::fread(header, 1, sizeof header, f.get()) != sizeof header) return 0;
  if (loadLE16(header + 8) == 0 || loadLE16(header + 10) == 0 || loadLE16(header + 66) == 0) return 0;
  for (int i = 68; i < 128; ++i) {
    if (header[i] != 0) return 0;
  }
  return 1;
}

const FormatModule pcxModule = {
    .type = FT_PCX,
    .name = "PCX",
    .extensions = {".pcx"},
    .readingMessage = "Reading PCX file %s\n",
    .writingMessage = "Writing PCX file %s\n",
    .identify = pcxIdentify,
    .countIsColoursWanted = true,
    .writeBuffer = BandBuffer::Single,
};
