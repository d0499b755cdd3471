#include "formats/jpeg/huffman.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "formats/jpeg/encode_kernels.h"
#include "image/errorlatch.h"

namespace {

constexpr const char* kWriteFailed = "error writing JPEG file (disk full?)\n";

// Magnitude category: the number of significant bits of |v|.
int magnitudeCategory(int v) { return std::bit_width(static_cast<unsigned>(v < 0 ? -v : v)); }

// ---- Encoder ----------------------------------------------------------------------------

struct BitWriter {
  uint64_t acc = 0;  // pending bits, right-aligned (see BlockBits)
  int pending = 0;
  std::array<int16_t, 3> lastDC{};
  // Pieces for the stream, whose 64 KiB buffer gathers them into whole writes.
  static constexpr size_t kBufferSize = 1 << 12;
  // Room past kBufferSize for the four blocks of an MCU: each at most 68 pieces (DC, 63 AC,
  // 3 runs of 16 zeros, end of block) of up to 32 bits, every byte stuffed.
  static constexpr size_t kBlockRoom = 2 * 68 * 4 + 8;
  std::array<uint8_t, kBufferSize + 4 * kBlockRoom> buffer{};
  size_t used = 0;
};
BitWriter writer;

void writeOut(std::FILE* stream) {
  if (writer.used == 0) return;
  if (stream == nullptr || std::fwrite(writer.buffer.data(), 1, writer.used, stream) != writer.used) {
    setError(kWriteFailed);
  }
  writer.used = 0;
}

// Moves whole bytes from the accumulator to the buffer, each 0xFF followed by 0x00.
void drainBytes(std::FILE* stream) {
  while (writer.pending >= 8) {
    writer.pending -= 8;
    const auto byte = static_cast<uint8_t>(writer.acc >> writer.pending);
    writer.buffer[writer.used++] = byte;
    if (byte == 0xFF) writer.buffer[writer.used++] = 0x00;
  }
  if (writer.used >= BitWriter::kBufferSize) writeOut(stream);
}

// Moves the eight bytes of `word` (oldest first) to `out`: in one store when none of them is
// 0xFF (found a word at a time: a byte of ~word is then zero), else byte by byte with the
// stuffing. Returns the new end of the output.
inline uint8_t* drainWord(uint64_t word, uint8_t* out) {
  if (((~word - 0x0101010101010101u) & word & 0x8080808080808080u) == 0) {
    const uint64_t bigEndian = __builtin_bswap64(word);
    std::memcpy(out, &bigEndian, 8);
    return out + 8;
  }
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto byte = static_cast<uint8_t>(word >> shift);
    *out++ = byte;
    if (byte == 0xFF) *out++ = 0x00;
  }
  return out;
}

// For each value v within -kValueBitsLimit..kValueBitsLimit (the AC coefficients of the
// quantized DCT and the differences of its DC coefficients): its magnitude category s times
// kCategoryStep in the low byte (the byte offset of category s in a row of merged codes,
// below) and, above it from bit 8, its s extra bits (v, or v - 1 when negative, cut to s bits).
constexpr int kValueBitsLimit = 2 * kLargestCoefficient + 1;
constexpr uint32_t kCategoryStep = 8;
constexpr std::array<uint32_t, 2 * kValueBitsLimit + 1> kValueBits = [] {
  std::array<uint32_t, 2 * kValueBitsLimit + 1> t{};
  for (int v = -kValueBitsLimit; v <= kValueBitsLimit; ++v) {
    const int s = std::bit_width(static_cast<unsigned>(v < 0 ? -v : v));
    const uint32_t extra = static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << s) - 1);
    t[static_cast<size_t>(v + kValueBitsLimit)] = extra << 8 | static_cast<uint32_t>(s) * kCategoryStep;
  }
  return t;
}();
int categoryOf(uint32_t valueBits) { return static_cast<int>((valueBits & 0xFF) / kCategoryStep); }
uint32_t extraBitsOf(uint32_t valueBits) { return valueBits >> 8; }

