#include "formats/pict/pict.h"

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "image/byteorder.h"
#include "image/bytesource.h"
#include "image/errorlatch.h"
#include "image/packbits.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------

constexpr const char* kCantOpen = "can't open PICT input buffer/n";
constexpr const char* kUnknownVersion = "unknown PICT version\n";
constexpr const char* kNoRecord = "can't malloc pixMap descriptor\n";
constexpr const char* kNoColourTable = "can't malloc PICT colour table\n";
constexpr const char* kNoScanLineTable = "can't malloc PICT scan line table\n";
constexpr const char* kNoPixMaps = "no pixMaps found in PICT\n";
constexpr const char* kEmptyFrame = "empty PICT picture frame\n";
constexpr const char* kPixMapTruncated = "PICT pixMap runs past the end of the file\n";
constexpr const char* kReadError = "error reading PICT file\n";

constexpr const char* kQuickTimeSkipped = "Warning: PICT QuickTime-compressed image skipped (it cannot be decoded)\n";

constexpr int64_t kPictureFrameOffset = 514;

// The drawing the reader leaves out, by kind, in the order the warning names them.
enum DrawingKind : uint8_t {
  kText = 1 << 0,
  kLines = 1 << 1,
  kRectangles = 1 << 2,
  kRoundedRectangles = 1 << 3,
  kOvals = 1 << 4,
  kArcs = 1 << 5,
  kPolygons = 1 << 6,
  kRegions = 1 << 7,
};
constexpr const char* kDrawingKindNames[] = {"text",  "lines", "rectangles", "rounded rectangles",
                                             "ovals", "arcs",  "polygons",   "regions"};

struct Rect {
  int16_t top = 0;
  int16_t left = 0;
  int16_t bottom = 0;
  int16_t right = 0;
};

struct TableEntry {
  bool present = false;
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
};

// One bit map or pixel map of the picture.
struct PixMapRecord {
  uint16_t rowBytes = 0;
  Rect bounds, source, destination;
  uint16_t packType = 0;
  uint16_t pixelSize = 0;
  uint16_t cmpCount = 0;
  uint16_t cmpSize = 0;
  uint16_t pixelType = 0;
  uint16_t mode = 0;
  uint16_t coloursRead = 0;
  // For a bit map: what each source bit (0, 1) puts down under the transfer mode, the value 0
  // (the background colour) or 1 (the foreground colour), or kLeftAlone.
  std::array<int8_t, 2> bitDrawn{0, 1};
  // Entries 0 .. size - 1 of the map's colour table (at most 256); empty for direct pixels.
  std::vector<TableEntry> colourTable;
  // Where the stored rows lie. Unpacked rows follow each other from `firstRow`, `storedRowBytes`
  // each; packed rows are listed one by one (the data after each row's byte count, and that
  // count), since their lengths differ.
  int32_t rowCount = 0;
  bool packedRows = false;
  int64_t firstRow = 0;
  uint32_t storedRowBytes = 0;
  std::vector<int64_t> rowOffsets;
  std::vector<uint16_t> rowLengths;
};

constexpr int8_t kLeftAlone = -1;

struct PictReader {
  ByteSource source;
  bool ready = false;  // the header was read; bands may be composed
  int version = 0;
  int32_t frameLeft = 0;
  int32_t frameTop = 0;
  int32_t frameWidth = 0;
  int32_t currentRow = 0;
  bool trueColour = false;
  int16_t numColours = 0;
  // The version 2 header (opcode 0x0C00), when one was met: an extended header (version -2)
  // gives the resolution the picture was drawn at and the rectangle it was drawn in.
  bool headerSeen = false;
  bool extendedHeader = false;
  uint32_t horizontalResolution = 0;  // 16.16 fixed point, dots per inch
  uint32_t verticalResolution = 0;
  Rect sourceRect;
  // The port's foreground and background colours as the opcodes so far have set them; a bit map
  // is drawn in them.
  TableEntry foreground{true, 0, 0, 0};
  TableEntry background{true, 255, 255, 255};
  std::vector<PixMapRecord> records;
  std::vector<uint8_t> unpackedRow;  // one packed row unpacked
  // What the scan met and skipped that would have drawn something.
  bool quickTimeSkipped = false;  // opcodes 0x8200 and 0x8201: an image the reader cannot decode
  uint8_t drawingSkipped = 0;     // DrawingKind bits
};
PictReader reader;

// A stored row, packed or not, is at most 65535 bytes long, so the source's buffer holds any
// row whole and rows are unpacked and converted where they lie in it.
static_assert(ByteSource::kDefaultBufferSize > 0xFFFF);

void releaseReader() {
  reader.source.close();
  reader.ready = false;
  std::vector<PixMapRecord>().swap(reader.records);
  std::vector<uint8_t>().swap(reader.unpackedRow);
}

// The opcode stream is read by the source's all-ones rule: a byte past the end of the file
// reads as 0xFF and marks the source failed(), which ends the scan. A skip past the end goes to
// the end and marks it failed too; once failed, skips move nothing.
void runToEnd(ByteSource& in) {
  in.seek(in.limit());
  in.nextByteOrEnd();  // at the limit: latches failed()
}

void skipBytes(ByteSource& in, int64_t count) {
  if (count <= 0 || in.failed()) return;
  if (!in.skip(static_cast<uint64_t>(count))) runToEnd(in);
}

// A big-endian word, each missing byte 0xFF: a word cut after its high byte keeps it (where the
// source's getBE16 gives 0xFFFF), as the fields of a version 2 header cut by the file's end
// have always been read.
uint16_t readWord(ByteSource& in) {
  const int hi = in.nextByteOrEnd() & 0xFF;
  const int lo = in.nextByteOrEnd() & 0xFF;
  return static_cast<uint16_t>(hi << 8 | lo);
}

uint32_t readDword(ByteSource& in) {
  const uint32_t hi = readWord(in);
  return hi << 16 | readWord(in);
}

int16_t readSignedWord(ByteSource& in) { return static_cast<int16_t>(readWord(in)); }

Rect readRect(ByteSource& in) {
  Rect r;
  r.top = readSignedWord(in);
  r.left = readSignedWord(in);
  r.bottom = readSignedWord(in);
  r.right = readSignedWord(in);
  return r;
}

// A region or polygon: a size that counts its own two bytes, then the rest. A size below 2 has
// nothing after it.
void skipRegion(ByteSource& in) { skipBytes(in, static_cast<int64_t>(readWord(in)) - 2); }

