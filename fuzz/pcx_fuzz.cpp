// The PCX reader on hostile bytes: header, then every band the header announces, each band handed
// on to the PCX writer so that it too meets whatever indices the reader lets through.
#include <cstdint>
#include <vector>

#include "formats/pcx/pcx.h"
#include "fuzz/fuzzsupport.h"
#include "image/errorlatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::resetRun();
  const std::string& name = fuzzsupport::writeInput(data, size, ".pcx");
  const std::string& output = fuzzsupport::writeInput(nullptr, 0, ".out.pcx");
  uint16_t width = 0, height = 0;
  int16_t colours = 0;
  Palette palette{};
  pcxReadHeader(name.c_str(), width, height, colours, palette);
  if (width <= 2720) {
    // The band buffer is exactly as large as the driver's, so a write past it is caught.
    std::vector<uint8_t> band(static_cast<size_t>(width) * 8);
    pcxWriteHeader(width, height, colours, output.c_str(), palette);
    for (uint32_t top = 0; top < height && errorFlag == 0; top += 8) {
      const auto rows = static_cast<uint16_t>(height - top < 8 ? height - top : 8);
      pcxReadBand(width, rows, width, band.data());
      if (errorFlag == 0) pcxWriteBand(width, rows, width, band.data());
    }
    pcxCloseWriter();
  }
  pcxCloseReader();
  return 0;
}