// The position of the lowest set bit of x, which is not zero. By hand, as the compiler wraps
// the intrinsic in a zeroing of the result register and a sign extension; processors without
// the instruction run its encoding as a bit scan, which gives the same for every x but zero.
inline uint64_t lowestSetBit(uint64_t x) {
#if defined(__x86_64__)
  uint64_t k;
  asm("tzcnt %1, %0" : "=r"(k) : "r"(x) : "cc");
  return k;
#else
  return static_cast<uint64_t>(std::countr_zero(x));
#endif
}

// The coder's bits and buffer end in registers while a block or an MCU is coded: the buffer is
// written out before them when it is past kBufferSize, so that they fit in its room.
struct BlockBits {
  uint64_t acc;
  int pending;
  uint8_t* out;
  std::FILE* stream;

  // `bits` holds `count` (1..32) bits and nothing above them. The `pending` (0..63) bits are
  // the low ones of `acc` (above them lie bits already written); when they would reach 64, the
  // oldest 64 go out as eight bytes.
  void put(uint32_t bits, int count) {
    const int total = pending + count;
    if (total < 64) [[likely]] {
      acc = (acc << count) | bits;
      pending = total;
      return;
    }
    const int rest = total - 64;  // the bits of `bits` left over, 0..31
    // pending >= 32 here, so the shift is 1..32.
    out = drainWord((acc << (count - rest)) | (bits >> rest), out);
    acc = bits;
    pending = rest;
  }
  // The code of `symbol` followed by the `extraBits` bits (0..16) of `extraPart`, which holds
  // nothing above them, as one piece; the tables' codes fit their lengths.
  void putSymbol(const HuffEncodeTable& table, int symbol, uint32_t extraPart, int extraBits) {
    const HuffCode c = table.codes[static_cast<size_t>(symbol)];
    if (c.length == 0) [[unlikely]] {
      huffPutBits(c.code, 0, stream);  // latches the failure, emits nothing
      if (extraBits > 0) put(extraPart, extraBits);
      return;
    }
    put((static_cast<uint32_t>(c.code) << extraBits) | extraPart, c.length + extraBits);
  }
};

// Appends the low `count` bits (1..32) of value.
void putBitsWide(uint32_t value, int count, std::FILE* stream) {
  if (writer.used >= BitWriter::kBufferSize) writeOut(stream);
  BlockBits bits{writer.acc, writer.pending, writer.buffer.data() + writer.used, stream};
  bits.put(value & (0xFFFFFFFFu >> (32 - count)), count);
  writer.acc = bits.acc;
  writer.pending = bits.pending;
  writer.used = static_cast<size_t>(bits.out - writer.buffer.data());
}

// An AC table with each symbol's extra bits taken into its code: for symbol run * 16 + s, the
// code shifted left by s and the length of both, so that a coefficient costs one lookup and
// one piece. `complete` says every symbol of a run of 0..15 zeros and a value of category
// 1..10 has a code (false for a list with gaps: the general path then latches the failure).
struct MergedCode {
  uint32_t shiftedCode;
  uint32_t length;
};
static_assert(sizeof(MergedCode) == kCategoryStep);
// The merged code of category categoryOf(valueBits) in the row of 16 categories at `row`.
const MergedCode& codeOfCategory(const MergedCode* row, uint32_t valueBits) {
  return *reinterpret_cast<const MergedCode*>(reinterpret_cast<const char*>(row) + (valueBits & 0xFF));
}
struct MergedAcTable {
  std::array<MergedCode, 256> codes{};
  bool complete = true;
};
MergedAcTable mergeAcCodes(const HuffEncodeTable& table) {
  MergedAcTable m;
  for (size_t symbol = 0; symbol < 256; ++symbol) {
    const HuffCode c = table.codes[symbol];
    const uint32_t s = symbol & 15;
    if (s >= 1 && s <= 10 && c.length == 0) m.complete = false;
    if (c.length > 0) m.codes[symbol] = {static_cast<uint32_t>(c.code) << s, c.length + s};
  }
  if (table.codes[0x00].length == 0 || table.codes[0xF0].length == 0) m.complete = false;
  return m;
}
// The same for a DC table, categories 0..11: `complete` when each has a code.
struct MergedDcTable {
  std::array<MergedCode, 12> codes{};
  bool complete = true;
};
MergedDcTable mergeDcCodes(const HuffEncodeTable& table) {
  MergedDcTable m;
  for (size_t s = 0; s < m.codes.size(); ++s) {
    const HuffCode c = table.codes[s];
    if (c.length == 0) m.complete = false;
    m.codes[s] = {static_cast<uint32_t>(c.code) << s, static_cast<uint32_t>(c.length + s)};
  }
  return m;
}
// Built when the program starts; the code lists are constant-initialized before that.
const MergedAcTable mergedAcLum = mergeAcCodes(acLumCodes);
const MergedAcTable mergedAcChrom = mergeAcCodes(acChromCodes);
const MergedDcTable mergedDcLum = mergeDcCodes(dcLumCodes);
const MergedDcTable mergedDcChrom = mergeDcCodes(dcChromCodes);

