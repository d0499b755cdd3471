#include "formats/ilbm/ilbm.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "image/byteorder.h"
#include "image/bytesource.h"
#include "image/errorlatch.h"
#include "image/packbits.h"

namespace {

// Display-mode flags of the CAMG chunk.
constexpr uint32_t CAMG_HAM = 0x800;
constexpr uint32_t CAMG_EHB = 0x80;

constexpr size_t BMHD_BYTES = 20;
constexpr size_t SHAM_PALETTE_BYTES = 32;  // 16 colour words of 0x0RGB

// Bytes of one stored plane row: the row padded to a multiple of 16 pixels.
uint16_t planeRowBytes(uint16_t width) { return static_cast<uint16_t>(2 * ((width + 15u) / 16u)); }

struct IlbmReader {
  ByteSource source;  // limited to the BODY chunk once the header is read
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t rowBytes = 0;
  int planes = 0;        // image planes, without the mask
  int storedPlanes = 0;  // planes stored per row, the mask plane included
  int compression = 0;
  bool ham = false;
  bool trueColour = false;  // HAM or 24 planes: rows are delivered as red, green, blue
  int dataMask = 0;         // HAM: the data bits below the two control bits
  int numColours = 0;       // palette image: pixel values must stay below this
  int mapColours = 0;       // colours the colour map held (HAM)
  Palette mapCopy{};
  bool sham = false;
  std::vector<uint8_t> shamPalettes;
  uint32_t shamCount = 0;
  uint32_t rowsDecoded = 0;
  std::vector<uint8_t> planeRow;  // every stored plane row of one image row, back to back
  std::vector<uint8_t> chunky;    // (planes + 7) / 8 bytes per pixel of the padded row
};

struct IlbmWriter {
  FilePtr file;
  uint16_t width = 0;
  uint16_t rowBytes = 0;
  int planes = 0;
  bool trueColour = false;
  uint32_t formLength = 0;
  uint32_t bodyLength = 0;
  int64_t bodyLengthPosition = 0;
  std::vector<uint8_t> planeRows;  // every plane row of one image row, back to back
  std::vector<uint8_t> packed;     // the same rows compressed
};

IlbmReader reader;
IlbmWriter writer;

// Releases everything of the reader after a failure, so that later calls do nothing.
void abandonReader() {
  reader.source.close();
  reader.planeRow = {};
  reader.chunky = {};
  reader.shamPalettes = {};
}

// The rest of a chunk's data and its pad byte are skipped by seeking to the next chunk.
bool seekTo(ByteSource& in, int64_t position) { return position <= 0x7FFFFFFF && in.seek(position); }

// Decodes one plane row into `row`. ByteRun1 packets run until the row is full; bytes of the last
// packet beyond the row are consumed and dropped.
bool decodePlaneRow(uint8_t* row) {
  const size_t n = reader.rowBytes;
  if (reader.compression == 0) {
    // The whole row must be there: a BODY that ends inside it gives nothing of it.
    return reader.source.read(row, n);
  }
  ByteSource& in = reader.source;
  size_t produced = 0;
  while (produced < n) {
    uint8_t header = 0;
    if (!in.byte(header)) return false;
    const int h = static_cast<int8_t>(header);
    if (h >= 0) {
      const size_t count = static_cast<size_t>(h) + 1;
      const size_t stored = std::min(count, n - produced);
      if (!in.read(row + produced, stored) || (count > stored && !in.skip(count - stored))) return false;
      produced += count;
    } else if (h != -128) {
      uint8_t b = 0;
      if (!in.byte(b)) return false;
      const size_t count = static_cast<size_t>(1 - h);
      const size_t stored = std::min(count, n - produced);
      std::memset(row + produced, b, stored);
      produced += count;
    }
  }
  return true;
}

// Bytes of one pixel's value in the chunky row buffer.
size_t chunkyBytes(int planes) { return planes > 8 ? static_cast<size_t>(planes + 7) / 8 : 1; }

// Transposes an 8 x 8 matrix of bits held in a 64-bit word, row 0 in the top byte and column 0 in
// the top bit of each byte.
inline uint64_t transpose8x8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  return x;
}

