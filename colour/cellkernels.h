// The cells of a run of pixels, in two builds, baseline and AVX2, with the same results; the
// processor's build is chosen once when the program starts. A cell is the 5-bit red, green and
// blue of a pixel as one 15-bit number, (r >> 3) * 1024 + (g >> 3) * 32 + (b >> 3): the index of
// the histogram and of the inverse colour table.
#pragma once

#include <cstddef>
#include <cstdint>

struct CellKernels {
  const char* name;
  // The cell of each of `count` pixels (red, green, blue) into `cells`.
  void (*cellsOf)(const uint8_t* rgb, size_t count, uint16_t* cells);
};

extern const CellKernels cellKernelsBaseline;
// The AVX2 build, or nullptr when this processor (or this build) has none.
const CellKernels* cellKernelsAvx2();
// The build the quantizer and the mapping run: AVX2 where the processor has it.
extern const CellKernels& cellKernels;

// Pixels whose cells the callers take at a time (a buffer of this many cells on the stack).
constexpr size_t kCellRun = 1024;