// A pixel pattern of opcodes 0x0012 to 0x0014.
void skipPixPattern(ByteSource& in) {
  const uint16_t type = readWord(in);
  skipBytes(in, 8);
  if (type == 2) {
    skipBytes(in, 6);
    return;
  }
  skipBytes(in, 4);
  const uint16_t rowBytes = readWord(in) & 0x7FFF;
  const int16_t top = readSignedWord(in);
  skipBytes(in, 2);  // left
  const int16_t bottom = readSignedWord(in);
  skipBytes(in, 44);
  const uint16_t tableSize = readWord(in);
  skipBytes(in, (static_cast<int64_t>(tableSize) + 1) * 8);
  const int32_t rows = std::max<int32_t>(0, bottom - top);
  if (rowBytes < 8) {
    skipBytes(in, static_cast<int64_t>(rows) * rowBytes);
    return;
  }
  for (int32_t row = 0; row < rows && !in.failed(); ++row) {
    skipBytes(in, rowBytes > 250 ? readWord(in) : in.getByte());
  }
}

enum class RowCounts { Plausible, Implausible, PastTheEnd };

// Fills the record's table of packed rows from the source's position, with one-byte or two-byte
// counts. Plausible when every count can be that of a packed row of rowBytes bytes: at least a
// header and a byte, and at most a header per byte; PastTheEnd when a row runs past the file.
// The counts are read by checked calls, so a try that fails leaves the source fit for another.
RowCounts readRowCounts(ByteSource& in, PixMapRecord& record, bool wideCounts) {
  record.rowOffsets.clear();
  record.rowLengths.clear();
  const uint32_t largest = 2u * record.rowBytes + 2u;
  const size_t countBytes = wideCounts ? 2 : 1;
  bool plausible = true;
  for (int32_t row = 0; row < record.rowCount; ++row) {
    uint8_t stored[2] = {0, 0};
    if (!in.read(stored, countBytes)) return RowCounts::PastTheEnd;
    const uint16_t count = wideCounts ? loadBE16(stored) : stored[0];
    if (count < 2 || count > largest) plausible = false;
    record.rowOffsets.push_back(in.tell());
    record.rowLengths.push_back(count);
    if (!in.skip(count)) return RowCounts::PastTheEnd;
  }
  return plausible ? RowCounts::Plausible : RowCounts::Implausible;
}

// The byte counts are one byte, or a word when rowBytes is above 250. Some writers size them by
// another rule (a word above 200 bytes, counting 3 bytes per direct pixel); when the counts read
// by the rule cannot be those of the packed rows, the other size is tried and kept only if every
// count it gives can be. False when the rows, read by the rule, run past the end of the file.
bool listPackedRows(ByteSource& in, PixMapRecord& record) {
  const int64_t start = in.tell();
  const bool wideCounts = record.rowBytes > 250;
  if (readRowCounts(in, record, wideCounts) == RowCounts::Plausible) return true;
  in.seek(start);
  if (readRowCounts(in, record, !wideCounts) == RowCounts::Plausible) return true;
  in.seek(start);
  return readRowCounts(in, record, wideCounts) != RowCounts::PastTheEnd;
}

// Notes where the record's stored rows lie and moves past them. False (with a message latched)
// when they cannot be listed or run past the end of the file.
bool locateRows(ByteSource& in, PixMapRecord& record) {
  record.rowCount = std::max<int32_t>(0, record.bounds.bottom - record.bounds.top);
  bool inside = true;
  if (record.rowBytes < 8 || record.packType == 1 || record.packType == 2) {
    record.storedRowBytes = record.rowBytes;
    if (record.rowBytes >= 8 && record.packType == 2) record.storedRowBytes = record.rowBytes * 3u / 4u;
    record.firstRow = in.tell();
    skipBytes(in, static_cast<int64_t>(record.rowCount) * record.storedRowBytes);
    inside = !in.failed();
  } else {
    record.packedRows = true;
    try {
      record.rowOffsets.reserve(static_cast<size_t>(record.rowCount));
      record.rowLengths.reserve(static_cast<size_t>(record.rowCount));
    } catch (const std::bad_alloc&) {
      setError(kNoScanLineTable);
      return false;
    }
    inside = listPackedRows(in, record);
  }
  if (!inside) setError(kPixMapTruncated);
  return inside;
}

// What the 0 and 1 bits of a bit map put down under a transfer mode. A bit map is drawn in the
// port's colours: under srcCopy set bits take the foreground colour and clear bits the
// background colour; the "or" modes draw only the bits that take the foreground colour, the
// "bic" modes only those that take the background colour, and leave the others as they are;
// the "not" modes invert the source first. An exclusive or (which inverts what lies below) is
// taken as the "or" mode, which it equals over the white of an empty sheet in black ink; the
// transparent mode leaves the background-coloured bits alone as srcOr does. Dithering (64)
// changes nothing here; other modes copy.
std::array<int8_t, 2> bitsUnderMode(uint16_t mode) {
  constexpr uint16_t kDitherCopy = 64, kTransparent = 36;
  const uint16_t m = mode & static_cast<uint16_t>(~kDitherCopy);
  switch (m) {
    case 1: case 2: case kTransparent: return {kLeftAlone, 1};  // srcOr, srcXor, transparent
    case 3: return {kLeftAlone, 0};                             // srcBic
    case 4: return {1, 0};                                      // notSrcCopy
    case 5: case 6: return {1, kLeftAlone};                     // notSrcOr, notSrcXor
    case 7: return {0, kLeftAlone};                             // notSrcBic
    default: return {0, 1};                                     // srcCopy and the rest
  }
}

// An RGB colour of opcodes 0x001A and 0x001B and of colour tables: red, green, blue, 16 bits
// each, of which the high byte is kept.
TableEntry readRGBColour(ByteSource& in) {
  TableEntry e;
  e.present = true;
  e.red = static_cast<uint8_t>(readWord(in) >> 8);
  e.green = static_cast<uint8_t>(readWord(in) >> 8);
  e.blue = static_cast<uint8_t>(readWord(in) >> 8);
  return e;
}

// The fields between a map's bounds and its colour table. A bit map has none: it holds one bit
// per pixel, unpacked unless its rows are long.
void readMapFields(ByteSource& in, PixMapRecord& record, bool isPixMap) {
  if (!isPixMap) {
    record.packType = 0;
    record.pixelSize = 1;
    record.cmpCount = 1;
    record.cmpSize = 1;
    return;
  }
  skipBytes(in, 2);  // version
  record.packType = readWord(in);
  skipBytes(in, 4 + 4 + 4);  // packed size, horizontal and vertical resolution
  record.pixelType = readWord(in);
  record.pixelSize = readWord(in);
  record.cmpCount = readWord(in);
  record.cmpSize = readWord(in);
  skipBytes(in, 4 + 4 + 4);  // plane bytes, table handle, reserved
}