// Reads one image row of every stored plane and merges the planes into the chunky row buffer:
// bit k % 8 of byte k / 8 of a pixel's value comes from plane k.
bool decodeRow() {
  const size_t rowBytes = reader.rowBytes;
  for (int k = 0; k < reader.storedPlanes; ++k) {
    // The mask plane is read and dropped: it lands in the last plane row and is never used.
    const size_t slot = static_cast<size_t>(std::min(k, reader.planes));
    if (!decodePlaneRow(reader.planeRow.data() + slot * rowBytes)) return false;
  }
  const size_t bytesPerPixel = chunkyBytes(reader.planes);
  for (size_t c = 0; c < bytesPerPixel; ++c) {
    const int firstPlane = static_cast<int>(8 * c);
    const int planesHere = std::clamp(reader.planes - firstPlane, 0, 8);
    const uint8_t* planes = reader.planeRow.data() + static_cast<size_t>(firstPlane) * rowBytes;
    uint8_t* out = reader.chunky.data() + c;
    for (size_t g = 0; g < rowBytes; ++g) {
      // Plane byte b of eight pixels goes into row 7 - b of the matrix; row i of the transposed
      // matrix is then the value of pixel i.
      uint64_t x = 0;
      for (int b = 0; b < planesHere; ++b) x |= static_cast<uint64_t>(planes[static_cast<size_t>(b) * rowBytes + g]) << (8 * b);
      if (x != 0) x = transpose8x8(x);
      uint8_t* pixel = out + 8 * g * bytesPerPixel;
      for (int i = 0; i < 8; ++i) pixel[static_cast<size_t>(i) * bytesPerPixel] = static_cast<uint8_t>(x >> (56 - 8 * i));
    }
  }
  return true;
}

uint8_t scaleData(int d) { return static_cast<uint8_t>(d * 255 / reader.dataMask); }

// The colour a HAM pixel with control code 0 takes.
PaletteEntry hamBaseColour(int d) {
  if (reader.sham && d < 16) {
    // Sliced HAM: one palette per group of height / count rows, one per row when there are more
    // palettes than rows, and the last palette for rows past the palettes present. A palette
    // holds 16 colours; larger data values (more than 6 planes) take the colour map as in plain
    // HAM.
    const uint32_t rowsPerPalette = std::max<uint32_t>(1, reader.height / reader.shamCount);
    const uint32_t which = std::min(reader.rowsDecoded / rowsPerPalette, reader.shamCount - 1);
    const uint8_t* word = reader.shamPalettes.data() + which * SHAM_PALETTE_BYTES + 2 * static_cast<size_t>(d);
    return {static_cast<uint8_t>((word[0] & 0x0F) * 17), static_cast<uint8_t>((word[1] >> 4) * 17),
            static_cast<uint8_t>((word[1] & 0x0F) * 17)};
  }
  if (reader.mapColours > reader.dataMask) return reader.mapCopy[static_cast<size_t>(d)];
  const uint8_t grey = scaleData(d);
  return {grey, grey, grey};
}

void convertHam(uint16_t w, uint8_t* dst) {
  const int shift = reader.planes - 2;
  uint8_t red = 0, green = 0, blue = 0;
  for (size_t x = 0; x < w; ++x) {
    const int v = reader.chunky[x];
    const int d = v & reader.dataMask;
    switch ((v >> shift) & 3) {
      case 0: {
        const PaletteEntry c = hamBaseColour(d);
        red = c[0];
        green = c[1];
        blue = c[2];
        break;
      }
      case 1: blue = scaleData(d); break;
      case 2: red = scaleData(d); break;
      default: green = scaleData(d); break;
    }
    dst[3 * x] = red;
    dst[3 * x + 1] = green;
    dst[3 * x + 2] = blue;
  }
}

