#include "formats/targa/targa.h"

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "formats/targa/targa_kernels.h"
#include "image/byteorder.h"
#include "image/bytesource.h"
#include "image/errorlatch.h"

namespace {

// The vector kernels the reader and writer run.
const TargaKernels* kernels = &targaKernels();

constexpr size_t kHeaderBytes = 18;
constexpr size_t kFooterBytes = 26;
constexpr size_t kExtensionBytes = 495;
constexpr size_t kScanLineOffsetField = 490;  // within the extension area
constexpr char kFooterSignature[18] = "TRUEVISION-XFILE.";
constexpr char kSoftwareId[41] = "Quorbell Software, Inc. Chromavelline   ";
static_assert(sizeof kSoftwareId == 41 && kSoftwareId[39] == ' ');
constexpr uint16_t kSoftwareVersion = 110;  // program version 1.1, times 100
constexpr uint8_t kTopRowFirst = 0x20;      // image descriptor bit 5
constexpr uint8_t kRightToLeft = 0x10;      // image descriptor bit 4

const char* const kOpenInputFailed = "can't open TARGA input file\n";
const char* const kBufferAllocFailed = "can't malloc TARGA directory buffer\n";
const char* const kTableAllocFailed = "can't malloc TARGA scanline table\n";
const char* const kOpenOutputFailed = "can't open TARGA output file\n";
const char* const kOutputTableAllocFailed = "can't malloc TARGA scanline output table\n";
const char* const kWriteFailed = "error writing TARGA file (disk full?)\n";
const char* const kShortHeader = "TARGA file is too short for its header\n";
const char* const kShortIdField = "TARGA image ID field runs past the end of the file\n";
const char* const kShortColourMap = "TARGA colour map runs past the end of the file\n";
const char* const kShortImageData = "TARGA image data runs past the end of the file\n";
const char* const kNoColourMap = "TARGA colour-mapped image has no colour map\n";
const char* const kNoImage = "TARGA file holds no image\n";
const char* const kEmptyColourMap = "TARGA colour map has no entries\n";
const char* const kDataInTrailer =
    "Warning: TARGA image data runs into the TARGA 2.0 footer; read up to the end of the file\n";

// ---------------------------------------------------------------------------------------------
// Pixel layouts

// How a stored pixel becomes a delivered one: a palette index or grey level (one byte), or red,
// green, blue (three bytes).
enum class PixelKind : uint8_t {
  Index8,       // colour-map index or grey level
  GreyAlpha16,  // grey byte, then an alpha byte that is dropped
  Rgb16,        // 15 or 16 bits: x rrrrr ggggg bbbbb, little-endian
  Rgb24,        // blue, green, red
  Rgb32,        // blue, green, red, and a byte that is ignored
};

constexpr size_t storedBytes(PixelKind kind) {
  switch (kind) {
    case PixelKind::Index8: return 1;
    case PixelKind::GreyAlpha16:
    case PixelKind::Rgb16: return 2;
    case PixelKind::Rgb24: return 3;
    case PixelKind::Rgb32: return 4;
  }
  return 1;
}

constexpr size_t deliveredBytes(PixelKind kind) {
  return kind == PixelKind::Index8 || kind == PixelKind::GreyAlpha16 ? 1 : 3;
}

// A 5-bit component widened to 8 bits by repeating its top three bits below it.
uint8_t widen5(unsigned c) { return static_cast<uint8_t>((c << 3) | (c >> 2)); }

inline void convertPixels(PixelKind kind, const uint8_t* in, uint8_t* out, size_t count) {
  switch (kind) {
    case PixelKind::Index8:
      std::memcpy(out, in, count);
      break;
    case PixelKind::GreyAlpha16:
      for (size_t i = 0; i < count; ++i) out[i] = in[2 * i];
      break;
    case PixelKind::Rgb16:
      for (size_t i = 0; i < count; ++i) {
        const unsigned word = loadLE16(in + 2 * i);
        out[3 * i] = widen5((word >> 10) & 0x1F);
        out[3 * i + 1] = widen5((word >> 5) & 0x1F);
        out[3 * i + 2] = widen5(word & 0x1F);
      }
      break;
    case PixelKind::Rgb24:
      if (count >= 8) {
        kernels->swapRedBlue(in, out, count);
        break;
      }
      [[fallthrough]];
    case PixelKind::Rgb32: {
      // All but the last pixel move as four-byte words: blue, green, red and one more byte in
      // give red, green, blue and a byte the next pixel overwrites. The last pixel moves byte by
      // byte, so that nothing is read or written past the pixels.
      const size_t step = kind == PixelKind::Rgb24 ? 3 : 4;
      size_t i = 0;
      for (; i + 1 < count; ++i) {
        uint32_t word = 0;
        std::memcpy(&word, in + step * i, sizeof word);
        word = __builtin_bswap32(word << 8);
        std::memcpy(out + 3 * i, &word, sizeof word);
      }
      for (; i < count; ++i) {
        out[3 * i] = in[step * i + 2];
        out[3 * i + 1] = in[step * i + 1];
        out[3 * i + 2] = in[step * i];
      }
      break;
    }
  }
}

// Reads `count` stored pixels of `kind` and delivers them converted into `out`, straight from the
// source's buffer; false when the area being read holds fewer.
bool readConverted(ByteSource& source, PixelKind kind, uint8_t* out, size_t count) {
  const size_t inBytes = storedBytes(kind);
  const size_t outBytes = deliveredBytes(kind);
  if (static_cast<uint64_t>(count) * inBytes > static_cast<uint64_t>(source.available())) return false;
  while (count > 0) {
    size_t have = source.buffered();
    if (have < inBytes) have = source.ensure(ByteSource::kDefaultBufferSize);
    if (have < inBytes) return false;
    const size_t take = std::min(count, have / inBytes);
    convertPixels(kind, source.data(), out, take);
    source.advance(take * inBytes);
    out += take * outBytes;
    count -= take;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reader

struct Header {
  uint8_t idLength = 0;
  uint8_t mapType = 0;
  uint8_t imageType = 0;
  uint16_t mapOrigin = 0;
  uint16_t mapLength = 0;
  uint8_t mapEntrySize = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t depth = 0;
  uint8_t descriptor = 0;
};

Header parseHeader(const uint8_t* b) {
  Header h;
  h.idLength = b[0];
  h.mapType = b[1];
  h.imageType = b[2];
  h.mapOrigin = loadLE16(b + 3);
  h.mapLength = loadLE16(b + 5);
  h.mapEntrySize = b[7];
  h.width = loadLE16(b + 12);
  h.height = loadLE16(b + 14);
  h.depth = b[16];
  h.descriptor = b[17];
  return h;
}

// A run-length packet that has not been used up at the end of a row continues in the next.
struct Carry {
  uint8_t remaining = 0;  // pixels of the packet still to come
  bool isRun = false;     // a run packet (one value repeated) rather than literal values
  std::array<uint8_t, 3> value{};  // the run's delivered pixel
};

// Where a stored row begins: the file offset of its first packet byte, and the packet carried
// over from the row before.
struct RowStart {
  int64_t offset = 0;
  Carry carry;
};

struct TargaReader {
  ByteSource source;
  bool ready = false;  // the header was read and no decoding failure has occurred since
  Header header;
  PixelKind kind = PixelKind::Index8;
  bool compressed = false;
  bool bottomUp = false;
  bool rightToLeft = false;
  int64_t dataStart = 0;
  int64_t dataEnd = 0;         // where the trailer (extension area, tables, footer) begins
  bool ranIntoTrailer = false;  // a row was read from bytes past dataEnd
  uint32_t extensionOffset = 0;
  uint32_t developerOffset = 0;
  std::vector<uint32_t> scanLineTable;  // stored row k begins at scanLineTable[k]
  bool useTable = false;
  std::vector<RowStart> rowStarts;  // from the pre-scan of a bottom-up run-length file
  uint32_t rowsDelivered = 0;
  uint32_t nextStoredRow = 0;  // the stored row the file position is at
  Carry carry;
  std::vector<uint8_t> deliveredRow;  // one decoded row, in stored pixel order
};
TargaReader reader;

// Decides what the file's pixels deliver. Colour-mapped and grey images deliver one byte per
// pixel, true colour three; anything else is refused with its reason latched.
bool chooseLayout(TargaReader& r) {
  const Header& h = r.header;
  switch (h.imageType) {
    case 1:
    case 9:
      if (h.depth != 8) break;
      if (h.mapType != 1) {
        setError(kNoColourMap);
        return false;
      }
      if (h.mapEntrySize != 15 && h.mapEntrySize != 16 && h.mapEntrySize != 24 &&
          h.mapEntrySize != 32) {
        setErrorFormat("TARGA colour map entries of %d bits are not supported\n", h.mapEntrySize);
        return false;
      }
      if (h.mapLength == 0) {
        setError(kEmptyColourMap);
        return false;
      }
      r.kind = PixelKind::Index8;
      return true;
    case 3:
    case 11:
      if (h.depth == 8) {
        r.kind = PixelKind::Index8;
        return true;
      }
      if (h.depth == 16) {
        r.kind = PixelKind::GreyAlpha16;
        return true;
      }
      break;
    case 2:
    case 10:
      if (h.depth == 15 || h.depth == 16) {
        r.kind = PixelKind::Rgb16;
        return true;
      }
      if (h.depth == 24) {
        r.kind = PixelKind::Rgb24;
        return true;
      }
      if (h.depth == 32) {
        r.kind = PixelKind::Rgb32;
        return true;
      }
      break;
    case 0:
      setError(kNoImage);
      return false;
    default:
      break;
  }
  setErrorFormat("TARGA image type %d with %d-bit pixels is not supported\n", h.imageType, h.depth);
  return false;
}

// Where the 2.0 footer says the developer and extension areas begin; `trailerEnd` is where the
// footer itself begins.
struct Footer {
  uint32_t extension = 0;
  uint32_t developer = 0;
  int64_t trailerEnd = 0;
};

// The 2.0 footer at the end of the file; false when the file has none.
bool readFooter(ByteSource& s, Footer& f) {
  const int64_t size = s.size();
  if (size < static_cast<int64_t>(kHeaderBytes + kFooterBytes)) return false;
  uint8_t footer[kFooterBytes];
  if (!s.seek(size - static_cast<int64_t>(kFooterBytes)) || !s.read(footer, sizeof footer)) return false;
  if (std::memcmp(footer + 8, kFooterSignature, sizeof kFooterSignature) != 0) return false;
  f.trailerEnd = size - static_cast<int64_t>(kFooterBytes);
  f.extension = loadLE32(footer);
  f.developer = loadLE32(footer + 4);
  return true;
}

// Whether `bytes` bytes at `offset` lie after the colour map and before the footer.
bool inTrailer(const TargaReader& r, const Footer& f, int64_t offset, int64_t bytes) {
  return offset >= r.dataStart && offset + bytes <= f.trailerEnd;
}

// Where the scan-line table the extension area names begins; 0 when the area is too short to
// name one or the table would not lie within the trailer.
uint32_t scanLineTableOffset(TargaReader& r, const Footer& f) {
  ByteSource& s = r.source;
  uint8_t field[4];
  if (!s.seek(f.extension) || !s.read(field, 2)) return 0;
  const uint16_t extensionSize = loadLE16(field);
  if (extensionSize < kScanLineOffsetField + 4 || !inTrailer(r, f, f.extension, kScanLineOffsetField + 4)) {
    return 0;
  }
  if (!s.seek(f.extension + static_cast<int64_t>(kScanLineOffsetField)) || !s.read(field, 4)) return 0;
  const uint32_t tableOffset = loadLE32(field);
  const int64_t tableBytes = 4 * static_cast<int64_t>(r.header.height);
  if (tableOffset == 0 || !inTrailer(r, f, tableOffset, tableBytes)) return 0;
  return tableOffset;
}

// Reads the scan-line table at `tableOffset`. Every row must begin inside the image data, and
// an uncompressed row must end there too; otherwise the table is of no use and the rows are
// found without it. False only when the table's buffers cannot be had.
bool readScanLineTable(TargaReader& r, uint32_t tableOffset) {
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(4 * static_cast<size_t>(r.header.height));
    r.scanLineTable.resize(r.header.height);
  } catch (const std::bad_alloc&) {
    setError(kTableAllocFailed);
    return false;
  }
  if (!r.source.seek(tableOffset) || !r.source.read(bytes.data(), bytes.size())) {
    r.scanLineTable.clear();
    return true;
  }
  const int64_t rowBytes =
      r.compressed ? 0 : static_cast<int64_t>(r.header.width) * static_cast<int64_t>(storedBytes(r.kind));
  for (size_t k = 0; k < r.scanLineTable.size(); ++k) {
    const uint32_t offset = loadLE32(bytes.data() + 4 * k);
    if (offset < r.dataStart || offset + rowBytes > r.dataEnd) {
      r.scanLineTable.clear();
      break;
    }
    r.scanLineTable[k] = offset;
  }
  return true;
}

// The 2.0 footer, extension area and scan-line table. Offsets that point outside the file, or
// into the header, colour map or footer, are taken as absent. The image data ends where the
// first of these areas begins.
bool readTrailer(TargaReader& r) {
  r.dataEnd = r.source.size();
  Footer f;
  if (!readFooter(r.source, f)) return true;
  r.dataEnd = f.trailerEnd;
  if (f.developer != 0 && inTrailer(r, f, f.developer, 0)) {
    r.developerOffset = f.developer;
    r.dataEnd = std::min<int64_t>(r.dataEnd, f.developer);
  }
  if (f.extension == 0 || !inTrailer(r, f, f.extension, 2)) return true;
  r.extensionOffset = f.extension;
  r.dataEnd = std::min<int64_t>(r.dataEnd, f.extension);
  const uint32_t tableOffset = scanLineTableOffset(r, f);
  if (tableOffset == 0) return true;
  r.dataEnd = std::min<int64_t>(r.dataEnd, tableOffset);
  return readScanLineTable(r, tableOffset);
}

// Reads the colour map into the palette. Entries past index 255 are read and dropped.
bool readColourMap(TargaReader& r, int16_t& numColours, Palette& palette) {
  const Header& h = r.header;
  const PixelKind entryKind = h.mapEntrySize == 24   ? PixelKind::Rgb24
                              : h.mapEntrySize == 32 ? PixelKind::Rgb32
                                                     : PixelKind::Rgb16;
  const size_t entryBytes = storedBytes(entryKind);
  numColours = static_cast<int16_t>(std::min<int>(h.mapOrigin + h.mapLength, 256));
  uint8_t stored[4];
  for (uint32_t i = 0; i < h.mapLength; ++i) {
    if (!r.source.read(stored, entryBytes)) {
      setError(kShortColourMap);
      return false;
    }
    const uint32_t index = h.mapOrigin + i;
    if (index < palette.size()) convertPixels(entryKind, stored, palette[index].data(), 1);
  }
  return true;
}

// Fills `count` delivered pixels of `outBytes` bytes at `out` with `value`.
inline void fillRun(uint8_t* out, const uint8_t* value, size_t outBytes, size_t count) {
  if (outBytes == 1) {
    std::memset(out, value[0], count);
  } else {
    for (size_t i = 0; i < count; ++i, out += 3) std::memcpy(out, value, 3);
  }
}

// Decodes whole packets of a row of `Kind` pixels into `out` from `done` on, straight from the
// source's buffer, while it holds the longest packet there can be and 32 bytes more; returns the
// pixels of the row done. A packet left unfinished at the end of the row goes into the carry.
// Three-byte pixels are moved with fixed-size moves that run past their end while the row has
// room for them.
template <PixelKind Kind>
uint32_t decodeBufferedPackets(TargaReader& r, uint8_t* out, uint32_t done) {
  const uint32_t width = r.header.width;
  const size_t inBytes = storedBytes(Kind);
  const size_t outBytes = deliveredBytes(Kind);
  const size_t longest = 1 + 128 * inBytes + 32;
  size_t have = r.source.buffered();
  if (have < longest) have = r.source.ensure(longest);
  const uint8_t* const begin = r.source.data();
  const uint8_t* p = begin;
  while (done < width && have >= longest) {
    const uint8_t packetHeader = *p;
    const uint32_t n = (packetHeader & 0x7Fu) + 1;
    const uint32_t take = std::min(n, width - done);
    uint8_t* o = out + static_cast<size_t>(done) * outBytes;
    size_t used = 1;
    if ((packetHeader & 0x80) != 0) {
      std::array<uint8_t, 3> value{};
      convertPixels(Kind, p + 1, value.data(), 1);
      if (Kind == PixelKind::Rgb24 && done + take < width) {
        uint8_t four[4] = {value[0], value[1], value[2], 0};
        for (uint32_t i = 0; i < take; ++i) std::memcpy(o + 3 * i, four, 4);
      } else {
        fillRun(o, value.data(), outBytes, take);
      }
      used += inBytes;
      if (take < n) r.carry = Carry{static_cast<uint8_t>(n - take), true, value};
    } else {
      if (Kind == PixelKind::Rgb24 && done + take + 11 <= width) {
        kernels->swapRedBlueOver(p + 1, o, take);
      } else {
        convertPixels(Kind, p + 1, o, take);
      }
      used += take * inBytes;
      if (take < n) r.carry = Carry{static_cast<uint8_t>(n - take), false, {}};
    }
    p += used;
    have -= used;
    done += take;
  }
  r.source.advance(static_cast<size_t>(p - begin));
  return done;
}

uint32_t decodeBufferedPackets(TargaReader& r, uint8_t* out, uint32_t done) {
  switch (r.kind) {
    case PixelKind::Index8: return decodeBufferedPackets<PixelKind::Index8>(r, out, done);
    case PixelKind::GreyAlpha16: return decodeBufferedPackets<PixelKind::GreyAlpha16>(r, out, done);
    case PixelKind::Rgb16: return decodeBufferedPackets<PixelKind::Rgb16>(r, out, done);
    case PixelKind::Rgb24: return decodeBufferedPackets<PixelKind::Rgb24>(r, out, done);
    case PixelKind::Rgb32: return decodeBufferedPackets<PixelKind::Rgb32>(r, out, done);
  }
  return done;
}

// Decodes one stored row of run-length packets into `out` (delivered pixels), or only walks over
// it when `out` is null. Packets left unfinished at the end of the row stay in `carry`.
bool decodeRunLengthRow(TargaReader& r, uint8_t* out) {
  const uint32_t width = r.header.width;
  const size_t inBytes = storedBytes(r.kind);
  const size_t outBytes = deliveredBytes(r.kind);
  Carry& c = r.carry;
  uint32_t done = 0;
  while (done < width) {
    if (c.remaining == 0) {
      if (out != nullptr) {
        done = decodeBufferedPackets(r, out, done);
        if (done == width) break;
      }
      uint8_t packetHeader = 0;
      if (!r.source.byte(packetHeader)) return false;
      c.isRun = (packetHeader & 0x80) != 0;
      c.remaining = static_cast<uint8_t>((packetHeader & 0x7F) + 1);
      if (c.isRun) {
        uint8_t stored[4];
        if (!r.source.read(stored, inBytes)) return false;
        convertPixels(r.kind, stored, c.value.data(), 1);
      }
    }
    const uint32_t take = std::min<uint32_t>(c.remaining, width - done);
    if (c.isRun) {
      if (out != nullptr) fillRun(out + static_cast<size_t>(done) * outBytes, c.value.data(), outBytes, take);
    } else if (out != nullptr) {
      if (!readConverted(r.source, r.kind, out + static_cast<size_t>(done) * outBytes, take)) return false;
    } else if (!r.source.skip(static_cast<uint64_t>(take) * inBytes)) {
      return false;
    }
    done += take;
    c.remaining = static_cast<uint8_t>(c.remaining - take);
  }
  return true;
}

// Some writers reserve too little room for the image data and put the trailer where the last
// packets still lie. Rows are therefore read on past the trailer's start, up to the end of the
// file, as other readers do; that the trailer's bytes were read as pixels is said once.
void noteRowEnd(TargaReader& r) {
  if (r.ranIntoTrailer || r.source.tell() <= r.dataEnd) return;
  r.ranIntoTrailer = true;
  setWarning(kDataInTrailer);
}

// Decodes one stored row into `out`, which holds a row of delivered pixels, or only walks over
// it when `out` is null (run-length rows only).
bool decodeRow(TargaReader& r, uint8_t* out) {
  const bool decoded =
      r.compressed ? decodeRunLengthRow(r, out) : readConverted(r.source, r.kind, out, r.header.width);
  if (decoded) noteRowEnd(r);
  return decoded;
}

// One pass over the packets of a bottom-up run-length file, noting where each stored row begins,
// so that the rows can be delivered from the top down.
bool preScanRows(TargaReader& r) {
  try {
    r.rowStarts.resize(r.header.height);
  } catch (const std::bad_alloc&) {
    setError(kTableAllocFailed);
    return false;
  }
  r.carry = Carry{};
  for (RowStart& start : r.rowStarts) {
    start.offset = r.source.tell();
    start.carry = r.carry;
    if (!decodeRow(r, nullptr)) {
      setError(kShortImageData);
      return false;
    }
  }
  return true;
}

bool seekToStoredRow(TargaReader& r, uint32_t row) {
  int64_t offset = 0;
  Carry carry;
  if (r.useTable) {
    offset = r.scanLineTable[row];
  } else if (!r.compressed) {
    offset = r.dataStart + static_cast<int64_t>(row) * r.header.width *
                               static_cast<int64_t>(storedBytes(r.kind));
  } else if (!r.rowStarts.empty()) {
    offset = r.rowStarts[row].offset;
    carry = r.rowStarts[row].carry;
  } else {
    return false;  // top-down run-length rows are only ever read in order
  }
  if (!r.source.seek(offset)) return false;
  r.carry = carry;
  return true;
}

// Opens the file and reads its fixed header: the image's size into `width` and `height`, and
// how its pixels are stored. False after latching a failure.
bool readFixedHeader(TargaReader& r, const char* fileName, uint16_t& width, uint16_t& height) {
  if (!r.source.open(fileName)) {
    setError(kOpenInputFailed);
    return false;
  }
  uint8_t bytes[kHeaderBytes];
  if (!r.source.read(bytes, sizeof bytes)) {
    width = height = 0;
    setError(kShortHeader);
    return false;
  }
  r.header = parseHeader(bytes);
  const Header& h = r.header;
  width = h.width;
  height = h.height;
  if (!chooseLayout(r)) return false;
  r.compressed = h.imageType >= 9;
  r.bottomUp = (h.descriptor & kTopRowFirst) == 0;
  r.rightToLeft = (h.descriptor & kRightToLeft) != 0;
  return true;
}

// The colour map follows the header and the image ID.
int64_t mapStartOf(const Header& h) { return static_cast<int64_t>(kHeaderBytes) + h.idLength; }

// Where the image data begins and ends: after the ID field and colour map, which must lie within
// the file, and before the trailer. False after latching a failure.
bool locateImageData(TargaReader& r) {
  const Header& h = r.header;
  const int64_t mapStart = mapStartOf(h);
  const int64_t mapBytes =
      h.mapType == 1 ? static_cast<int64_t>(h.mapLength) * ((h.mapEntrySize + 7) / 8) : 0;
  const int64_t size = r.source.size();
  if (mapStart > size) {
    setError(kShortIdField);
    return false;
  }
  if (mapStart + mapBytes > size) {
    setError(kShortColourMap);
    return false;
  }
  r.dataStart = mapStart + mapBytes;
  if (!readTrailer(r)) return false;
  r.useTable = r.bottomUp && !r.scanLineTable.empty();
  return true;
}

// The palette of a colour-mapped or grey image; a true-colour image leaves it empty.
bool readPalette(TargaReader& r, int16_t& numColours, Palette& palette) {
  const Header& h = r.header;
  palette = Palette{};
  if (h.imageType == 1 || h.imageType == 9) {
    return r.source.seek(mapStartOf(h)) && readColourMap(r, numColours, palette);
  }
  if (h.imageType == 3 || h.imageType == 11) {
    // Grey levels are their own palette; a colour map, if any, is not used.
    for (size_t i = 0; i < palette.size(); ++i) {
      const auto v = static_cast<uint8_t>(i);
      palette[i] = {v, v, v};
    }
    numColours = 256;
  }
  return true;
}

// Sets the source at the first stored row; a bottom-up run-length file without a table is walked
// once first to find its rows. The rows may be read up to the end of the file (noteRowEnd).
bool startImageData(TargaReader& r) {
  if (!r.source.seek(r.dataStart)) {
    setError(kShortImageData);
    return false;
  }
  if (r.compressed && r.bottomUp && !r.useTable) {
    if (!preScanRows(r)) return false;
    if (!r.source.seek(r.dataStart)) return false;
  }
  r.carry = Carry{};
  r.rowsDelivered = 0;
  r.nextStoredRow = 0;
  return true;
}

bool readHeaderInto(TargaReader& r, const char* fileName, uint16_t& width, uint16_t& height,
                    int16_t& numColours, Palette& palette) {
  if (!readFixedHeader(r, fileName, width, height) || !locateImageData(r)) return false;
  try {
    r.deliveredRow.resize(static_cast<size_t>(r.header.width) * deliveredBytes(r.kind));
  } catch (const std::bad_alloc&) {
    setError(kBufferAllocFailed);
    return false;
  }
  return readPalette(r, numColours, palette) && startImageData(r);
}

// ---------------------------------------------------------------------------------------------
// Writer

// Bytes a row's pixels and packets may be read or written past their end by the fixed-size moves
// of encodeRow.
constexpr size_t kRowSlack = 96;

struct TargaWriter {
  FilePtr file;
  bool palette = false;
  bool grey = false;
  std::array<uint8_t, 256> greyLevel{};
  std::vector<uint32_t> rowOffsets;  // file offset of each row written, top row first
  uint32_t rowsWritten = 0;
  uint16_t height = 0;
  uint64_t offset = 0;             // bytes written so far
  std::vector<uint8_t> values;     // one row as the file holds its pixels, and kRowSlack bytes
  std::vector<uint64_t> equal;     // the row's equalNeighbours bits
  std::vector<uint8_t> encoded;    // one row of packets, and kRowSlack bytes
};
TargaWriter writer;

// Room for rows of `width` pixels; throws std::bad_alloc.
void sizeRowBuffers(TargaWriter& w, size_t width) {
  const size_t words = targaNeighbourWords(width);
  if (w.values.size() < 3 * width + kRowSlack) w.values.resize(3 * width + kRowSlack);
  if (w.equal.size() < words) w.equal.resize(words);
  if (w.encoded.size() < 4 * width + 2 + kRowSlack) w.encoded.resize(4 * width + 2 + kRowSlack);
}

bool writeBytes(TargaWriter& w, const uint8_t* bytes, size_t n) {
  if (n == 0) return true;
  const bool ok = std::fwrite(bytes, 1, n, w.file.get()) == n;
  w.offset += n;
  return ok;
}

inline void copy32(uint8_t* out, const uint8_t* in) { std::memcpy(out, in, 32); }

// The literal packets of the `n` pixels of `Size` bytes at `in` (none when n is 0), in 32-byte
// moves, at least two: up to 63 bytes past the pixels are read and past the packets written.
// Where fewer than 64 bytes past one-byte pixels may be read (up to `readEnd`), they are copied
// exactly; three-byte pixels always have the room.
template <size_t Size>
inline uint8_t* literalPackets(uint8_t* o, const uint8_t* in, size_t n, const uint8_t* readEnd) {
  if constexpr (Size == 1) {
    if (readEnd - in < static_cast<std::ptrdiff_t>(n + 64)) {
      while (n > 0) {
        const size_t take = std::min<size_t>(n, 128);
        *o = static_cast<uint8_t>(take - 1);
        std::memcpy(o + 1, in, take);
        o += 1 + take;
        in += take;
        n -= take;
      }
      return o;
    }
  } else {
    (void)readEnd;
  }
  while (n > 128) {
    *o = 127;
    for (size_t k = 0; k < 128 * Size; k += 32) copy32(o + 1 + k, in + k);
    o += 1 + 128 * Size;
    in += 128 * Size;
    n -= 128;
  }
  const size_t bytes = n * Size;
  *o = static_cast<uint8_t>(n - 1);
  copy32(o + 1, in);
  copy32(o + 33, in + 32);
  for (size_t k = 64; k < bytes; k += 32) copy32(o + 1 + k, in + k);
  return o + (n != 0 ? 1 : 0) + bytes;
}

// The run packets of `length` >= 1 pixels equal to the one at `in`; one byte past a three-byte
// pixel is read and written.
template <size_t Size>
inline uint8_t* runPackets(uint8_t* o, const uint8_t* in, size_t length) {
  uint8_t pixel[4];
  std::memcpy(pixel, in, Size == 3 ? 4 : 1);
  while (length > 128) {
    *o = 0xFF;
    std::memcpy(o + 1, pixel, Size == 3 ? 4 : 1);
    o += 1 + Size;
    length -= 128;
  }
  *o = static_cast<uint8_t>(0x80 + (length - 1));
  std::memcpy(o + 1, pixel, Size == 3 ? 4 : 1);
  return o + 1 + Size;
}

// Run-length encodes one row of `count` pixels of `Size` bytes as the file holds them (an index
// or grey level, or blue, green, red) into `out`, and returns the bytes written. `bits` holds
// the equalNeighbours bits of the row, which are used up; `out` has kRowSlack bytes of room past
// count * (Size + 1) + 2 bytes, and `readEnd` says how far past the row's pixels may be read.
// Packets never cross rows. Stretches of equal pixels at least `MinRun` long become run packets,
// the pixels between them literal packets.
template <size_t Size, size_t MinRun>
size_t encodeRow(const uint8_t* v, size_t count, const uint8_t* readEnd, uint64_t* bits, uint8_t* out) {
  static_assert((Size == 3 && MinRun == 2) || (Size == 1 && MinRun == 3));
  if constexpr (MinRun == 3) {
    // Bit i now says whether pixel i equals the next two. (The last word's bits lie past the
    // row and are clear.)
    const size_t words = targaNeighbourWords(count);
    for (size_t k = 0; k + 1 < words; ++k) bits[k] &= bits[k] >> 1 | bits[k + 1] << 63;
  }
  // Each stretch of MinRun or more equal pixels is now a stretch of set bits, from its first
  // pixel to the MinRun-th pixel from its end, and the stretches of set bits are nothing else.
  // The places where a bit differs from the one before are the starts and ends of the stretches
  // in turn; a set bit at `count` (the bit of the row's last pixel is clear) makes one more start
  // that ends the row. They are taken from the current word in a register, so that finding one
  // hangs on nothing but the one before.
  bits[count / 64] |= uint64_t{1} << (count % 64);
  size_t word = 0;
  uint64_t current = bits[0];
  uint64_t changes = current ^ current << 1;
  const auto nextChange = [&] {
    while (changes == 0) {
      const uint64_t before = current;
      current = bits[++word];
      changes = current ^ (current << 1 | before >> 63);
    }
    const size_t at = 64 * word + static_cast<size_t>(__builtin_ctzll(changes));
    changes &= changes - 1;
    return at;
  };
  uint8_t* o = out;
  size_t literalStart = 0;
  for (;;) {
    const size_t start = nextChange();
    o = literalPackets<Size>(o, v + Size * literalStart, start - literalStart, readEnd);
    if (start >= count) break;
    const size_t end = nextChange() + MinRun - 1;
    o = runPackets<Size>(o, v + Size * start, end - start);
    literalStart = end;
  }
  return static_cast<size_t>(o - out);
}

}  // namespace

void targaUseKernels(const TargaKernels& k) { kernels = &k; }

// TARGA has no signature: the header's fields must lie in their ranges.
int16_t targaIdentify(const char* fileName) {
  ByteSource s;
  if (!s.open(fileName, kHeaderBytes)) return 0;
  (void)s.getByte();  // identification field length
  const int colourMapType = s.getByte();
  if (colourMapType != 0 && colourMapType != 1) return 0;
  const int imageType = s.getByte();
  if (imageType != 0 && imageType != 1 && imageType != 2 && imageType != 3 && imageType != 9 &&
      imageType != 10 && imageType != 11)
    return 0;
  (void)s.getLE16();  // colour map origin
  const uint32_t mapLength = s.getLE16();
  const int entrySize = s.getByte();
  if (entrySize != 0 && entrySize != 15 && entrySize != 16 && entrySize != 24 && entrySize != 32)
    return 0;
  const uint32_t mapBytes = mapLength * static_cast<uint32_t>((entrySize + 7) / 8);
  (void)s.getLE16();  // x origin
  (void)s.getLE16();  // y origin
  const uint16_t width = s.getLE16();
  const uint16_t height = s.getLE16();
  const int depth = s.getByte();
  bool ok = true;
  if (mapBytes == 0 && (width == 0 || height == 0 || depth == 0)) ok = false;
  const int descriptor = s.getByte();
  if ((descriptor & 0xC0) != 0) ok = false;
  return ok ? 1 : 0;
}

int16_t targaReadHeader(const char* fileName, uint16_t& width, uint16_t& height,
                        int16_t& numColours, Palette& palette) {
  reader = TargaReader{};
  numColours = 0;
  if (!readHeaderInto(reader, fileName, width, height, numColours, palette)) {
    numColours = 0;
    reader.source.close();
    return 0;
  }
  reader.ready = true;
  return 1;
}

void targaReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer) {
  TargaReader& r = reader;
  const uint32_t height = r.header.height;
  if (!r.ready || buffer == nullptr || rows == 0 || r.rowsDelivered >= height) return;
  const uint32_t n = std::min<uint32_t>(rows, height - r.rowsDelivered);
  const uint32_t top = r.rowsDelivered;
  // The band's rows form one stretch of stored rows, read in stored order. A row is sought
  // when it does not follow on from the row before: always at the first band of a bottom-up
  // file, and wherever a scan-line table places a row elsewhere.
  const uint32_t first = r.bottomUp ? height - top - n : top;
  const size_t pixelBytes = deliveredBytes(r.kind);
  const size_t storedWidth = r.header.width;
  const size_t copyPixels = std::min<size_t>(width, storedWidth);
  // Rows stored left to right that fit the band are decoded in place; a failure ends the run,
  // so a row left half decoded is never used.
  const bool inPlace = !r.rightToLeft && width >= storedWidth;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t stored = first + i;
    const uint32_t imageRow = r.bottomUp ? height - 1 - stored : stored;
    uint8_t* dest = buffer + static_cast<size_t>(imageRow - top) * pitch * pixelBytes;
    const bool sought = stored != r.nextStoredRow ||
                        (r.useTable && r.scanLineTable[stored] != r.source.tell());
    if ((sought && !seekToStoredRow(r, stored)) || !decodeRow(r, inPlace ? dest : r.deliveredRow.data())) {
      setError(kShortImageData);
      r.ready = false;
      return;
    }
    r.nextStoredRow = stored + 1;
    if (inPlace) continue;
    const uint8_t* src = r.deliveredRow.data();
    if (!r.rightToLeft) {
      std::memcpy(dest, src, copyPixels * pixelBytes);
    } else {
      for (size_t x = 0; x < copyPixels; ++x) {
        std::memcpy(dest + x * pixelBytes, src + (storedWidth - 1 - x) * pixelBytes, pixelBytes);
      }
    }
  }
  r.rowsDelivered += n;
}

