// Test files made with the TIFF library itself, so that each test states exactly the fields and
// the stored samples it needs, including layouts the program never writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace tifftest {

using testsupport::Bytes;

constexpr int NO_PHOTOMETRIC = -1;

struct TiffFile {
  uint32_t width = 4;
  uint32_t height = 1;
  uint16_t bitsPerSample = 8;
  uint16_t samplesPerPixel = 1;
  int photometric = 1;              // NO_PHOTOMETRIC leaves the tag out
  uint16_t planarConfig = 1;        // 2: one plane per sample
  uint16_t compression = 1;         // 1 none, 5 LZW, 32773 PackBits, 8 deflate
  uint32_t rowsPerStrip = 8;
  uint32_t tileSize = 0;            // > 0: one tile of tileSize x tileSize pixels, no strips
  std::vector<uint16_t> colorMap{};  // red, green, then blue entries, 1 << bitsPerSample each
  bool unknownTag = false;          // adds tag 65000, which a reader does not know
  // The stored rows, packed: one entry for contiguous samples, one per sample for planes.
  std::vector<Bytes> planes{};
};

// Writes the file; false (with the library's complaint on the error stream) when it cannot.
bool writeTiff(const std::string& path, const TiffFile& file);

// The fields and samples of a file as the library reads them.
struct TiffContents {
  bool opened = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bitsPerSample = 0;
  uint16_t samplesPerPixel = 0;
  uint16_t photometric = 0;
  uint16_t planarConfig = 0;
  uint16_t compression = 0;
  uint32_t rowsPerStrip = 0;
  bool hasColorMap = false;
  std::vector<uint16_t> colorMap;  // red, green, then blue entries, 256 each for 8 bits
  std::string software;
  Bytes rows;  // every scanline, one after the other
};
TiffContents readTiff(const std::string& path);

// The message the library gives when it refuses to read scanlines of a tiled file.
inline std::string tiledRefusal(const std::string& path) {
  return path + ": Can not read scanlines from a tiled image.\n";
}

}  // namespace tifftest
