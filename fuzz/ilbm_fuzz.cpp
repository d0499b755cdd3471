// The ILBM reader on hostile bytes: the chunk walk, then every band the header announces.
#include <cstdint>

#include "formats/ilbm/ilbm.h"
#include "fuzz/fuzzsupport.h"
#include "image/errorlatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::resetRun();
  const std::string& name = fuzzsupport::writeInput(data, size, ".lbm");
  uint16_t width = 0, height = 0;
  int16_t colours = 0;
  Palette palette{};
  const int16_t ok = ilbmReadHeader(name.c_str(), width, height, colours, palette);
  if (ok == 0) {
    // Band routines after a failed header must do nothing.
    uint8_t probe[48] = {};
    ilbmReadBand(16, 1, 16, probe);
  } else if (width <= 2720) {
    fuzzsupport::forEachBand(width, height, colours, [&](uint16_t rows, uint8_t* band) {
      ilbmReadBand(width, rows, width, band);
    });
  }
  ilbmCloseReader();
  return 0;
}
