// The GIF reader on hostile bytes: header, then every band the header announces.
#include <cstdint>
#include <vector>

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
    std::vector<uint8_t> band(static_cast<size_t>(width) * 8);
    for (uint32_t top = 0; top < height && errorFlag == 0; top += 8) {
      const auto rows = static_cast<uint16_t>(height - top < 8 ? height - top : 8);
      gifReadBand(width, rows, width, band.data());
    }
  }
  gifCloseReader();
  return 0;
}
