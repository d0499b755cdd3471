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

}  // namespace displaytesting
