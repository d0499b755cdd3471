// The GIF reader on hostile bytes: header, then every band the header announces.
#include <cstdint>

#include "formats/gif/gif.h"
#include "fuzz/fuzzsupport.h"
#include "image/errorlatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::resetRun();
  const std::string& name = fuzzsupport::writeInput(data, size);
  uint16_t width = 0, height = 0;
  int16_t colours = 0;
  Palette palette{};
  gifReadHeader(name.c_str(), width, height, colours, palette);
  if (errorFlag == 0 && width <= 2720) {
    fuzzsupport::forEachBand(width, height, colours, [&](uint16_t rows, uint8_t* band) {
      gifReadBand(width, rows, width, band);
    });
  }
  gifCloseReader();
  return 0;
}