// Palette pixels must index the palette the header delivered.
bool convertIndices(uint16_t w, uint8_t* dst) {
  for (size_t x = 0; x < w; ++x) {
    const uint8_t v = reader.chunky[x];
    if (v >= reader.numColours) {
      setErrorFormat("ILBM pixel value %d is outside the %d-colour map\n", v, reader.numColours);
      return false;
    }
    dst[x] = v;
  }
  return true;
}

// What the chunk walk found.
struct Chunks {
  uint8_t bmhd[BMHD_BYTES] = {};
  uint32_t camg = 0;
  int64_t bodyPosition = -1;
  uint32_t bodyLength = 0;
};

// How the walk goes on after a chunk.
enum class Walk : uint8_t { Next, Stop, Failed };

// A shorter header leaves the fields it lacks at 0; a longer one's extra bytes are skipped.
Walk readBmhd(ByteSource& f, uint32_t length, Chunks& chunks) {
  std::memset(chunks.bmhd, 0, sizeof chunks.bmhd);
  return f.read(chunks.bmhd, std::min<size_t>(length, BMHD_BYTES)) ? Walk::Next : Walk::Stop;
}

// At most 256 colours are kept; any further bytes are skipped.
Walk readCmap(ByteSource& f, uint32_t length, Palette& palette, int16_t& numColours) {
  const uint32_t colours = std::min<uint32_t>(length / 3, 256);
  uint8_t rgb[3 * 256];
  if (!f.read(rgb, 3 * colours)) return Walk::Stop;
  for (uint32_t i = 0; i < colours; ++i) {
    palette[i] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
    reader.mapCopy[i] = palette[i];
  }
  numColours = static_cast<int16_t>(colours);
  return Walk::Next;
}

// A chunk shorter than the 4 flag bytes carries no flags; bytes beyond them are skipped.
Walk readCamg(ByteSource& f, uint32_t length, Chunks& chunks) {
  uint8_t flags[4] = {};
  if (length >= 4 && !f.read(flags, 4)) return Walk::Stop;
  chunks.camg = loadBE32(flags);
  return Walk::Next;
}

// A version word, then whole palettes; a chunk without one palette leaves the image plain HAM.
Walk readSham(ByteSource& f, uint32_t length, int64_t dataStart) {
  const uint32_t count = length >= 2 ? (length - 2) / SHAM_PALETTE_BYTES : 0;
  reader.sham = false;
  reader.shamCount = 0;
  reader.shamPalettes.clear();
  if (count == 0) return Walk::Next;
  try {
    reader.shamPalettes.resize(static_cast<size_t>(count) * SHAM_PALETTE_BYTES);
  } catch (const std::bad_alloc&) {
    setError("can't malloc SHAM palette buffer\n");
    return Walk::Failed;
  }
  if (!seekTo(f, dataStart + 2) || !f.read(reader.shamPalettes.data(), reader.shamPalettes.size())) {
    return Walk::Stop;
  }
  reader.sham = true;
  reader.shamCount = count;
  return Walk::Next;
}

bool isUsedChunk(const char* id) {
  static constexpr const char* used[] = {"BMHD", "CMAP", "CAMG", "SHAM", "BODY"};
  return std::any_of(std::begin(used), std::end(used), [id](const char* u) { return std::memcmp(id, u, 4) == 0; });
}

// A chunk the image needs must lie within the form and within the file; latches which it leaves.
// Its pad byte may be missing at the very end.
bool chunkInside(const char* id, int64_t dataEnd, int64_t formEnd, int64_t fileSize) {
  if (dataEnd > formEnd) {
    setErrorFormat("ILBM %.4s chunk runs past the end of the form\n", id);
    return false;
  }
  if (dataEnd > fileSize) {
    setErrorFormat("ILBM %.4s chunk runs past the end of the file\n", id);
    return false;
  }
  return true;
}

