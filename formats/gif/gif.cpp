#include "formats/gif/gif.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "image/byteorder.h"
#include "image/bytesource.h"
#include "image/errorlatch.h"

namespace {

constexpr size_t GIF_CHUNK_SIZE = 32000;
// The file is read in chunks straight into the chunk buffer; the source's own buffer takes only
// a last piece shorter than itself.
constexpr size_t kSourceBufferSize = 256;
constexpr size_t GIF_CODE_BUFFER_SIZE = 64000;
// A code is taken from up to three bytes starting at its first bit; the spare bytes keep that
// read inside the buffer when the code ends in the last valid byte.
constexpr size_t kCodeBufferSlack = 3;
constexpr int kMaxCodeWidth = 12;
constexpr int kTableSize = 1 << kMaxCodeWidth;  // 4096 codes
constexpr int kStackSize = 1024;
constexpr int kHashBits = 14;
constexpr int kHashSize = 1 << kHashBits;
constexpr size_t kBlockSize = 255;
constexpr size_t kCodeBytes = 16 * kBlockSize;  // code bytes collected before sub-blocks are written
constexpr uint32_t kPendingRun = 4096;          // pixels coded before their codes are packed

// ---------------------------------------------------------------------------------------------
// Reader

// One code of the string table: its string is the prefix code's followed by `suffix` (-1 in an
// entry never filled).
struct GifEntry {
  int16_t prefix;
  int16_t suffix;
};

// A code's string when it is known to be a chain of entries made since the last clear code,
// each with a prefix code below its own, ending in a root: such a string cannot change until the
// next clear code, so it can be written in one pass, without the stack. One word holds its first
// kHeadPixels pixels from the lowest byte up (0 past its end) and, in the top 16 bits, its
// length; the word is 0 for a code whose string is not known so. A string no longer than
// kHeadPixels is written with one eight-byte store.
constexpr uint32_t kHeadPixels = 6;
constexpr int kLengthShift = 48;
constexpr uint32_t kNoCopy = UINT32_MAX;

uint32_t stringLength(uint64_t known) { return static_cast<uint32_t>(known >> kLengthShift); }

int firstPixelOf(uint64_t known) { return static_cast<int>(known & 0xFF); }

// Stores the word's eight bytes at `p`, lowest first: the head's pixels in their order, then
// whatever the rest holds.
void storeKnownString(uint8_t* p, uint64_t known) {
  if constexpr (std::endian::native == std::endian::big) known = __builtin_bswap64(known);
  std::memcpy(p, &known, sizeof known);
}

// The known string `known` (not 0) followed by `pixel`, which joins the head while there is room.
uint64_t extendString(uint64_t known, int pixel) {
  const uint32_t length = stringLength(known);
  known += uint64_t{1} << kLengthShift;
  if (length < kHeadPixels) [[likely]] known += static_cast<uint64_t>(pixel) << (8 * length);
  return known;
}

struct GifReader {
  ByteSource source;      // the file: what it still holds is not yet in the chunk buffer
  bool ready = false;     // the header was read; decoding may go on
  bool finished = false;  // the end code was met, or decoding failed
  std::vector<uint8_t> chunk;
  std::vector<uint8_t> codeBuffer;
  uint32_t codeCount = 0;  // valid bytes in codeBuffer
  uint32_t bitPos = 0;     // next unread bit of codeBuffer, least significant bit first
  uint32_t pending = 0;    // payload bytes of a sub-block cut by the end of the last chunk
  bool dataEnded = false;  // the zero-length block terminator was met
  bool exhausted = false;  // no complete code is left: every further code is the end code

  int clearCode = 0, endCode = 0, firstFree = 0, initialWidth = 0;
  int nextFree = 0, codeWidth = 0, codeLimit = 0, codeMask = 0;
  int pixelMask = 0;
  std::array<GifEntry, kTableSize> table{};
  std::array<uint64_t, kTableSize> knownStrings{};  // each code's known string, or 0
  // Where in the band a string longer than its head made in the current run of known strings
  // lies (see decodeKnownRun), as an offset from the band's first byte; kNoCopy when it does not.
  std::array<uint32_t, kTableSize> copyFrom{};
  // The row a run of known strings decodes: its stores may reach seven bytes past a string's end
  // (and past the row's), so the band receives only the pixels decoded, moved from here.
  std::array<uint8_t, 65535 + sizeof(uint64_t)> rowBuffer{};

