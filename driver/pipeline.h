// The conversion pipeline: one run of the program from the command line to the exit status.
//
// Start-up, MacBinary unwrapping and identification, the decisions (true colour or palette,
// colours wanted, mapping, uniform palette), the quantization pass with its spool file when a
// palette must be computed, then the output pass band by band, and the finish. Temporary files
// are removed on every exit. Returns the exit status (0 or 255).
#pragma once

int chromavMain(int argc, const char* const* argv);

// The uniform palette of 7 x 9 x 4 = 252 colours; entries 252 to 255 black.
#include "image/imageinfo.h"
void fillUniformPalette(Palette& palette);
