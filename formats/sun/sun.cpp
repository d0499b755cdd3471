#include "formats/sun/sun.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "image/byteorder.h"
#include "image/bytesource.h"
#include "image/errorlatch.h"
#include "image/pendingrun.h"

namespace {

constexpr uint32_t kSunMagic = 0x59A66A95;
constexpr uint32_t kTypeStandard = 1;
constexpr uint32_t kTypeByteEncoded = 2;  // run-length encoded with the escape byte 0x80
constexpr uint32_t kMapNone = 0;
constexpr uint32_t kMapRgb = 1;
constexpr uint32_t kLargestSide = 32767;
constexpr int kRunEscape = 0x80;
constexpr uint8_t kPadByte = 0xFF;  // the byte before blue, green, red at depth 32
constexpr char kReadError[] = "Error reading Sun Raster file\n";
constexpr char kWriteError[] = "Error writing Sun Raster file\n";
constexpr char kWriteRowError[] = "Error writin Sun Raster file\n";  // 8-bit rows

constexpr PaletteEntry kWhite = {255, 255, 255};
constexpr PaletteEntry kBlack = {0, 0, 0};

struct SunReader {
  ByteSource source;
  uint32_t depth = 0;  // 0 when there is nothing to read
  bool runLength = false;
  uint16_t width = 0;
  PendingRun pending;  // a run of the encoded data may reach into the next row (and band)
  std::vector<uint8_t> row;  // one stored row, padding included
};

enum class SunWriteMode : uint8_t { None, Bits32, Bits8, Bits1 };

struct SunWriter {
  FilePtr file;
  SunWriteMode sunWriteMode = SunWriteMode::None;
  bool blackIsZero = false;  // depth 1 of a palette whose entry 0 is black: bits are inverted
  uint16_t width = 0;
  std::vector<uint8_t> row;
};

SunReader reader;
SunWriter writer;

// After a failure: closes both files, so that nothing half read or half written stays open.
void closeBoth() {
  reader = SunReader{};
  writer = SunWriter{};
}

// Latches `text` (unless a message is latched already) and closes both files.
void sunFail(const char* text) {
  setError(text);
  closeBoth();
}

// Stored row length: every row is padded to a multiple of 16 bits.
size_t storedRowBytes(uint32_t depth, uint32_t width) {
  const size_t bits = static_cast<size_t>(depth) * width;
  return (bits + 15) / 16 * 2;
}

// Reads one component of `count` map entries; entries past 255 are read and dropped. Bytes past
// the end of the file count as 255, as everywhere in the header.
void readMapComponent(ByteSource& in, uint32_t count, size_t component, Palette& palette) {
  uint8_t chunk[4096];
  uint32_t done = 0;
  while (done < count) {
    const size_t want = std::min<size_t>(sizeof chunk, count - done);
    const size_t got = in.readUpTo(chunk, want);
    for (size_t i = 0; i < got && done + i < palette.size(); ++i) palette[done + i][component] = chunk[i];
    done += static_cast<uint32_t>(got);
    if (got < want) {
      for (size_t i = done; i < std::min<size_t>(count, palette.size()); ++i) palette[i][component] = 255;
      return;
    }
  }
}

// Decodes the next stored row from the run-length data, working in the source's buffer: bytes
// stand for themselves, 0x80 0 is one 0x80 byte and 0x80 n v is n + 1 copies of v. A run that
// does not end with the row continues in the next.
bool readEncodedRow() {
  ByteSource& in = reader.source;
  uint8_t* out = reader.row.data();
  const size_t count = reader.row.size();
  size_t filled = 0;
  while (filled < count) {
    if (reader.pending.count > 0) {
      filled = reader.pending.drainInto(out, filled, count);
      continue;
    }
    size_t end = in.buffered();
    if (end < 3) end = in.ensure(ByteSource::kDefaultBufferSize);
    if (end == 0) return false;
    const uint8_t* bytes = in.data();
    size_t pos = 0;
    size_t needed = 0;  // the bytes an escape cut by the end of the buffer needs
    while (filled < count && pos < end) {
      const uint8_t c = bytes[pos];
      if (c != kRunEscape) {
        out[filled++] = c;
        ++pos;
        continue;
      }
      if (pos + 1 == end) {
        needed = 2;
        break;
      }
      const uint8_t n = bytes[pos + 1];
      if (n == 0) {
        out[filled++] = static_cast<uint8_t>(kRunEscape);
        pos += 2;
        continue;
      }
      if (pos + 2 == end) {
        needed = 3;
        break;
      }
      filled = reader.pending.store(out, filled, count, static_cast<size_t>(n) + 1, bytes[pos + 2]);
      pos += 3;
    }
    in.advance(pos);
    if (needed != 0 && in.ensure(needed) < needed) return false;
  }
  return true;
}

bool readRow() {
  if (reader.runLength) return readEncodedRow();
  const size_t count = reader.row.size();
  return count == 0 || reader.source.read(reader.row.data(), count);
}


// The header's fields after the magic number, as stored.
struct SunHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;
  uint32_t type = 0;
  uint32_t mapType = 0;
  uint32_t mapLength = 0;
};

