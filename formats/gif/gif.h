// GIF87a: the entry points of the format contract (image/imageinfo.h).
#pragma once

#include "image/imageinfo.h"

int16_t gifIdentify(const char* fileName);