// ---- Decoder ----------------------------------------------------------------------------

// The decoder takes the entropy-coded data straight from the source's buffer: `next` and `end`
// bound the bytes handed out by `ensure`, and the source is told how many were taken only when
// more are wanted; until then a failure's offset is the source's position plus those taken.
struct ScanReader {
  ByteSource* source = nullptr;
  const uint8_t* next = nullptr;
  const uint8_t* end = nullptr;
  // Unconsumed data bits, left-aligned.
  uint64_t acc = 0;
  int bits = 0;
  std::array<int16_t, 3> lastDC{};
  bool failed = false;  // a decoding failure is latched: every further read gives 0
};
ScanReader scan;

size_t bytesAhead() { return static_cast<size_t>(scan.end - scan.next); }

// Makes at least `want` bytes available at `next` unless the data ends first. Out of line, so
// that the loops which take bytes keep their registers for the bytes.
[[gnu::noinline]] bool ensureBytes(size_t want) {
  if (bytesAhead() >= want) return true;
  if (scan.source == nullptr) return false;
  ByteSource& s = *scan.source;
  s.advance(static_cast<size_t>(scan.next - s.data()));
  // As much as the buffer holds, so that refills stay rare.
  const size_t have = s.ensure(SIZE_MAX);
  scan.next = s.data();
  scan.end = scan.next + have;
  return have >= want;
}

long long streamOffset() {
  if (scan.source == nullptr) return 0;
  return static_cast<long long>(scan.source->tell() + (scan.next - scan.source->data()));
}

// Next raw byte of the data, or -1 at its end.
int nextByte() {
  if (!ensureBytes(1)) return -1;
  return *scan.next++;
}

// Moves plain data bytes into the accumulator, stopping before a marker or the end of the
// stream: those are dealt with only when a bit is needed and none is left. Byte by byte here;
// refill takes whole words where it can.
[[gnu::noinline]] void refillBytes() {
  while (scan.bits <= 56) {
    if (bytesAhead() < 2 && !ensureBytes(2)) {
      if (bytesAhead() == 0) return;
      if (scan.next[0] == 0xFF) return;  // 0xFF as the data's last byte
    }
    const uint8_t b = scan.next[0];
    if (b == 0xFF) {
      if (scan.next[1] != 0x00) return;  // a marker
      scan.next += 2;
    } else {
      scan.next += 1;
    }
    scan.acc |= static_cast<uint64_t>(b) << (56 - scan.bits);
    scan.bits += 8;
  }
}