// The colours of a bit map or an indexed pixel map. A bit map takes the port's background and
// foreground colours. A pixel map's own table (flags bit 15 clear) gives each entry's pixel
// value in its value field, in any order; a device's table (bit 15 set) keeps other information
// there, and its entries take the values 0, 1, 2, ... in the order stored. Values beyond the 256
// a palette holds match no pixel here; of two entries for one value the later counts. False
// (with a message latched) when the table cannot be had.
bool readColourTable(ByteSource& in, PixMapRecord& record, bool isPixMap) {
  try {
    record.colourTable.assign(isPixMap ? 256 : 2, TableEntry{});
  } catch (const std::bad_alloc&) {
    setError(kNoColourTable);
    return false;
  }
  if (!isPixMap) {
    record.colourTable[0] = reader.background;
    record.colourTable[1] = reader.foreground;
    record.coloursRead = 2;
    return true;
  }
  skipBytes(in, 4);  // seed
  const bool deviceTable = (readWord(in) & 0x8000) != 0;
  const uint32_t entries = static_cast<uint32_t>(readWord(in)) + 1;
  size_t used = 0;
  for (uint32_t i = 0; i < entries && !in.failed(); ++i) {
    const uint32_t value = readWord(in);
    const uint32_t index = deviceTable ? i : value;
    const TableEntry e = readRGBColour(in);
    if (index >= record.colourTable.size()) continue;
    if (!record.colourTable[index].present) ++record.coloursRead;
    record.colourTable[index] = e;
    used = std::max<size_t>(used, index + 1);
  }
  record.colourTable.resize(used);
  return true;
}

// Reads one bit map or pixel map opcode into a new record at the end of the list. False when
// the scan must end (a message is then latched).
bool readPixMap(ByteSource& in, uint16_t opcode) {
  PixMapRecord record;
  const bool direct = opcode == 0x009A || opcode == 0x009B;
  const bool hasMask = (opcode & 1) != 0;

  if (direct) skipBytes(in, 4);  // base address
  const uint16_t rowBytesField = readWord(in);
  const bool isPixMap = (rowBytesField & 0x8000) != 0;
  record.rowBytes = rowBytesField & 0x7FFF;
  record.bounds = readRect(in);
  readMapFields(in, record, isPixMap);
  if (!direct && !readColourTable(in, record, isPixMap)) return false;
  record.source = readRect(in);
  record.destination = readRect(in);
  record.mode = readWord(in);
  if (!isPixMap) record.bitDrawn = bitsUnderMode(record.mode);
  if (hasMask) skipRegion(in);
  if (!locateRows(in, record)) return false;
  try {
    reader.records.push_back(std::move(record));
  } catch (const std::bad_alloc&) {
    setError(kNoRecord);
    return false;
  }
  return true;
}

// The 24 bytes of the version 2 header. The first one met counts. An extended header is
// version -2, a reserved word, the horizontal and vertical resolution, the rectangle the
// picture's coordinates refer to at that resolution, and 4 reserved bytes; a plain one (version
// -1) holds a fixed-point frame, not used.
void readVersionTwoHeader(ByteSource& in) {
  if (reader.headerSeen) {
    skipBytes(in, 24);
    return;
  }
  reader.headerSeen = true;
  reader.extendedHeader = readWord(in) == 0xFFFE;
  skipBytes(in, 2);
  reader.horizontalResolution = readDword(in);
  reader.verticalResolution = readDword(in);
  reader.sourceRect = readRect(in);
  skipBytes(in, 4);
}

// A colour of opcodes 0x000E and 0x000F: one of the eight colours of the first QuickDraw, by
// its code, shown as Color QuickDraw shows it (Inside Macintosh, the QDColors table). A code
// that names none of them leaves the colour as it was.
void setEightColour(TableEntry& colour, uint32_t code) {
  struct Named {
    uint32_t code;
    uint8_t red, green, blue;
  };
  static constexpr Named kColours[] = {
      {33, 0x00, 0x00, 0x00},   // black
      {69, 0xFC, 0xF3, 0x05},   // yellow
      {137, 0xF2, 0x08, 0x84},  // magenta
      {205, 0xDD, 0x08, 0x06},  // red
      {273, 0x02, 0xAB, 0xEA},  // cyan
      {341, 0x00, 0x64, 0x11},  // green
      {409, 0x00, 0x00, 0xD4},  // blue
      {30, 0xFF, 0xFF, 0xFF},   // white
  };
  for (const Named& c : kColours) {
    if (c.code == code) colour = {true, c.red, c.green, c.blue};
  }
}

// The data of the opcodes that come in ranges of one shape: the drawing opcodes, whose shape
// the range gives (a rectangle, an oval, an arc, a region, ...; the "same" variants repeat the
// last shape and hold nothing), and the reserved opcodes, whose size the range gives.
void skipRangeData(ByteSource& in, uint16_t op) {
  auto inRange = [op](uint16_t low, uint16_t high) { return op >= low && op <= high; };
  if (inRange(0x0024, 0x0027) || inRange(0x002D, 0x002F) || inRange(0x0092, 0x0097) ||
      inRange(0x009C, 0x009F) || inRange(0x00A2, 0x00AF)) {
    skipBytes(in, readWord(in));
  } else if (inRange(0x0030, 0x0037) || inRange(0x0040, 0x0047) || inRange(0x0050, 0x0057)) {
    skipBytes(in, 8);
  } else if (inRange(0x0038, 0x003F) || inRange(0x0048, 0x004F) || inRange(0x0058, 0x005F) ||
             inRange(0x0078, 0x007F) || inRange(0x0088, 0x008F)) {
    // the same shape again: no data
  } else if (inRange(0x0060, 0x0067)) {
    skipBytes(in, 12);
  } else if (inRange(0x0068, 0x006F)) {
    skipBytes(in, 4);
  } else if (inRange(0x0070, 0x0077) || inRange(0x0080, 0x0087)) {
    skipRegion(in);
  } else if (inRange(0x00B0, 0x00CF)) {
    // reserved, no data
  } else if (inRange(0x00D0, 0x00FE) || inRange(0x8100, 0xFFFE)) {
    skipBytes(in, readDword(in));
  } else if (inRange(0x0100, 0x01FF)) {
    skipBytes(in, 2);
  } else if (inRange(0x0200, 0x0BFF)) {
    skipBytes(in, 4);
  } else if (inRange(0x0C01, 0x7EFF)) {
    skipBytes(in, 24);
  } else if (inRange(0x7F00, 0x7FFF)) {
    skipBytes(in, 254);
  }
  // 0x8000 to 0x80FF: reserved, no data.
}

enum class Next { Continue, End, Failed };

