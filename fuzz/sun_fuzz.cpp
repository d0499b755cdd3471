// The Sun raster reader on hostile bytes: header, then every band the header announces, each band
// handed on to the Sun raster writer so that it too meets whatever the reader lets through.
#include <cstdint>

#include "formats/sun/sun.h"
#include "fuzz/fuzzsupport.h"
#include "image/errorlatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::resetRun();
  const std::string& name = fuzzsupport::writeInput(data, size, ".ras");
  const std::string& output = fuzzsupport::writeInput(nullptr, 0, ".out.ras");
  uint16_t width = 0, height = 0;
  int16_t colours = 0;
  Palette palette{};
  sunReadHeader(name.c_str(), width, height, colours, palette);
  if (width <= 2720) {
    sunWriteHeader(width, height, colours, output.c_str(), palette);
    fuzzsupport::forEachBand(width, height, colours, [&](uint16_t rows, uint8_t* band) {
      sunReadBand(width, rows, width, band);
      if (errorFlag == 0) sunWriteBand(width, rows, width, band);
    });
    sunCloseWriter();
  }
  sunCloseReader();
  return 0;
}
