// Pieces of the JPEG codec shared by the writer and the reader: block types, the zigzag order,
// the base quantization tables, the Huffman code tables and the module state of both halves.
// Only formats/jpeg/*.cpp and the codec's tests include this; the rest of the program sees
// formats/jpeg/jpeg.h.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "image/byteorder.h"
#include "image/bytesource.h"
#include "image/imageinfo.h"

// One 8x8 block of coefficients in natural order: index = row * 8 + column, row being the
// vertical frequency. Index 0 is DC.
using CoefBlock = std::array<int16_t, 64>;
// One 8x8 block of level-shifted samples (component value - 128), row-major.
using SampleBlock = std::array<int8_t, 64>;
using QuantTable = std::array<uint16_t, 64>;

// zigzagOrder[k] is the natural index of the k-th coefficient in scan order.
extern const std::array<uint8_t, 64> zigzagOrder;

// The example luminance and chrominance quantization tables the quality factor scales,
// natural order.
extern const QuantTable baseLumQuant;
extern const QuantTable baseChromQuant;

// One code of a per-symbol code list: right-aligned code and its length (0 = no code).
struct HuffCode {
  uint16_t code = 0;
  uint8_t length = 0;
};
// A per-symbol code list: 12 symbols for a DC table, 256 for an AC table.
struct HuffEncodeTable {
  int symbols = 0;
  std::array<HuffCode, 256> codes{};
};
// The writer's four tables: DC luminance, DC chrominance, AC luminance, AC chrominance.
extern const HuffEncodeTable dcLumCodes;
extern const HuffEncodeTable dcChromCodes;
extern const HuffEncodeTable acLumCodes;
extern const HuffEncodeTable acChromCodes;

// Decoding table indexed by code length 0..16. Entry 0 never holds codes.
struct HuffDecodeLength {
  uint16_t minCode = 0xFFFF;
  uint16_t maxCode = 0xFFFF;  // 0xFFFF when the length has no codes
  uint16_t count = 0;
  std::vector<uint8_t> values;  // `count` symbols in increasing code order
};
// Codes of up to this many bits are resolved by one table lookup when decoding.
constexpr int HUFF_LOOKUP_BITS = 11;
struct HuffDecodeTable {
  std::array<HuffDecodeLength, 17> lengths{};
  // For each HUFF_LOOKUP_BITS-bit prefix: 0 when the bit-serial search runs past the prefix,
  // else (length << 9) | symbol, or (length << 9) | 0x100 when the search ends in an invalid code.
  std::array<uint16_t, 1 << HUFF_LOOKUP_BITS> lookup{};
  // For AC decoding, each prefix whose code and extra bits both fit in it, for a symbol other
  // than end of block: the coefficient (value << 12) | (run of zeros << 8) | (code and extra
  // bits' length << 4) | code length; 0 for every other prefix.
  std::array<int32_t, 1 << HUFF_LOOKUP_BITS> acLookup{};
  bool defined = false;  // loaded by a DHT segment (or built by huffBuildDecodeTable)
};
// Fills `lookup` from `lengths`; called whenever `lengths` changes.
void huffPrepareLookup(HuffDecodeTable& table);

// Writer state: set up by jpegSetQuality and jpegWriteHeader, used by jpegWriteBand.
struct JpegWriterState {
  FilePtr file;
  // Steps written into DQT, and the multipliers coefficients are quantized with; empty until
  // jpegSetQuality allocates them.
  std::vector<uint16_t> lumQuant, chromQuant, lumMultiplier, chromMultiplier;
  bool paletteInput = false;
  bool greyOutput = false;
  // Y, Cb, Cr of each palette entry, level-shifted.
  std::array<std::array<int8_t, 3>, 256> paletteYCbCr{};
};
// Reader state: set up by jpegReadHeader, used by jpegReadBand.
struct JpegReaderState {
  // The file, header and entropy-coded data alike.
  ByteSource source;
  bool greyInput = false;
  bool ready = false;  // the header was accepted and the source stands at the scan data
  std::array<uint8_t, 3> componentIds{};
  std::array<QuantTable, 2> decodeQuant{};
  std::array<bool, 2> quantDefined{};
  // DC 0, DC 1, AC 0, AC 1.
  std::array<HuffDecodeTable, 4> huffTables{};
};
extern JpegWriterState jpegWriter;
extern JpegReaderState jpegReader;
constexpr int HUFF_DC0 = 0, HUFF_DC1 = 1, HUFF_AC0 = 2, HUFF_AC1 = 3;

// One-time set-up of the module, run by whichever entry point comes first.
void jpegInit();
