// Micro-benchmarks of the JPEG encoder's kernels, each build the processor runs:
//   build/bench/jpeg_kernels_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "formats/jpeg/dct.h"
#include "formats/jpeg/encode_kernels.h"
#include "formats/jpeg/huffman.h"
#include "formats/jpeg/jpegcodec.h"

namespace {

// A band-like run of pixels: smooth gradients with noise, like a photograph.
std::vector<uint8_t> photoPixels(size_t width, size_t rows) {
  std::mt19937 random(7);
  std::vector<uint8_t> p(width * rows * 3);
  for (size_t y = 0; y < rows; ++y) {
    for (size_t x = 0; x < width; ++x) {
      for (size_t c = 0; c < 3; ++c) {
        const int v = static_cast<int>((x * (c + 1) + y * 3) % 256) + static_cast<int>(random() % 9) - 4;
        p[(y * width + x) * 3 + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return p;
}

// The build the benchmark's argument names (0 portable, then the processor's vector builds:
// SSE2 and AVX2 on x86-64, NEON on arm64); null, with the benchmark marked skipped, when this
// processor has no such build.
const EncodeKernels* buildOf(benchmark::State& state) {
  const auto builds = encodeKernelBuilds();
  const auto i = static_cast<size_t>(state.range(0));
  if (i >= builds.size()) {
    state.SkipWithError("this processor has no such build");
    return nullptr;
  }
  state.SetLabel(builds[i]->name);
  return builds[i];
}

void BM_FillTrueColourMcu(benchmark::State& state) {
  const EncodeKernels* k = buildOf(state);
  if (k == nullptr) return;
  constexpr size_t kWidth = 2720;
  const std::vector<uint8_t> band = photoPixels(kWidth, 8);
  SampleBlock blocks[4];
  for (auto _ : state) {
    for (size_t x0 = 0; x0 + 16 <= kWidth; x0 += 16) {
      k->fillTrueColourMcu(band.data() + 3 * x0, 3 * kWidth, blocks);
      benchmark::DoNotOptimize(blocks);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWidth / 16));
  state.SetLabel(k->name);
}
BENCHMARK(BM_FillTrueColourMcu)->DenseRange(0, 2);

void BM_QuantizeBlock(benchmark::State& state) {
  const EncodeKernels* k = buildOf(state);
  if (k == nullptr) return;
  std::mt19937 random(8);
  std::vector<uint16_t> multipliers(64);
  for (auto& m : multipliers) m = static_cast<uint16_t>(1 + random() % 8000);
  CoefBlock source;
  for (auto& c : source) c = static_cast<int16_t>(static_cast<int>(random() % 2047) - 1023);
  // In place: the arithmetic takes the same time whatever the values (a fresh copy each time
  // would measure the copy's store forwarding instead).
  CoefBlock b = source;
  for (auto _ : state) {
    k->quantizeBlock(b, multipliers.data());
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(k->name);
}
BENCHMARK(BM_QuantizeBlock)->DenseRange(0, 2);

// The samples of 170 MCUs' blocks from the photograph-like band.
std::vector<SampleBlock> photoBlocks() {
  constexpr size_t kWidth = 2720;
  const std::vector<uint8_t> band = photoPixels(kWidth, 8);
  std::vector<SampleBlock> out;
  SampleBlock blocks[4];
  for (size_t x0 = 0; x0 + 16 <= kWidth; x0 += 16) {
    encodeKernelsBaseline.fillTrueColourMcu(band.data() + 3 * x0, 3 * kWidth, blocks);
    for (const auto& b : blocks) out.push_back(b);
  }
  return out;
}

// The quantizer's multipliers for factor 75's luminance steps.
std::vector<uint16_t> luminanceMultipliers75() {
  std::vector<uint16_t> multipliers(64);
  for (size_t i = 0; i < 64; ++i) {
    const int step = (baseLumQuant[i] * 50 + 50) / 100;
    multipliers[i] = static_cast<uint16_t>(65536 / (step < 1 ? 1 : step));
  }
  return multipliers;
}

void BM_ForwardDct(benchmark::State& state) {
  const EncodeKernels* k = buildOf(state);
  if (k == nullptr) return;
  const std::vector<SampleBlock> blocks = photoBlocks();
  CoefBlock out;
  for (auto _ : state) {
    for (const auto& b : blocks) {
      k->forwardDct(b, out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size()));
  state.SetLabel(k->name);
}
BENCHMARK(BM_ForwardDct)->DenseRange(0, 2);

// The forward DCT, quantization at factor 75's luminance steps and scan mask of the band's
// blocks in one kernel.
void BM_TransformBlock(benchmark::State& state) {
  const EncodeKernels* k = buildOf(state);
  if (k == nullptr) return;
  const std::vector<SampleBlock> blocks = photoBlocks();
  const std::vector<uint16_t> multipliers = luminanceMultipliers75();
  CoefBlock out;
  for (auto _ : state) {
    for (const auto& b : blocks) {
      benchmark::DoNotOptimize(k->transformBlock(b, multipliers.data(), out));
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size()));
  state.SetLabel(k->name);
}
BENCHMARK(BM_TransformBlock)->DenseRange(0, 2);

// The same blocks four at a time, as the MCUs of the band (luminance steps for all four).
void BM_TransformMcu(benchmark::State& state) {
  const EncodeKernels* k = buildOf(state);
  if (k == nullptr) return;
  const std::vector<SampleBlock> blocks = photoBlocks();
  const std::vector<uint16_t> multipliers = luminanceMultipliers75();
  CoefBlock out[4];
  uint64_t masks[4];
  for (auto _ : state) {
    for (size_t b = 0; b + 4 <= blocks.size(); b += 4) {
      const auto& mcu = *reinterpret_cast<const SampleBlock(*)[4]>(&blocks[b]);  // four in a row
      k->transformMcu(mcu, multipliers.data(), multipliers.data(), out, masks);
      benchmark::DoNotOptimize(out);
      benchmark::DoNotOptimize(masks);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size()));
  state.SetLabel(k->name);
}
BENCHMARK(BM_TransformMcu)->DenseRange(0, 2);

void BM_ScanMaskBlock(benchmark::State& state) {
  const EncodeKernels* k = buildOf(state);
  if (k == nullptr) return;
  CoefBlock block{};
  for (size_t i = 0; i < 64; i += 5) block[i] = static_cast<int16_t>(i);
  for (auto _ : state) {
    benchmark::DoNotOptimize(k->scanMaskBlock(block));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(k->name);
}
BENCHMARK(BM_ScanMaskBlock)->DenseRange(0, 2);

// Huffman coding of the band's quantized blocks at factor 75's luminance steps, into /dev/null.
void BM_HuffEncodeBlock(benchmark::State& state) {
  const std::vector<SampleBlock> samples = photoBlocks();
  const std::vector<uint16_t> multipliers = luminanceMultipliers75();
  std::vector<CoefBlock> coefs(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    fdctBlock(samples[i], coefs[i]);
    quantizeBlock(coefs[i], multipliers.data());
  }
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> sink(std::fopen("/dev/null", "wb"), std::fclose);
  huffEncoderStart();
  for (auto _ : state) {
    for (size_t i = 0; i < coefs.size(); ++i) huffEncodeBlock(i % 4 < 2 ? 0 : static_cast<int>(i % 4 - 1), sink.get(), coefs[i]);
  }
  huffFlushBits(sink.get());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(coefs.size()));
}
BENCHMARK(BM_HuffEncodeBlock);

}  // namespace

BENCHMARK_MAIN();
