#include "colour/fetchband.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "colour/backwardtable.h"
#include "image/errorlatch.h"
#include "image/runend.h"

ReadBandFn bandReader = nullptr;
void (*fetchBandCleanup)() = nullptr;
const Palette* expansionPalette = nullptr;

namespace {

// Error carried into the row being processed (`above`) and collected for the next (`current`),
// in sixteenths, three channels per position, one extra position past the last pixel.
std::vector<int16_t> errorRowA;
std::vector<int16_t> errorRowB;
bool aboveIsA = false;

void expandBand(uint16_t width, uint16_t rows) {
  const Palette& palette = expansionPalette != nullptr ? *expansionPalette : imageInfo.palette;
  const size_t pixels = static_cast<size_t>(width) * rows;
  const uint8_t* in = singleArray.data();
  uint8_t* out = tripleArray.data();
  for (size_t i = 0; i < pixels; ++i) {
    const PaletteEntry& c = palette[in[i]];
    out[3 * i] = c[0];
    out[3 * i + 1] = c[1];
    out[3 * i + 2] = c[2];
  }
}

void mapBand(uint16_t width, uint16_t rows) {
  const size_t pixels = static_cast<size_t>(width) * rows;
  const uint8_t* in = tripleArray.data();
  uint8_t* out = singleArray.data();
  for (size_t i = 0; i < pixels; ++i) {
    out[i] = backwardTable[backwardTableCell(in[3 * i], in[3 * i + 1], in[3 * i + 2])];
  }
}

void ditherBand(uint16_t width, uint16_t rows) {
  const Palette& palette = imageInfo.palette;
  for (uint16_t row = 0; row < rows; ++row) {
    aboveIsA = !aboveIsA;
    int16_t* above = aboveIsA ? errorRowA.data() : errorRowB.data();
    int16_t* current = aboveIsA ? errorRowB.data() : errorRowA.data();
    current[0] = current[1] = current[2] = 0;
    const uint8_t* in = tripleArray.data() + static_cast<size_t>(row) * width * 3;
    uint8_t* out = singleArray.data() + static_cast<size_t>(row) * width;
    for (int x = 0; x < width; ++x) {
      int value[3];
      int clamped[3];
      for (int c = 0; c < 3; ++c) {
        const int t = std::clamp((above[3 * x + c] + 8) >> 4, -128, 128);
        value[c] = in[3 * x + c] + t;
        clamped[c] = std::clamp(value[c], 0, 255);
      }
      const uint8_t index = backwardTable[backwardTableCell(clamped[0], clamped[1], clamped[2])];
      const PaletteEntry& chosen = palette[index];
      for (int c = 0; c < 3; ++c) {
        const int e = value[c] - chosen[static_cast<size_t>(c)];
        current[3 * (x + 1) + c] = static_cast<int16_t>(e);
        if (x > 0) current[3 * (x - 1) + c] = static_cast<int16_t>(current[3 * (x - 1) + c] + 3 * e);
        current[3 * x + c] = static_cast<int16_t>(current[3 * x + c] + 5 * e);
        above[3 * (x + 1) + c] = static_cast<int16_t>(above[3 * (x + 1) + c] + 7 * e);
      }
      out[x] = index;
    }
  }
}

}  // namespace

bool allocDitherRows(uint16_t width) {
  const size_t size = (static_cast<size_t>(width) + 1) * 3;
  try {
    errorRowA.assign(size, 0);
    errorRowB.assign(size, 0);
  } catch (const std::bad_alloc&) {
    freeDitherRows();
    return false;
  }
  aboveIsA = false;
  return true;
}

void freeDitherRows() {
  std::vector<int16_t>().swap(errorRowA);
  std::vector<int16_t>().swap(errorRowB);
}

void fetchBand(uint16_t rows, bool expand, bool map, bool dither) {
  const ConversionSettings& s = conversionSettings;
  const uint16_t width = imageInfo.width;
  if (bandReader != nullptr && s.inputFileType != FT_PALETTE) {
    bandReader(width, rows, width, s.inputIsTrueColour ? tripleArray.data() : singleArray.data());
  }
  if (errorFlag != 0) {
    if (fetchBandCleanup != nullptr) fetchBandCleanup();
    std::fprintf(stderr, "\n%s", errorText);
    endRun(EXIT_REFUSED);
  }
  if (!s.inputIsTrueColour && (expand || dither || s.needQuantize)) expandBand(width, rows);
  if (backwardTable == nullptr) return;
  if (dither) {
    if (!errorRowA.empty()) ditherBand(width, rows);
  } else if (map && (s.inputIsTrueColour || expansionPalette != nullptr)) {
    // A palette input expanded through its own colours (onto the uniform palette) is mapped
    // like true colour.
    mapBand(width, rows);
  }
}
