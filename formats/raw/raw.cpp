#include "formats/raw/raw.h"

#include <algorithm>
#include <cstring>

#include "image/byteorder.h"
#include "image/bytesource.h"
#include "image/errorlatch.h"

namespace {

constexpr char kMagic[6] = {'k', 'v', 'x', 'r', 'a', 'w'};
constexpr uint16_t kVersion = 2;

// The reader's own buffer holds the header and the bands of narrow images; a band at least this
// long is read by the system straight into the caller's buffer, with no copy in between.
constexpr size_t kReadBufferBytes = 16 * 1024;
// The writer gathers bands into writes of this size: fewer, larger transfers cost the system
// less per byte than one per band, and the block stays well inside the run's memory.
constexpr size_t kWriteBlockBytes = 256 * 1024;

struct RawReader {
  ByteSource source;
};
struct RawWriter {
  FilePtr file;
};
RawReader reader;
RawWriter writer;

bool hasSignature(ByteSource& in) {
  char magic[6];
  if (!in.read(magic, sizeof magic)) return false;
  const bool magicOk = std::memcmp(magic, kMagic, sizeof magic) == 0;
  return in.getBE16() == kVersion && magicOk;
}

// One band is at most 2720 * 8 * 3 = 65280 bytes.
size_t bandBytes(uint16_t width, uint16_t rows) {
  return static_cast<size_t>(static_cast<uint16_t>(width * rows * 3));
}

}  // namespace

int16_t rawIdentify(const char* fileName) {
  ByteSource in;
  if (!in.open(fileName, 8)) return 0;
  return hasSignature(in) ? 1 : 0;
}

int16_t rawReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                      Palette& /*palette*/) {
  ByteSource& in = reader.source;
  if (!in.open(fileName, kReadBufferBytes)) return 0;
  const bool valid = hasSignature(in);
  // Width and height sit at offsets 8 and 10 whatever the signature said; a file that ends
  // before them gives all ones.
  if (!in.seek(std::min<int64_t>(8, in.size()))) {
    width = height = 0xFFFF;
  } else {
    width = in.getBE16();
    height = in.getBE16();
  }
  numColours = 0;
  return valid ? 1 : 0;
}

void rawReadBand(uint16_t width, uint16_t rows, uint16_t /*pitch*/, uint8_t* buffer) {
  const size_t bytes = bandBytes(width, rows);
  if (!reader.source.read(buffer, bytes)) setError("Error reading Raw file\n");
}

void rawCloseReader() { reader.source.close(); }

int16_t rawWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                       const Palette& /*palette*/) {
  writer.file.reset();
  if (numColours > 0) {
    setError("Raw Files cannot be paletted\n");
    return 0;
  }
  // Bands go out in blocks of several; a failed write latches the message at the band whose
  // bytes filled the block, or at the close for the last block.
  writer.file = openForWriting(fileName, kWriteBlockBytes);
  if (!writer.file) return 0;
  std::FILE* f = writer.file.get();
  const bool magicWritten = std::fwrite(kMagic, 1, sizeof kMagic, f) == sizeof kMagic;
  putBE16(kVersion, f);
  putBE16(width, f);
  putBE16(height, f);
  return magicWritten ? 1 : 0;
}

void rawWriteBand(uint16_t width, uint16_t rows, uint16_t /*pitch*/, const uint8_t* buffer) {
  const size_t bytes = bandBytes(width, rows);
  if (!writer.file || std::fwrite(buffer, 1, bytes, writer.file.get()) != bytes) {
    setError("Error writing Raw file (disk may be full)\n");
  }
}

void rawCloseWriter() {
  if (writer.file && !closeStream(writer.file)) {
    setError("Error writing Raw file (disk may be full)\n");
  }
  writer.file.reset();
}

const FormatModule rawModule = {
    .type = FT_RAW,
    .key = "raw",
    .name = "KVX Raw",
    .extensions = {".raw"},
    .readingMessage = "Reading Raw file %s\n",
    .writingMessage = "Writing Raw file %s\n",
    .optionLetter = 'r',
    .precedence = 3,
    .helpLine = "        -r:  convert to KVX Raw file\n",
    .identificationRank = 3,
    .identify = rawIdentify,
    .readHeader = rawReadHeader,
    .readBand = rawReadBand,
    .closeReader = rawCloseReader,
    .writeHeader = rawWriteHeader,
    .writeBand = rawWriteBand,
    .closeWriter = rawCloseWriter,
    .outputDepth = OutputDepth::TrueColourOnly,
    .countIsColoursWanted = true,
    .writeBuffer = BandBuffer::Triple,
};