// Skips or reads the data of one opcode and says how the scan goes on.
Next readOpcodeData(ByteSource& in, uint16_t op) {
  constexpr Next more = Next::Continue;
  switch (op) {
    case 0x0000: return more;
    case 0x0001: skipRegion(in); return more;
    case 0x0002: case 0x0009: case 0x000A: skipBytes(in, 8); return more;
    case 0x0003: case 0x0005: case 0x0008: case 0x000D: case 0x0015: case 0x0016: case 0x0023:
      skipBytes(in, 2);
      return more;
    case 0x0004: case 0x0011: skipBytes(in, 1); return more;
    case 0x0006: case 0x0007: case 0x000B: case 0x000C: case 0x0021:
      skipBytes(in, 4);
      return more;
    case 0x000E: setEightColour(reader.foreground, readDword(in)); return more;
    case 0x000F: setEightColour(reader.background, readDword(in)); return more;
    case 0x001A: reader.foreground = readRGBColour(in); return more;
    case 0x001B: reader.background = readRGBColour(in); return more;
    case 0x0010: case 0x0020: skipBytes(in, 8); return more;
    case 0x0012: case 0x0013: case 0x0014: skipPixPattern(in); return more;
    case 0x0017: case 0x0018: case 0x0019: case 0x001C: case 0x001E: return more;
    case 0x001D: case 0x001F: case 0x0022: skipBytes(in, 6); return more;
    case 0x0028: case 0x002C: skipBytes(in, 4); skipBytes(in, in.getByte()); return more;
    case 0x0029: case 0x002A: skipBytes(in, 1); skipBytes(in, in.getByte()); return more;
    case 0x002B: skipBytes(in, 2); skipBytes(in, in.getByte()); return more;
    case 0x0090: case 0x0091: case 0x0098: case 0x0099: case 0x009A: case 0x009B:
      return readPixMap(in, op) ? more : Next::Failed;
    case 0x00A0: skipBytes(in, 2); return more;
    case 0x00A1: skipBytes(in, 2); skipBytes(in, readWord(in)); return more;
    case 0x00FF: case 0xFFFF: return Next::End;
    case 0x0C00: readVersionTwoHeader(in); return more;
    default: skipRangeData(in, op); return more;
  }
}

// The kind of drawing an opcode does, 0 for one that draws nothing the reader leaves out. Of
// each shape's eight opcodes (and of the eight that repeat the last shape) the first five draw:
// frame, paint, erase, invert and fill; the other three are reserved.
uint8_t drawingKindOf(uint16_t op) {
  if (op >= 0x0028 && op <= 0x002B) return kText;
  if (op >= 0x0020 && op <= 0x0023) return kLines;
  if (op < 0x0030 || op > 0x008F || (op & 0x07) > 4) return 0;
  static constexpr uint8_t kShapes[] = {kRectangles, kRoundedRectangles, kOvals, kArcs, kPolygons, kRegions};
  return kShapes[(op - 0x0030) >> 4];
}

// Notes what an opcode the reader skips would have drawn.
void noteSkippedDrawing(uint16_t op) {
  if (op == 0x8200 || op == 0x8201) reader.quickTimeSkipped = true;
  reader.drawingSkipped = static_cast<uint8_t>(reader.drawingSkipped | drawingKindOf(op));
}

// Says what the picture is delivered without: a QuickTime image (also when the picture is
// refused, which may be why), and the drawing left out of a picture read with its bit and pixel
// maps. The longest line, every kind named, is 143 characters.
void warnOfSkippedParts(bool pictureRead) {
  if (reader.quickTimeSkipped) setWarning(kQuickTimeSkipped);
  if (reader.drawingSkipped == 0 || !pictureRead || reader.records.empty()) return;
  char line[ERROR_TEXT_SIZE];
  int used = std::snprintf(line, sizeof line, "Warning: PICT drawing left out (only bit and pixel maps are read):");
  const char* separator = " ";
  for (size_t k = 0; k < std::size(kDrawingKindNames); ++k) {
    if ((reader.drawingSkipped & (1u << k)) == 0) continue;
    used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), "%s%s", separator,
                          kDrawingKindNames[k]);
    separator = ", ";
  }
  std::snprintf(line + used, sizeof line - static_cast<size_t>(used), "\n");
  setWarning(line);
}

// Runs through the opcodes up to the end of the picture. False when a bit map or pixel map
// could not be read (its message is latched).
bool scanOpcodes(ByteSource& in) {
  while (true) {
    const uint16_t op = reader.version == 1 ? in.getByte() : readWord(in);
    if (in.failed()) return true;  // the end of the file ends the picture
    noteSkippedDrawing(op);
    const Next next = readOpcodeData(in, op);
    if (next != Next::Continue) return next == Next::End;
    if (in.failed()) return true;
    if (reader.version == 2 && (in.tell() & 1) != 0) skipBytes(in, 1);
  }
}

// The packing-type rules; the first one a record breaks is latched.
const char* packingProblem(const PixMapRecord& r) {
  switch (r.packType) {
    case 0: return r.pixelSize > 8 ? "packing type 0 must be <= 8 bits per pixel\n" : nullptr;
    case 1:
      return (r.pixelSize != 16 && r.pixelSize != 32) ? "packing type 1 must be 16 or 32 bits per pixel\n"
                                                      : nullptr;
    case 2: return r.pixelSize != 32 ? "packing type 2 must be 32 bits per pixel\n" : nullptr;
    case 3: return r.pixelSize != 16 ? "packing type 3 must be 16 bits per pixel\n" : nullptr;
    case 4: return r.pixelSize != 32 ? "packing type 4 must be 32 bits per pixel\n" : nullptr;
    default: return "only packing types 0-4 supported\n";
  }
}

// Packing type 4 stores one plane of rowBytes / 4 bytes per component; with four components
// the first plane is alpha and the colour planes follow it.
int32_t planeCount(const PixMapRecord& r) { return r.cmpCount == 4 ? 4 : 3; }

// The number of bytes one row holds once unpacked.
uint32_t unpackedRowBytes(const PixMapRecord& r) {
  if (!r.packedRows) return r.storedRowBytes;
  if (r.packType == 4) return static_cast<uint32_t>(planeCount(r)) * (r.rowBytes / 4u);
  return r.rowBytes;
}

// Checks every record, merges the colour tables and fills the palette. False when a message
// was latched.
bool decidePalette(int16_t& numColours, Palette& palette) {
  std::array<TableEntry, 256> merged{};
  int highest = -1;
  for (PixMapRecord& r : reader.records) {
    if (r.rowBytes < 8 && r.packType > 1) r.packType = 1;
    if (const char* problem = packingProblem(r)) {
      setError(problem);
      return false;
    }
    if (r.pixelSize > 8) reader.trueColour = true;
    for (size_t i = 0; i < r.colourTable.size(); ++i) {
      const TableEntry& e = r.colourTable[i];
      if (!e.present) continue;
      TableEntry& m = merged[i];
      if (!m.present) {
        m = e;
        highest = std::max(highest, static_cast<int>(i));
      } else if (m.red != e.red || m.green != e.green || m.blue != e.blue) {
        reader.trueColour = true;
      }
    }
  }
  // Maps without any colour table entry have no palette to share: their pixels are delivered
  // as true colour (black).
  if (highest < 0) reader.trueColour = true;
  if (reader.trueColour) {
    numColours = 0;
    return true;
  }
  for (size_t i = 0; i < palette.size(); ++i) {
    const TableEntry& m = merged[i];
    palette[i] = m.present ? PaletteEntry{m.red, m.green, m.blue} : PaletteEntry{0, 0, 0};
  }
  numColours = static_cast<int16_t>(highest + 1);
  return true;
}

