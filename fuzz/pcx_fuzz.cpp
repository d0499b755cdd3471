// The PCX reader on hostile bytes: header, then every band the header announces, each band handed
// on to the PCX writer so that it too meets whatever indices the reader lets through.
#include <cstdint>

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
    pcxWriteHeader(width, height, colours, output.c_str(), palette);
    fuzzsupport::forEachBand(width, height, colours, [&](uint16_t rows, uint8_t* band) {
      pcxReadBand(width, rows, width, band);
      if (errorFlag == 0) pcxWriteBand(width, rows, width, band);
    });
    pcxCloseWriter();
  }
  pcxCloseReader();
  return 0;
}
