// The JPEG reader on hostile bytes: markers and segments, then every band the header announces,
// decoded after a failure as well (the band routine must stay harmless then).
#include <cstdint>

#include "formats/jpeg/jpeg.h"
#include "fuzz/fuzzsupport.h"
#include "image/errorlatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::resetRun();
  const std::string& name = fuzzsupport::writeInput(data, size);
  uint16_t width = 0, height = 0;
  int16_t colours = 0;
  Palette palette{};
  jpegReadHeader(name.c_str(), width, height, colours, palette);
  // Tall images only repeat the work of their first bands; keep each input quick. Bands after a
  // failure are read too: they must stay harmless.
  fuzzsupport::forEachBand(
      width, height, colours, [&](uint16_t rows, uint8_t* band) { jpegReadBand(width, rows, width, band); }, 2048,
      true);
  jpegCloseReader();
  return 0;
}
