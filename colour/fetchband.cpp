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
// 3/16 below left, 5/16 below and 1/16 below right; the carry to the right stays in a register.
struct DitherRow {
  const uint8_t* in;
  uint8_t* out;
  const int16_t* above;
  int16_t* current;
  int right[3];

  DitherRow(const uint8_t* pixels, uint8_t* indices, const int16_t* from, int16_t* to)
      : in(pixels), out(indices), above(from), current(to), right{from[0], from[1], from[2]} {
    current[0] = current[1] = current[2] = 0;
  }

  [[gnu::always_inline]] void step(int x, const uint8_t* table, const Palette& palette) {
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
      current[3 * (x + 1) + c] = static_cast<int16_t>(e);
      if (x > 0) current[3 * (x - 1) + c] = static_cast<int16_t>(current[3 * (x - 1) + c] + 3 * e);
      current[3 * x + c] = static_cast<int16_t>(current[3 * x + c] + 5 * e);
      right[c] = static_cast<int16_t>(above[3 * (x + 1) + c] + 7 * e);
    }
    out[x] = index;
  }
};

// Rows go in pairs where they can, the second two pixels behind the first: it reads a position
// of the first row's `current` only once the first row is done with it, and writes its own
// `current` (the first row's `above`) only where the first row has already read. The two chains
// of dependent lookups are independent, so the processor overlaps them; the results are those
// of one row after the other.
void ditherBand(uint16_t width, uint16_t rows) {
  const Palette& palette = imageInfo.palette;
  const uint8_t* table = backwardTable;
  const int w = width;
  uint8_t* pixels = tripleArray.data();
  uint8_t* indices = singleArray.data();
  uint16_t row = 0;
  for (; row + 1 < rows && w >= 2; row = static_cast<uint16_t>(row + 2)) {
    int16_t* first = aboveIsA ? errorRowB.data() : errorRowA.data();   // above the first row
    int16_t* second = aboveIsA ? errorRowA.data() : errorRowB.data();  // between the two rows
    const size_t at = static_cast<size_t>(row) * w;
    DitherRow a(pixels + at * 3, indices + at, first, second);
    a.step(0, table, palette);
    a.step(1, table, palette);
    DitherRow b(pixels + (at + w) * 3, indices + at + w, second, first);
    for (int x = 2; x < w; ++x) {
      a.step(x, table, palette);
      b.step(x - 2, table, palette);
    }
    b.step(w - 2, table, palette);
    b.step(w - 1, table, palette);
  }
  for (; row < rows; ++row) {
    aboveIsA = !aboveIsA;
    int16_t* above = aboveIsA ? errorRowA.data() : errorRowB.data();
    int16_t* current = aboveIsA ? errorRowB.data() : errorRowA.data();
    const size_t at = static_cast<size_t>(row) * w;
    DitherRow r(pixels + at * 3, indices + at, above, current);
    for (int x = 0; x < w; ++x) r.step(x, table, palette);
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
