// Micro-benchmarks of the kernels of a true-colour to 256-colour GIF conversion: the cells of
// the pixels, the histogram, the dithering, the mapping without it and the LZW coder, each on a
// band-sized workload of a photograph-like picture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "colour/backwardtable.h"
#include "colour/cellkernels.h"
#include "colour/dither_kernels.h"
#include "colour/fetchband.h"
#include "colour/heckbert.h"
#include "formats/gif/gif.h"
#include "image/imageinfo.h"

namespace {

// Each benchmark here synthesises the same picture, prepares what one kernel needs, and then times
// that kernel alone in the state loop. The dithering, mapping and GIF benchmarks work through
// globals: the palette in imageInfo, conversionSettings, singleArray, tripleArray and the inverse
// table. For these the order matters: preparePalette first, then the settings and arrays,
// allocDitherRows, fetchBand, and the two free calls last. Items are pixels throughout, so the
// rates of different kernels can be compared.
constexpr uint16_t kWidth = 2720;
// Should stay a multiple of BAND_ROWS: the band loops divide by it, and the GIF benchmark reads
// back kRows full rows of indices.
constexpr uint16_t kRows = 64;

// Smooth shading with a little noise, like a photograph: neighbours are close but rarely equal.
std::vector<uint8_t> photograph(uint16_t width, uint16_t rows) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * rows * 3);
  uint32_t seed = 12345;
  for (size_t y = 0; y < rows; ++y) {
    for (size_t x = 0; x < width; ++x) {
      seed = seed * 1103515245u + 12345u;
      // The top four bits give 0 to 15, so the noise runs from -8 to 7.
      const int noise = static_cast<int>(seed >> 28) - 8;
      const size_t at = (y * width + x) * 3;
      rgb[at] = static_cast<uint8_t>(std::clamp(static_cast<int>((x * 255) / width) + noise, 0, 255));
      // Unlike red and blue, which climb once across the picture, green wraps about every 37
      // pixels, since 7 * 37 = 259 passes 256. This adds steep edges to the smooth shading.
      rgb[at + 1] = static_cast<uint8_t>(std::clamp(static_cast<int>(((x + 3 * y) * 7) % 256) + noise, 0, 255));
      rgb[at + 2] = static_cast<uint8_t>(std::clamp(static_cast<int>((y * 255) / rows) - noise, 0, 255));
    }
  }
  return rgb;
}

// A median-cut palette of the picture and its inverse table, the state the dithering runs in.
void preparePalette(const std::vector<uint8_t>& rgb) {
  heckbertInit(256);
  heckbertAddPixels(rgb.data(), rgb.size() / 3);
  heckbertCut();
  int16_t count = 0;
  heckbertGetPalette(count, imageInfo.palette);
  // makeBackwardTable prints its progress to stderr, which would break up the benchmark's report,
  // so the stream points at /dev/null for that call only.
  std::FILE* saved = stderr;
  stderr = std::fopen("/dev/null", "w");
  makeBackwardTable(count, imageInfo.palette);
  std::fclose(stderr);
  stderr = saved;
}

void cellsOf(benchmark::State& state, const CellKernels* kernels) {
  // cellKernelsAvx2() hands over null where the processor lacks AVX2; the case is then reported as
  // skipped.
  if (kernels == nullptr) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const std::vector<uint8_t> rgb = photograph(kWidth, kRows);
  std::vector<uint16_t> cells(kCellRun);
  for (auto _ : state) {
    // Only whole runs of kCellRun pixels are converted. A shorter remainder is left out, and the
    // item count below rounds down in the same way.
    for (size_t at = 0; at + kCellRun <= rgb.size() / 3; at += kCellRun) {
      kernels->cellsOf(rgb.data() + 3 * at, kCellRun, cells.data());
      benchmark::DoNotOptimize(cells.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rgb.size() / 3 / kCellRun * kCellRun));
}

void BM_CellsOfBaseline(benchmark::State& state) { cellsOf(state, &cellKernelsBaseline); }
BENCHMARK(BM_CellsOfBaseline);
void BM_CellsOfAvx2(benchmark::State& state) { cellsOf(state, cellKernelsAvx2()); }
BENCHMARK(BM_CellsOfAvx2);

void BM_HeckbertAddPixels(benchmark::State& state) {
  const std::vector<uint8_t> rgb = photograph(kWidth, kRows);
  for (auto _ : state) {
    // The initialisation is repeated in every iteration, so its cost is part of the measured time;
    // the cut after the loop is not.
    heckbertInit(256);
    heckbertAddPixels(rgb.data(), rgb.size() / 3);
    benchmark::ClobberMemory();
  }
  heckbertCut();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rgb.size() / 3));
}
BENCHMARK(BM_HeckbertAddPixels);

