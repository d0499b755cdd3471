#include "formats/ilbm/ilbm.h"

#include <cstring>

#include "driver/formattable.h"
#include "image/byteorder.h"

// "FORM", a form length that is not examined, then the form type "ILBM".
int16_t ilbmIdentify(const char* fileName) {
  FilePtr f = openForReading(fileName);
  if (!f) return 0;
  char id[4];
  if (std::fread(id, 1, 4, f.get()) != 4 || std::memcmp(id, "FORM", 4) != 0) return 0;
  (void)getBE32(f.get());
  if (std::fread(id, 1, 4, f.get()) != 4) return 0;
  return std::memcmp(id, "ILBM", 4) == 0 ? 1 : 0;
}

const FormatModule ilbmModule = {
    .type = FT_ILBM,
    .name = "ILBM",
    .extensions = {".lbm"},
    .readingMessage = "Reading ILBM file %s\n",
    .writingMessage = "Writing ILBM file %s\n",
    .identify = ilbmIdentify,
};
