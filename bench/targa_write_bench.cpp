// The TARGA writer's run-length coder on rows like those of a dithered 256-colour picture (short
// runs among literal stretches) and of a true-colour photograph, written to /dev/null so that
// the coder's own work is what is timed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "formats/targa/targa.h"

namespace {

constexpr uint16_t kWidth = 2720;
constexpr uint16_t kBandRows = 8;
constexpr uint16_t kBandsPerFile = 64;

// A small fixed generator, so that every run codes the same pixels.
struct Lcg {
  uint32_t state = 12345;
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

// Palette indices: each pixel repeats the one before it with probability 1/2, otherwise takes a
// new value, which gives runs of three or more about every 20 pixels.
std::vector<uint8_t> indexBand() {
  std::vector<uint8_t> band(static_cast<size_t>(kWidth) * kBandRows);
  Lcg rng;
  uint8_t last = 0;
  for (auto& p : band) {
    const uint32_t r = rng.next();
    if ((r & 1) == 0) last = static_cast<uint8_t>(r >> 1);
    p = last;
  }
  return band;
}

// Red, green, blue: a gradient with a little noise, and flat stretches now and then.
std::vector<uint8_t> trueColourBand() {
  std::vector<uint8_t> band(static_cast<size_t>(kWidth) * kBandRows * 3);
  Lcg rng;
  for (size_t i = 0; i < band.size() / 3; ++i) {
    const uint32_t r = rng.next();
    const bool flat = (i / 64) % 4 == 0;
    for (size_t c = 0; c < 3; ++c) {
      band[3 * i + c] = flat ? static_cast<uint8_t>(40 * c) : static_cast<uint8_t>((i % kWidth) / 11 + c * 30 + (r >> (4 * c) & 3));
    }
  }
  return band;
}

void writeFiles(benchmark::State& state, const std::vector<uint8_t>& band, int16_t colours) {
  Palette palette{};
  for (size_t i = 0; i < palette.size(); ++i) {
    palette[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)};
  }
  for (auto _ : state) {
    targaWriteHeader(kWidth, kBandRows * kBandsPerFile, colours, "/dev/null", palette);
    for (uint16_t b = 0; b < kBandsPerFile; ++b) targaWriteBand(kWidth, kBandRows, kWidth, band.data());
    targaCloseWriter();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kBandRows * kBandsPerFile);
}

void BM_TargaWritePaletteRows(benchmark::State& state) { writeFiles(state, indexBand(), 256); }
void BM_TargaWriteTrueColourRows(benchmark::State& state) { writeFiles(state, trueColourBand(), 0); }

}  // namespace

BENCHMARK(BM_TargaWritePaletteRows);
BENCHMARK(BM_TargaWriteTrueColourRows);
BENCHMARK_MAIN();