SunHeader readHeaderFields(ByteSource& f) {
  SunHeader h;
  h.width = f.getBE32();
  h.height = f.getBE32();
  h.depth = f.getBE32();
  (void)f.getBE32();  // length of the pixel data: the rows are read by their own size
  h.type = f.getBE32();
  h.mapType = f.getBE32();
  h.mapLength = f.getBE32();
  return h;
}

// Whether the type, depth and map are ones the reader takes; latches why not.
bool acceptedLayout(const SunHeader& h) {
  if (h.type > kTypeByteEncoded) {
    setErrorFormat("Unsupported Sun Raster Type: %lld\n", static_cast<long long>(h.type));
  } else if (h.depth != 1 && h.depth != 8 && h.depth != 24 && h.depth != 32) {
    setErrorFormat("Unsupported Sun Raster Depth: %lld\n", static_cast<long long>(h.depth));
  } else if (h.mapLength % 3 != 0) {
    setErrorFormat("Unsupported Sun Raster Map Length: %lld\n", static_cast<long long>(h.mapLength));
  } else if (h.depth > 8 && h.mapLength != 0) {
    setErrorFormat("Unsupported Sun Raster combination (depth is 32 and palette is %lld)\n",
                   static_cast<long long>(h.mapLength));
  } else if (h.mapType == kMapNone && h.mapLength != 0) {
    setErrorFormat("Unsupported Sun Raster Map Type is 0 but Map Length is: %lld\n", static_cast<long long>(h.mapLength));
  } else if (h.mapType > kMapRgb) {
    // Only "none" and RGB maps are known; any other kind leaves the meaning of the pixels open.
    setErrorFormat("Unsupported Sun Raster colour map: %lld\n", static_cast<long long>(h.mapType));
  } else {
    return true;
  }
  return false;
}

// The image's colours into `palette`: the stored map, or the colours a depth without one
// means. Returns the number of colours, 0 for true colour.
int16_t readColourMap(ByteSource& f, const SunHeader& h, Palette& palette) {
  const uint32_t entries = h.mapLength / 3;
  if (h.depth > 8) return 0;
  if (entries == 0 && h.depth == 1) {
    // A bitmap without a map (or with an empty one): bit 0 is white and 1 is black.
    std::fill(palette.begin(), palette.end(), kBlack);
    palette[0] = kWhite;
    palette[1] = kBlack;
    return 2;
  }
  if (entries == 0) {
    // Bytes without a map (or with an empty one) are grey levels, 0 black and 255 white.
    for (size_t i = 0; i < palette.size(); ++i) {
      const auto level = static_cast<uint8_t>(i);
      palette[i] = {level, level, level};
    }
    return 256;
  }
  std::fill(palette.begin(), palette.end(), kBlack);
  for (size_t component = 0; component < 3; ++component) readMapComponent(f, entries, component, palette);
  return static_cast<int16_t>(std::min<uint32_t>(entries, 256));
}

