// The TIFF reader (with the library inside) on hostile bytes: header, then every band the header
// announces, as the driver reads them.
#include <cstdint>
#include <cstdio>

#include "formats/tiff/tiff.h"
#include "fuzz/fuzzsupport.h"
#include "image/errorlatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::resetRun();
  const std::string& name = fuzzsupport::writeInput(data, size, ".tif");
  uint16_t width = 0, height = 0;
  int16_t colours = 0;
  Palette palette{};
  const int16_t accepted = tiffReadHeader(name.c_str(), width, height, colours, palette);
  if (accepted == 1 && width <= 2720) {
    fuzzsupport::forEachBand(width, height, colours, [&](uint16_t rows, uint8_t* band) {
      tiffReadBand(width, rows, width, band);
      // Every index of a band read without a failure names a palette entry the header filled.
      if (colours > 0 && errorFlag == 0) {
        for (size_t i = 0; i < static_cast<size_t>(width) * rows; ++i) {
          if (band[i] >= colours) __builtin_trap();
        }
      }
    });
  }
  tiffCloseReader();
  // The log collects the warnings of every input; only the module's own handling is of interest.
  std::remove("tiffwarn.log");
  return 0;
}