// Reads one chunk the image needs, its data starting at `dataStart`.
Walk readChunk(const char* id, uint32_t length, int64_t dataStart, Palette& palette, int16_t& numColours,
               Chunks& chunks) {
  ByteSource& f = reader.source;
  if (std::memcmp(id, "BMHD", 4) == 0) return readBmhd(f, length, chunks);
  if (std::memcmp(id, "CMAP", 4) == 0) return readCmap(f, length, palette, numColours);
  if (std::memcmp(id, "CAMG", 4) == 0) return readCamg(f, length, chunks);
  if (std::memcmp(id, "SHAM", 4) == 0) return readSham(f, length, dataStart);
  chunks.bodyPosition = dataStart;
  chunks.bodyLength = length;
  return Walk::Next;
}

// Walks the chunks of the form; false after latching a failure.
bool walkChunks(Palette& palette, int16_t& numColours, Chunks& chunks) {
  ByteSource& f = reader.source;
  const int64_t fileSize = f.size();
  uint8_t head[12];
  if (fileSize < 12 || !f.seek(0) || !f.read(head, sizeof head)) {
    return true;  // no chunks: the caller reports the missing BMHD
  }
  // The form length counts everything after itself, "ILBM" included.
  const int64_t formEnd = 8 + static_cast<int64_t>(loadBE32(head + 4));
  int64_t position = 12;
  while (position < formEnd && position + 8 <= fileSize) {
    uint8_t chunkHead[8];
    if (!seekTo(f, position) || !f.read(chunkHead, sizeof chunkHead)) break;
    const uint32_t length = loadBE32(chunkHead + 4);
    const int64_t dataStart = position + 8;
    const int64_t dataEnd = dataStart + length;
    position = dataEnd + (length & 1);

    const char* id = reinterpret_cast<const char*>(chunkHead);
    if (!isUsedChunk(id)) continue;
    if (!chunkInside(id, dataEnd, formEnd, fileSize)) return false;
    const Walk next = readChunk(id, length, dataStart, palette, numColours, chunks);
    if (next == Walk::Failed) return false;
    if (next == Walk::Stop) break;
  }
  return true;
}

// The image's fields of the BMHD chunk into the reader.
void takeBitmapHeader(const Chunks& chunks) {
  const uint8_t* bmhd = chunks.bmhd;
  reader.width = loadBE16(bmhd);
  reader.height = loadBE16(bmhd + 2);
  reader.planes = bmhd[8];
  const bool masked = bmhd[9] == 1;
  reader.compression = bmhd[10];
  reader.storedPlanes = reader.planes + (masked ? 1 : 0);
  reader.ham = (chunks.camg & CAMG_HAM) != 0;
}

// Whether the chunks found make an image the reader takes; latches the first reason why not.
bool acceptedImage(const Chunks& chunks) {
  int16_t result = 1;
  if (reader.width == 0) result = setError("BMHD chunk not found\n");
  if (chunks.bodyPosition < 0) result = setError("BODY chunk not found\n");
  if (result != 0 && reader.compression > 1) {
    result = setErrorFormat("ILBM compression type %d not supported\n", reader.compression);
  }
  if (result != 0 && reader.ham && (reader.planes < 3 || reader.planes > 8)) {
    result = setErrorFormat("ILBM HAM images with %d planes not supported\n", reader.planes);
  }
  if (result != 0 && !reader.ham && reader.planes > 8 && reader.planes != 24) {
    result = setErrorFormat("ILBM images with %d planes not supported\n", reader.planes);
  }
  return result != 0;
}

// No colour map: a grey ramp over the pixel values; a picture without planes is black.
int16_t fillGreyRamp(Palette& palette) {
  const int maximum = (1 << reader.planes) - 1;
  for (int i = 0; i < 256; ++i) {
    const auto grey = static_cast<uint8_t>(i > maximum ? 0 : maximum == 0 ? 0 : i * 255 / maximum);
    palette[static_cast<size_t>(i)] = {grey, grey, grey};
  }
  return static_cast<int16_t>(maximum + 1);
}