// refillBytes with the common case inline: eight bytes ahead and none of them 0xFF (no stuffing,
// no marker), so that the bytes refillBytes would take (as many as fit: (64 - bits) / 8) come
// from one load.
inline void refill() {
  if (scan.bits > 56) return;
  if (bytesAhead() >= 8) {
    uint64_t word;
    std::memcpy(&word, scan.next, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    const uint64_t inverted = ~word;  // a zero byte for each 0xFF
    if (((inverted - 0x0101010101010101u) & ~inverted & 0x8080808080808080u) == 0) {
      const int take = (64 - scan.bits) >> 3;  // 1..8
      const int rest = 64 - 8 * take;           // the bits of the bytes left for later
      scan.acc |= (word >> rest << rest) >> scan.bits;
      scan.bits += 8 * take;
      scan.next += take;
      return;
    }
  }
  refillBytes();
}

void failScan(const char* text) {
  setError(text);
  scan.failed = true;
}

void failAtMarker(int marker, bool inExtraBits) {
  if (errorFlag == 0) {
    if (inExtraBits) {
      setErrorFormat(
          "unexpected marker code %2x found while reading data\noffset: %lld in JPEG file\n",
          marker, streamOffset());
    } else {
      setErrorFormat("unexpected marker code %2x found\noffset: %lld in JPEG file\n", marker,
                     streamOffset());
    }
  }
  scan.failed = true;
}

enum class Fetch { Data, Restart, Failed };

// A new byte while a symbol is decoded and no bits are left: data, a restart, or a failure.
Fetch fetchForSymbol() {
  refill();
  if (scan.bits > 0) return Fetch::Data;
  const int b = nextByte();
  if (b < 0) {
    failScan("unexpected EOF in JPEG file\n");
    return Fetch::Failed;
  }
  if (b != 0xFF) {  // refill takes plain bytes; kept for completeness
    scan.acc = static_cast<uint64_t>(b) << 56;
    scan.bits = 8;
    return Fetch::Data;
  }
  const int m = nextByte();
  if (m < 0) {
    failScan("unexpected EOF in JPEG file\n");
    return Fetch::Failed;
  }
  if (m == 0x00) {
    scan.acc = static_cast<uint64_t>(0xFF) << 56;
    scan.bits = 8;
    return Fetch::Data;
  }
  if (m >= 0xD0 && m <= 0xD7) {
    huffDecoderRestart();
    return Fetch::Restart;
  }
  if (m == 0xD9) {
    if (errorFlag == 0) {
      setErrorFormat("EOI marker encountered prematurely at offset %lld in JPEG file\n",
                     streamOffset());
    }
    scan.failed = true;
    return Fetch::Failed;
  }
  failAtMarker(m, false);
  return Fetch::Failed;
}

// A new byte while extra bits are read: any marker is a failure here.
bool fetchForExtraBits() {
  refill();
  if (scan.bits > 0) return true;
  const int b = nextByte();
  if (b < 0) {
    failScan("unexpected EOF\n");
    return false;
  }
  int data = b;
  if (b == 0xFF) {
    const int m = nextByte();
    if (m < 0) {
      failScan("unexpected EOF\n");
      return false;
    }
    if (m != 0x00) {
      failAtMarker(m, true);
      return false;
    }
    data = 0xFF;
  }
  scan.acc = static_cast<uint64_t>(data) << 56;
  scan.bits = 8;
  return true;
}

inline void consumeBits(int n) {
  scan.acc <<= n;
  scan.bits -= n;
}

}  // namespace

// ---- Shared -----------------------------------------------------------------------------

void huffEncoderReset() {
  writer.acc = 0;
  writer.pending = 0;
  writer.used = 0;
  writer.lastDC = {};
  scan.acc = 0;
  scan.bits = 0;
  scan.lastDC = {};
}

void huffDecoderRestart() {
  scan.lastDC = {};
  scan.acc = 0;
  scan.bits = 0;
}

// ---- Encoding ---------------------------------------------------------------------------

void huffPutBits(uint16_t value, int count, std::FILE* stream) {
  if (count <= 0) {
    setError("attempted to write illegal huffman code (software bug!)\n");
    return;
  }
  putBitsWide(value, count > 16 ? 16 : count, stream);
}