// Allocates the buffer packed rows are unpacked into, for the widest of them.
bool allocateRowBuffers() {
  size_t unpacked = 0;
  for (const PixMapRecord& r : reader.records) {
    if (r.packedRows) unpacked = std::max<size_t>(unpacked, unpackedRowBytes(r));
  }
  try {
    reader.unpackedRow.assign(unpacked, 0);
  } catch (const std::bad_alloc&) {
    setError(kNoScanLineTable);
    return false;
  }
  return true;
}

// PackBits, byte-wise: a header n >= 0 is followed by n + 1 literal bytes, a header n < 0 by one
// byte repeated 1 - n times. Decodes `in` into exactly `want` bytes of `out`: a run reaching past
// `want` is cut there, and what the data do not reach is 0.
void unpackBits(const uint8_t* in, size_t inLength, uint8_t* out, size_t want) {
  size_t i = 0, o = 0;
  while (o < want && i < inLength) {
    const auto header = static_cast<int8_t>(in[i++]);
    if (header >= 0) {
      const size_t n = std::min({static_cast<size_t>(header) + 1, inLength - i, want - o});
      std::memcpy(out + o, in + i, n);
      i += static_cast<size_t>(header) + 1;
      o += n;
    } else {
      if (i >= inLength) break;
      const uint8_t value = in[i++];
      const size_t n = std::min(static_cast<size_t>(1 - header), want - o);
      std::memset(out + o, value, n);
      o += n;
    }
  }
  if (o < want) std::memset(out + o, 0, want - o);
}

// PackBits over 16-bit words, as packing type 3 stores its pixels: a header n >= 0 is followed
// by n + 1 literal words, a header n < 0 by one word repeated 1 - n times. Decodes `in` into
// exactly `want` bytes of `out` as unpackBits does: a run reaching past `want` is cut there, and
// what the data do not reach is 0.
void unpackWords(const uint8_t* in, size_t inLength, uint8_t* out, size_t want) {
  size_t i = 0, o = 0;
  while (o < want && i < inLength) {
    const auto header = static_cast<int8_t>(in[i++]);
    if (header >= 0) {
      const size_t bytes = 2 * (static_cast<size_t>(header) + 1);
      const size_t n = std::min({bytes, inLength - i, want - o});
      std::memcpy(out + o, in + i, n);
      i += bytes;
      o += n;
    } else {
      if (inLength - i < 2) break;
      const uint8_t high = in[i], low = in[i + 1];
      i += 2;
      for (auto copies = static_cast<size_t>(1 - header); copies > 0 && o < want; --copies) {
        out[o++] = high;
        if (o < want) out[o++] = low;
      }
    }
  }
  if (o < want) std::memset(out + o, 0, want - o);
}

// The first `bytes` bytes of the record's stored row `row`, unpacked; null (with a message
// latched) when the file cannot give them. An unpacked row is used where it lies in the source's
// buffer and a packed one is unpacked from there, so the bytes stay valid until the next read.
// Rows mostly follow one another, and the source's buffer holds several of them.
const uint8_t* fetchRow(const PixMapRecord& r, int32_t row, size_t bytes) {
  ByteSource& in = reader.source;
  if (!r.packedRows) {
    const int64_t at = r.firstRow + static_cast<int64_t>(row) * r.storedRowBytes;
    if (!in.seek(at) || in.ensure(bytes) < bytes) {
      setError(kReadError);
      return nullptr;
    }
    return in.data();
  }
  const size_t length = r.rowLengths[static_cast<size_t>(row)];
  if (!in.seek(r.rowOffsets[static_cast<size_t>(row)]) || in.ensure(length) < length) {
    setError(kReadError);
    return nullptr;
  }
  uint8_t* out = reader.unpackedRow.data();
  if (r.packType == 3) {
    unpackWords(in.data(), length, out, bytes);
  } else {
    unpackBits(in.data(), length, out, bytes);
  }
  return out;
}

uint8_t widen5(unsigned c) { return static_cast<uint8_t>(c * 8 + c / 4); }

// How many pixels one unpacked row of the record holds; -1 for a layout that is not drawn.
int64_t rowCapacity(const PixMapRecord& r) {
  const auto rowLength = static_cast<int64_t>(unpackedRowBytes(r));
  switch (r.packType) {
    case 0:
      if (r.pixelSize != 1 && r.pixelSize != 2 && r.pixelSize != 4 && r.pixelSize != 8) return -1;
      return rowLength * 8 / r.pixelSize;
    case 1: return rowLength / (r.pixelSize == 32 ? 4 : 2);
    case 2: return rowLength / 3;
    case 3: return rowLength / 2;
    case 4: return r.rowBytes / 4;
    default: return -1;
  }
}

// The bytes of the unpacked row that hold its pixels up to `sourceEnd` (one past the last drawn);
// the component planes of packing type 4 need the whole row.
size_t bytesThrough(const PixMapRecord& r, int64_t sourceEnd) {
  switch (r.packType) {
    case 0: return static_cast<size_t>((sourceEnd * r.pixelSize + 7) / 8);
    case 1: return static_cast<size_t>(sourceEnd * (r.pixelSize == 32 ? 4 : 2));
    case 2: return static_cast<size_t>(sourceEnd * 3);
    case 3: return static_cast<size_t>(sourceEnd * 2);
    default: return unpackedRowBytes(r);
  }
}

// Draws `n` indexed pixels from source pixel `sx0` on: as palette indices (a value outside the
// palette is 0) or, in a true-colour picture, in the map's own colours (black where it has
// none). A bit map's bits are drawn in the port's colours under its mode, or left alone.
void drawIndexedPixels(const PixMapRecord& r, const uint8_t* data, int64_t sx0, size_t n, uint8_t* out) {
  const bool rgb = reader.trueColour;
  const unsigned mask = (1u << r.pixelSize) - 1;
  for (size_t i = 0; i < n; ++i) {
    const int64_t bit = (sx0 + static_cast<int64_t>(i)) * r.pixelSize;
    const unsigned shift = static_cast<unsigned>(8 - r.pixelSize - bit % 8);
    unsigned value = (data[bit / 8] >> shift) & mask;
    if (r.pixelSize == 1) {
      const int8_t drawn = r.bitDrawn[value];
      if (drawn == kLeftAlone) continue;
      value = static_cast<unsigned>(drawn);
    }
    if (!rgb) {
      out[i] = static_cast<uint8_t>(static_cast<int>(value) < reader.numColours ? value : 0);
    } else if (value < r.colourTable.size() && r.colourTable[value].present) {
      const TableEntry& e = r.colourTable[value];
      out[3 * i] = e.red;
      out[3 * i + 1] = e.green;
      out[3 * i + 2] = e.blue;
    } else {
      out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = 0;
    }
  }
}

