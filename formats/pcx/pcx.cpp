#include "formats/pcx/pcx.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "image/byteorder.h"
#include "image/bytesource.h"
#include "image/errorlatch.h"
#include "image/pendingrun.h"

namespace {

constexpr size_t kHeaderBytes = 128;
constexpr size_t kTrailerPaletteBytes = 768;
constexpr uint8_t kTrailerMarker = 0x0C;
constexpr int kRunFlags = 0xC0;  // a byte with both top bits set is a run count
constexpr size_t kLongestRun = 63;
constexpr char kReadError[] = "Error in reading PCX file";
constexpr char kWriteError[] = "Error in writing PCX file";

// Header offsets.
constexpr size_t kBitsPerPixel = 3;
constexpr size_t kXMin = 4, kYMin = 6, kXMax = 8, kYMax = 10;
constexpr size_t kHorizontalResolution = 12, kVerticalResolution = 14;
constexpr size_t kHeaderPalette = 16;
constexpr size_t kPlaneCount = 65;
constexpr size_t kBytesPerLine = 66;

enum class PcxMode : uint8_t {
  None,        // no usable file
  Sixteen,     // 1 bit per pixel, 4 planes, palette in the header
  TwoFiftySix  // 8 bits per pixel, 1 plane, palette at the end
};

struct PcxReader {
  ByteSource source;
  PcxMode mode = PcxMode::None;
  size_t bytesPerLine = 0;
  PendingRun pending;  // a run that did not end with its plane row goes on in the next
  std::array<std::vector<uint8_t>, 4> planes;
  std::vector<uint8_t> line;  // one decoded row of pixels, at least as long as the image width
};

struct PcxWriter {
  FilePtr file;
  PcxMode mode = PcxMode::None;
  uint16_t width = 0;
  size_t bytesPerLine = 0;
  Palette palette{};
  std::vector<uint8_t> planes;   // the four plane rows of one image row, back to back
  std::vector<uint8_t> encoded;  // room for the worst-case code of one row
};

PcxReader reader;
PcxWriter writer;

// Gives up on the input: the file is closed and the band routine then finds nothing to decode.
int16_t refuseInput() {
  reader = PcxReader{};
  setError(kReadError);
  return 0;
}

// Fills one plane row of `count` bytes; false when the file ends first.
bool pcxDecodeLine(uint8_t* destination, size_t count) {
  ByteSource& in = reader.source;
  size_t filled = 0;
  while (filled < count) {
    if (reader.pending.count > 0) {
      filled = reader.pending.drainInto(destination, filled, count);
      continue;
    }
    size_t end = in.buffered();
    if (end < 2) end = in.ensure(ByteSource::kDefaultBufferSize);
    if (end == 0) return false;
    // Plain bytes and whole runs as long as they last within the buffered input. A run that does
    // not end with the plane row is left pending for the next.
    const uint8_t* bytes = in.data();
    size_t pos = 0;
    bool valueMissing = false;
    while (filled < count && pos < end) {
      const uint8_t b = bytes[pos];
      if ((b & kRunFlags) != kRunFlags) {
        destination[filled++] = b;
        ++pos;
        continue;
      }
      if (pos + 1 == end) {  // the run's value is not buffered yet
        valueMissing = true;
        break;
      }
      // A count of 0 stores nothing.
      filled = reader.pending.store(destination, filled, count, static_cast<size_t>(b & 0x3F), bytes[pos + 1]);
      pos += 2;
    }
    in.advance(pos);
    // A count byte the window ended behind needs its value: the file must hold it.
    if (valueMissing && in.ensure(2) < 2) return false;
  }
  return true;
}

// Decodes the four plane rows of one image row and merges their bits into pixel values.
bool decodeSixteenColourRow() {
  const size_t bpl = reader.bytesPerLine;
  for (auto& plane : reader.planes) {
    if (!pcxDecodeLine(plane.data(), bpl)) return false;
  }
  const uint8_t* p0 = reader.planes[0].data();
  const uint8_t* p1 = reader.planes[1].data();
  const uint8_t* p2 = reader.planes[2].data();
  const uint8_t* p3 = reader.planes[3].data();
  uint8_t* out = reader.line.data();
  for (size_t x = 0; x < bpl; ++x) {
    for (int bit = 7; bit >= 0; --bit) {
      *out++ = static_cast<uint8_t>(((p0[x] >> bit) & 1) | ((p1[x] >> bit) & 1) << 1 |
                                    ((p2[x] >> bit) & 1) << 2 | ((p3[x] >> bit) & 1) << 3);
    }
  }
  return true;
}

// Run-length encodes `count` bytes to the output: runs of up to 63 equal bytes become a count
// byte and the value; a single byte stands for itself unless it looks like a count byte.
bool pcxEncodeLine(size_t count, const uint8_t* bytes) {
  uint8_t* out = writer.encoded.data();
  size_t used = 0;
  for (size_t i = 0; i < count;) {
    const uint8_t value = bytes[i];
    size_t run = 1;
    while (i + run < count && run < kLongestRun && bytes[i + run] == value) ++run;
    if (run >= 2 || value >= kRunFlags) {
      out[used++] = static_cast<uint8_t>(kRunFlags | run);
    }
    out[used++] = value;
    i += run;
  }
  return used == 0 || std::fwrite(out, 1, used, writer.file.get()) == used;
}

void failOutput() {
  setError(kWriteError);
  writer.mode = PcxMode::None;
}

}  // namespace

