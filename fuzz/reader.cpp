// Every reader on hostile bytes, one program per format built from this one source (the build
// names the format by its key, CHROMAV_FUZZ_FORMAT): the header, then every band the header
// announces, bands after a failure included (they must stay harmless), and the first bands read
// whole written again through the format's own writer. Everything about the format comes from
// its row in the table. Where the build asks for it (CHROMAV_FUZZ_CHECK_INDICES), every
// delivered palette index must also lie inside the palette the header filled.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/formattable.h"
#include "fuzz/fuzzsupport.h"
#include "image/errorlatch.h"

#ifndef CHROMAV_FUZZ_FORMAT
#error "CHROMAV_FUZZ_FORMAT names the format to fuzz"
#endif

namespace {

const FormatModule& fuzzedFormat() {
  static const FormatModule* const format = [] {
    for (const FormatModule* m : formatModules()) {
      if (std::strcmp(m->key, CHROMAV_FUZZ_FORMAT) == 0) return m;
    }
    std::fprintf(stderr, "no format with the key %s\n", CHROMAV_FUZZ_FORMAT);
    std::abort();
  }();
  return *format;
}

// Tall images only repeat the work of their first bands; keep each input quick.
constexpr uint32_t kRowLimit = 2048;
// The writers see the first rows only, at most about this many pixels (at least one row): the
// instrumented encoders cost far more per pixel than the readers, and the rows after these would
// take the same paths again.
constexpr uint32_t kWrittenPixelLimit = 1u << 16;

// Whether the writer takes the band buffer the reader fills.
bool writerTakes(const FormatModule& f, int16_t colours) {
  if (f.writeHeader == nullptr) return false;
  if (f.writeBuffer == BandBuffer::Single) return colours > 0;
  if (f.writeBuffer == BandBuffer::Triple) return colours <= 0;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FormatModule& f = fuzzedFormat();
  fuzzsupport::resetRun();
  const std::string& name = fuzzsupport::writeInput(data, size, f.extensions[0]);
  const std::string outSuffix = std::string(".out") + f.extensions[0];
  const std::string& output = fuzzsupport::writeInput(nullptr, 0, outSuffix.c_str());
  uint16_t width = 0, height = 0;
  int16_t colours = 0;
  Palette palette{};
  f.readHeader(name.c_str(), width, height, colours, palette);
  if (errorFlag != 0 || width > MAX_IMAGE_WIDTH) {
    // A band after a failed header must touch nothing beyond the buffer it is given.
    uint8_t probe[3] = {};
    f.readBand(1, 1, 1, probe);
  } else {
    const bool writing = writerTakes(f, colours);
    const auto writtenRows = static_cast<uint16_t>(
        std::min<uint32_t>(height, std::max<uint32_t>(1, kWrittenPixelLimit / std::max<uint16_t>(width, 1))));
    uint16_t rowsRead = 0;
    if (writing) {
      if (f.setWriteOption != nullptr) f.setWriteOption(f.writeOptionDefault);
      const int16_t count = f.countIsColoursWanted || colours > 0 ? colours : 0;
      f.writeHeader(width, writtenRows, count, output.c_str(), palette);
    }
    fuzzsupport::forEachBand(
        width, height, colours,
        [&](uint16_t rows, uint8_t* band) {
          f.readBand(width, rows, width, band);
          const uint16_t first = rowsRead;
          rowsRead = static_cast<uint16_t>(rowsRead + rows);
          if (errorFlag != 0) return;
#ifdef CHROMAV_FUZZ_CHECK_INDICES
          if (colours > 0) {
            for (size_t i = 0; i < static_cast<size_t>(width) * rows; ++i) {
              if (band[i] >= colours) __builtin_trap();
            }
          }
#endif
          if (!writing || first >= writtenRows) return;
          const auto take = static_cast<uint16_t>(std::min<uint32_t>(rows, writtenRows - first));
          if (f.writesRowByRow) {
            for (uint16_t r = 0; r < take; ++r) f.writeBand(width, 1, width, band + static_cast<size_t>(r) * width);
          } else {
            f.writeBand(width, take, width, band);
          }
        },
        kRowLimit, true);
    if (writing) f.closeWriter();
  }
  f.closeReader();
  // The TIFF reader's log collects the warnings of every input; only the module's own handling
  // is of interest.
  std::remove("tiffwarn.log");
  return 0;
}
