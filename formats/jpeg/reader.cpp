// The reader's header: markers and segments up to the start of scan, and the reader's close.
#include "formats/jpeg/huffman.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/markers.h"
#include "image/errorlatch.h"

namespace {

// Thrown once a refusal is latched; jpegReadHeader closes the source and returns 0.
struct Refused {};

[[noreturn]] void refuse(const char* text) {
  setError(text);
  throw Refused{};
}

[[noreturn]] void refuseWith(const char* format, int value) {
  // A message latched earlier is kept, so the first cause is the one reported; the throw happens
  // either way.
  if (errorFlag == 0) setErrorFormat(format, value);
  throw Refused{};
}

// One byte of the header; the end of the file is a refusal wherever it comes.
int readByte(ByteSource& s) {
  uint8_t b = 0;
  if (!s.byte(b)) refuse("unexpected EOF\n");
  return b;
}

int read16(ByteSource& s) {
  const int hi = readByte(s);
  // The high byte is read in its own statement because C++ leaves the evaluation order of the
  // operands of | open, and two reads in one expression could swap the bytes. 0x01 then 0x2C gives
  // 300.
  return hi << 8 | readByte(s);
}

int readLength(ByteSource& s) {
  const int length = jpegReadLength(s);
  // Tested before the length is used, since a length cut off by the end of the data means nothing.
  if (s.failed()) refuse("unexpected EOF\n");
  return length;
}

void skipBytes(ByteSource& s, int count) {
  // A length field of 0 or 1 arrives here as -2 or -1. The sign test comes before the cast, which
  // would turn it into a huge count; nothing is skipped then.
  if (count > 0 && !s.skip(static_cast<uint64_t>(count))) refuse("unexpected EOF\n");
}

void readFrame(ByteSource& s, uint16_t& width, uint16_t& height) {
  const int length = readLength(s);
  // Six fixed bytes plus three per component: 15 for three components, 9 for one.
  if (length != 15 && length != 9) refuse("unsupported components\n");
  if (readByte(s) != 8) refuse("unsupported data precision\n");
  height = static_cast<uint16_t>(read16(s));
  width = static_cast<uint16_t>(read16(s));
  const int components = readByte(s);
  if (components != 1 && components != 3) refuse("unsupported components\n");
  jpegReader.greyInput = components == 1;
  for (int i = 0; i < components; ++i) {
    jpegReader.componentIds[static_cast<size_t>(i)] = static_cast<uint8_t>(readByte(s));
    const int sampling = readByte(s);
    // Horizontal factor in the high four bits, vertical in the low: colour needs a first component
    // sampled 2x1 and the others 1x1, grey a single 1x1.
    const int wanted = (i == 0 && components == 3) ? 0x21 : 0x11;
    if (sampling != wanted) refuse("unsupported component interleave\n");
    if (readByte(s) != (i == 0 ? 0 : 1)) refuse("unsupported quantization table specified\n");
  }
}

// Canonical codes from the counts: the codes of each length follow the last code of the
// length before, doubled. Counts that would need more codes than a length holds, or more than
// 256 symbols in all, describe no prefix code and are refused.
void loadHuffmanTable(ByteSource& s, HuffDecodeTable& table, int& length) {
  // A redefinition starts from nothing, and `defined` stays false until the whole table has been
  // read.
  table = HuffDecodeTable{};
  int total = 0;
  for (int len = 1; len <= 16; ++len) {
    const int count = readByte(s);
    table.lengths[static_cast<size_t>(len)].count = static_cast<uint16_t>(count);
    total += count;
  }
  // The class and id byte, which the caller has read, and the 16 counts.
  length -= 17;
  if (total > 256) refuse("inconsistent huffman table in DHT\n");
  // With two codes of length 2 and three of length 3, length 2 gets codes 0 to 1, the next code 2
  // doubles to 4, and length 3 gets 4 to 6. Reaching exactly 2^len uses up the code space: after
  // two codes of length 1, one more of length 2 makes 5 > 4 and is refused.
  uint32_t code = 0;
  for (int len = 1; len <= 16; ++len) {
    HuffDecodeLength& l = table.lengths[static_cast<size_t>(len)];
    l.minCode = static_cast<uint16_t>(code);
    code += l.count;
    if (code > (1u << len)) refuse("inconsistent huffman table in DHT\n");
    l.maxCode = l.count == 0 ? 0xFFFF : static_cast<uint16_t>(code - 1);
    code *= 2;
  }
  for (int len = 1; len <= 16; ++len) {
    HuffDecodeLength& l = table.lengths[static_cast<size_t>(len)];
    if (l.count == 0) continue;
    l.values.resize(l.count);
    for (uint8_t& v : l.values) v = static_cast<uint8_t>(readByte(s));
    length -= l.count;
  }
  table.defined = true;
  // Has to follow the loops above, as the lookups are derived from the finished `lengths`.
  huffPrepareLookup(table);
}

void readHuffmanTables(ByteSource& s) {
  int length = readLength(s);
  // One segment may hold several tables, and loadHuffmanTable takes each one's size off `length`.
  // A single table of 12 symbols leaves 29 - 17 - 12 = 0; a table that runs past the segment ends
  // below 0 and is refused after the loop.
  while (length > 0) {
    const int classAndId = readByte(s);
    int index = 0;
    switch (classAndId) {
      case 0x00: index = HUFF_DC0; break;
      case 0x01: index = HUFF_DC1; break;
      case 0x10: index = HUFF_AC0; break;
      case 0x11: index = HUFF_AC1; break;
      default: refuse("unsupported huffman table specified in DHT\n");
    }
    loadHuffmanTable(s, jpegReader.huffTables[static_cast<size_t>(index)], length);
  }
  if (length < 0) refuse("bad length on DHT\n");
}

void readQuantTables(ByteSource& s) {
  int length = readLength(s);
  while (length > 0) {
    const int precisionAndId = readByte(s);
    const int id = precisionAndId & 0x0F;
    const int precision = precisionAndId >> 4;
    if (id > 1) refuse("illegal quantization table specified\n");
    if (precision > 1) refuse("illegal table precision specified\n");
    QuantTable& table = jpegReader.decodeQuant[static_cast<size_t>(id)];
    // Steps arrive in scan order and are stored by natural index, so the third one read goes to
    // index 8 (row 1, column 0).
    for (uint8_t natural : zigzagOrder) {
      table[natural] = static_cast<uint16_t>(precision == 0 ? readByte(s) : read16(s));
    }
    jpegReader.quantDefined[static_cast<size_t>(id)] = true;
    // The id byte and 64 one-byte steps make 65; two-byte steps add another 64, giving 129.
    length -= 65 + 64 * precision;
  }
  if (length < 0) refuse("invalid DQT length\n");
}

// A scan may only use tables that a segment before it defined.
void checkTablesDefined() {
  // Set i means quantization, DC and AC table i together. That holds because readFrame and
  // readScanHeader accept only table 0 for the first component and table 1 for the others.
  const int sets = jpegReader.greyInput ? 1 : 2;
  for (int i = 0; i < sets; ++i) {
    if (!jpegReader.quantDefined[static_cast<size_t>(i)]) {
      refuseWith("quantization table %d used by the scan is not defined\n", i);
    }
    if (!jpegReader.huffTables[static_cast<size_t>(i == 0 ? HUFF_DC0 : HUFF_DC1)].defined ||
        !jpegReader.huffTables[static_cast<size_t>(i == 0 ? HUFF_AC0 : HUFF_AC1)].defined) {
      refuseWith("huffman table set %d used by the scan is not defined\n", i);
    }
  }
}

// The scan header's component parameters (count, identifiers) do not match the frame.
constexpr const char* kBadScanComponents = "unsupported component spec in SOS\n";

void readScanHeader(ByteSource& s) {
  const int length = readLength(s);
  // One count byte, two bytes per component and three closing bytes: 10 for three components, 6
  // for one.
  if (length != 10 && length != 6) refuse(kBadScanComponents);
  const int components = readByte(s);
  if (components != (jpegReader.greyInput ? 1 : 3)) refuse(kBadScanComponents);
  for (int i = 0; i < components; ++i) {
    if (readByte(s) != jpegReader.componentIds[static_cast<size_t>(i)]) {
      refuse(kBadScanComponents);
    }
    if (readByte(s) != (i == 0 ? 0x00 : 0x11)) refuse("unsupported huffman tables specified in SOS\n");
  }
  if (readByte(s) != 0) refuse("illegal start of spectral selection\n");
  if (readByte(s) != 63) refuse("illegal end of spectral selection\n");
  if (readByte(s) != 0) refuse("illegal sa bit position\n");
  // Left until the scan header because table segments may come before or after the frame header,
  // in any order.
  checkTablesDefined();
}

// Reads segments until the scan header has been accepted.
void readSegments(ByteSource& s, uint16_t& width, uint16_t& height) {
  for (;;) {
    const int marker = jpegReadMarker(s);
    // The end has to be tested first: -1 has all bits set and would pass the kNotAMarker test as
    // well.
    if (marker < 0) refuse("unexpected EOF\n");
    if (marker & kNotAMarker) refuseWith("expected marker prefix, got %02x\n", marker & 0xFF);
    switch (marker) {
      case 0xC0: readFrame(s, width, height); break;
      case 0xC1: case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7:
      case 0xC9: case 0xCA: case 0xCB: case 0xCD: case 0xCE: case 0xCF:
        // refuse never returns, so this case and the similar ones below need no break.
        refuse("not baseline DCT frame\n");
      case 0xCC: refuse("arithmetic coding not allowed in baseline system\n");
      case 0xC4: readHuffmanTables(s); break;
      case 0xDB: readQuantTables(s); break;
      case 0xDA: readScanHeader(s); return;
      case 0xDC: {
        if (readLength(s) != 2) refuse("invalid DNL\n");
        // Replaces the height of a frame header read earlier.
        height = static_cast<uint16_t>(read16(s));
        break;
      }
      case 0xDD: {
        if (readLength(s) != 2) refuse("illegal DRI\n");
        read16(s);  // restart markers are recognised where they stand in the data
        break;
      }
      case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD4: case 0xD5: case 0xD6: case 0xD7:
        refuse("unexpected RST\n");
      case 0xD8: refuse("duplicate SOI marker\n");
      case 0xD9: refuse("unexpected EOI\n");
      case 0xDE: refuse("hierarchical progression not allowed in baseline system\n");
      case 0xDF: refuse("cannot expand image in baseline system\n");
      default:
        if (marker == 0xC8 || marker >= 0xE0) {  // JPG, APPn, JPGn, COM
          skipBytes(s, readLength(s));
          break;
        }
        // Only codes below 0xC0 get here; the rest are handled above.
        refuseWith("unknown marker code %02x\n", marker);
    }
  }
}

void forgetReaderTables() {
  // Without this, tables left from one file would satisfy checkTablesDefined for the next file
  // that fails to define its own.
  for (HuffDecodeTable& t : jpegReader.huffTables) t = HuffDecodeTable{};
  jpegReader.decodeQuant = {};
  jpegReader.quantDefined = {};
  jpegReader.componentIds = {};
  jpegReader.greyInput = false;
}

}  // namespace

