/*
 * Drives an 8514/A display through lib8514, from detection to close. Detection and the two choices
 * need no mode; init8514 then opens and clears one, load8514Palette fills the DAC, put8514Band
 * draws, and close8514 ends the run. These calls share the DAC width kept in adapter8514:
 * request8514Dac sets it, load8514Palette scales by it and close8514 puts it back to 6. The
 * palette must therefore be loaded after the width is settled, or its components could get the
 * wrong shift.
 */
#include "display/d8514.h"

#include <algorithm>

#include "display/platform/lib8514.h"
#include "image/errorlatch.h"

namespace {

struct State8514 {
  Context8514 context{};  // one per run, owned by the library
  int16_t dacBits = 6;
};
State8514 adapter8514;

}  // namespace

int16_t detect8514() {
  if (lib8514Probe() == 0) return 0;
  BoardInfo8514 info{};
  lib8514QueryBoard(info);
  return static_cast<int16_t>(info.largestWidth);
}

void request8514Dac() {
  // The 8-bit DAC is asked for twice; the second answer decides.
  lib8514SetDacWidth(8);
  if (lib8514SetDacWidth(8) != 0) {
    adapter8514.dacBits = 8;
  } else {
    lib8514SetDacWidth(6);
    adapter8514.dacBits = 6;
  }
}

void init8514(int16_t width, int16_t background) {
  int16_t height = 0;
  switch (width) {
    case 640: height = 480; break;
    case 1024: height = 768; break;
    case 1280: height = 1024; break;
    default:
      setError("init8514:  width is non-standard\n");
      return;
  }
  const auto w = static_cast<uint16_t>(width);
  const auto h = static_cast<uint16_t>(height);
  if (lib8514OpenMode(w, h, 8, adapter8514.context) == 0) {
    setError("Error initializing 8514 board\n");
    return;
  }
  lib8514ActivateContext(adapter8514.context);
  request8514Dac();
  lib8514SetLinePattern(0);
  lib8514SetColourCompare(0);
  lib8514SetPaletteMask(255);
  lib8514SetWriteMask(255);
  lib8514SetMixes(7, 7);
  // The edges are inclusive and go top, bottom, left, right: 0, 767, 0, 1023 for 1024 x 768.
  lib8514SetScissor(0, static_cast<int16_t>(height - 1), 0, static_cast<int16_t>(width - 1));
  lib8514SetBackgroundColour(0);
  lib8514SetForegroundColour(static_cast<uint8_t>(background));
  lib8514FillRectangle(0, 0, static_cast<uint16_t>(w - 1), static_cast<uint16_t>(h - 1));
  lib8514WaitIdle();
}

void load8514Palette(int16_t first, int16_t count, const Palette& palette) {
  const int start = std::clamp<int>(first, 0, 256);
  // count is an end index, not a length: first 1 with count 3 loads entries 1 and 2.
  const int end = std::clamp<int>(count, 0, 256);
  if (end <= start) return;
  const int shift = adapter8514.dacBits == 8 ? 0 : 2;
  uint8_t table[256 * 3];
  int n = 0;
  for (int i = start; i < end; ++i, ++n) {
    for (size_t c = 0; c < 3; ++c) {
      table[3 * n + static_cast<int>(c)] = static_cast<uint8_t>(palette[static_cast<size_t>(i)][c] >> shift);
    }
  }
  lib8514LoadDac(static_cast<uint16_t>(start), static_cast<uint16_t>(n), table);
}

void put8514Band(uint16_t width, uint16_t rows, int16_t x, uint16_t y, const uint8_t* pixels) {
  if (width == 0 || rows == 0) return;
  // The library takes extents less one. A zero would wrap to 65535, hence the return above.
  lib8514ImageTransfer(static_cast<uint16_t>(width - 1), static_cast<uint16_t>(rows - 1), x, y, pixels);
}

void close8514() {
  lib8514SetDacWidth(6);
  adapter8514.dacBits = 6;
  lib8514Close();
}

int16_t dac8514Bits() { return adapter8514.dacBits; }

bool choose8514Resolution(int16_t available, int16_t requested, uint16_t width, uint16_t height,
                          int16_t& chosen) {
  chosen = available;
  if (requested > available) return false;
  // Testing chosen first keeps a 640 board at 640 and stops the next line from raising it to 1024.
  if (chosen > 640 && width <= 640 && height <= 480) chosen = 640;
  if (chosen > 1024 && width <= 1024 && height <= 768) chosen = 1024;
  if (requested != 0) chosen = requested;
  return true;
}

int16_t find8514Background(int16_t count, const Palette& palette) {
  const int n = std::clamp<int>(count, 0, 256);
  int best = 0;
  // Above the largest possible sum, 3 * 255 = 765, so even an all-white palette yields entry 0.
  int bound = 768;
  for (int i = 0; i < n; ++i) {
    const auto& e = palette[static_cast<size_t>(i)];
    const int sum = e[0] + e[1] + e[2];
    if (sum < bound) {
      bound = sum;
      best = i;
      if (sum == 0) break;
    }
  }
  return static_cast<int16_t>(best);
}
