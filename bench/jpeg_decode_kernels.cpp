// Micro-benchmarks of the JPEG decoder's kernels, each build on its own:
//   build/bench/jpeg_decode_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "formats/jpeg/decode_kernels.h"
#include "image/cpufeatures.h"

namespace {

// Dequantized blocks as a photograph at quality 75 gives them: a DC and a few low terms.
std::vector<std::array<int16_t, 64>> typicalBlocks() {
  // The fixed seed gives every build the same blocks, so their times can be compared.
  std::mt19937 rng(1);
  std::vector<std::array<int16_t, 64>> blocks(256);
  for (auto& b : blocks) {
    b.fill(0);
    // The DC term lies between -1023 and 1023.
    b[0] = static_cast<int16_t>(static_cast<int>(rng() % 2047) - 1023);
    // Positions are row * 8 + column, so these nine are the terms nearest the DC: 10 is row 1,
    // column 2. Each is filled with a chance of two in three, from -80 to 80, and the rest stay
    // zero.
    for (int i : {1, 2, 8, 9, 16, 3, 10, 17, 24}) {
      if (rng() % 3 != 0) b[static_cast<size_t>(i)] = static_cast<int16_t>(static_cast<int>(rng() % 161) - 80);
    }
  }
  return blocks;
}

// The argument picks the build: 0 portable, then the processor's vector builds (SSE2 and AVX2 on
// x86-64, NEON on arm64).
const JpegDecodeKernels* build(benchmark::State& state) {
  const auto builds = jpegDecodeKernelBuilds();
  const auto i = static_cast<size_t>(state.range(0));
  if (i >= builds.size()) return nullptr;
  state.SetLabel(builds[i].name);
  return builds[i].kernels;
}

void idctKernel(benchmark::State& state) {
  const JpegDecodeKernels* k = build(state);
  if (k == nullptr) {
    state.SkipWithError("this processor has no such build");
    return;
  }
  const auto blocks = typicalBlocks();
  std::array<int8_t, 64> out{};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(k->idct(blocks[i].data(), out.data()));
    benchmark::ClobberMemory();
    i = (i + 1) & 255;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(idctKernel)->ArgName("build")->DenseRange(0, 2);

void mcuToRgbKernel(benchmark::State& state) {
  const JpegDecodeKernels* k = build(state);
  if (k == nullptr) {
    state.SkipWithError("this processor has no such build");
    return;
  }
  std::mt19937 rng(2);
  std::array<std::array<int8_t, 64>, 4> blocks;
  for (auto& b : blocks) {
    for (auto& v : b) v = static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
  }
  std::vector<uint8_t> out(48 * 8);
  for (auto _ : state) {
    k->mcuToRgb(blocks[0].data(), blocks[1].data(), blocks[2].data(), blocks[3].data(), 8, out.data(), 48);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 128);  // pixels
}
BENCHMARK(mcuToRgbKernel)->ArgName("build")->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