// Extra half-brite: the colours again at half their brightness. The halved copies stop at the
// palette's 256 entries.
int16_t addHalfBrite(int16_t numColours, Palette& palette) {
  const int n = numColours;
  for (int i = 0; i < n && n + i < 256; ++i) {
    const PaletteEntry& c = palette[static_cast<size_t>(i)];
    palette[static_cast<size_t>(n + i)] = {static_cast<uint8_t>(c[0] / 2), static_cast<uint8_t>(c[1] / 2),
                                           static_cast<uint8_t>(c[2] / 2)};
  }
  return static_cast<int16_t>(std::min(2 * n, 256));
}

// The colours the image delivers, from the map the walk found and the display mode.
void settleColours(const Chunks& chunks, int16_t& numColours, Palette& palette) {
  if (reader.ham) {
    reader.mapColours = numColours;
    numColours = 0;
    reader.dataMask = (1 << (reader.planes - 2)) - 1;
  } else if (numColours == 0 && reader.planes <= 8) {
    numColours = fillGreyRamp(palette);
  }
  if ((chunks.camg & CAMG_EHB) != 0) numColours = addHalfBrite(numColours, palette);
  if (reader.planes > 8) numColours = 0;
  reader.trueColour = reader.ham || reader.planes > 8;
  reader.numColours = numColours;
}

// The row buffers, and the source limited to the BODY chunk; false after latching a failure.
bool prepareBody(const Chunks& chunks) {
  reader.rowBytes = planeRowBytes(reader.width);
  try {
    reader.planeRow.resize(static_cast<size_t>(reader.rowBytes) * static_cast<size_t>(reader.planes + 1));
    reader.chunky.resize(static_cast<size_t>(reader.rowBytes) * 8 * chunkyBytes(reader.planes));
  } catch (const std::bad_alloc&) {
    setError("can't malloc ILBM input buffer\n");
    return false;
  }
  if (!seekTo(reader.source, chunks.bodyPosition)) {
    setError("can't read ILBM file\n");
    return false;
  }
  reader.source.setLimit(chunks.bodyPosition + static_cast<int64_t>(chunks.bodyLength));
  return true;
}

// Enough planes for the highest index, and at least one: a file without planes holds only a
// colour map to other readers, not a picture. 24 for true colour.
int writerPlanes(int colours) {
  if (colours <= 0) return 24;
  int planes = 1;
  while ((1 << planes) < colours) ++planes;
  return planes;
}

// The form's head and its BMHD chunk, the form length counted on.
void writeFormAndBitmapHeader(uint16_t width, uint16_t height, std::FILE* f) {
  std::fwrite("FORM", 1, 4, f);
  putBE32(0, f);
  writer.formLength = 4;
  std::fwrite("ILBM", 1, 4, f);

  std::fwrite("BMHD", 1, 4, f);
  putBE32(20, f);
  putBE16(width, f);
  putBE16(height, f);
  putBE16(0, f);
  putBE16(0, f);
  putc_unlocked(writer.planes, f);
  putc_unlocked(0, f);  // no mask
  putc_unlocked(1, f);  // ByteRun1
  putc_unlocked(0, f);
  putBE16(static_cast<uint16_t>(writer.trueColour ? 0 : (1 << writer.planes) - 1), f);
  putc_unlocked(5, f);  // pixel aspect 5:6
  putc_unlocked(6, f);
  putBE16(width, f);
  putBE16(height, f);
  writer.formLength += 28;
}

// The CMAP chunk. An odd number of colours gets a zero byte counted in the length, keeping the
// chunk even.
void writeColourMap(int colours, const Palette& palette, std::FILE* f) {
  const bool odd = (colours & 1) != 0;
  const auto length = static_cast<uint32_t>(3 * colours + (odd ? 1 : 0));
  std::fwrite("CMAP", 1, 4, f);
  putBE32(length, f);
  for (int i = 0; i < colours; ++i) std::fwrite(palette[static_cast<size_t>(i)].data(), 1, 3, f);
  if (odd) putc_unlocked(0, f);
  writer.formLength += 8 + length;
}