  bool havePrevious = false;  // false at the start of the data, before any string is decoded
  int previousCode = 0;
  int firstPixel = 0;  // first pixel of the previous string
  int lookahead = 0;   // read, not yet decoded
  std::array<uint8_t, kStackSize> stack{};
  int stackCount = 0;  // entries still to be delivered, top first
};
GifReader reader;

uint32_t unreadBytes() { return reader.codeCount - (reader.bitPos >> 3); }

uint64_t availableBits() { return static_cast<uint64_t>(reader.codeCount) * 8 - reader.bitPos; }

// Copies the payload of the sub-blocks found in `count` bytes of `source` to the end of the code
// buffer. A sub-block cut by the end of the chunk leaves its remaining length in `pending`; the
// block terminator stops all further unpacking.
void gifUnpackSubBlocks(size_t count, const uint8_t* source) {
  GifReader& r = reader;
  size_t i = 0;
  while (i < count && !r.dataEnded) {
    if (r.pending == 0) {
      const uint8_t length = source[i++];
      if (length == 0) {
        r.dataEnded = true;
        break;
      }
      r.pending = length;
    }
    const size_t room = GIF_CODE_BUFFER_SIZE - r.codeCount;
    const size_t take = std::min({static_cast<size_t>(r.pending), count - i, room});
    if (take == 0) break;  // cannot happen: a refill starts below half the buffer
    std::memcpy(r.codeBuffer.data() + r.codeCount, source + i, take);
    r.codeCount += static_cast<uint32_t>(take);
    r.pending -= static_cast<uint32_t>(take);
    i += take;
  }
}

bool canRefill() { return reader.source.available() > 0 && !reader.dataEnded; }

// Moves the unread bytes to the start of the code buffer and appends the payload of the next
// chunk of the file. False (with the failure latched) when the chunk cannot be read whole.
bool refill() {
  GifReader& r = reader;
  const uint32_t start = r.bitPos >> 3;
  const uint32_t unread = r.codeCount - start;
  std::memmove(r.codeBuffer.data(), r.codeBuffer.data() + start, unread);
  r.codeCount = unread;
  r.bitPos &= 7;
  const size_t want = static_cast<size_t>(std::min<int64_t>(r.source.available(), GIF_CHUNK_SIZE));
  const size_t got = r.source.readUpTo(r.chunk.data(), want);
  if (got != want) {
    setError("GIF data read failed \n");
    r.source.setLimit(r.source.tell());  // nothing more is read
    return false;
  }
  gifUnpackSubBlocks(got, r.chunk.data());
  return true;
}

// A refill after a code was taken; false (decoding ends) when it fails.
[[gnu::noinline]] bool refillAfterCode() { return refill(); }

// The wait for enough bits for one code: false when the data runs out first.
[[gnu::noinline]] bool refillForCode() {
  GifReader& r = reader;
  while (availableBits() < static_cast<uint64_t>(r.codeWidth)) {
    if (!canRefill() || !refill()) return false;
  }
  return true;
}

// The next code of the current width. Data that runs out before a whole code reads as the end
// code, then and ever after.
[[gnu::always_inline]] inline int gifGetCode() {
  GifReader& r = reader;
  if (r.exhausted) return r.endCode;
  if (availableBits() < static_cast<uint64_t>(r.codeWidth) && !refillForCode()) {
    r.exhausted = true;
    return r.endCode;
  }
  const uint8_t* p = r.codeBuffer.data() + (r.bitPos >> 3);
  uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
  if (r.codeWidth >= 8) bits |= static_cast<uint32_t>(p[2]) << 16;
  const int code = static_cast<int>((bits >> (r.bitPos & 7)) & static_cast<uint32_t>(r.codeMask));
  r.bitPos += static_cast<uint32_t>(r.codeWidth);
  if (unreadBytes() < GIF_CHUNK_SIZE && canRefill() && !refillAfterCode()) {
    r.exhausted = true;
    return r.endCode;
  }
  return code;
}

void setCodeWidth(int width) {
  reader.codeWidth = width;
  reader.codeLimit = 1 << width;
  reader.codeMask = (1 << width) - 1;
}

bool push(int pixel) {
  GifReader& r = reader;
  if (r.stackCount >= kStackSize) {
    setError("Error reading gif file\n");
    r.finished = true;
    r.stackCount = 0;
    return false;
  }
  // Every delivered index lies inside the palette, whatever the data held.
  r.stack[static_cast<size_t>(r.stackCount++)] = static_cast<uint8_t>(pixel & r.pixelMask);
  return true;
}

// The entry a decoded string implies: the previous string followed by `first`, the first pixel
// of the string just decoded.
[[gnu::always_inline]] inline void addEntry(int first) {
  GifReader& r = reader;
  if (r.nextFree >= kTableSize) return;
  const int entry = r.nextFree;
  const int p = r.previousCode;
  GifEntry* table = r.table.data();
  table[entry].prefix = static_cast<int16_t>(p);
  table[entry].suffix = static_cast<int16_t>(first);
  // Every code from the first free one up to this entry was made since the last clear code.
  uint64_t known = 0;
  if (p < entry && (p < r.clearCode || p >= r.firstFree)) {
    const uint64_t before = r.knownStrings[static_cast<size_t>(p)];
    if (before != 0) known = extendString(before, first);
  }
  r.knownStrings[static_cast<size_t>(entry)] = known;
  ++r.nextFree;
  if (r.nextFree >= r.codeLimit && r.codeWidth < kMaxCodeWidth) setCodeWidth(r.codeWidth + 1);
}

// A string longer than the stack: the data is corrupt.
void overflow() {
  GifReader& r = reader;
  setError("Error reading gif file\n");
  r.finished = true;
  r.stackCount = 0;
}

// Decodes one code that is neither the clear code nor the end code onto the stack, and adds the
// table entry it implies.
void decodeCode(int code) {
  GifReader& r = reader;
  if (!r.havePrevious) {
    // The first code of data that does not begin with a clear code.
    r.havePrevious = true;
    r.previousCode = code;
    r.firstPixel = code & r.pixelMask;
    push(code);
    return;
  }
  // The stack is empty here (a band stops only once it is), so a string overflows it only when
  // it is longer than the stack; the walk writes the entries directly and checks once per entry.
  const int mask = r.pixelMask;
  const GifEntry* table = r.table.data();
  uint8_t* stack = r.stack.data();
  int count = r.stackCount;
  int c = code;
  if (c >= r.nextFree) {
    // Not yet in the table: the previous string followed by its own first pixel.
    if (count >= kStackSize) return overflow();
    stack[count++] = static_cast<uint8_t>(r.firstPixel & mask);
    c = r.previousCode;
  }
  while (c >= r.clearCode) {
    if (count >= kStackSize) return overflow();
    stack[count++] = static_cast<uint8_t>(table[c].suffix & mask);
    c = table[c].prefix;
  }
  // A root code, or -1 from an entry that was never filled.
  const int first = c & mask;
  if (count >= kStackSize) return overflow();
  stack[count++] = static_cast<uint8_t>(first);
  r.stackCount = count;
  addEntry(first);
  r.previousCode = code;
  r.firstPixel = first;
}

// Clear code: back to the initial width and the first free code. The code that follows starts
// the first string; further clear codes repeat the reset and an end code ends the data.
void clearCode() {
  GifReader& r = reader;
  int code;
  do {
    setCodeWidth(r.initialWidth);
    r.nextFree = r.firstFree;
    code = gifGetCode();
  } while (code == r.clearCode);
  if (code == r.endCode) {
    r.lookahead = code;
    r.havePrevious = false;
    return;
  }
  r.havePrevious = true;
  r.previousCode = code;
  r.firstPixel = code & r.pixelMask;
  push(code);
}

// Where the pixels of one band go: `total` pixels, row after row, rows `pitch` bytes apart.
struct BandOutput {
  uint8_t* buffer;
  uint16_t width;
  uint16_t pitch;
  uint32_t total;
  uint32_t done = 0;
  uint32_t row = 0;
  uint16_t column = 0;

