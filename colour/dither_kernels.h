// The Floyd-Steinberg dithering of a band's rows onto the palette, in a portable build and the
// processor's vector build (SSE2 on x86-64, NEON on arm64), chosen once when the program starts.
// Every build computes in the same 16-bit integer arithmetic and gives the same indices and the
// same error rows.
#pragma once

#include <cstdint>
#include <vector>

#include "image/cpufeatures.h"

struct DitherKernels {
  // Dithers `rows` rows of `width` pixels (red, green, blue, rows one after the other) into
  // palette indices, one byte a pixel. The error passed on from row to row lives in the two rows
  // `errorRowA` and `errorRowB` ((width + 1) * 3 + 1 values each, in sixteenths), `aboveIsA`
  // telling which holds what the row above passes on; both are left ready for the next band.
  // `table` is the inverse colour table, `palette` four 16-bit values per entry (red, green,
  // blue, 0).
  void (*ditherRows)(const uint8_t* pixels, uint8_t* indices, int width, int rows, int16_t* errorRowA,
                     int16_t* errorRowB, bool& aboveIsA, const uint8_t* table, const int16_t* palette);
};

// The build this processor runs.
const DitherKernels& ditherKernels();
// Every build this processor can run, the portable one first.
std::vector<KernelBuild<DitherKernels>> ditherKernelBuilds();
