// The TARGA reader on a run-length file like those the writer makes of a photograph (a packet
// every few pixels, literal stretches and short runs) and on an uncompressed one, read band by
// band as the driver does, so that the packet decoding and the pixels' byte order are what is
// timed. Each build of the kernels on its own (argument 0 SSE2, 1 AVX2).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/targa/targa.h"
#include "formats/targa/targa_kernels.h"
#include "image/cpufeatures.h"

namespace {

constexpr uint16_t kWidth = 2720;
constexpr uint16_t kHeight = 512;
constexpr uint16_t kBandRows = 8;

struct Lcg {
  uint32_t state = 12345;
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

// The file's name: written once, by the writer, from a smooth picture with a little noise.
std::string sampleFile(bool compressed) {
  const std::string name = std::string("/tmp/chromav_targa_read_bench") + (compressed ? "_rle" : "_raw") + ".tga";
  std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
  Lcg rng;
  for (size_t i = 0; i < rgb.size() / 3; ++i) {
    const uint32_t r = rng.next();
    const size_t x = i % kWidth;
    for (size_t c = 0; c < 3; ++c) {
      rgb[3 * i + c] = static_cast<uint8_t>(x / 9 + 50 * c + ((r >> (3 * c)) % 8 < 3 ? r >> 20 & 1 : 0));
    }
  }
  if (compressed) {
    targaWriteHeader(kWidth, kHeight, 0, name.c_str(), Palette{});
    targaWriteBand(kWidth, kHeight, kWidth, rgb.data());
    targaCloseWriter();
  } else {
    uint8_t header[18] = {0, 0, 2};
    header[12] = kWidth & 0xFF, header[13] = kWidth >> 8;
    header[14] = kHeight & 0xFF, header[15] = kHeight >> 8;
    header[16] = 24, header[17] = 0x20;
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) return name;
    std::fwrite(header, 1, sizeof header, f);
    std::fwrite(rgb.data(), 1, rgb.size(), f);
    std::fclose(f);
  }
  return name;
}

void readFile(benchmark::State& state, bool compressed) {
  // The argument picks the build: 0 portable, then the processor's vector builds.
  const auto builds = targaKernelBuilds();
  const auto i = static_cast<size_t>(state.range(0));
  if (i >= builds.size()) {
    state.SkipWithError("this processor has no such build");
    return;
  }
  state.SetLabel(builds[i].name);
  targaUseKernels(*builds[i].kernels);
  const std::string name = sampleFile(compressed);
  std::vector<uint8_t> band(static_cast<size_t>(kWidth) * kBandRows * 3);
  for (auto _ : state) {
    uint16_t width = 0, height = 0;
    int16_t colours = 0;
    Palette palette{};
    if (targaReadHeader(name.c_str(), width, height, colours, palette) == 0) {
      state.SkipWithError("the sample file cannot be read");
      break;
    }
    for (uint32_t top = 0; top < height; top += kBandRows) targaReadBand(width, kBandRows, width, band.data());
    targaCloseReader();
    benchmark::DoNotOptimize(band.data());
  }
  std::remove(name.c_str());
  targaUseKernels(targaKernels());
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_TargaReadRunLength(benchmark::State& state) { readFile(state, true); }
void BM_TargaReadUncompressed(benchmark::State& state) { readFile(state, false); }

}  // namespace

BENCHMARK(BM_TargaReadRunLength)->DenseRange(0, 2);
BENCHMARK(BM_TargaReadUncompressed)->DenseRange(0, 2);
BENCHMARK_MAIN();
