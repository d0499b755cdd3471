/*
 * Turns fuzzed bytes into named files and drives band callbacks over one reused buffer. Targets
 * call resetRun before reading, because forEachBand consults the process-wide errorFlag that an
 * earlier input may have left set.
 */
#include "fuzz/fuzzsupport.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <vector>

#include "image/errorlatch.h"
#include "image/imageinfo.h"

namespace fuzzsupport {

namespace {

// The input files of this process, removed when it ends.
struct InputFiles {
  std::map<std::string, std::string> names;
  ~InputFiles() {
    for (const auto& entry : names) std::remove(entry.second.c_str());
  }
};

}  // namespace

const std::string& writeInput(const uint8_t* data, size_t size, const char* suffix) {
  static InputFiles files;
  std::map<std::string, std::string>& names = files.names;
  // Map nodes never move, so a name returned for one suffix stays valid when another suffix is
  // added.
  std::string& name = names[suffix];
  if (name.empty()) name = "/tmp/chromav-fuzz-" + std::to_string(::getpid()) + suffix;
  // Mode "wb" truncates, so a shorter input keeps no tail of the previous one.
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f != nullptr) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  return name;
}

void forEachBand(uint16_t width, uint16_t height, int16_t colours,
                 const std::function<void(uint16_t rows, uint8_t* band)>& readBand, uint32_t rowLimit,
                 bool pastFailures) {
  if (width > MAX_IMAGE_WIDTH) return;
  const size_t pixelBytes = colours > 0 ? 1 : 3;
  std::vector<uint8_t> band(static_cast<size_t>(width) * BAND_ROWS * pixelBytes);
  const uint32_t last = height < rowLimit ? height : rowLimit;
  // A 32-bit top cannot wrap near height 65535, as a 16-bit one could.
  for (uint32_t top = 0; top < last && (pastFailures || errorFlag == 0); top += BAND_ROWS) {
    // Clipped by height, not rowLimit, so the last band may run past the limit.
    const auto rows = static_cast<uint16_t>(height - top < BAND_ROWS ? height - top : BAND_ROWS);
    readBand(rows, band.data());
  }
}

void resetRun() {
  resetErrorLatch();
  imageInfo = ImageInfo{};
  conversionSettings = ConversionSettings{};
}

}  // namespace fuzzsupport