  bool full() const { return done >= total; }
};

// Moves entries from the top of the stack to the band, as many as fit, row by row.
void deliverStack(BandOutput& out) {
  GifReader& r = reader;
  const uint8_t* stack = r.stack.data();
  int count = r.stackCount;
  while (count > 0 && !out.full()) {
    const uint32_t room = std::min<uint32_t>(out.width - out.column, out.total - out.done);
    const uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(count));
    uint8_t* dst = out.buffer + static_cast<size_t>(out.row) * out.pitch + out.column;
    for (uint32_t i = 0; i < n; ++i) dst[i] = stack[count - 1 - static_cast<int>(i)];
    count -= static_cast<int>(n);
    out.done += n;
    out.column = static_cast<uint16_t>(out.column + n);
    if (out.column == out.width) {
      out.column = 0;
      ++out.row;
    }
  }
  r.stackCount = count;
}

// The header bytes as read into the first chunk; a field that lies past them makes the file
// corrupt.
struct HeaderCursor {
  const uint8_t* bytes;
  size_t length;
  size_t pos = 0;
  bool has(size_t n) const { return length - pos >= n; }
};

bool readPalette(HeaderCursor& h, int size, Palette& palette) {
  if (!h.has(static_cast<size_t>(size) * 3)) return false;
  for (int i = 0; i < size; ++i) {
    const uint8_t* p = h.bytes + h.pos + static_cast<size_t>(i) * 3;
    palette[static_cast<size_t>(i)] = {p[0], p[1], p[2]};
  }
  h.pos += static_cast<size_t>(size) * 3;
  return true;
}

