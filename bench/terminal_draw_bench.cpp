// What drawing a whole 640 x 400 screen costs the terminal monitor in each way it draws: the
// escape sequences of one picture (sixel, kitty and iTerm2 in rows of 20-pixel cells, symbols in
// 24-bit and 256 colours on an 80 x 24 terminal), with their size in bytes as a counter.
#include <benchmark/benchmark.h>

#include "display/monitor/terminal.h"

namespace {

ScreenPicture screenPicture() {
  ScreenPicture p;
  p.width = 640;
  p.height = 400;
  p.rgb.resize(640 * 400 * 3);
  for (uint32_t y = 0; y < p.height; ++y) {
    for (uint32_t x = 0; x < p.width; ++x) {
      uint8_t* c = p.rgb.data() + (y * p.width + x) * 3;
      const uint32_t k = (x / 5 + (y / 3) * 7 + (x * y) / 97) % 216;
      c[0] = static_cast<uint8_t>(k / 36 * 51);
      c[1] = static_cast<uint8_t>(k / 6 % 6 * 51);
      c[2] = static_cast<uint8_t>(k % 6 * 51);
    }
  }
  return p;
}

void BM_Sixel(benchmark::State& state) {
  const ScreenPicture p = screenPicture();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = sixelImage(p, 0, p.height);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Sixel)->Unit(benchmark::kMillisecond);

void BM_Kitty(benchmark::State& state) {
  const ScreenPicture p = screenPicture();
  size_t bytes = 0;
  for (auto _ : state) {
    // One image per row of 20-pixel cells, as the monitor sends them.
    std::string out;
    for (uint32_t row = 0; row < 20; ++row) out += kittyImage(p, row * 20, 20, row + 1);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Kitty)->Unit(benchmark::kMillisecond);

void BM_Iterm2(benchmark::State& state) {
  const ScreenPicture p = screenPicture();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    for (uint32_t row = 0; row < 20; ++row) out += iterm2Image(p, row * 20, 20, 10, 20);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Iterm2)->Unit(benchmark::kMillisecond);

void BM_Symbols(benchmark::State& state) {
  const ScreenPicture p = screenPicture();
  const TerminalColours colours = state.range(0) == 0 ? TerminalColours::TrueColour : TerminalColours::Cube256;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    appendSymbolCells(out, symbolCells(p, 80, 24, colours), colours, nullptr, false);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Symbols)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