void huffFlushBits(std::FILE* stream) {
  if (writer.pending > 0) {
    const int pad = (8 - writer.pending % 8) % 8;
    if (pad > 0) putBitsWide((1u << pad) - 1, pad, stream);
  }
  drainBytes(stream);
  writer.pending = 0;
  writer.acc = 0;
  writeOut(stream);
}

void huffEncoderStart() {
  writer.acc = 0;
  writer.pending = 0;
  writer.used = 0;
  writer.lastDC = {};
}

namespace {

// The AC coefficients of a block with some value out of range, or for a code list with gaps:
// values beyond the table of value bits and symbols without a code are dealt with one by one.
// The coder's state goes in and out by value, so that the caller's stays in registers.
[[gnu::noinline]] BlockBits encodeAcGeneral(BlockBits bits, const HuffEncodeTable& ac, const CoefBlock& block,
                                            uint64_t nonZero) {
  const uint8_t* natural = zigzagOrder.data();
  nonZero &= ~uint64_t{1};
  int last = 0;  // the position of the last coefficient coded
  while (nonZero != 0) {
    const int k = std::countr_zero(nonZero);
    nonZero &= nonZero - 1;
    int run = k - last - 1;
    while (run > 15) {
      bits.putSymbol(ac, 0xF0, 0, 0);
      run -= 16;
    }
    const int v = block[natural[k]];
    int s;
    uint32_t extra;
    if (static_cast<unsigned>(v + kValueBitsLimit) <= 2 * kValueBitsLimit) [[likely]] {
      const uint32_t e = kValueBits[static_cast<size_t>(v + kValueBitsLimit)];
      s = categoryOf(e);
      extra = extraBitsOf(e);
    } else {  // only from coefficients no quantized DCT gives
      s = magnitudeCategory(v);
      extra = static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << s) - 1);
    }
    bits.putSymbol(ac, run * 16 + s, extra, s);
    last = k;
  }
  if (last < 63) bits.putSymbol(ac, 0x00, 0, 0);
  return bits;
}

// One block into `bits`: the DC difference, then the AC coefficients by the scan mask
// `nonZero` (encodeKernels.scanMaskBlock's): the runs of zeros are the gaps between its set bits.
[[gnu::always_inline]] inline void encodeBlockBits(BlockBits& bits, int component, const CoefBlock& block,
                                                   uint64_t nonZero) {
  const bool luminance = component == 0;
  int diff = block[0] - writer.lastDC[static_cast<size_t>(component)];
  writer.lastDC[static_cast<size_t>(component)] = block[0];
  const MergedDcTable& dc = luminance ? mergedDcLum : mergedDcChrom;
  if (static_cast<unsigned>(diff + kValueBitsLimit) <= 2 * kValueBitsLimit && dc.complete) [[likely]] {
    const uint32_t e = kValueBits[static_cast<size_t>(diff + kValueBitsLimit)];
    const MergedCode c = codeOfCategory(dc.codes.data(), e);
    bits.put(c.shiftedCode | extraBitsOf(e), static_cast<int>(c.length));
  } else {  // only from DC coefficients no quantized DCT gives, or a code list with gaps
    const int s = magnitudeCategory(diff);
    if (diff < 0) --diff;
    bits.putSymbol(luminance ? dcLumCodes : dcChromCodes, s, static_cast<uint32_t>(diff) & ((1u << s) - 1), s);
  }

  const MergedAcTable& merged = luminance ? mergedAcLum : mergedAcChrom;
  if ((nonZero & 1) != 0 || !merged.complete) [[unlikely]] {
    bits = encodeAcGeneral(bits, luminance ? acLumCodes : acChromCodes, block, nonZero);
    return;
  }
  // Every value within the table of value bits and every symbol with a code.
  const uint8_t* natural = zigzagOrder.data();
  const MergedCode* codes = merged.codes.data();
  const uint32_t* valueBits = kValueBits.data() + kValueBitsLimit;
  uint64_t next = 1;  // the position after the last coefficient coded
  while (nonZero != 0) {
    const uint64_t k = lowestSetBit(nonZero);
    nonZero &= nonZero - 1;
    uint64_t run = k - next;
    if (run > 15) [[unlikely]] {
      do {
        bits.put(codes[0xF0].shiftedCode, static_cast<int>(codes[0xF0].length));
        run -= 16;
      } while (run > 15);
    }
    const uint32_t e = valueBits[block[natural[k]]];
    const MergedCode c = codeOfCategory(codes + run * 16, e);
    bits.put(c.shiftedCode | extraBitsOf(e), static_cast<int>(c.length));
    next = k + 1;
  }
  if (next < 64) bits.put(codes[0x00].shiftedCode, static_cast<int>(codes[0x00].length));
}