int16_t corrupt() {
  setError("Input file is corrupt\n");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Writer

// The string table is an open-addressed hash of (prefix, pixel) keys, packed with their strings
// into one word: key << 12 | string. A string is named in the table not by its code but by a
// label, the code times an odd constant modulo 2^12 (a one-to-one map: `labelOf`, `codeOf`).
// Codes are handed out in order, and consecutive ones hashed as they are fill neighbouring slots
// that linear probing then has to walk; their labels scatter over the table, so a lookup
// probes about 1.07 slots instead of 1.5 to 1.8, and the hash stays one operation on the chain
// of dependent lookups. No label of a code from the first free one on is 0, so 0 marks an
// empty slot. Each code remembers its slot, so a table reset empties only those.
// The packed code bytes collect in `codes` and leave in sub-blocks of 255 bytes.
struct GifWriter {
  FilePtr file;
  int pixelMask = 0;  // 2^b - 1: indices beyond the written table are folded into it
  int clearCode = 0, endCode = 0, firstFree = 0, initialWidth = 0;
  int nextFree = 0, codeWidth = 0, codeLimit = 0;
  std::array<uint32_t, kHashSize> hash{};
  std::array<uint16_t, kTableSize> slotOfCode{};
  uint32_t current = 0;  // the label of the string being extended
  bool firstPixelPending = false;
  bool anyPixel = false;
  uint64_t accumulator = 0;  // fewer than 8 bits waiting
  int accumulatorBits = 0;
  // Spare bytes: the coder stores the whole accumulator and keeps the complete bytes.
  std::array<uint8_t, kCodeBytes + 8> codes{};
  size_t codeCount = 0;
  std::array<uint8_t, (kCodeBytes / kBlockSize + 1) * (kBlockSize + 1)> blocks{};
  // The codes a run of pixels ends: at most one per pixel, and the clear codes of the table
  // resets, at most two (a reset follows 3838 new strings or more).
  std::array<uint32_t, kPendingRun + 2> pending{};
};
GifWriter writer;


// The pixel shifted above the prefix code's low bits: one operation on the chain of dependent
// lookups, the shift of the pixel being done beside it.
constexpr uint32_t kLabelFactor = 1597;
constexpr uint32_t kLabelMask = kTableSize - 1;
// The inverse of the factor modulo 2^12: Newton's iteration, each step doubling the bits.
constexpr uint32_t kCodeFactor = [] {
  uint32_t inverse = kLabelFactor;
  for (int i = 0; i < 4; ++i) inverse *= 2 - kLabelFactor * inverse;
  return inverse & kLabelMask;
}();
static_assert(kLabelFactor * kCodeFactor % kTableSize == 1);
uint32_t labelOf(uint32_t code) { return code * kLabelFactor & kLabelMask; }
uint32_t codeOf(uint32_t label) { return label * kCodeFactor & kLabelMask; }

// A label is below 2^12 and the shifted pixel below 2^14, so the slot needs no mask.
static_assert(kMaxCodeWidth <= kHashBits);
size_t hashSlot(uint32_t prefix, uint32_t pixel) { return prefix ^ pixel << (kHashBits - 8); }

void writeFailed() { setError("Error while writing Gif file (disk may be full)\n"); }

// Writes the complete sub-blocks collected so far and keeps the rest; with `all`, the rest too
// as a shorter last sub-block.
[[gnu::noinline]] void gifFlushBlocks(bool all) {
  GifWriter& w = writer;
  size_t whole = w.codeCount / kBlockSize;
  size_t out = 0;
  for (size_t i = 0; i < whole; ++i) {
    w.blocks[out++] = static_cast<uint8_t>(kBlockSize);
    std::memcpy(w.blocks.data() + out, w.codes.data() + i * kBlockSize, kBlockSize);
    out += kBlockSize;
  }
  size_t rest = w.codeCount - whole * kBlockSize;
  if (all && rest > 0) {
    w.blocks[out++] = static_cast<uint8_t>(rest);
    std::memcpy(w.blocks.data() + out, w.codes.data() + whole * kBlockSize, rest);
    out += rest;
    rest = 0;
  }
  if (out > 0 && std::fwrite(w.blocks.data(), 1, out, w.file.get()) != out) writeFailed();
  std::memmove(w.codes.data(), w.codes.data() + w.codeCount - rest, rest);
  w.codeCount = rest;
}

// Appends `code` in `width` bits, least significant bit first, to the accumulator and moves
// the complete bytes to `codes` (as many as the coder's eight-byte store holds back).
[[gnu::always_inline]] inline void packCode(uint64_t& accumulator, int& bits, uint8_t*& out, uint32_t code,
                                            int width) {
  accumulator |= static_cast<uint64_t>(code) << bits;
  bits += width;
  std::memcpy(out, &accumulator, 8);
  const int bytes = bits >> 3;
  out += bytes;
  accumulator >>= 8 * bytes;
  bits &= 7;
}

void gifPutCode(int code, int width) {
  GifWriter& w = writer;
  if (width <= 0) {
    setError("Internal error while writing Gif (2)\n");
    return;
  }
  uint8_t* out = w.codes.data() + w.codeCount;
  packCode(w.accumulator, w.accumulatorBits, out, static_cast<uint32_t>(code) & ((1u << width) - 1), width);
  w.codeCount = static_cast<size_t>(out - w.codes.data());
  if (w.codeCount >= kCodeBytes) gifFlushBlocks(false);
}

void gifResetTable() {
  GifWriter& w = writer;
  for (int code = w.firstFree; code < w.nextFree; ++code) w.hash[w.slotOfCode[static_cast<size_t>(code)]] = 0;
  w.nextFree = w.firstFree;
  w.codeWidth = w.initialWidth;
  w.codeLimit = 1 << w.codeWidth;
}

void gifClearTable() {
  GifWriter& w = writer;
  gifPutCode(w.clearCode, w.codeWidth);
  gifResetTable();
}

void gifFinishData() {
  GifWriter& w = writer;
  gifFlushBlocks(true);
  std::FILE* f = w.file.get();
  std::fputc(0x00, f);
  std::fputc(0x3B, f);
}

}  // namespace

// Only the 87a edition is accepted, and only when at least the first 10 bytes can be read.
int16_t gifIdentify(const char* fileName) {
  ByteSource s;
  if (!s.open(fileName, 16)) return 0;
  char head[10];
  if (!s.read(head, sizeof head)) return 0;
  return std::memcmp(head, "GIF87a", 6) == 0 ? 1 : 0;
}

namespace {

// The reader's tables and the first chunk of the file; false with the failure latched.
bool startReading(GifReader& r, const char* fileName, size_t& first) {
  if (!r.source.open(fileName, kSourceBufferSize)) return false;
  r.table.fill(GifEntry{-1, -1});
  r.knownStrings.fill(0);
  try {
    r.chunk.assign(GIF_CHUNK_SIZE, 0);
    r.codeBuffer.assign(GIF_CODE_BUFFER_SIZE + kCodeBufferSlack, 0);
  } catch (const std::bad_alloc&) {
    setError("Not enough memory to read gif file\n");
    return false;
  }
  first = static_cast<size_t>(std::min<int64_t>(r.source.size(), GIF_CHUNK_SIZE));
  if (r.source.readUpTo(r.chunk.data(), first) != first) {
    setError("GIF data read failed \n");
    return false;
  }
  return true;
}

// The signature and the logical screen descriptor with its colour table (the screen size and
// the background index are not used); the number of colours, or 0 with the failure latched.
int readScreen(HeaderCursor& h, Palette& palette) {
  if (!h.has(6) || std::memcmp(h.bytes, "GIF87a", 6) != 0) {
    setError("Input is not a gif file\n");
    return 0;
  }
  if (!h.has(13) || h.bytes[12] != 0) return corrupt();
  const uint8_t screenFlags = h.bytes[10];
  if ((screenFlags & 0x80) == 0) {
    setError("Input Gif file does not have a palette\n");
    return 0;
  }
  h.pos = 13;
  const int colours = 2 << (screenFlags & 7);
  if (!readPalette(h, colours, palette)) return corrupt();
  return colours;
}

// The image descriptor (its position on the screen is not used) and a local colour table, which
// replaces the global one; the number of colours, or 0 with the failure latched.
int readImageDescriptor(HeaderCursor& h, int colours, uint16_t& width, uint16_t& height, Palette& palette) {
  if (!h.has(1) || h.bytes[h.pos] != 0x2C) return corrupt();
  ++h.pos;
  if (!h.has(9)) return corrupt();
  width = loadLE16(h.bytes + h.pos + 4);
  height = loadLE16(h.bytes + h.pos + 6);
  const uint8_t imageFlags = h.bytes[h.pos + 8];
  h.pos += 9;
  if ((imageFlags & 0x40) != 0) {
    setError("Can't handle interleaved gifs\n");
    return 0;
  }
  if ((imageFlags & 0x80) != 0) {
    // The image's own colour table is the one its indices refer to.
    colours = 2 << (imageFlags & 7);
    if (!readPalette(h, colours, palette)) return corrupt();
  }
  return colours;
}

// The minimum code size, and the decoder set up for it; false with the failure latched.
bool startDecoder(GifReader& r, HeaderCursor& h) {
  // Beyond 11 the first code would already be wider than 12 bits.
  if (!h.has(1) || h.bytes[h.pos] > kMaxCodeWidth - 1) return corrupt();
  const int m = h.bytes[h.pos++];
  r.clearCode = 1 << m;
  r.endCode = r.clearCode + 1;
  r.firstFree = r.clearCode + 2;
  r.initialWidth = m + 1;
  r.nextFree = r.firstFree;
  // A root's string is its pixel, folded into the palette.
  for (int code = 0; code < r.clearCode; ++code) {
    r.knownStrings[static_cast<size_t>(code)] = static_cast<uint64_t>(code & r.pixelMask) | uint64_t{1} << kLengthShift;
  }
  setCodeWidth(r.initialWidth);
  return true;
}

}  // namespace