// Draws `n` direct pixels from source pixel `sx0` on as red, green, blue: 32-bit pixels (an
// ignored byte first), 24-bit ones, 16-bit ones (x rrrrr ggggg bbbbb) or component planes.
void drawDirectPixels(const PixMapRecord& r, const uint8_t* data, int64_t sx0, size_t n, uint8_t* out) {
  if (r.packType == 1 && r.pixelSize == 32) {
    const uint8_t* in = data + sx0 * 4 + 1;
    for (size_t i = 0; i < n; ++i) std::memcpy(out + 3 * i, in + 4 * i, 3);
  } else if (r.packType == 2) {
    std::memcpy(out, data + sx0 * 3, 3 * n);
  } else if (r.packType == 4) {
    const int64_t plane = r.rowBytes / 4;
    const uint8_t* red = data + (planeCount(r) - 3) * plane + sx0;
    const uint8_t* green = red + plane;
    const uint8_t* blue = green + plane;
    for (size_t i = 0; i < n; ++i) {
      out[3 * i] = red[i];
      out[3 * i + 1] = green[i];
      out[3 * i + 2] = blue[i];
    }
  } else {
    const uint8_t* in = data + sx0 * 2;
    for (size_t i = 0; i < n; ++i) {
      const unsigned word = loadBE16(in + 2 * i);
      out[3 * i] = widen5((word >> 10) & 0x1F);
      out[3 * i + 1] = widen5((word >> 5) & 0x1F);
      out[3 * i + 2] = widen5(word & 0x1F);
    }
  }
}

// Draws the part of record `r` that covers picture row y into one band row of `width` pixels.
void drawRecordRow(const PixMapRecord& r, int32_t y, uint8_t* row, int32_t width) {
  const int32_t sourceRow = (y - r.destination.top) + (r.source.top - r.bounds.top);
  if (sourceRow < 0 || sourceRow >= r.rowCount) return;
  const int64_t capacity = rowCapacity(r);
  if (capacity < 0) return;
  const int32_t dx = r.destination.left - reader.frameLeft;
  const int32_t skip = r.source.left - r.bounds.left;
  const int32_t count = r.destination.right - r.destination.left;
  const int32_t boundsWidth = r.bounds.right - r.bounds.left;

  // Pixel i of the destination (0 <= i < count) is band pixel dx + i and source pixel skip + i;
  // only those inside the band row, the map's bounds and the stored row are drawn.
  const int32_t first = std::max({0, -dx, -skip});
  const auto last = static_cast<int32_t>(std::min<int64_t>(
      {count, width - dx, boundsWidth - skip, capacity - skip}));  // one past the last
  if (first >= last) return;
  const int64_t sourceEnd = static_cast<int64_t>(skip) + last;  // one past the last source pixel
  const uint8_t* data = fetchRow(r, sourceRow, bytesThrough(r, sourceEnd));
  if (data == nullptr) return;

  uint8_t* out = reader.trueColour ? row + 3 * static_cast<size_t>(dx + first) : row + (dx + first);
  const int64_t sx0 = static_cast<int64_t>(skip) + first;  // the first source pixel drawn
  const auto n = static_cast<size_t>(last - first);
  if (r.packType == 0) {
    drawIndexedPixels(r, data, sx0, n, out);
  } else {
    drawDirectPixels(r, data, sx0, n, out);
  }
}

// The rectangle the picture is delivered in. The picture frame is measured at 72 dots per inch;
// a picture drawn at another resolution carries an extended version 2 header whose source
// rectangle holds the coordinates it was drawn in, at that resolution, and every rectangle of
// its opcodes is in those coordinates. Such a picture is delivered in its source rectangle, so
// that its pixel maps come out pixel for pixel, not cropped to the smaller 72-dpi frame.
Rect nativeFrame(const Rect& frame) {
  constexpr uint32_t k72 = 0x00480000;
  const Rect& source = reader.sourceRect;
  const bool otherResolution = reader.horizontalResolution != k72 || reader.verticalResolution != k72;
  if (!reader.extendedHeader || !otherResolution || reader.horizontalResolution == 0 ||
      reader.verticalResolution == 0 || source.right - source.left <= 0 || source.bottom - source.top <= 0) {
    return frame;
  }
  return source;
}

// The version opcode, the first non-zero word after the frame: 0x1101 for version 1, or 0x0011
// followed by 0x02FF for version 2. A word read past the end is 0xFFFF, which ends the search.
// False (with a message latched) for any other.
bool readVersion(ByteSource& in) {
  uint16_t word;
  do {
    word = readWord(in);
  } while (word == 0 && !in.failed());
  if (word == 0x1101) {
    reader.version = 1;
  } else if (word == 0x0011 && readWord(in) == 0x02FF) {
    reader.version = 2;
  } else {
    setError(kUnknownVersion);
    return false;
  }
  return true;
}

// Scans the opcodes, fills the palette and places the picture in its frame, whose size becomes
// the picture's. False when a message was latched.
bool readPicture(const Rect& frame, uint16_t& width, uint16_t& height, int16_t& numColours, Palette& palette) {
  bool ok = scanOpcodes(reader.source) && decidePalette(numColours, palette);
  warnOfSkippedParts(ok);
  const Rect placed = nativeFrame(frame);
  width = static_cast<uint16_t>(placed.right - placed.left);
  height = static_cast<uint16_t>(placed.bottom - placed.top);
  reader.frameTop = placed.top;
  reader.frameLeft = placed.left;
  reader.frameWidth = width;
  reader.currentRow = placed.top;
  if (ok && reader.records.empty()) {
    setError(kNoPixMaps);
    ok = false;
  }
  return ok && allocateRowBuffers();
}

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

constexpr const char* kNoOutputBuffer = "can't malloc PICT output buffer/n";
constexpr const char* kCantCreate = "can't open PICT output file/n";
constexpr const char* kWriteError = "error writing PICT file (disk full?)\n";
constexpr const char* kTooTall = "PICT pictures can be at most 32767 rows high\n";

constexpr uint32_t kResolution72 = 0x00480000;  // 72.0 dots per inch, 16.16 fixed point

struct PictWriter {
  FilePtr file;
  int pixelSize = 0;  // 0 (one colour), 1, 2, 4, 8, or 32 for true colour
  bool trueColour = false;
  bool unpackedRows = false;  // opcode 0x0090: rows as they are, no byte counts
  uint16_t rowBytes = 0;
  std::vector<uint8_t> row;     // one unpacked row
  std::vector<uint8_t> packed;  // the same row packed
};
PictWriter writer;

void releaseWriter() {
  writer.file.reset();
  std::vector<uint8_t>().swap(writer.row);
  std::vector<uint8_t>().swap(writer.packed);
}

