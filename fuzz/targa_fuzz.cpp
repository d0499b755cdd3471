// The TARGA reader on hostile bytes: header, then every band the header announces.
#include <cstdint>

#include "formats/targa/targa.h"
#include "fuzz/fuzzsupport.h"
#include "image/errorlatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::resetRun();
  const std::string& name = fuzzsupport::writeInput(data, size, ".tga");
  uint16_t width = 0, height = 0;
  int16_t colours = 0;
  Palette palette{};
  targaReadHeader(name.c_str(), width, height, colours, palette);
  if (width <= 2720) {
    fuzzsupport::forEachBand(width, height, colours, [&](uint16_t rows, uint8_t* band) {
      targaReadBand(width, rows, width, band);
    });
  }
  targaCloseReader();
  return 0;
}
