#include "colour/fetchband.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "colour/backwardtable.h"
#include "colour/cellkernels.h"
#include "colour/dither_kernels.h"
#include "image/errorlatch.h"
#include "image/runend.h"

ReadBandFn bandReader = nullptr;
void (*fetchBandCleanup)() = nullptr;
const Palette* expansionPalette = nullptr;

namespace {

// Error carried into the row being processed (`above`) and collected for the next (`current`),
// in sixteenths, three channels per position, one extra position past the last pixel and one
// spare value past that (the four-lane loads and stores of the last position reach it).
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
  uint16_t cells[kCellRun];
  for (size_t start = 0; start < pixels; start += kCellRun) {
    const size_t n = std::min(kCellRun, pixels - start);
    cellKernels.cellsOf(in + 3 * start, n, cells);
    for (size_t i = 0; i < n; ++i) out[start + i] = backwardTable[cells[i]];
  }
}

// The palette as four 16-bit values per entry, one vector load away.
alignas(16) int16_t paletteLanes[256 * 4];

void ditherBand(uint16_t width, uint16_t rows) {
  const Palette& colours = imageInfo.palette;
  for (size_t i = 0; i < colours.size(); ++i) {
    for (size_t c = 0; c < 3; ++c) paletteLanes[4 * i + c] = colours[i][c];
    paletteLanes[4 * i + 3] = 0;
  }
  ditherKernels().ditherRows(tripleArray.data(), singleArray.data(), width, rows, errorRowA.data(), errorRowB.data(),
                             aboveIsA, backwardTable, paletteLanes);
}

}  // namespace

bool allocDitherRows(uint16_t width) {
  const size_t size = (static_cast<size_t>(width) + 1) * 3 + 1;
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