namespace {

// The format's own marks: manufacturer 10, a known version, run-length encoding, 1, 2, 4 or 8
// bits per pixel.
bool hasPcxMarks(const uint8_t* header) {
  const uint8_t version = header[1], bits = header[3];
  return header[0] == 0x0A && (version == 0 || (version >= 2 && version <= 5)) && header[2] == 1 &&
         (bits == 1 || bits == 2 || bits == 4 || bits == 8);
}

}  // namespace

// The edges and the bytes per line must be non-zero, and the 60 bytes of the header's tail (68 to
// 127) must all be zero. Files written by other programs set the palette-information and
// screen-size words at 68 to 73, some leave garbage in the rest of the tail, and an image one
// pixel wide or high has a zero edge; a header that carries the format's own marks is taken
// whatever its edges and tail hold, as long as its rows have bytes.
int16_t pcxIdentify(const char* fileName) {
  ByteSource in;
  if (!in.open(fileName, kHeaderBytes)) return 0;
  uint8_t header[kHeaderBytes];
  if (!in.read(header, sizeof header)) return 0;
  if (loadLE16(header + 66) == 0) return 0;
  if (hasPcxMarks(header)) return 1;
  if (loadLE16(header + 8) == 0 || loadLE16(header + 10) == 0) return 0;
  for (int i = 68; i < 128; ++i) {
    if (header[i] != 0) return 0;
  }
  return 1;
}

