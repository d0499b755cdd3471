// Shared by the display tests: what the emulated screen left behind, read back.
#pragma once

#include <string>
#include <vector>

#include "display/platform/screenstate.h"
#include "tests/support/testsupport.h"

namespace displaytesting {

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
