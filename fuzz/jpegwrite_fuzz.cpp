// The JPEG writer on arbitrary pixels: the first bytes choose the size, the quality and the
// input kind (true colour, or a palette of 1 to 256 entries, grey or not), the rest are the
// palette and the pixels, repeated as needed. Every file written must end with EOI and leave
// nothing latched.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "formats/jpeg/jpeg.h"
#include "fuzz/fuzzsupport.h"
#include "image/errorlatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  fuzzsupport::resetRun();
  const uint16_t width = static_cast<uint16_t>(1 + ((data[0] | data[1] << 8) % 200));
  const uint16_t height = static_cast<uint16_t>(1 + data[2] % 40);
  const int16_t quality = static_cast<int16_t>(data[3] % 128);
  const bool palette = (data[4] & 1) != 0;
  const bool greyPalette = (data[4] & 2) != 0;
  const int16_t colours = palette ? static_cast<int16_t>(1 + data[5]) : 0;
  const uint8_t* rest = data + 6;
  const size_t restSize = size - 6;
  auto byteAt = [&](size_t i) -> uint8_t { return restSize == 0 ? 0 : rest[i % restSize]; };

  Palette pal{};
  size_t at = 0;
  for (int i = 0; i < colours; ++i) {
    const uint8_t r = byteAt(at++);
    pal[static_cast<size_t>(i)] = greyPalette ? PaletteEntry{r, r, r} : PaletteEntry{r, byteAt(at++), byteAt(at++)};
  }
  const size_t bpp = palette ? 1 : 3;
  std::vector<uint8_t> band(static_cast<size_t>(width) * BAND_ROWS * bpp);

  const std::string& name = fuzzsupport::writeInput(nullptr, 0, ".jpg");
  jpegSetQuality(quality);
  jpegWriteHeader(width, height, colours, name.c_str(), pal);
  for (uint32_t top = 0; top < height; top += BAND_ROWS) {
    const auto rows = static_cast<uint16_t>(std::min<uint32_t>(BAND_ROWS, height - top));
    for (size_t i = 0; i < band.size(); ++i) band[i] = byteAt(at++);
    jpegWriteBand(width, rows, width, band.data());
  }
  jpegCloseWriter();
  if (errorFlag != 0) std::abort();

  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) std::abort();
  std::fseek(f, -2, SEEK_END);
  const int a = std::fgetc(f), b = std::fgetc(f);
  std::fclose(f);
  if (a != 0xFF || b != 0xD9) std::abort();
  return 0;
}
