// The TARGA writer's run-length coder on rows like those of a dithered 256-colour picture (short
// runs among literal stretches), of a smooth true-colour picture and of a photograph decoded
// from JPEG, written to /dev/null so that the coder's own work is what is timed; and the
// kernels it and the reader run, each build on its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "formats/targa/targa.h"
#include "formats/targa/targa_kernels.h"
#include "image/cpufeatures.h"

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

// Red, green, blue as a JPEG-decoded photograph's rows come: a packet every three or four pixels,
// literal stretches of mostly 1 to 5 pixels between runs of mostly 2.
std::vector<uint8_t> photoBand() {
  std::vector<uint8_t> band(static_cast<size_t>(kWidth) * kBandRows * 3);
  Lcg rng;
  size_t i = 0;
  uint8_t level = 0;
  const auto put = [&](uint8_t r, uint8_t g, uint8_t b) {
    if (i < band.size()) band[i] = r, band[i + 1] = g, band[i + 2] = b;
    i += 3;
  };
  while (i < band.size()) {
    const uint32_t literal = rng.next() % 8 == 0 ? 6 + rng.next() % 10 : rng.next() % 5;
    for (uint32_t k = 0; k < literal; ++k) {
      ++level;
      put(level, static_cast<uint8_t>(level + 40), 7);
    }
    const uint32_t r = rng.next() % 16;
    const uint32_t run = r < 11 ? 2 : r < 13 ? 3 : r < 15 ? 4 : 8;
    ++level;
    for (uint32_t k = 0; k < run; ++k) put(level, static_cast<uint8_t>(level + 40), 9);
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
void BM_TargaWritePhotoRows(benchmark::State& state) { writeFiles(state, photoBand(), 0); }

// The kernels on one row of the photograph; the argument picks the build (0 portable, then the
// processor's vector builds: SSE2 and AVX2 on x86-64, NEON on arm64).
const TargaKernels* build(benchmark::State& state) {
  const auto builds = targaKernelBuilds();
  const auto i = static_cast<size_t>(state.range(0));
  if (i < builds.size()) {
    state.SetLabel(builds[i].name);
    return builds[i].kernels;
  }
  state.SkipWithError("this processor has no such build");
  return nullptr;
}

void BM_TargaSwapRedBlue(benchmark::State& state) {
  const TargaKernels* k = build(state);
  if (k == nullptr) return;
  const std::vector<uint8_t> band = photoBand();
  std::vector<uint8_t> out(band.size());
  for (auto _ : state) {
    k->swapRedBlue(band.data(), out.data(), kWidth);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kWidth);
}

void BM_TargaEqualNeighbours3(benchmark::State& state) {
  const TargaKernels* k = build(state);
  if (k == nullptr) return;
  const std::vector<uint8_t> band = photoBand();
  std::vector<uint64_t> bits(targaNeighbourWords(kWidth));
  for (auto _ : state) {
    k->equalNeighbours3(band.data(), kWidth, bits.data());
    benchmark::DoNotOptimize(bits.data());
  }
  state.SetItemsProcessed(state.iterations() * kWidth);
}

void BM_TargaEqualNeighbours1(benchmark::State& state) {
  const TargaKernels* k = build(state);
  if (k == nullptr) return;
  const std::vector<uint8_t> band = indexBand();
  std::vector<uint64_t> bits(targaNeighbourWords(kWidth));
  for (auto _ : state) {
    k->equalNeighbours1(band.data(), kWidth, bits.data());
    benchmark::DoNotOptimize(bits.data());
  }
  state.SetItemsProcessed(state.iterations() * kWidth);
}

}  // namespace

BENCHMARK(BM_TargaWritePaletteRows);
BENCHMARK(BM_TargaWriteTrueColourRows);
BENCHMARK(BM_TargaWritePhotoRows);
BENCHMARK(BM_TargaSwapRedBlue)->DenseRange(0, 2);
BENCHMARK(BM_TargaEqualNeighbours3)->DenseRange(0, 2);
BENCHMARK(BM_TargaEqualNeighbours1)->DenseRange(0, 2);
BENCHMARK_MAIN();
