// The Sun raster reader on hostile bytes: header, then every band the header announces, each band
// handed on to the Sun raster writer so that it too meets whatever the reader lets through.
#include <cstdint>
#include <vector>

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
    // Exactly the driver's band buffer of the image's kind, so a write past it is caught.
    std::vector<uint8_t> band(static_cast<size_t>(width) * 8 * (colours > 0 ? 1 : 3));
    sunWriteHeader(width, height, colours, output.c_str(), palette);
    for (uint32_t top = 0; top < height && errorFlag == 0; top += 8) {
      const auto rows = static_cast<uint16_t>(height - top < 8 ? height - top : 8);
      sunReadBand(width, rows, width, band.data());
      if (errorFlag == 0) sunWriteBand(width, rows, width, band.data());
    }
    sunCloseWriter();
  }
  sunCloseReader();
  return 0;
}
