// Identification of the input by its contents.
//
// checkAndFix runs the format's signature test on the name; when that fails and the name has no
// '.', it tries the name with each of the format's extensions in turn and, at the first that is
// accepted, replaces the name with the completed one. Returns 1 when the format was recognised.
// A completed name that would not fit a name slot is not tried.
#pragma once

#include <cstdint>
#include <string>

#include "image/imageinfo.h"

int16_t checkAndFix(int fileType, std::string& fileName);

// Tries the formats in the driver's order; FT_NONE when none accepts.
FileType identifyInput(std::string& fileName);
