// Micro-benchmark of the GIF reader's LZW decoding: a file written once by the module's writer,
// then read back band after band (8 rows, as the driver reads) through gifReadBand.
//   build/bench/gif_decode_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/gif/gif.h"
#include "image/errorlatch.h"

namespace {

constexpr uint16_t kWidth = 2720;
constexpr uint16_t kHeight = 240;

// Indices of kWidth x kHeight pixels below `colours`. A smooth field plus noise of `noise`
// steps: with 256 colours and some noise it looks like a dithered photograph (strings of two to
// four pixels); with few colours and no noise, long runs.
std::vector<uint8_t> makeIndices(int colours, int noise) {
  std::vector<uint8_t> indices(static_cast<size_t>(kWidth) * kHeight);
  uint32_t state = 12345;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      state = state * 1664525u + 1013904223u;
      const int smooth = static_cast<int>((x / 7 + y / 5 + (x * y) / 4096) % static_cast<uint32_t>(colours));
      const int jitter = noise == 0 ? 0 : static_cast<int>(state >> 24) % (2 * noise + 1) - noise;
      int v = smooth + jitter;
      if (v < 0) v = 0;
      if (v >= colours) v = colours - 1;
      indices[static_cast<size_t>(y) * kWidth + x] = static_cast<uint8_t>(v);
    }
  }
  return indices;
}

// Writes the image to a file named after the case; empty on failure.
std::string writeGif(int colours, int noise) {
  const std::string path = "/tmp/chromav_gif_decode_bench_" + std::to_string(colours) + "_" + std::to_string(noise) + ".gif";
  const std::vector<uint8_t> indices = makeIndices(colours, noise);
  Palette palette{};
  for (int i = 0; i < colours; ++i) {
    const auto v = static_cast<uint8_t>(i);
    palette[static_cast<size_t>(i)] = {v, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v * 7)};
  }
  resetErrorLatch();
  if (gifWriteHeader(kWidth, kHeight, static_cast<int16_t>(colours), path.c_str(), palette) == 0) return "";
  for (uint32_t y = 0; y < kHeight; ++y) gifWriteBand(kWidth, 1, kWidth, indices.data() + static_cast<size_t>(y) * kWidth);
  gifCloseWriter();
  if (errorFlag != 0) return "";
  return path;
}

void BM_GifDecode(benchmark::State& state) {
  const int colours = static_cast<int>(state.range(0));
  const int noise = static_cast<int>(state.range(1));
  const std::string path = writeGif(colours, noise);
  if (path.empty()) {
    state.SkipWithError("could not write the GIF file");
    return;
  }
  std::vector<uint8_t> band(static_cast<size_t>(kWidth) * 8);
  uint64_t checksum = 0;
  for (auto _ : state) {
    resetErrorLatch();
    uint16_t width = 0, height = 0;
    int16_t numColours = 0;
    Palette palette{};
    if (gifReadHeader(path.c_str(), width, height, numColours, palette) == 0) {
      state.SkipWithError("could not read the GIF file");
      break;
    }
    for (uint32_t top = 0; top < height; top += 8) {
      gifReadBand(width, 8, width, band.data());
      checksum += band[top % band.size()];
    }
    gifCloseReader();
  }
  benchmark::DoNotOptimize(checksum);
  std::remove(path.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
  state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kWidth * kHeight,
                                                  benchmark::Counter::kIsRate);
}

}  // namespace

// {colours, noise}: a dithered-looking 256-colour image, 16 colours lightly noisy, 2 colours in runs.
BENCHMARK(BM_GifDecode)->Args({256, 3})->Args({16, 1})->Args({2, 0})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