void targaCloseReader() { reader = TargaReader{}; }

int16_t targaWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                         const Palette& palette) {
  writer = TargaWriter{};
  TargaWriter& w = writer;
  const int colours = std::min<int>(numColours, static_cast<int>(palette.size()));
  w.height = height;
  w.palette = colours > 0;
  if (w.palette) {
    w.grey = true;
    for (int i = 0; i < colours; ++i) {
      const PaletteEntry& e = palette[static_cast<size_t>(i)];
      if (e[0] != e[1] || e[1] != e[2]) w.grey = false;
    }
    for (size_t i = 0; i < palette.size(); ++i) w.greyLevel[i] = palette[i][1];
  }
  try {
    w.rowOffsets.assign(height, 0);
    sizeRowBuffers(w, width);
  } catch (const std::bad_alloc&) {
    setError(kOutputTableAllocFailed);
    w = TargaWriter{};
    return 0;
  }
  // Rows go out in large writes: the stream's buffer is several rows long.
  w.file = openForWriting(fileName, kStreamBufferSize);
  if (!w.file) {
    setError(kOpenOutputFailed);
    return 0;
  }

  const bool mapped = w.palette && !w.grey;
  uint8_t header[kHeaderBytes] = {};
  header[1] = mapped ? 1 : 0;
  header[2] = mapped ? 9 : (w.palette ? 11 : 10);
  if (mapped) {
    storeLE16(header + 5, static_cast<uint16_t>(colours));
    header[7] = 24;
  }
  storeLE16(header + 12, width);
  storeLE16(header + 14, height);
  header[16] = w.palette ? 8 : 24;
  header[17] = kTopRowFirst;
  bool ok = writeBytes(w, header, sizeof header);
  if (mapped) {
    std::vector<uint8_t> map;
    for (int i = 0; i < colours; ++i) {
      const PaletteEntry& e = palette[static_cast<size_t>(i)];
      map.insert(map.end(), {e[2], e[1], e[0]});
    }
    ok = writeBytes(w, map.data(), map.size()) && ok;
  }
  if (!ok) setError(kWriteFailed);
  return 1;
}

void targaWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer) {
  TargaWriter& w = writer;
  if (!w.file || buffer == nullptr) return;
  try {
    sizeRowBuffers(w, width);
  } catch (const std::bad_alloc&) {
    setError(kOutputTableAllocFailed);
    return;
  }
  bool ok = true;
  const TargaKernels& k = *kernels;
  uint8_t* values = w.values.data();
  uint64_t* equal = w.equal.data();
  uint8_t* encoded = w.encoded.data();
  for (uint16_t r = 0; r < rows && w.rowsWritten < w.height; ++r) {
    w.rowOffsets[w.rowsWritten++] = static_cast<uint32_t>(w.offset);
    size_t n = 0;
    if (w.palette) {
      const uint8_t* row = buffer + static_cast<size_t>(r) * pitch;
      if (w.grey) {
        for (size_t x = 0; x < width; ++x) values[x] = w.greyLevel[row[x]];
        k.equalNeighbours1(values, width, equal);
        n = encodeRow<1, 3>(values, width, values + width + kRowSlack, equal, encoded);
      } else {
        // The band's own row, read only up to its end.
        k.equalNeighbours1(row, width, equal);
        n = encodeRow<1, 3>(row, width, row + width, equal, encoded);
      }
    } else {
      const uint8_t* row = buffer + static_cast<size_t>(r) * pitch * 3;
      k.swapRedBlue(row, values, width);
      k.equalNeighbours3(row, width, equal);
      n = encodeRow<3, 2>(values, width, values + 3 * width + kRowSlack, equal, encoded);
    }
    ok = writeBytes(w, encoded, n) && ok;
  }
  if (!ok || std::ferror(w.file.get()) != 0) setError(kWriteFailed);
}

