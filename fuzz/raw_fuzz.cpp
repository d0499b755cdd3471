// The KVX raw reader on hostile bytes: header, then every band the header announces.
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "image/errorlatch.h"
#include "formats/raw/raw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::resetRun();
  const std::string& name = fuzzsupport::writeInput(data, size);
  uint16_t width = 0, height = 0;
  int16_t colours = 0;
  Palette palette{};
  rawReadHeader(name.c_str(), width, height, colours, palette);
  if (width <= 2720) {
    fuzzsupport::forEachBand(width, height, colours, [&](uint16_t rows, uint8_t* band) {
      rawReadBand(width, rows, width, band);
    });
  }
  rawCloseReader();
  return 0;
}
