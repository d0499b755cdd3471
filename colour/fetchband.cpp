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

// The error rows hold, at each position, what the pixels of the row before (`above`) pass on
// and what this row collects for the next (`current`). A pixel's error goes 7/16 to the right,
// 3/16 below left, 5/16 below and 1/16 below right. The loop keeps the running values in
// registers: `right` is the carry into the next pixel of this row, `belowLeft` and `below`
// the two positions of `current` still being added to.
void ditherBand(uint16_t width, uint16_t rows) {
  const Palette& palette = imageInfo.palette;
  const uint8_t* table = backwardTable;
  for (uint16_t row = 0; row < rows; ++row) {
    aboveIsA = !aboveIsA;
    int16_t* above = aboveIsA ? errorRowA.data() : errorRowB.data();
    int16_t* current = aboveIsA ? errorRowB.data() : errorRowA.data();
    const uint8_t* in = tripleArray.data() + static_cast<size_t>(row) * width * 3;
    uint8_t* out = singleArray.data() + static_cast<size_t>(row) * width;
    int right[3] = {above[0], above[1], above[2]};
    int belowLeft[3] = {0, 0, 0};  // current[x - 1]
    int below[3] = {0, 0, 0};      // current[x]
    for (int x = 0; x < width; ++x) {
      int value[3];
      int clamped[3];
      for (int c = 0; c < 3; ++c) {
        int t = (right[c] + 8) >> 4;
        t = t < -128 ? -128 : (t > 128 ? 128 : t);
        value[c] = in[3 * x + c] + t;
        clamped[c] = value[c] < 0 ? 0 : (value[c] > 255 ? 255 : value[c]);
      }
      const uint8_t index = table[backwardTableCell(clamped[0], clamped[1], clamped[2])];
      const PaletteEntry& chosen = palette[index];
      for (int c = 0; c < 3; ++c) {
        const int e = value[c] - chosen[static_cast<size_t>(c)];
        if (x > 0) current[3 * (x - 1) + c] = static_cast<int16_t>(belowLeft[c] + 3 * e);
        belowLeft[c] = static_cast<int16_t>(below[c] + 5 * e);
        below[c] = e;
        right[c] = static_cast<int16_t>(above[3 * (x + 1) + c] + 7 * e);
      }
      out[x] = index;
    }
    for (int c = 0; c < 3; ++c) {
      if (width > 0) current[3 * (width - 1) + c] = static_cast<int16_t>(belowLeft[c]);
      current[3 * width + c] = static_cast<int16_t>(below[c]);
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