void ditherOrMap(benchmark::State& state, bool dither) {
  const std::vector<uint8_t> rgb = photograph(kWidth, kRows);
  preparePalette(rgb);
  // Starts from default settings so that nothing an earlier benchmark set carries over.
  conversionSettings = ConversionSettings{};
  conversionSettings.inputIsTrueColour = true;
  conversionSettings.inputFileType = FT_RAW;
  conversionSettings.needQuantize = true;
  imageInfo.width = kWidth;
  bandReader = nullptr;
  singleArray.assign(static_cast<size_t>(kWidth) * BAND_ROWS, 0);
  tripleArray.assign(static_cast<size_t>(kWidth) * BAND_ROWS * 3, 0);
  allocDitherRows(kWidth);
  size_t band = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The band's input is copied in while the clock is stopped, so only fetchBand is timed.
    std::copy_n(rgb.begin() + static_cast<long>(band * tripleArray.size()), tripleArray.size(), tripleArray.begin());
    // Steps through the picture's bands and wraps to the first, which keeps the next copy inside
    // rgb however many iterations run.
    band = (band + 1) % (kRows / BAND_ROWS);
    state.ResumeTiming();
    fetchBand(BAND_ROWS, false, true, dither);
    benchmark::DoNotOptimize(singleArray.data());
  }
  freeDitherRows();
  freeBackwardTable();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWidth) * BAND_ROWS);
}

void BM_DitherBand(benchmark::State& state) { ditherOrMap(state, true); }
BENCHMARK(BM_DitherBand);
void BM_MapBand(benchmark::State& state) { ditherOrMap(state, false); }
BENCHMARK(BM_MapBand);

// One build of the dithering kernel on the bands of the photograph; the argument picks the build
// (0 portable, then the processor's vector build: SSE2 on x86-64, NEON on arm64).
void BM_DitherKernel(benchmark::State& state) {
  const auto builds = ditherKernelBuilds();
  const auto which = static_cast<size_t>(state.range(0));
  if (which >= builds.size()) {
    state.SkipWithError("this processor has no such build");
    return;
  }
  state.SetLabel(builds[which].name);
  const std::vector<uint8_t> rgb = photograph(kWidth, kRows);
  preparePalette(rgb);
  std::vector<int16_t> palette(256 * 4, 0);
  for (size_t i = 0; i < imageInfo.palette.size(); ++i) {
    for (size_t c = 0; c < 3; ++c) palette[4 * i + c] = imageInfo.palette[i][c];
  }
  const size_t errorValues = (static_cast<size_t>(kWidth) + 1) * 3 + 1;
  std::vector<int16_t> rowA(errorValues, 0), rowB(errorValues, 0);
  std::vector<uint8_t> indices(static_cast<size_t>(kWidth) * BAND_ROWS);
  bool aboveIsA = false;
  const size_t bandBytes = static_cast<size_t>(kWidth) * BAND_ROWS * 3;
  size_t band = 0;
  for (auto _ : state) {
    builds[which].kernels->ditherRows(rgb.data() + band * bandBytes, indices.data(), kWidth, BAND_ROWS, rowA.data(),
                                      rowB.data(), aboveIsA, backwardTable, palette.data());
    band = (band + 1) % (kRows / BAND_ROWS);
    benchmark::DoNotOptimize(indices.data());
  }
  freeBackwardTable();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWidth) * BAND_ROWS);
}
BENCHMARK(BM_DitherKernel)->DenseRange(0, 1);

void BM_GifWriteBand(benchmark::State& state) {
  const std::vector<uint8_t> rgb = photograph(kWidth, kRows);
  preparePalette(rgb);
  conversionSettings = ConversionSettings{};
  conversionSettings.inputIsTrueColour = true;
  conversionSettings.inputFileType = FT_RAW;
  conversionSettings.needQuantize = true;
  imageInfo.width = kWidth;
  bandReader = nullptr;
  std::vector<uint8_t> indices;
  singleArray.assign(static_cast<size_t>(kWidth) * BAND_ROWS, 0);
  tripleArray.assign(static_cast<size_t>(kWidth) * BAND_ROWS * 3, 0);
  allocDitherRows(kWidth);
  // Dithers the whole picture once, untimed, so that the coder gets realistic indices; each pass
  // appends one band to them.
  for (size_t band = 0; band < kRows / BAND_ROWS; ++band) {
    std::copy_n(rgb.begin() + static_cast<long>(band * tripleArray.size()), tripleArray.size(), tripleArray.begin());
    fetchBand(BAND_ROWS, false, true, true);
    indices.insert(indices.end(), singleArray.begin(), singleArray.end());
  }
  freeDitherRows();
  // The table can go before the header is written, because the palette itself stays in imageInfo.
  freeBackwardTable();
  gifWriteHeader(kWidth, kRows, 256, "/dev/null", imageInfo.palette);
  for (auto _ : state) {
    // Every iteration appends the same 64 rows to one open stream, one row per call. Header and
    // closing stay outside the timing.
    for (size_t row = 0; row < kRows; ++row) gifWriteBand(kWidth, 1, kWidth, indices.data() + row * kWidth);
  }
  gifCloseWriter();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(indices.size()));
}
BENCHMARK(BM_GifWriteBand);

}  // namespace

BENCHMARK_MAIN();