int bitsNeeded(int value) {
  int bits = 0;
  while (value > 0) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

void putRect(uint16_t bottom, uint16_t right, std::FILE* f) {
  putBE16(0, f);
  putBE16(0, f);
  putBE16(bottom, f);
  putBE16(right, f);
}

// Chooses how the rows are stored and returns their length: 32-bit direct pixels for true
// colour, else indices of the fewest bits (1, 2, 4 or 8) that hold every colour; rows of an
// even length. Indexed rows below 8 bytes are stored unpacked.
uint32_t chooseRowLayout(uint16_t width, int colours) {
  writer.trueColour = colours <= 0;
  uint32_t rowBytes = 0;
  if (writer.trueColour) {
    writer.pixelSize = 32;
    rowBytes = 4u * width;
  } else {
    int bits = bitsNeeded(colours - 1);
    if (bits == 3) bits = 4;
    if (bits >= 5) bits = 8;
    writer.pixelSize = bits;
    rowBytes = (static_cast<uint32_t>(width) * static_cast<uint32_t>(bits) + 7) / 8;
  }
  rowBytes = (rowBytes + 1) & ~1u;
  writer.rowBytes = static_cast<uint16_t>(rowBytes);
  writer.unpackedRows = !writer.trueColour && rowBytes < 8;
  return rowBytes;
}

// One unpacked row and room for it packed; false when they cannot be had.
bool allocateWriterRows(uint32_t rowBytes) {
  try {
    writer.row.assign(rowBytes, 0);
    writer.packed.assign(rowBytes + (rowBytes + 126) / 127 + 1, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The 512-byte preamble, the picture size, the frame and the version opcode.
void writePictureStart(std::FILE* f, uint16_t width, uint16_t height) {
  static const uint8_t preamble[512] = {};
  std::fwrite(preamble, 1, sizeof preamble, f);
  putBE16(0, f);  // picture size, filled in when the file is closed
  putRect(height, width, f);
  putBE16(0x0011, f);
  putBE16(0x02FF, f);
}

// Opcode 0x0C00: an extended header at 72 dots per inch for a true-colour picture, a plain one
// for an indexed picture.
void writeVersionTwoHeader(std::FILE* f, uint16_t width, uint16_t height) {
  putBE16(0x0C00, f);
  putBE16(writer.trueColour ? 0xFFFE : 0xFFFF, f);
  putBE16(0xFFFF, f);
  putBE32(writer.trueColour ? kResolution72 : 0, f);
  putBE32(writer.trueColour ? kResolution72 : 0, f);
  putBE32(static_cast<uint32_t>(width) << 16, f);
  putBE32(static_cast<uint32_t>(height) << 16, f);
  putBE32(0, f);
}

// The default hilite and a clip region that is the frame.
void writeClipRegion(std::FILE* f, uint16_t width, uint16_t height) {
  putBE16(0x001E, f);  // default hilite
  putBE16(0x0001, f);  // clip region: the frame
  putBE16(10, f);
  putRect(height, width, f);
}

// The pixel map's opcode and its fields up to the table handle.
void writePixMapFields(std::FILE* f, uint16_t width, uint16_t height) {
  if (writer.trueColour) {
    putBE16(0x009A, f);
    putBE32(0x000000FF, f);  // base address
  } else {
    putBE16(writer.unpackedRows ? 0x0090 : 0x0098, f);
  }
  putBE16(static_cast<uint16_t>(writer.rowBytes | 0x8000), f);
  putRect(height, width, f);
  putBE16(0, f);                            // pixel-map version
  putBE16(writer.trueColour ? 4 : 0, f);    // packing type
  putBE32(0, f);                            // packed size
  putBE32(kResolution72, f);
  putBE32(kResolution72, f);
  putBE16(writer.trueColour ? 16 : 0, f);   // pixel type
  putBE16(static_cast<uint16_t>(writer.pixelSize), f);
  // A true-colour row of one pixel (rowBytes 4) is stored unpacked, since every reader takes a
  // row below 8 bytes as it is: four bytes per pixel, which a component count of 4 announces.
  const bool unpackedDirect = writer.trueColour && writer.rowBytes < 8;
  putBE16(writer.trueColour ? (unpackedDirect ? 4 : 3) : 1, f);  // component count
  putBE16(static_cast<uint16_t>(writer.trueColour ? 8 : writer.pixelSize), f);  // component size
  putBE32(0, f);                            // plane bytes
}

// The table handle and the reserved word, and for indexed pixels the colour table: every
// palette entry, its index as its value, components widened to 16 bits.
void writeColourTable(std::FILE* f, int colours, const Palette& palette) {
  if (writer.trueColour) {
    std::fwrite("kvx0", 1, 4, f);  // in the table handle's place
    putBE32(0, f);
    return;
  }
  putBE32(0, f);  // table handle
  putBE32(0, f);  // reserved
  std::fwrite("kvx0", 1, 4, f);  // table seed
  putBE16(0, f);  // flags
  putBE16(static_cast<uint16_t>(colours - 1), f);
  for (int i = 0; i < colours; ++i) {
    const PaletteEntry& c = palette[static_cast<size_t>(i)];
    putBE16(static_cast<uint16_t>(i), f);
    for (uint8_t component : c) putBE16(static_cast<uint16_t>(component * 257), f);
  }
}

// The one pixel map, over the whole frame and copied into it; its rows follow.
void writePixMapRecord(std::FILE* f, uint16_t width, uint16_t height, int colours, const Palette& palette) {
  writePixMapFields(f, width, height);
  writeColourTable(f, colours, palette);
  putRect(height, width, f);  // source
  putRect(height, width, f);  // destination
  putBE16(0, f);              // transfer mode: copy
}

// Lays one band row out in writer.row as it is stored before packing and returns the number of
// bytes to pack: for true colour all red bytes, then all green, then all blue; indices as bytes
// or packed into bits, the top bits first, the row's end 0.
size_t arrangeRow(const uint8_t* in, uint16_t width) {
  const size_t rowBytes = writer.rowBytes;
  uint8_t* unpacked = writer.row.data();
  if (writer.trueColour) {
    const size_t w = std::min<size_t>(width, rowBytes / 4);  // width is at most rowBytes / 4
    for (size_t x = 0; x < w; ++x) {
      unpacked[x] = in[3 * x];
      unpacked[w + x] = in[3 * x + 1];
      unpacked[2 * w + x] = in[3 * x + 2];
    }
    return 3 * w;
  }
  if (writer.pixelSize == 8) {
    const size_t w = std::min<size_t>(width, rowBytes);
    std::memcpy(unpacked, in, w);
    std::memset(unpacked + w, 0, rowBytes - w);
  } else if (writer.pixelSize > 0) {
    const int bits = writer.pixelSize;
    const unsigned mask = (1u << bits) - 1;
    std::memset(unpacked, 0, rowBytes);
    const size_t w = std::min<size_t>(width, rowBytes * 8 / static_cast<size_t>(bits));
    for (size_t x = 0; x < w; ++x) {
      const size_t bit = x * static_cast<size_t>(bits);
      unpacked[bit / 8] = static_cast<uint8_t>(unpacked[bit / 8] |
                                               (in[x] & mask) << (8 - bits - static_cast<int>(bit % 8)));
    }
  }
  return rowBytes;
}

// Writes one row laid out by arrangeRow (`length` bytes of writer.row, from band row `in`):
// unpacked as it is for short indexed rows; a one-pixel true-colour row as an ignored byte and
// red, green, blue; any other packed after its byte count, a word when rowBytes is above 250.
// False when the file took less than the row.
bool writeRow(std::FILE* f, const uint8_t* in, size_t length) {
  const size_t rowBytes = writer.rowBytes;
  if (writer.unpackedRows) return std::fwrite(writer.row.data(), 1, rowBytes, f) == rowBytes;
  if (writer.trueColour && rowBytes < 8) {
    uint8_t pixel[4] = {0, 0, 0, 0};
    if (length == 3) std::memcpy(pixel + 1, in, 3);
    return std::fwrite(pixel, 1, rowBytes, f) == rowBytes;
  }
  const uint16_t packedLength =
      length == 0 ? 0 : packBitsRow(static_cast<uint16_t>(length), writer.row.data(), writer.packed.data());
  if (rowBytes > 250) {
    putBE16(packedLength, f);
  } else {
    std::putc(packedLength, f);
  }
  return std::fwrite(writer.packed.data(), 1, packedLength, f) == packedLength;
}

}  // namespace

// After the 512-byte preamble, the picture size and the frame, the first non-zero word is the
// version opcode: 0x1101 for version 1, or 0x0011 followed by 0x02FF 0x0C00 for version 2. A word
// read past the end is 0xFFFF, which ends the search.
int16_t pictIdentify(const char* fileName) {
  ByteSource in;
  if (!in.open(fileName, 4096) || !in.seek(522)) return 0;
  uint16_t word;
  do {
    word = in.getBE16();
  } while (word == 0);
  if (word == 0x1101) return 1;
  if (word != 0x0011) return 0;
  const uint16_t second = in.getBE16();
  const uint16_t third = in.getBE16();
  return (second == 0x02FF && third == 0x0C00) ? 1 : 0;
}

int16_t pictReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                       Palette& palette) {
  releaseReader();
  reader = PictReader{};
  numColours = 0;
  ByteSource& in = reader.source;
  if (!in.open(fileName)) {
    setError(kCantOpen);
    return 0;
  }
  if (!in.seek(kPictureFrameOffset)) runToEnd(in);  // a file too short to hold a frame
  const Rect frame = readRect(in);
  bool ok = readVersion(in);
  if (frame.right - frame.left > 0 && frame.bottom - frame.top > 0) {
    width = static_cast<uint16_t>(frame.right - frame.left);
    height = static_cast<uint16_t>(frame.bottom - frame.top);
  } else {
    width = height = 0;
    if (ok) setError(kEmptyFrame);
    ok = false;
  }
  if (ok) ok = readPicture(frame, width, height, numColours, palette);
  if (!ok) {
    numColours = 0;
    releaseReader();
    return 0;
  }
  reader.numColours = numColours;
  reader.ready = true;
  return 1;
}

void pictReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer) {
  if (!reader.ready || buffer == nullptr) return;
  const size_t pixelBytes = reader.trueColour ? 3 : 1;
  std::memset(buffer, 0, static_cast<size_t>(rows) * pitch * pixelBytes);
  const int32_t rowPixels = std::min({static_cast<int32_t>(width), static_cast<int32_t>(pitch),
                                      reader.frameWidth});
  for (uint16_t r = 0; r < rows; ++r) {
    const int32_t y = reader.currentRow;
    uint8_t* row = buffer + static_cast<size_t>(r) * pitch * pixelBytes;
    for (const PixMapRecord& record : reader.records) {
      if (y >= record.destination.top && y < record.destination.bottom) {
        drawRecordRow(record, y, row, rowPixels);
      }
    }
    ++reader.currentRow;
  }
}

void pictCloseReader() { releaseReader(); }

int16_t pictWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                        const Palette& palette) {
  releaseWriter();
  writer = PictWriter{};
  if (height > 0x7FFF) {
    setError(kTooTall);
    return 0;
  }
  const int colours = std::min<int>(numColours, 256);
  if (!allocateWriterRows(chooseRowLayout(width, colours))) {
    releaseWriter();
    setError(kNoOutputBuffer);
    return 0;
  }
  // Rows go out in large writes: the stream's buffer is several rows long.
  writer.file = openForWriting(fileName, kStreamBufferSize);
  if (!writer.file) {
    releaseWriter();
    setError(kCantCreate);
    return 0;
  }
  std::FILE* f = writer.file.get();
  writePictureStart(f, width, height);
  writeVersionTwoHeader(f, width, height);
  writeClipRegion(f, width, height);
  writePixMapRecord(f, width, height, colours, palette);
  return 1;
}

void pictWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer) {
  if (!writer.file || buffer == nullptr) return;
  const size_t pixelBytes = writer.trueColour ? 3 : 1;
  for (uint16_t r = 0; r < rows; ++r) {
    const uint8_t* in = buffer + static_cast<size_t>(r) * pitch * pixelBytes;
    if (!writeRow(writer.file.get(), in, arrangeRow(in, width))) {
      setError(kWriteError);
      return;
    }
  }
}

void pictCloseWriter() {
  if (!writer.file) {
    releaseWriter();
    return;
  }
  std::FILE* f = writer.file.get();
  bool ok = true;
  if ((ftello(f) & 1) != 0) ok = std::putc(0, f) != EOF;
  ok = std::putc(0x00, f) != EOF && ok;
  ok = std::putc(0xFF, f) != EOF && ok;
  if (!ok) setError(kWriteError);
  const int64_t length = ftello(f);
  if (length >= 512 && fseeko(f, 512, SEEK_SET) == 0) {
    putBE16(static_cast<uint16_t>((length - 512) & 0xFFFF), f);
  }
  if (!closeStream(writer.file)) setError(kWriteError);
  releaseWriter();
}

const FormatModule pictModule = {
    .type = FT_PICT,
    .key = "pict",
    .name = "PICT",
    .extensions = {".pic"},
    .readingMessage = "Reading PICT file %s\n",
    .writingMessage = "Writing PICT file %s\n",
    .optionLetter = 'm',
    .precedence = 9,
    .helpLine = "        -m:  convert to Macintosh PICT file\n",
    .identificationRank = 7,
    .identify = pictIdentify,
    .readHeader = pictReadHeader,
    .readBand = pictReadBand,
    .closeReader = pictCloseReader,
    .writeHeader = pictWriteHeader,
    .writeBand = pictWriteBand,
    .closeWriter = pictCloseWriter,
    .writerSeeks = true,
};