int16_t gifReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                      Palette& palette) {
  gifCloseReader();
  GifReader& r = reader;
  size_t first = 0;
  if (!startReading(r, fileName, first)) return 0;
  HeaderCursor h{r.chunk.data(), first};
  int colours = readScreen(h, palette);
  if (colours == 0) return 0;
  numColours = static_cast<int16_t>(colours);
  colours = readImageDescriptor(h, colours, width, height, palette);
  if (colours == 0) return 0;
  numColours = static_cast<int16_t>(colours);
  r.pixelMask = colours - 1;
  if (!startDecoder(r, h)) return 0;
  gifUnpackSubBlocks(first - h.pos, h.bytes + h.pos);
  r.lookahead = gifGetCode();
  r.ready = true;
  return 1;
}

// The highest bit position at which a code of any width can be taken without the checks of
// gifGetCode: at least a whole code is left, and taking it leaves no refill due. -1 when
// every code must go through them.
int64_t fastFetchLimit() {
  const GifReader& r = reader;
  if (r.exhausted) return -1;
  const int64_t count = r.codeCount;
  int64_t limit = count * 8 - kMaxCodeWidth;
  if (canRefill()) {
    limit = std::min<int64_t>(limit, (count - static_cast<int64_t>(GIF_CHUNK_SIZE) + 1) * 8 - kMaxCodeWidth - 1);
  }
  return limit;
}

namespace {

// Whether the entry the previous string starts is given a known string (as addEntry decides).
// When it is not, the general step decodes the lookahead.
bool previousStringKnown() {
  const GifReader& r = reader;
  const int previous = r.previousCode;
  if (previous >= r.nextFree || (previous >= r.clearCode && previous < r.firstFree)) return false;
  return r.knownStrings[static_cast<size_t>(previous)] != 0;
}

// A run of known strings as decodeKnownRun decodes it: the decoder's state and the band's. They
// live in the run's own fields, not in the reader's, as the bytes written may alias any of the
// reader's fields.
//
// An entry made here is the previous string followed by the first pixel of the one after it;
// when the two were written one after the other on the row, the entry's string lies where the
// previous one starts, and a string longer than its head is copied from there.
struct KnownRun {
  GifEntry* const table;
  uint64_t* const knownStrings;
  uint32_t* const copyFrom;
  const uint8_t* const codes;
  int nextFree, codeWidth, codeMask;
  int previous, code;
  // Every string decoded here is known and its code lies below the next entry, so from the
  // second code on the previous string is the one just written.
  uint64_t previousString;
  uint32_t bitPos;
  int64_t fetchLimit;
  BandOutput& out;
  const uint32_t width;
  const uint32_t rows;
  const size_t pitch;
  uint32_t row;
  uint8_t* bandRow;
  uint8_t* const rowStart;
  uint8_t* const rowEnd;
  // What this run decoded on the current row starts at `runOnRow`.
  uint8_t* runOnRow;
  uint8_t* at;
  const int runFirstEntry;  // the entries made from here on

  [[gnu::always_inline]] KnownRun(GifReader& r, BandOutput& band)
      : table(r.table.data()), knownStrings(r.knownStrings.data()), copyFrom(r.copyFrom.data()),
        codes(r.codeBuffer.data()), nextFree(r.nextFree), codeWidth(r.codeWidth), codeMask(r.codeMask),
        previous(r.previousCode), code(r.lookahead), previousString(knownStrings[previous]),
        bitPos(r.bitPos), fetchLimit(fastFetchLimit()), out(band), width(band.width),
        rows(band.total / width), pitch(band.pitch), row(band.row),
        bandRow(band.buffer + static_cast<size_t>(row) * pitch), rowStart(r.rowBuffer.data()),
        rowEnd(rowStart + width), runOnRow(rowStart + band.column), at(runOnRow), runFirstEntry(nextFree) {}

  // Moves what this run decoded on the current row to the band.
  [[gnu::always_inline]] void moveToBand() const {
    std::memcpy(bandRow + (runOnRow - rowStart), runOnRow, static_cast<size_t>(at - runOnRow));
  }