// Whether both sides fit the descriptor's sizes; latches which does not.
bool acceptedSides(const SunHeader& h) {
  if (h.height > kLargestSide) {
    setErrorFormat("Sun Raster Height too large (%lld)\n", static_cast<long long>(h.height));
    return false;
  }
  if (h.width > kLargestSide) {
    setErrorFormat("Sun Raster Width too large (%lld)\n", static_cast<long long>(h.width));
    return false;
  }
  return true;
}
}  // namespace

int16_t sunIdentify(const char* fileName) {
  ByteSource in;
  if (!in.open(fileName, 4)) return 0;
  return in.getBE32() == kSunMagic ? 1 : 0;
}

int16_t sunReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                      Palette& palette) {
  reader = SunReader{};
  ByteSource& f = reader.source;
  if (!f.open(fileName)) return 0;
  if (f.getBE32() != kSunMagic) {
    f.close();
    return 0;
  }
  const SunHeader header = readHeaderFields(f);
  if (!acceptedLayout(header)) {
    closeBoth();
    return 0;
  }
  numColours = readColourMap(f, header, palette);
  if (!acceptedSides(header)) {
    closeBoth();
    return 0;
  }
  try {
    reader.row.assign(storedRowBytes(header.depth, header.width), 0);
  } catch (const std::bad_alloc&) {
    sunFail(kReadError);
    return 0;
  }
  reader.depth = header.depth;
  reader.runLength = header.type == kTypeByteEncoded;
  reader.width = static_cast<uint16_t>(header.width);
  width = static_cast<uint16_t>(header.width);
  height = static_cast<uint16_t>(header.height);
  return 1;
}

void sunReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer) {
  if (!reader.source.isOpen() || reader.depth == 0 || width != reader.width || pitch < width) {
    sunFail(kReadError);
    return;
  }
  if (width == 0) return;  // rows of no bytes
  const uint8_t* in = reader.row.data();
  for (uint16_t r = 0; r < rows; ++r) {
    if (!readRow()) {
      sunFail(kReadError);
      return;
    }
    switch (reader.depth) {
      case 1: {
        uint8_t* out = buffer + static_cast<size_t>(r) * pitch;
        for (size_t x = 0; x < width; ++x) out[x] = (in[x / 8] >> (7 - x % 8)) & 1;
        break;
      }
      case 8:
        std::memcpy(buffer + static_cast<size_t>(r) * pitch, in, width);
        break;
      default: {
        // Blue, green, red; depth 32 puts an ignored byte before each pixel.
        const size_t step = reader.depth / 8;
        const size_t skip = step - 3;
        uint8_t* out = buffer + static_cast<size_t>(r) * pitch * 3;
        size_t x = 0;
        if (step == 4) {
          // Four bytes in, four out: the fourth byte stored is the next pixel's first, written
          // again with that pixel, so the row's last pixel is left to the loop below.
          for (; x + 1 < width; ++x) {
            uint32_t word = 0;
            std::memcpy(&word, in + 4 * x, sizeof word);
            word = __builtin_bswap32(word);
            std::memcpy(out + 3 * x, &word, sizeof word);
          }
        }
        for (; x < width; ++x) {
          const uint8_t* pixel = in + x * step + skip;
          out[3 * x] = pixel[2];
          out[3 * x + 1] = pixel[1];
          out[3 * x + 2] = pixel[0];
        }
        break;
      }
    }
  }
}

void sunCloseReader() { reader = SunReader{}; }