// The BODY chunk's head, its length left at 0 for the close to fill in.
void writeBodyHead(std::FILE* f) {
  std::fwrite("BODY", 1, 4, f);
  writer.bodyLengthPosition = ftello(f);
  putBE32(0, f);
  writer.formLength += 8;
  writer.bodyLength = 0;
}

}  // namespace

// "FORM", a form length that is not examined, then the form type "ILBM".
int16_t ilbmIdentify(const char* fileName) {
  ByteSource in;
  if (!in.open(fileName, 12)) return 0;
  char id[4];
  if (!in.read(id, 4) || std::memcmp(id, "FORM", 4) != 0) return 0;
  (void)in.getBE32();
  if (!in.read(id, 4)) return 0;
  return std::memcmp(id, "ILBM", 4) == 0 ? 1 : 0;
}

int16_t ilbmReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                       Palette& palette) {
  reader = IlbmReader{};
  width = 0;
  height = 0;
  numColours = 0;
  if (!reader.source.open(fileName)) {
    setErrorFormat("can't open ILBM file %s\n", fileName);
    return 0;
  }
  Chunks chunks;
  if (!walkChunks(palette, numColours, chunks)) {
    abandonReader();
    return 0;
  }
  takeBitmapHeader(chunks);
  width = reader.width;
  height = reader.height;
  if (!acceptedImage(chunks)) {
    abandonReader();
    return 0;
  }
  settleColours(chunks, numColours, palette);
  if (!prepareBody(chunks)) {
    abandonReader();
    return 0;
  }
  return 1;
}

void ilbmReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer) {
  if (!reader.source.isOpen()) return;
  const uint16_t w = std::min(width, reader.width);
  const size_t bytesPerPixel = reader.trueColour ? 3 : 1;
  for (size_t r = 0; r < rows; ++r) {
    if (!decodeRow()) {
      setError("ILBM BODY chunk too short for the image\n");
      abandonReader();
      return;
    }
    uint8_t* dst = buffer + r * pitch * bytesPerPixel;
    if (reader.ham) {
      convertHam(w, dst);
    } else if (reader.planes == 24) {
      std::memcpy(dst, reader.chunky.data(), 3 * static_cast<size_t>(w));
    } else if (!convertIndices(w, dst)) {
      abandonReader();
      return;
    }
    ++reader.rowsDecoded;
  }
}

void ilbmCloseReader() { abandonReader(); }

int16_t ilbmWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                        const Palette& palette) {
  writer = IlbmWriter{};
  // Rows go out in large writes: the stream's buffer is several rows long.
  writer.file = openForWriting(fileName, kStreamBufferSize);
  if (!writer.file) {
    setError("can't open ILBM file for writing\n");
    return 0;
  }
  writer.width = width;
  writer.rowBytes = planeRowBytes(width);
  const int colours = std::min<int>(numColours, 256);
  writer.trueColour = colours <= 0;
  writer.planes = writerPlanes(colours);
  try {
    // The planes are built in groups of eight; each compressed plane row takes at most
    // rowBytes + ceil(rowBytes / 128) bytes.
    const size_t planeBytes = static_cast<size_t>(writer.rowBytes);
    writer.planeRows.resize(planeBytes * 8 * ((static_cast<size_t>(writer.planes) + 7) / 8));
    writer.packed.resize((planeBytes + (planeBytes + 127) / 128) * static_cast<size_t>(writer.planes));
  } catch (const std::bad_alloc&) {
    writer.file.reset();
    setError("can't malloc output buffer\n");
    std::remove(fileName);
    return 0;
  }
  std::FILE* f = writer.file.get();
  writeFormAndBitmapHeader(width, height, f);
  if (!writer.trueColour) writeColourMap(colours, palette, f);
  writeBodyHead(f);
  return 1;
}

void ilbmWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer) {
  if (!writer.file || writer.rowBytes == 0) return;
  const uint16_t w = std::min(width, writer.width);
  const size_t bytesPerPixel = writer.trueColour ? 3 : 1;
  const size_t rowBytes = writer.rowBytes;
  const size_t groups = (static_cast<size_t>(writer.planes) + 7) / 8;
  uint8_t* planeRows = writer.planeRows.data();
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* src = buffer + r * pitch * bytesPerPixel;
    // Plane k holds bit k % 8 of byte k / 8 of each pixel, pixel x at bit 7 - x % 8 of byte x / 8;
    // the positions past the width stay 0.
    for (size_t c = 0; c < groups; ++c) {
      uint8_t* planes = planeRows + 8 * c * rowBytes;
      for (size_t g = 0; g < rowBytes; ++g) {
        // The values of eight pixels are the rows of a bit matrix, pixel 0 on top; row 7 - b of
        // the transposed matrix is then the byte of plane b.
        uint64_t x = 0;
        const size_t first = 8 * g;
        if (first + 8 <= w) {
          const uint8_t* p = src + first * bytesPerPixel + c;
          for (size_t i = 0; i < 8; ++i) x = x << 8 | p[i * bytesPerPixel];
        } else {
          for (size_t i = 0; i < 8; ++i) {
            x <<= 8;
            if (first + i < w) x |= src[(first + i) * bytesPerPixel + c];
          }
        }
        if (x != 0) x = transpose8x8(x);
        for (size_t b = 0; b < 8; ++b) planes[b * rowBytes + g] = static_cast<uint8_t>(x >> (8 * b));
      }
    }
    size_t n = 0;
    for (int k = 0; k < writer.planes; ++k) {
      n += packBitsRow(writer.rowBytes, planeRows + static_cast<size_t>(k) * rowBytes, writer.packed.data() + n);
    }
    if (std::fwrite(writer.packed.data(), 1, n, writer.file.get()) != n) {
      setError("error writing ILBM file (disk full?)\n");
      return;
    }
    writer.bodyLength += static_cast<uint32_t>(n);
  }
}

void ilbmCloseWriter() {
  writer.planeRows = {};
  writer.packed = {};
  if (!writer.file) return;
  std::FILE* f = writer.file.get();
  bool ok = true;
  if (writer.bodyLength & 1) {
    ok = putc_unlocked(0, f) != EOF;
    ++writer.bodyLength;
  }
  if (ok) ok = writer.bodyLengthPosition > 0 && fseeko(f, static_cast<off_t>(writer.bodyLengthPosition), SEEK_SET) == 0;
  if (ok) putBE32(writer.bodyLength, f);
  writer.formLength += writer.bodyLength;
  if (ok) ok = fseeko(f, 4, SEEK_SET) == 0;
  if (ok) putBE32(writer.formLength, f);
  if (!closeStream(writer.file) || !ok) setError("error writing ILBM file (disk full?)\n");
  writer.file.reset();
}

const FormatModule ilbmModule = {
    .type = FT_ILBM,
    .key = "ilbm",
    .name = "ILBM",
    .extensions = {".lbm"},
    .readingMessage = "Reading ILBM file %s\n",
    .writingMessage = "Writing ILBM file %s\n",
    .optionLetter = 'i',
    .precedence = 7,
    .helpLine = "        -i:  convert to ILBM file\n",
    .identificationRank = 5,
    .identify = ilbmIdentify,
    .readHeader = ilbmReadHeader,
    .readBand = ilbmReadBand,
    .closeReader = ilbmCloseReader,
    .writeHeader = ilbmWriteHeader,
    .writeBand = ilbmWriteBand,
    .closeWriter = ilbmCloseWriter,
    .writerSeeks = true,
};