void targaCloseWriter() {
  TargaWriter& w = writer;
  if (!w.file) {
    w = TargaWriter{};
    return;
  }
  const auto extensionOffset = static_cast<uint32_t>(w.offset);
  std::vector<uint8_t> trailer(kExtensionBytes + 4 * static_cast<size_t>(w.height) + kFooterBytes, 0);
  uint8_t* ext = trailer.data();
  storeLE16(ext, static_cast<uint16_t>(kExtensionBytes));
  std::memcpy(ext + 426, kSoftwareId, sizeof kSoftwareId);
  storeLE16(ext + 467, kSoftwareVersion);
  storeLE32(ext + kScanLineOffsetField, extensionOffset + static_cast<uint32_t>(kExtensionBytes));
  uint8_t* table = ext + kExtensionBytes;
  for (size_t k = 0; k < w.rowOffsets.size(); ++k) storeLE32(table + 4 * k, w.rowOffsets[k]);
  uint8_t* footer = table + 4 * static_cast<size_t>(w.height);
  storeLE32(footer, extensionOffset);
  storeLE32(footer + 4, 0);
  std::memcpy(footer + 8, kFooterSignature, sizeof kFooterSignature);
  const bool written = writeBytes(w, trailer.data(), trailer.size());
  if (!closeStream(w.file) || !written) setError(kWriteFailed);
  w = TargaWriter{};
}

const FormatModule targaModule = {
    .type = FT_TARGA,
    .key = "targa",
    .name = "TARGA",
    .extensions = {".tga"},
    .readingMessage = "Reading Targa file %s\n",
    .writingMessage = "Writing Targa file %s\n",
    .optionLetter = 'a',
    .precedence = 6,
    .helpLine = "        -a:  convert to TARGA file\n",
    .identificationRank = 8,
    .identify = targaIdentify,
    .readHeader = targaReadHeader,
    .readBand = targaReadBand,
    .closeReader = targaCloseReader,
    .writeHeader = targaWriteHeader,
    .writeBand = targaWriteBand,
    .closeWriter = targaCloseWriter,
};