// The bytes FF FF DB give 0xDB, while a first byte of 0x41 gives 0x141, outside the range of real
// marker codes.
int jpegReadMarker(ByteSource& source) {
  int b = source.nextByteOrEnd();
  if (b < 0) return -1;
  if (b != 0xFF) return kNotAMarker | b;
  do {
    b = source.nextByteOrEnd();
  } while (b == 0xFF);
  return b;
}

// Can be negative, as a field of 0 gives -2; callers check `failed()` before relying on the value.
int jpegReadLength(ByteSource& source) { return source.getBE16() - 2; }

int16_t jpegReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                       Palette& palette) {
  jpegInit();
  // Drops the previous file and its tables before the new one is opened.
  jpegCloseReader();
  numColours = 0;
  ByteSource& s = jpegReader.source;
  if (!s.open(fileName)) {
    if (errorFlag == 0) setErrorFormat("Can't open %s \n", fileName);
    return 0;
  }
  try {
    if (jpegReadMarker(s) != 0xD8) refuse("invalid JPEG file (no SOI marker)\n");
    // Width and height are stored as they are parsed, so a later refusal can leave them changed
    // although 0 is returned.
    readSegments(s, width, height);
  } catch (const Refused&) {
    jpegCloseReader();
    return 0;
  }
  // Grey images are given a ramp palette in which entry i is grey level i. For colour, numColours
  // stays 0 and the palette is left untouched.
  if (jpegReader.greyInput) {
    numColours = 256;
    for (int i = 0; i < 256; ++i) {
      const auto v = static_cast<uint8_t>(i);
      palette[static_cast<size_t>(i)] = {v, v, v};
    }
  }
  // Has to wait for readSegments, which returns with the source just past the scan header, at the
  // first byte of coded data.
  huffStartScan(s);
  jpegReader.ready = true;
  return static_cast<int16_t>(height);
}

// Also run at the start of jpegReadHeader and after a refusal, so it must cope with no open file
// and with a half-read header.
void jpegCloseReader() {
  huffEndScan();
  jpegReader.ready = false;
  jpegReader.source.close();
  forgetReaderTables();
}
