// Helpers for the GIF tests: hand-made files and code streams, a parser for the files we write,
// and in-process encoding and decoding through the module's entry points.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image/imageinfo.h"

namespace giftest {

using Bytes = std::vector<uint8_t>;
using Code = std::pair<int, int>;  // value, width in bits

// Packs codes least significant bit first; the last byte is padded with zero bits.
Bytes packCodes(const std::vector<Code>& codes);

// Builds a code stream with the widths a decoder reads them at: the width grows after the entry
// that reaches 2^width is added, an entry is added for every code but the first after a clear
// code (or the start), and no entry goes beyond 4095.
class CodeStream {
 public:
  explicit CodeStream(int minCodeSize);
  CodeStream& clear();
  CodeStream& code(int value);
  CodeStream& end();
  int clearCode() const { return 1 << m_; }
  int endCode() const { return (1 << m_) + 1; }
  int width() const { return width_; }
  int nextFree() const { return nextFree_; }
  const std::vector<Code>& codes() const { return codes_; }
  Bytes bytes() const { return packCodes(codes_); }

 private:
  int m_;
  int width_;
  int nextFree_;
  bool first_ = true;
  std::vector<Code> codes_;
};

// The data sub-blocks of `payload`: block sizes taken from `sizes` in turn (the last repeats),
// each at most 255, then the zero-length terminator.
Bytes subBlocks(const Bytes& payload, const std::vector<size_t>& sizes = {255});

// A GIF87a file around the given code size and sub-block bytes. Fields can be spoiled to make the
// refusals.
struct GifFile {
  const char* signature = "GIF87a";
  uint16_t width = 1;
  uint16_t height = 1;
  bool globalTable = true;
  int globalBits = 1;  // table of 2^bits entries
  uint8_t reserved = 0;  // byte 12
  std::vector<PaletteEntry> palette;  // padded with black to the table size
  Bytes beforeImage;  // e.g. an extension block
  uint8_t imageFlags = 0;
  std::vector<PaletteEntry> localPalette;  // written when imageFlags has bit 7
  int minCodeSize = 2;
  Bytes data;  // sub-blocks, terminator included
  bool trailer = true;
};
Bytes buildGif(const GifFile& file);

// What a file we wrote holds.
struct Parsed {
  bool ok = false;
  std::string problem;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t screenFlags = 0;
  std::vector<PaletteEntry> palette;  // the whole global table
  uint8_t imageFlags = 0;
  int minCodeSize = 0;
  std::vector<size_t> blockSizes;  // data sub-blocks, terminator not included
  Bytes payload;                   // the sub-blocks' bytes joined
  size_t trailingBytes = 0;        // bytes after the 0x3B trailer
};
Parsed parseGif(const Bytes& file);

// Reads the codes of a payload the way our encoder writes them, for an image of `pixels`
// pixels: the width grows when an entry reaching 2^width is added, a full table is followed by a
// clear code at width 12, and the code after the last string is the end code at the width then
// in force. Stops at the end code or at the first code that cannot be right; `problem` says why.
struct Trace {
  std::vector<Code> codes;
  std::string problem;
  size_t pixels = 0;         // pixels the codes stand for
  size_t leftoverBits = 0;   // bits after the end code
};
Trace traceCodes(const Bytes& payload, int minCodeSize, size_t pixels);

// Writes an image of palette indices (rows from the top) with the module's writer, one
// gifWriteBand call per row. Returns the file's bytes; the latch is left as the writer left it.
Bytes writeWithModule(const std::string& path, uint16_t width, uint16_t height, int16_t colours,
                      const Palette& palette, const Bytes& indices);

// Reads a file with the module's reader in bands of `bandRows` rows. Pixels the reader does not
// deliver keep the value `untouched`.
struct Decoded {
  int16_t result = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  int16_t colours = 0;
  Palette palette{};
  Bytes indices;
  std::string error;  // latched text, empty when nothing was latched
};
Decoded readWithModule(const std::string& path, int bandRows = 8, uint8_t untouched = 0xEE);

// A palette of distinct colours (entry i differs from every other), for checks through peers
// that see only red, green and blue.
Palette distinctPalette(int colours, uint32_t seed = 1);
// Deterministic pseudo-random indices below `colours`, with runs so that strings form.
Bytes patternIndices(uint16_t width, uint16_t height, int colours, uint32_t seed = 1);

}  // namespace giftest
