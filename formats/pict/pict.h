// Macintosh PICT: the entry points of the format contract (image/imageinfo.h).
#pragma once

#include "image/imageinfo.h"

int16_t pictIdentify(const char* fileName);
