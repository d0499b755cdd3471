// The KVX raw reader on hostile bytes: header, then every band the header announces.
#include <cstdint>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "image/errorlatch.h"
#include "image/raw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::resetRun();
  const std::string& name = fuzzsupport::writeInput(data, size);
  uint16_t width = 0, height = 0;
  int16_t colours = 0;
  Palette palette{};
  rawReadHeader(name.c_str(), width, height, colours, palette);
  if (width <= 2720) {
    std::vector<uint8_t> band(static_cast<size_t>(width) * 8 * 3);
    for (uint32_t top = 0; top < height && errorFlag == 0; top += 8) {
      const auto rows = static_cast<uint16_t>(height - top < 8 ? height - top : 8);
      rawReadBand(width, rows, width, band.data());
    }
  }
  rawCloseReader();
  return 0;
}