// The coder's state into registers for a few blocks (the buffer written out first when it is
// past kBufferSize, so that they fit), and back.
BlockBits beginBlocks(std::FILE* stream) {
  if (writer.used >= BitWriter::kBufferSize) writeOut(stream);
  return BlockBits{writer.acc, writer.pending, writer.buffer.data() + writer.used, stream};
}
void endBlocks(const BlockBits& bits) {
  writer.acc = bits.acc;
  writer.pending = bits.pending;
  writer.used = static_cast<size_t>(bits.out - writer.buffer.data());
}

}  // namespace

void huffEncodeBlock(int component, std::FILE* stream, const CoefBlock& block) {
  BlockBits bits = beginBlocks(stream);
  encodeBlockBits(bits, component, block, encodeKernels.scanMaskBlock(block));
  endBlocks(bits);
}

void huffEncodeMcu(std::FILE* stream, const CoefBlock (&blocks)[4], const uint64_t (&masks)[4]) {
  BlockBits bits = beginBlocks(stream);
  encodeBlockBits(bits, 0, blocks[0], masks[0]);
  encodeBlockBits(bits, 0, blocks[1], masks[1]);
  encodeBlockBits(bits, 1, blocks[2], masks[2]);
  encodeBlockBits(bits, 2, blocks[3], masks[3]);
  endBlocks(bits);
}

// ---- Tables -----------------------------------------------------------------------------

void huffBuildDecodeTable(int symbols, HuffDecodeTable& table, const HuffEncodeTable& codes) {
  for (HuffDecodeLength& l : table.lengths) {
    l.count = 0;
    l.minCode = l.maxCode = 0xFFFF;
    l.values.clear();
    l.values.shrink_to_fit();
  }
  for (int i = 0; i < symbols; ++i) {
    const HuffCode c = codes.codes[static_cast<size_t>(i)];
    HuffDecodeLength& l = table.lengths[c.length];
    ++l.count;
    if (l.minCode == 0xFFFF || c.code < l.minCode) l.minCode = c.code;
    if (l.maxCode == 0xFFFF || c.code > l.maxCode) l.maxCode = c.code;
  }
  table.lengths[0].count = 0;
  try {
    for (int len = 1; len <= 16; ++len) {
      HuffDecodeLength& l = table.lengths[static_cast<size_t>(len)];
      if (l.count > 0) l.values.assign(l.count, 0);
    }
  } catch (const std::bad_alloc&) {
    setError("cannot allocate huffman table\n");
    return;
  }
  for (int i = 0; i < symbols; ++i) {
    const HuffCode c = codes.codes[static_cast<size_t>(i)];
    if (c.length == 0) continue;
    HuffDecodeLength& l = table.lengths[c.length];
    const size_t slot = static_cast<size_t>(c.code - l.minCode);
    if (slot < l.values.size()) l.values[slot] = static_cast<uint8_t>(i);
  }
  table.defined = true;
  huffPrepareLookup(table);
}