int16_t pcxReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                      Palette& palette) {
  reader = PcxReader{};
  ByteSource& in = reader.source;
  if (!in.open(fileName)) return refuseInput();
  uint8_t header[kHeaderBytes];
  if (!in.read(header, sizeof header)) return refuseInput();

  const uint16_t xMin = loadLE16(header + kXMin), yMin = loadLE16(header + kYMin);
  const uint16_t xMax = loadLE16(header + kXMax), yMax = loadLE16(header + kYMax);
  width = static_cast<uint16_t>(xMax - xMin + 1);
  height = static_cast<uint16_t>(yMax - yMin + 1);
  reader.bytesPerLine = loadLE16(header + kBytesPerLine);

  const uint8_t bits = header[kBitsPerPixel], planes = header[kPlaneCount];
  if (bits == 1 && planes == 4) {
    reader.mode = PcxMode::Sixteen;
  } else if (bits == 8 && planes == 1) {
    reader.mode = PcxMode::TwoFiftySix;
  } else {
    return refuseInput();
  }

  // Edges that cross over would wrap the size around; a plane row shorter than the image row
  // cannot be decoded into it.
  if (xMin > xMax || yMin > yMax) return refuseInput();
  const uint32_t columns = static_cast<uint32_t>(xMax - xMin) + 1;
  const uint32_t rows = static_cast<uint32_t>(yMax - yMin) + 1;
  if (columns > 0xFFFF || rows > 0xFFFF) return refuseInput();
  const size_t rowNeeds = reader.mode == PcxMode::Sixteen ? (columns + 7) / 8 : columns;
  if (reader.bytesPerLine < rowNeeds) return refuseInput();

  if (reader.mode == PcxMode::Sixteen) {
    for (size_t i = 0; i < 16; ++i) {
      std::memcpy(palette[i].data(), header + kHeaderPalette + 3 * i, 3);
    }
    numColours = 16;
  } else {
    uint8_t trailer[kTrailerPaletteBytes];
    if (in.size() < static_cast<int64_t>(sizeof trailer) || !in.seek(in.size() - static_cast<int64_t>(sizeof trailer)) ||
        !in.read(trailer, sizeof trailer) || !in.seek(static_cast<int64_t>(kHeaderBytes))) {
      return refuseInput();
    }
    for (size_t i = 0; i < 256; ++i) std::memcpy(palette[i].data(), trailer + 3 * i, 3);
    numColours = 256;
  }

  try {
    for (auto& plane : reader.planes) plane.assign(reader.bytesPerLine, 0);
    const size_t linePixels = reader.mode == PcxMode::Sixteen ? 8 * reader.bytesPerLine : reader.bytesPerLine;
    reader.line.assign(linePixels, 0);
  } catch (const std::bad_alloc&) {
    return refuseInput();
  }
  return 1;
}

void pcxReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer) {
  if (reader.mode == PcxMode::None || width > reader.line.size() || pitch < width) {
    setError(kReadError);
    return;
  }
  for (uint16_t r = 0; r < rows; ++r) {
    const bool decoded = reader.mode == PcxMode::Sixteen
                             ? decodeSixteenColourRow()
                             : pcxDecodeLine(reader.line.data(), reader.bytesPerLine);
    if (!decoded) {
      refuseInput();
      return;
    }
    uint8_t* row = buffer + static_cast<size_t>(r) * pitch;
    std::memcpy(row, reader.line.data(), width);
    std::memset(row + width, 0, pitch - width);
  }
}

void pcxCloseReader() { reader = PcxReader{}; }

int16_t pcxWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                       const Palette& palette) {
  writer = PcxWriter{};
  // A count of 0 or less asks for true colour, which PCX does not hold here: the indices the
  // writer receives still refer to the whole palette, so all of it is kept. Palettes of up to 16
  // colours, including those of one or two, take the 16-colour layout.
  const size_t kept = numColours <= 0 ? 256 : std::min<size_t>(static_cast<size_t>(numColours), 256);
  std::copy_n(palette.begin(), kept, writer.palette.begin());
  writer.mode = kept > 16 ? PcxMode::TwoFiftySix : PcxMode::Sixteen;
  writer.width = width;
  writer.bytesPerLine = writer.mode == PcxMode::Sixteen ? (static_cast<size_t>(width) + 7) / 8 : width;

  // Rows go out in large writes: the stream's buffer is several rows long.
  writer.file = openForWriting(fileName, kStreamBufferSize);
  if (!writer.file) {
    failOutput();
    return 0;
  }
  uint8_t header[kHeaderBytes] = {};
  header[0] = 0x0A;  // manufacturer
  header[1] = 5;     // version
  header[2] = 1;     // run-length encoding
  header[kBitsPerPixel] = writer.mode == PcxMode::Sixteen ? 1 : 8;
  storeLE16(header + kXMax, static_cast<uint16_t>(width - 1));
  storeLE16(header + kYMax, static_cast<uint16_t>(height - 1));
  storeLE16(header + kHorizontalResolution, width);
  storeLE16(header + kVerticalResolution, height);
  for (size_t i = 0; i < 16; ++i) std::memcpy(header + kHeaderPalette + 3 * i, writer.palette[i].data(), 3);
  header[kPlaneCount] = writer.mode == PcxMode::Sixteen ? 4 : 1;
  storeLE16(header + kBytesPerLine, static_cast<uint16_t>(writer.bytesPerLine));
  if (std::fwrite(header, 1, sizeof header, writer.file.get()) != sizeof header) {
    failOutput();
    return 0;
  }

  try {
    const size_t rowBytes = writer.mode == PcxMode::Sixteen ? 4 * writer.bytesPerLine : writer.bytesPerLine;
    if (writer.mode == PcxMode::Sixteen) writer.planes.assign(rowBytes, 0);
    writer.encoded.assign(2 * rowBytes, 0);
  } catch (const std::bad_alloc&) {
    failOutput();
    return 0;
  }
  return 1;
}

void pcxWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer) {
  if (writer.mode == PcxMode::None || !writer.file || width != writer.width || pitch < width) {
    failOutput();
    return;
  }
  const size_t bpl = writer.bytesPerLine;
  for (uint16_t r = 0; r < rows; ++r) {
    const uint8_t* row = buffer + static_cast<size_t>(r) * pitch;
    bool written = false;
    if (writer.mode == PcxMode::TwoFiftySix) {
      written = pcxEncodeLine(width, row);
    } else {
      // Pixel x gives bit 7 - x % 8 of byte x / 8 in each plane, from bit p of its value; the
      // positions past the width stay 0. The four planes are encoded as one sequence, so a run
      // may continue from one plane into the next.
      uint8_t* planes = writer.planes.data();
      std::fill(writer.planes.begin(), writer.planes.end(), 0);
      for (size_t x = 0; x < width; ++x) {
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
        const uint8_t value = row[x];
        for (size_t p = 0; p < 4; ++p) {
          if ((value >> p) & 1) planes[p * bpl + x / 8] |= mask;
        }
      }
      written = pcxEncodeLine(4 * bpl, planes);
    }
    if (!written) {
      failOutput();
      return;
    }
  }
}

void pcxCloseWriter() {
  if (writer.file) {
    bool ok = true;
    if (writer.mode == PcxMode::TwoFiftySix) {
      uint8_t trailer[1 + kTrailerPaletteBytes];
      trailer[0] = kTrailerMarker;
      for (size_t i = 0; i < 256; ++i) std::memcpy(trailer + 1 + 3 * i, writer.palette[i].data(), 3);
      ok = std::fwrite(trailer, 1, sizeof trailer, writer.file.get()) == sizeof trailer;
    }
    if (!closeStream(writer.file) || !ok) setError(kWriteError);
  }
  writer = PcxWriter{};
}

const FormatModule pcxModule = {
    .type = FT_PCX,
    .key = "pcx",
    .name = "PCX",
    .extensions = {".pcx"},
    .readingMessage = "Reading PCX file %s\n",
    .writingMessage = "Writing PCX file %s\n",
    .optionLetter = 'p',
    .precedence = 8,
    .helpLine = "        -p:  convert to PCX file\n",
    .identificationRank = 9,
    .identify = pcxIdentify,
    .readHeader = pcxReadHeader,
    .readBand = pcxReadBand,
    .closeReader = pcxCloseReader,
    .writeHeader = pcxWriteHeader,
    .writeBand = pcxWriteBand,
    .closeWriter = pcxCloseWriter,
    .outputDepth = OutputDepth::PaletteOnly,
    .countIsColoursWanted = true,
    .writeBuffer = BandBuffer::Single,
};