  // Where in the band the string of `span` pixels that ends at `at` starts, when this run
  // decoded it all on this row.
  [[gnu::always_inline]] uint32_t spanStart(uint32_t span) const {
    return static_cast<size_t>(at - runOnRow) >= span
               ? static_cast<uint32_t>(bandRow - out.buffer) + static_cast<uint32_t>(at - rowStart) - span
               : kNoCopy;
  }

  // The code of the entry about to be made: the previous string followed by its own first pixel.
  // The entry is made now, as finishString would make it.
  [[gnu::always_inline]] void makeEntryOfCode() {
    const int first = firstPixelOf(previousString);
    table[code] = {static_cast<int16_t>(previous), static_cast<int16_t>(first)};
    const uint32_t previousLength = stringLength(previousString);
    if (previousLength >= kHeadPixels) copyFrom[code] = spanStart(previousLength);
    knownStrings[code] = extendString(previousString, first);
  }

  // The entry the string of `length` pixels just written implies (as addEntry makes it), then
  // the next code.
  [[gnu::always_inline]] void finishString(uint64_t known, uint32_t length) {
    if (nextFree < kTableSize) {
      const int first = firstPixelOf(known);
      table[nextFree] = {static_cast<int16_t>(previous), static_cast<int16_t>(first)};
      const uint32_t previousLength = stringLength(previousString);
      if (previousLength >= kHeadPixels) [[unlikely]] copyFrom[nextFree] = spanStart(previousLength + length);
      knownStrings[nextFree] = extendString(previousString, first);
      if (++nextFree > codeMask && codeWidth < kMaxCodeWidth) {
        ++codeWidth;
        codeMask = (1 << codeWidth) - 1;
      }
    }
    previous = code;
    previousString = known;
    nextCode();
  }

  // The next code: straight from the code buffer up to the fetch limit, past it through
  // gifGetCode, which reads and updates the reader's fields.
  [[gnu::always_inline]] void nextCode() {
    if (static_cast<int64_t>(bitPos) <= fetchLimit) {
      const uint32_t bits = loadLE32(codes + (bitPos >> 3));
      code = static_cast<int>((bits >> (bitPos & 7)) & static_cast<uint32_t>(codeMask));
      bitPos += static_cast<uint32_t>(codeWidth);
    } else {
      GifReader& r = reader;
      r.bitPos = bitPos;
      r.nextFree = nextFree;
      setCodeWidth(codeWidth);
      code = gifGetCode();
      bitPos = r.bitPos;
      fetchLimit = fastFetchLimit();
    }
  }

  // A string made in this run, written from where its pixels lie: all but the last one before
  // `at` (the last one of a code equal to the next free code is the first pixel written here),
  // on this row here, on an earlier one in the band.
  [[gnu::always_inline]] void copyString(uint32_t length) {
    const uint32_t from = copyFrom[code];
    const auto rowOffset = static_cast<uint32_t>(bandRow - out.buffer);
    const uint8_t* source = from >= rowOffset ? rowStart + (from - rowOffset) : out.buffer + from;
    std::memcpy(at, source, length - 1);
    at[length - 1] = static_cast<uint8_t>(table[code].suffix);
  }

  // The head, then the pixels after it from the string's end back: a known string of n pixels
  // is n - 1 entries down to a root.
  [[gnu::always_inline]] void walkString(uint64_t known, uint32_t length) {
    const uint32_t head = std::min(length, kHeadPixels);
    storeKnownString(at, known);
    int c = code;
    for (uint32_t i = length; i > head;) {
      at[--i] = static_cast<uint8_t>(table[c].suffix);
      c = table[c].prefix;
    }
  }

  // At the end of a row: the row goes to the band and the next one starts; false when the band
  // is full.
  [[gnu::always_inline]] bool nextRow() {
    moveToBand();
    ++row;
    if (row == rows) return false;
    bandRow += pitch;
    at = runOnRow = rowStart;
    return true;
  }

  // Decodes codes until one is not a known string that fits the rest of its row, or the band is
  // full.
  [[gnu::always_inline]] void decode() {
    for (;;) {
      if (code >= nextFree) {
        if (code != nextFree) return;
        makeEntryOfCode();
      }
      const uint64_t known = knownStrings[code];
      const uint32_t length = stringLength(known);
      const size_t room = static_cast<size_t>(rowEnd - at);
      if (length - 1 < kHeadPixels && length < room) {
        // The bytes past the string's end (in the row buffer, which has room for them) are
        // written over by the strings that follow; the row goes on after it.
        storeKnownString(at, known);
        at += length;
        finishString(known, length);
        continue;
      }
      // 0 (unknown) wraps around and stops the run as a string too long for the stack or the row.
      if (length - 1 >= std::min<size_t>(kStackSize, room)) return;
      if (length > kHeadPixels && code >= runFirstEntry && copyFrom[code] != kNoCopy) {
        copyString(length);
      } else {
        walkString(known, length);
      }
      at += length;
      finishString(known, length);
      if (at == rowEnd && !nextRow()) return;
    }
  }

  // The reader's state and the band's position as the run leaves them, with the code that
  // stopped it as the lookahead.
  [[gnu::always_inline]] void leave() {
    if (row != rows) moveToBand();
    GifReader& r = reader;
    r.lookahead = code;
    r.bitPos = bitPos;
    r.nextFree = nextFree;
    setCodeWidth(codeWidth);
    r.previousCode = previous;
    r.firstPixel = firstPixelOf(previousString);
    const uint32_t column = row == rows ? 0 : static_cast<uint32_t>(at - rowStart);
    out.row = row;
    out.column = static_cast<uint16_t>(column);
    out.done = row * width + column;
  }
};

}  // namespace