void huffPrepareLookup(HuffDecodeTable& table) {
  for (unsigned prefix = 0; prefix < table.lookup.size(); ++prefix) {
    uint16_t entry = 0;
    unsigned code = 0;
    for (int len = 1; len <= HUFF_LOOKUP_BITS; ++len) {
      code = code * 2 + ((prefix >> (HUFF_LOOKUP_BITS - len)) & 1);
      const HuffDecodeLength& l = table.lengths[static_cast<size_t>(len)];
      if (l.count > 0 && code <= l.maxCode) {
        const unsigned slot = code - l.minCode;
        const bool valid = code >= l.minCode && slot < l.values.size();
        entry = static_cast<uint16_t>(len << 9 | (valid ? l.values[slot] : 0x100));
        break;
      }
    }
    table.lookup[prefix] = entry;
    int32_t ac = 0;
    const int len = entry >> 9;
    const int rs = entry & 0xFF;
    const int size = rs & 15;
    if (len != 0 && (entry & 0x100) == 0 && rs != 0 && len + size <= HUFF_LOOKUP_BITS) {
      int value = 0;
      if (size > 0) {
        value = static_cast<int>(prefix >> (HUFF_LOOKUP_BITS - len - size)) & ((1 << size) - 1);
        if (value < (1 << (size - 1))) value = value - (1 << size) + 1;
      }
      ac = static_cast<int32_t>(static_cast<uint32_t>(value) << 12) | (rs >> 4) << 8 | (len + size) << 4 | len;
    }
    table.acLookup[prefix] = ac;
  }
}

// ---- Decoding ---------------------------------------------------------------------------

void huffStartScan(ByteSource& source) {
  scan.source = &source;
  scan.next = scan.end = source.data();
  scan.failed = false;
  huffDecoderRestart();
}

void huffEndScan() {
  scan.source = nullptr;
  scan.next = scan.end = nullptr;
  huffDecoderRestart();
}

int huffDecodeSymbol(const HuffDecodeTable& table) {
  if (scan.failed) return 0;
  if (scan.bits < 16) refill();
  if (scan.bits > 0) {
    const uint16_t entry = table.lookup[scan.acc >> (64 - HUFF_LOOKUP_BITS)];
    const int len = entry >> 9;
    if (len != 0 && len <= scan.bits) {
      consumeBits(len);
      if (entry & 0x100) {
        failScan("invalid huffman code read\n");
        return 0;
      }
      return entry & 0xFF;
    }
  }
  // Bit by bit, fetching bytes as they are needed; a restart marker starts the symbol afresh.
  for (;;) {
    unsigned code = 0;
    bool restarted = false;
    for (int len = 1; len <= 16; ++len) {
      if (scan.bits == 0) {
        const Fetch f = fetchForSymbol();
        if (f == Fetch::Failed) return 0;
        if (f == Fetch::Restart) {
          restarted = true;
          break;
        }
      }
      code = code * 2 + static_cast<unsigned>(scan.acc >> 63);
      consumeBits(1);
      const HuffDecodeLength& l = table.lengths[static_cast<size_t>(len)];
      if (l.count > 0 && code <= l.maxCode) {
        const unsigned slot = code - l.minCode;
        if (code < l.minCode || slot >= l.values.size()) {
          failScan("invalid huffman code read\n");
          return 0;
        }
        return l.values[slot];
      }
    }
    if (!restarted) {
      failScan("invalid huffman code read\n");
      return 0;
    }
  }
}

int16_t huffReceiveExtend(int bits) {
  if (bits <= 0 || scan.failed) return 0;
  if (scan.bits < bits) refill();
  uint32_t v = 0;
  if (scan.bits >= bits) {
    v = static_cast<uint32_t>(scan.acc >> (64 - bits));
    consumeBits(bits);
  } else {
    for (int i = 0; i < bits; ++i) {
      if (scan.bits == 0 && !fetchForExtraBits()) return 0;
      v = v * 2 + static_cast<uint32_t>(scan.acc >> 63);
      consumeBits(1);
    }
  }
  int value = static_cast<int>(v);
  if (value < (1 << (bits - 1))) value = value - (1 << bits) + 1;
  return static_cast<int16_t>(value);
}