int16_t sunWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                       const Palette& palette) {
  writer = SunWriter{};
  writer.file = openForWriting(fileName);
  if (!writer.file) return 0;
  std::FILE* f = writer.file.get();

  // Depth 1 has no room for colours of its own: bit 0 reads as white and bit 1 as black, so it
  // serves only a palette of exactly those two colours. Any other palette takes depth 8 with
  // its map.
  uint32_t depth = 8;
  size_t mapEntries = 0;
  if (numColours <= 0) {
    depth = 32;
    writer.sunWriteMode = SunWriteMode::Bits32;
  } else if (numColours == 2 && ((palette[0] == kWhite && palette[1] == kBlack) ||
                                 (palette[0] == kBlack && palette[1] == kWhite))) {
    depth = 1;
    writer.sunWriteMode = SunWriteMode::Bits1;
    writer.blackIsZero = palette[0] == kBlack;
  } else {
    writer.sunWriteMode = SunWriteMode::Bits8;
    mapEntries = std::min<size_t>(static_cast<size_t>(numColours), 256);
  }
  const size_t rowBytes = storedRowBytes(depth, width);
  writer.width = width;

  putBE32(kSunMagic, f);
  putBE32(width, f);
  putBE32(height, f);
  putBE32(depth, f);
  putBE32(static_cast<uint32_t>(rowBytes * height), f);
  putBE32(kTypeStandard, f);
  putBE32(mapEntries > 0 ? kMapRgb : kMapNone, f);
  putBE32(static_cast<uint32_t>(3 * mapEntries), f);
  for (size_t component = 0; component < 3; ++component) {
    for (size_t i = 0; i < mapEntries; ++i) putc_unlocked(palette[i][component], f);
  }

  try {
    writer.row.assign(rowBytes, 0);
  } catch (const std::bad_alloc&) {
    sunFail(kWriteError);
    return 0;
  }
  return 1;
}

void sunWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer) {
  if (!writer.file || writer.sunWriteMode == SunWriteMode::None) return;
  if (width != writer.width || pitch < width) {
    sunFail(kWriteError);
    return;
  }
  if (width == 0) return;  // rows of no bytes
  uint8_t* out = writer.row.data();
  for (uint16_t r = 0; r < rows; ++r) {
    switch (writer.sunWriteMode) {
      case SunWriteMode::Bits32: {
        const uint8_t* in = buffer + static_cast<size_t>(r) * pitch * 3;
        size_t x = 0;
        // Four bytes in (red, green, blue and the next pixel's red) give the four out; the
        // row's last pixel is left to the loop below, so that nothing past the row is read.
        // The pad byte is written as 255: readers that take it for alpha see an opaque pixel.
        for (; x + 1 < width; ++x) {
          uint32_t word = 0;
          std::memcpy(&word, in + 3 * x, sizeof word);
          word = (__builtin_bswap32(word) & 0xFFFFFF00u) | kPadByte;
          std::memcpy(out + 4 * x, &word, sizeof word);
        }
        for (; x < width; ++x) {
          out[4 * x] = kPadByte;
          out[4 * x + 1] = in[3 * x + 2];
          out[4 * x + 2] = in[3 * x + 1];
          out[4 * x + 3] = in[3 * x];
        }
        break;
      }
      case SunWriteMode::Bits8:
        // The pad byte of an odd width stays 0.
        std::memcpy(out, buffer + static_cast<size_t>(r) * pitch, width);
        break;
      case SunWriteMode::Bits1: {
        const uint8_t* in = buffer + static_cast<size_t>(r) * pitch;
        std::fill(writer.row.begin(), writer.row.end(), 0);
        for (size_t x = 0; x < width; ++x) {
          if ((in[x] != 0) != writer.blackIsZero) out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
        break;
      }
      case SunWriteMode::None:
        return;
    }
    const size_t count = writer.row.size();
    if (count > 0 && std::fwrite(out, 1, count, writer.file.get()) != count) {
      sunFail(writer.sunWriteMode == SunWriteMode::Bits8 ? kWriteRowError : kWriteError);
      return;
    }
  }
}

void sunCloseWriter() {
  if (writer.file && !closeStream(writer.file)) setError(kWriteError);
  writer = SunWriter{};
}

const FormatModule sunModule = {
    .type = FT_SUN,
    .key = "sun",
    .name = "Sun Raster",
    .extensions = {".ras", ".im", ".im1", ".im8", ".im3"},
    .readingMessage = "Reading Sun Raster file %s\n",
    .writingMessage = "Writing Sun Raster file %s\n",
    .optionLetter = 's',
    .precedence = 4,
    .helpLine = "        -s:  convert to Sun RASter File\n",
    .identificationRank = 6,
    .identify = sunIdentify,
    .readHeader = sunReadHeader,
    .readBand = sunReadBand,
    .closeReader = sunCloseReader,
    .writeHeader = sunWriteHeader,
    .writeBand = sunWriteBand,
    .closeWriter = sunCloseWriter,
};