// Decodes, through the row buffer into the band, the run of codes that starts with the lookahead
// and in which every code is a string of known length that fits the rest of its row; stops at
// the first other code (left as the lookahead for the general step) or when the band is full.
// Kept a call of its own: inlined into gifReadBand's loop, it takes more instructions.
[[gnu::noinline]] void decodeKnownRun(BandOutput& out) {
  if (!previousStringKnown()) return;
  KnownRun run(reader, out);
  run.decode();
  run.leave();
}

// After the pixels left from the last band, each step decodes a run of known strings (see
// decodeKnownRun) or one other code onto the stack, from which its pixels are delivered.
void gifReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer) {
  GifReader& r = reader;
  if (!r.ready) return;
  BandOutput out{buffer, width, pitch, static_cast<uint32_t>(width) * rows};
  deliverStack(out);
  // Here and after each step the stack is empty or the band full.
  while (!out.full() && !r.finished) {
    if (r.havePrevious) {
      decodeKnownRun(out);
      if (out.full()) break;
    }
    const int code = r.lookahead;
    if (code == r.endCode) {
      r.finished = true;
      break;
    }
    if (code == r.clearCode) {
      clearCode();
      if (r.lookahead == r.endCode) continue;
    } else {
      decodeCode(code);
      if (r.finished) break;
    }
    r.lookahead = gifGetCode();
    if (r.stackCount > 0) deliverStack(out);
  }
}

void gifCloseReader() {
  GifReader& r = reader;
  r.source.close();
  std::vector<uint8_t>().swap(r.chunk);
  std::vector<uint8_t>().swap(r.codeBuffer);
  r.ready = r.finished = r.dataEnded = r.exhausted = false;
  r.codeCount = r.bitPos = r.pending = 0;
  r.havePrevious = false;
  r.stackCount = 0;
}

namespace {

// The screen descriptor with the global colour table (padded with black up to its power of two
// of entries), then the image descriptor and the code size.
std::vector<uint8_t> gifHeaderBytes(uint16_t width, uint16_t height, int16_t numColours,
                                    const Palette& palette, int bits, int codeSize) {
  const int tableSize = 1 << bits;
  std::vector<uint8_t> head;
  head.reserve(13 + 3 * 256 + 11);
  const auto le16 = [&head](uint16_t v) {
    head.push_back(static_cast<uint8_t>(v));
    head.push_back(static_cast<uint8_t>(v >> 8));
  };
  head.insert(head.end(), {'G', 'I', 'F', '8', '7', 'a'});
  le16(width);
  le16(height);
  head.push_back(static_cast<uint8_t>(0xF0 + (bits - 1)));
  head.push_back(0);
  head.push_back(0);
  // Entries from the palette size up to the table size are black.
  for (int i = 0; i < tableSize; ++i) {
    const PaletteEntry entry = i < numColours ? palette[static_cast<size_t>(i)] : PaletteEntry{0, 0, 0};
    head.insert(head.end(), entry.begin(), entry.end());
  }
  head.push_back(0x2C);
  le16(0);
  le16(0);
  le16(width);
  le16(height);
  head.push_back(0);
  head.push_back(static_cast<uint8_t>(codeSize));
  return head;
}

// The encoder's state for an image of code size `codeSize` and `tableSize` colours.
void startEncoder(GifWriter& w, int tableSize, int codeSize) {
  w.pixelMask = tableSize - 1;
  w.clearCode = 1 << codeSize;
  w.endCode = w.clearCode + 1;
  w.firstFree = w.clearCode + 2;
  w.initialWidth = codeSize + 1;
  w.codeWidth = w.initialWidth;
  w.hash.fill(0);
  w.nextFree = w.firstFree;
  w.accumulator = 0;
  w.accumulatorBits = 0;
  w.codeCount = 0;
  gifClearTable();
  w.firstPixelPending = true;
  w.anyPixel = false;
}

}  // namespace

int16_t gifWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                       const Palette& palette) {
  GifWriter& w = writer;
  w.file.reset();
  if (numColours <= 0) {
    setError("Gif Files cannot be true colour\n");
    return 0;
  }
  if (numColours > 256) {
    setError("Gif Files cannot have more than 256 colours\n");
    return 0;
  }
  // The library's own buffer, not a larger one: a full disk shows while the sub-blocks are
  // written, not only at the close.
  w.file = openForWriting(fileName);
  if (!w.file) return 0;

  // The table holds the smallest power of two of entries (at least 2) that holds the palette;
  // the code size is at least 2.
  int bits = 1;
  while (((numColours - 1) >> bits) != 0) ++bits;
  const int codeSize = bits == 1 ? 2 : bits;
  const std::vector<uint8_t> head = gifHeaderBytes(width, height, numColours, palette, bits, codeSize);
  std::fwrite(head.data(), 1, head.size(), w.file.get());
  startEncoder(w, 1 << bits, codeSize);
  return 1;
}

