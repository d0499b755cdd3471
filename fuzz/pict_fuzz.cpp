// The PICT reader on hostile bytes: the opcode scan of the header, then every band the header
// announces, composed from every pixel map that covers it.
#include <cstdint>

#include "formats/pict/pict.h"
#include "fuzz/fuzzsupport.h"
#include "image/errorlatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::resetRun();
  const std::string& name = fuzzsupport::writeInput(data, size);
  uint16_t width = 0, height = 0;
  int16_t colours = 0;
  Palette palette{};
  const int16_t ok = pictReadHeader(name.c_str(), width, height, colours, palette);
  if (ok == 1 && width <= 2720) {
    fuzzsupport::forEachBand(width, height, colours, [&](uint16_t rows, uint8_t* band) {
      pictReadBand(width, rows, width, band);
    });
  } else if (ok == 0) {
    // A band after a failed header must store nothing and touch nothing.
    uint8_t band[24] = {};
    pictReadBand(1, 8, 1, band);
  }
  pictCloseReader();
  return 0;
}
