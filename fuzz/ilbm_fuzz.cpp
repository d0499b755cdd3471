// The ILBM reader on hostile bytes: the chunk walk, then every band the header announces.
#include <cstdint>
#include <vector>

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
    // Exactly the band buffer the driver would hand over, so that any overrun is caught.
    const size_t pixelBytes = colours > 0 ? 1 : 3;
    std::vector<uint8_t> band(static_cast<size_t>(width) * 8 * pixelBytes);
    for (uint32_t top = 0; top < height && errorFlag == 0; top += 8) {
      const auto rows = static_cast<uint16_t>(height - top < 8 ? height - top : 8);
      ilbmReadBand(width, rows, width, band.data());
    }
  }
  ilbmCloseReader();
  return 0;
}