// Moves the codes a run of pixels ended (each code | width << 16) into the code bytes: they
// gather in the accumulator, which gives up four bytes once it holds 32 bits (the widths stay
// the same for thousands of codes, so that branch follows a short pattern), and the whole
// bytes left at the end go as packCode leaves them.
void gifPackCodes(const uint32_t* pending, size_t count) {
  GifWriter& w = writer;
  uint64_t accumulator = w.accumulator;
  int bits = w.accumulatorBits;
  uint8_t* out = w.codes.data() + w.codeCount;
  uint8_t* const flushAt = w.codes.data() + kCodeBytes;
  const auto flushIfFull = [&] {
    if (out >= flushAt) [[unlikely]] {
      w.codeCount = static_cast<size_t>(out - w.codes.data());
      gifFlushBlocks(false);
      out = w.codes.data() + w.codeCount;
    }
  };
  for (size_t i = 0; i < count; ++i) {
    accumulator |= static_cast<uint64_t>(pending[i] & 0xFFFF) << bits;
    bits += static_cast<int>(pending[i] >> 16);
    if (bits >= 32) {
      const uint32_t word = static_cast<uint32_t>(accumulator);
      std::memcpy(out, &word, 4);
      out += 4;
      accumulator >>= 32;
      bits -= 32;
      flushIfFull();
    }
  }
  std::memcpy(out, &accumulator, 8);
  const int bytes = bits >> 3;
  out += bytes;
  accumulator >>= 8 * bytes;
  bits &= 7;
  flushIfFull();
  w.accumulator = accumulator;
  w.accumulatorBits = bits;
  w.codeCount = static_cast<size_t>(out - w.codes.data());
}

// Each pixel either extends the current string (its key is in the table) or ends it: the
// string's code is noted and the extended string gets the next free code. The codes noted are
// packed after each run of pixels, so that the loop of dependent table lookups carries no bit
// packing. (Selecting between the two outcomes without a branch measured no faster once the
// packing was out of the loop, and took twice the instructions.)
void gifWriteBand(uint16_t width, uint16_t /*rows*/, uint16_t /*pitch*/, const uint8_t* buffer) {
  GifWriter& w = writer;
  if (!w.file) return;
  uint16_t x = 0;
  if (w.firstPixelPending && width > 0) {
    w.current = labelOf(buffer[0] & static_cast<uint32_t>(w.pixelMask));
    w.firstPixelPending = false;
    w.anyPixel = true;
    x = 1;
  }
  const uint32_t mask = static_cast<uint32_t>(w.pixelMask);
  uint32_t* hash = w.hash.data();
  uint16_t* slotOfCode = w.slotOfCode.data();
  uint32_t* const pending = w.pending.data();
  uint32_t current = w.current;
  uint32_t nextFree = static_cast<uint32_t>(w.nextFree);
  uint32_t codeLimit = static_cast<uint32_t>(w.codeLimit);
  uint32_t codeWidth = static_cast<uint32_t>(w.codeWidth);
  while (x < width) {
    const uint16_t runEnd = static_cast<uint16_t>(std::min<uint32_t>(width, x + kPendingRun));
    size_t noted = 0;
    for (; x < runEnd; ++x) {
      const uint32_t pixel = buffer[x] & mask;
      const uint32_t root = labelOf(pixel);  // the string a miss starts
      const uint32_t key = current << 8 | pixel;
      size_t slot = hashSlot(current, pixel);
      uint32_t entry = hash[slot];
      while (entry != 0 && entry >> 12 != key) {
        slot = (slot + 1) & (kHashSize - 1);
        entry = hash[slot];
      }
      if (entry != 0) {
        current = entry & 0xFFF;
        continue;
      }
      pending[noted++] = codeOf(current) | codeWidth << 16;
      if (nextFree == codeLimit) [[unlikely]] {
        if (codeWidth == kMaxCodeWidth) {
          pending[noted++] = static_cast<uint32_t>(w.clearCode) | codeWidth << 16;
          w.nextFree = static_cast<int>(nextFree);
          gifResetTable();
          nextFree = static_cast<uint32_t>(w.nextFree);
          codeLimit = static_cast<uint32_t>(w.codeLimit);
          codeWidth = static_cast<uint32_t>(w.codeWidth);
          current = root;
          continue;
        }
        ++codeWidth;
        codeLimit <<= 1;
      }
      hash[slot] = key << 12 | labelOf(nextFree);
      slotOfCode[nextFree] = static_cast<uint16_t>(slot);
      ++nextFree;
      current = root;
    }
    gifPackCodes(pending, noted);
  }
  w.current = current;
  w.nextFree = static_cast<int>(nextFree);
  w.codeLimit = static_cast<int>(codeLimit);
  w.codeWidth = static_cast<int>(codeWidth);
}

void gifCloseWriter() {
  GifWriter& w = writer;
  if (!w.file) return;
  if (w.anyPixel) gifPutCode(static_cast<int>(codeOf(w.current)), w.codeWidth);
  gifPutCode(w.endCode, w.codeWidth);
  if (w.accumulatorBits > 0) {
    w.codes[w.codeCount++] = static_cast<uint8_t>(w.accumulator);
    w.accumulator = 0;
    w.accumulatorBits = 0;
  }
  gifFinishData();
  // The last sub-block, the terminator and the trailer reach the disk only here.
  if (!closeStream(w.file)) writeFailed();
  w.file.reset();
}

const FormatModule gifModule = {
    .type = FT_GIF,
    .key = "gif",
    .name = "GIF",
    .extensions = {".gif"},
    .readingMessage = "Reading Gif file %s\n",
    .writingMessage = "Writing Gif file %s\n",
    .optionLetter = 'g',
    .precedence = 2,
    .exclusive = true,
    .helpLine = "        -g:  convert to GIF file\n",
    .identificationRank = 1,
    .identify = gifIdentify,
    .readHeader = gifReadHeader,
    .readBand = gifReadBand,
    .closeReader = gifCloseReader,
    .writeHeader = gifWriteHeader,
    .writeBand = gifWriteBand,
    .closeWriter = gifCloseWriter,
    .outputDepth = OutputDepth::PaletteOnly,
    .countIsColoursWanted = true,
    .writeBuffer = BandBuffer::Single,
    .writesRowByRow = true,
};
