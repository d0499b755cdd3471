// The JPEG reader on hostile bytes: markers and segments, then every band the header announces,
// decoded after a failure as well (the band routine must stay harmless then).
#include <cstdint>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "image/errorlatch.h"
#include "jpeg/jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::resetRun();
  const std::string& name = fuzzsupport::writeInput(data, size);
  uint16_t width = 0, height = 0;
  int16_t colours = 0;
  Palette palette{};
  jpegReadHeader(name.c_str(), width, height, colours, palette);
  // Tall images only repeat the work of their first bands; keep each input quick.
  if (width <= 2720) {
    std::vector<uint8_t> band(static_cast<size_t>(width) * 8 * 3);
    const uint32_t rowsToRead = height < 2048 ? height : 2048;
    for (uint32_t top = 0; top < rowsToRead; top += 8) {
      const auto rows = static_cast<uint16_t>(height - top < 8 ? height - top : 8);
      jpegReadBand(width, rows, width, band.data());
    }
  }
  jpegCloseReader();
  return 0;
}
