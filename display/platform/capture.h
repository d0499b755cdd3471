// Writing a picture of the screen to a PNG file (8-bit red, green, blue).
#pragma once

#include <string>

#include "display/platform/screenstate.h"

// False when the file cannot be written; a partly written file is removed.
bool writePictureAsPng(const std::string& path, const ScreenPicture& picture);