namespace {

// The common case of huffDecodeSymbol inlined: the code is resolved by the lookup table from
// bits already in the accumulator. Anything else (a failure, a long code, a marker ahead) goes
// to huffDecodeSymbol, which starts from the same state.
inline int decodeSymbol(const HuffDecodeTable& table) {
  if (!scan.failed) {
    if (scan.bits < 16) refill();
    const uint16_t entry = table.lookup[scan.acc >> (64 - HUFF_LOOKUP_BITS)];
    const int len = entry >> 9;
    if (len != 0 && len <= scan.bits && (entry & 0x100) == 0) {
      consumeBits(len);
      return entry & 0xFF;
    }
  }
  return huffDecodeSymbol(table);
}

// huffReceiveExtend with the bits in the accumulator inlined.
inline int16_t receiveExtend(int bits) {
  if (bits <= 0) return 0;
  if (!scan.failed) {
    if (scan.bits < bits) refill();
    if (scan.bits >= bits) {
      int value = static_cast<int>(scan.acc >> (64 - bits));
      consumeBits(bits);
      if (value < (1 << (bits - 1))) value = value - (1 << bits) + 1;
      return static_cast<int16_t>(value);
    }
  }
  return huffReceiveExtend(bits);
}

// Decodes one block; with `steps`, each coefficient is dequantized as it is stored (as
// dequantizeBlock would) and the result says which rows hold a non-zero coefficient (bit r for
// row r).
template <bool kDequantize>
uint32_t decodeBlock(int component, const uint16_t* steps, CoefBlock& block) {
  const bool luminance = component == 0;
  const HuffDecodeTable& dc = jpegReader.huffTables[luminance ? HUFF_DC0 : HUFF_DC1];
  const HuffDecodeTable& ac = jpegReader.huffTables[luminance ? HUFF_AC0 : HUFF_AC1];
  block.fill(0);
  uint32_t rows = 0;
  const auto store = [&](int at, int16_t v) {
    if constexpr (kDequantize) {
      const int64_t c = std::clamp<int64_t>(static_cast<int64_t>(v) * steps[at], -1023, 1023);
      block[static_cast<size_t>(at)] = static_cast<int16_t>(c);
      rows |= static_cast<uint32_t>(c != 0) << (at >> 3);
    } else {
      block[static_cast<size_t>(at)] = v;
    }
  };

  const int s = decodeSymbol(dc);
  int16_t& last = scan.lastDC[static_cast<size_t>(component)];
  if (s > 15) {
    failScan("invalid DC category in JPEG file\n");
  } else {
    // 16-bit arithmetic as in the coefficient block; a hostile stream may wrap it.
    last = static_cast<int16_t>(last + receiveExtend(s));
  }
  store(0, last);

  for (int k = 1; k < 64;) {
    if (!scan.failed) {  // code and extra bits at once, when both are in the accumulator
      if (scan.bits < 16) refill();
      const int32_t fast = ac.acLookup[scan.acc >> (64 - HUFF_LOOKUP_BITS)];
      if (fast != 0 && (fast >> 4 & 15) <= scan.bits) {
        k += fast >> 8 & 15;
        if (k < 64) {
          consumeBits(fast >> 4 & 15);
          store(zigzagOrder[static_cast<size_t>(k)], static_cast<int16_t>(fast >> 12));
        } else {
          consumeBits(fast & 15);  // past the block: the extra bits are not read
        }
        ++k;
        continue;
      }
    }
    const int rs = decodeSymbol(ac);
    if (rs == 0) break;  // EOB (also what a failure yields)
    k += rs >> 4;        // the run of zeros, already in place
    if (k < 64) store(zigzagOrder[static_cast<size_t>(k)], receiveExtend(rs & 15));
    ++k;
  }
  return rows;
}

}  // namespace

void huffDecodeBlock(int component, CoefBlock& block) { decodeBlock<false>(component, nullptr, block); }

uint32_t huffDecodeBlockDequantized(int component, const uint16_t* steps, CoefBlock& block) {
  return decodeBlock<true>(component, steps, block);
}
