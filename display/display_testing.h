// Shared by the display tests: what the emulated screen left behind, read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/platform/screenstate.h"
#include "tests/support/testsupport.h"

namespace displaytesting {

// The SuperVGA screen, and the levels of the uniform palette's red, green and blue: pictures made
// only of these colours are shown exactly, dithering leaving no error.
constexpr int SW = 640, SH = 400;
inline constexpr uint8_t kRedLevels[7] = {0, 42, 85, 127, 170, 212, 255};
inline constexpr uint8_t kGreenLevels[9] = {0, 31, 63, 95, 127, 159, 191, 223, 255};
inline constexpr uint8_t kBlueLevels[4] = {0, 85, 170, 255};

// A PNG capture as red, green, blue; an empty picture when it cannot be read.
testsupport::Picture readPng(const std::string& path);
// The lines of the video trace the run wrote to the file "trace" in `dir`.
std::vector<std::string> traceLines(const testsupport::TempDir& dir);
// The first differing pixel of two pictures `screenWidth` wide, for a readable failure; empty
// when they are equal.
std::string firstDifference(const testsupport::Bytes& got, const testsupport::Bytes& want, int screenWidth);
// The picture left in the screen-state file "screen" in `dir`: false in text mode.
bool screenLeft(const testsupport::TempDir& dir, ScreenPicture& picture);

// A Sun raster file of depth 8 with a colour map: the palette image `indices` (width x height).
testsupport::Bytes makeSun8(uint32_t width, uint32_t height, const testsupport::Bytes& indices, const Palette& palette);
// 216 colours whose components survive both the 6-bit DAC and sixel's percentages exactly, as
// terminals turn a percentage p back into 8 bits both ways, (p * 255 + 50) / 100 and xterm's
// ((p * 65535 + 50) / 100) >> 8 (each of 0, 60, 96, 128, 192, 252, shown as 0, 61, 97, 130,
// 194, 255), and a 640 x 400 picture of them with detail in every row and column, so that a
// pixel out of place shows.
Palette exactPalette();
testsupport::Bytes exactIndices();
// What the screen shows for a palette image of `indices`: red, green, blue per pixel.
testsupport::Bytes shownPixels(const testsupport::Bytes& indices, const Palette& palette);

}  // namespace displaytesting
