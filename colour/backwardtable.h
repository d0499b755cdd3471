// The inverse-palette table: one palette index for each cell of the colour cube at five bits per
// channel, cell (r >> 3) * 1024 + (g >> 3) * 32 + (b >> 3).
//
// makeBackwardTable searches the palette with the weighted distance
//   900 (Lr - R)^2 + 3481 (Lg - G)^2 + 121 (Lb - B)^2,   L(v) = floor(v * 255 / 31),
// outward in green order; ties go to the candidate found first. It prints its progress line on
// the standard error stream. makeUniformBackwardTable computes the cells of the uniform palette
// of a x b x c levels directly and returns a * b * c (0 when the table cannot be allocated).
// Allocation failures are latched as "can't malloc backwardTable\n".
#pragma once

#include <cstdint>

#include "image/imageinfo.h"

constexpr int BACKWARD_TABLE_SIZE = 32768;

extern uint8_t* backwardTable;  // null when no table is built

inline int backwardTableCell(int r, int g, int b) { return (r >> 3) * 1024 + (g >> 3) * 32 + (b >> 3); }

void makeBackwardTable(int16_t paletteSize, const Palette& palette);
int16_t makeUniformBackwardTable(int16_t redLevels, int16_t greenLevels, int16_t blueLevels);
void freeBackwardTable();

// Test hook: build without the per-channel term tables, as when memory for them is short.
extern bool backwardTableForceSlowMode;
