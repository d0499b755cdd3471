// Test helpers: ILBM files built byte by byte, and the reader and writer run over whole images.
#pragma once

#include <string>
#include <vector>

#include "formats/ilbm/ilbm.h"
#include "image/errorlatch.h"
#include "image/packbits.h"
#include "tests/support/testsupport.h"

namespace ilbmtest {

using testsupport::Bytes;

inline void appendBE16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void appendBE32(Bytes& b, uint32_t v) {
  appendBE16(b, v >> 16);
  appendBE16(b, v & 0xFFFF);
}
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A chunk with the given length field (the data's own length unless told) and its pad byte.
inline Bytes chunk(const char* id, const Bytes& data, int64_t length = -1, bool pad = true) {
  Bytes b(id, id + 4);
  appendBE32(b, static_cast<uint32_t>(length < 0 ? static_cast<int64_t>(data.size()) : length));
  b.insert(b.end(), data.begin(), data.end());
  if (pad && (data.size() & 1)) b.push_back(0);
  return b;
}

// "FORM", the length of what follows (or the one given), "ILBM", the chunks.
inline Bytes form(const Bytes& chunks, int64_t length = -1) {
  Bytes b = {'F', 'O', 'R', 'M'};
  appendBE32(b, static_cast<uint32_t>(length < 0 ? static_cast<int64_t>(chunks.size() + 4) : length));
  b.insert(b.end(), {'I', 'L', 'B', 'M'});
  return b + chunks;
}

struct Header {
  uint16_t width = 0;
  uint16_t height = 0;
  int planes = 0;
  int masking = 0;
  int compression = 0;
};

// The 20 header bytes.
inline Bytes bmhdData(const Header& h) {
  Bytes b;
  appendBE16(b, h.width);
  appendBE16(b, h.height);
  appendBE32(b, 0);
  b.push_back(static_cast<uint8_t>(h.planes));
  b.push_back(static_cast<uint8_t>(h.masking));
  b.push_back(static_cast<uint8_t>(h.compression));
  b.push_back(0);
  appendBE16(b, 0);
  b.push_back(10);
  b.push_back(11);
  appendBE16(b, h.width);
  appendBE16(b, h.height);
  return b;
}
inline Bytes bmhd(const Header& h) { return chunk("BMHD", bmhdData(h)); }

inline Bytes camg(uint32_t flags) {
  Bytes b;
  appendBE32(b, flags);
  return chunk("CAMG", b);
}

inline Bytes cmap(const std::vector<PaletteEntry>& colours) {
  Bytes b;
  for (const auto& c : colours) b.insert(b.end(), c.begin(), c.end());
  return chunk("CMAP", b);
}

// The plane rows of one image row: plane k holds bit k of each value (bits above 7 from the
// value's further bytes, low byte first), leftmost pixel in the top bit. Padding pixels beyond
// the width get all ones, which a reader must ignore. `mask` adds a mask plane of `maskBits`.
inline Bytes planeRows(const std::vector<uint32_t>& values, int planes, bool mask = false, uint8_t maskBits = 0x5A) {
  const size_t rowBytes = 2 * ((values.size() + 15) / 16);
  Bytes out;
  for (int k = 0; k < planes; ++k) {
    Bytes row(rowBytes, 0);
    for (size_t x = 0; x < rowBytes * 8; ++x) {
      const bool set = x < values.size() ? ((values[x] >> k) & 1) != 0 : true;
      if (set) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    out = out + row;
  }
  if (mask) out = out + Bytes(rowBytes, maskBits);
  return out;
}

// ByteRun1 of each plane row of `rows` (rows of `rowBytes` bytes one after another).
inline Bytes byteRun1(const Bytes& rows, size_t rowBytes) {
  Bytes out;
  Bytes packed(rowBytes + rowBytes / 128 + 2);
  for (size_t i = 0; i < rows.size(); i += rowBytes) {
    const uint16_t n = packBitsRow(static_cast<uint16_t>(rowBytes), rows.data() + i, packed.data());
    out.insert(out.end(), packed.begin(), packed.begin() + n);
  }
  return out;
}

// A BODY of the given pixel values (row after row), stored as the header says.
inline Bytes body(const Header& h, const std::vector<uint32_t>& values, uint8_t maskBits = 0x5A) {
  Bytes raw;
  for (size_t y = 0; y < h.height; ++y) {
    const std::vector<uint32_t> row(values.begin() + static_cast<long>(y * h.width),
                                    values.begin() + static_cast<long>((y + 1) * h.width));
    raw = raw + planeRows(row, h.planes, h.masking == 1, maskBits);
  }
  const size_t rowBytes = 2 * ((h.width + 15u) / 16u);
  return chunk("BODY", h.compression == 1 ? byteRun1(raw, rowBytes) : raw);
}

struct Decoded {
  int16_t status = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  int16_t numColours = 0;
  Palette palette{};
  Bytes pixels;  // indices, or red, green, blue when numColours <= 0
  std::string error;
  bool bufferTouched = false;  // a band read after a failed header wrote into its buffer
};

// Reads the file through the reader's entry points, band by band, as the driver does.
inline Decoded decodeFile(const std::string& path) {
  resetErrorLatch();
  Decoded d;
  d.status = ilbmReadHeader(path.c_str(), d.width, d.height, d.numColours, d.palette);
  if (d.status == 0) {
    Bytes probe(64, 0xC3);
    ilbmReadBand(4, 1, 4, probe.data());
    d.bufferTouched = probe != Bytes(64, 0xC3);
  } else {
    const size_t bpp = d.numColours > 0 ? 1 : 3;
    Bytes band(static_cast<size_t>(d.width) * 8 * bpp);
    for (uint32_t top = 0; top < d.height && errorFlag == 0; top += 8) {
      const auto rows = static_cast<uint16_t>(std::min<uint32_t>(8, d.height - top));
      ilbmReadBand(d.width, rows, d.width, band.data());
      if (errorFlag == 0) d.pixels.insert(d.pixels.end(), band.begin(), band.begin() + static_cast<long>(rows * d.width * bpp));
    }
  }
  ilbmCloseReader();
  if (errorFlag != 0) d.error = errorText;
  return d;
}

inline Decoded decode(const Bytes& file) {
  testsupport::TempDir dir;
  const std::string path = dir.file("in.lbm");
  testsupport::writeFile(path, file);
  return decodeFile(path);
}

// Writes the image through the writer's entry points; `pixels` are indices when colours > 0,
// else red, green, blue. Returns the latched message, empty when none.
inline std::string encodeFile(const std::string& path, uint16_t width, uint16_t height, int16_t colours,
                              const Palette& palette, const Bytes& pixels) {
  resetErrorLatch();
  ilbmWriteHeader(width, height, colours, path.c_str(), palette);
  const size_t bpp = colours > 0 ? 1 : 3;
  for (uint32_t top = 0; top < height; top += 8) {
    const auto rows = static_cast<uint16_t>(std::min<uint32_t>(8, height - top));
    ilbmWriteBand(width, rows, width, pixels.data() + top * width * bpp);
  }
  ilbmCloseWriter();
  return errorFlag != 0 ? std::string(errorText) : std::string();
}

// The colours of a palette image's pixels.
inline Bytes expand(const Bytes& indices, const Palette& palette) {
  Bytes rgb;
  for (uint8_t i : indices) rgb.insert(rgb.end(), palette[i].begin(), palette[i].end());
  return rgb;
}

// Deterministic values below `limit`.
inline std::vector<uint32_t> pattern(size_t n, uint32_t limit, uint32_t seed = 7) {
  std::vector<uint32_t> v(n);
  uint32_t s = seed * 2654435761u + 1;
  for (auto& x : v) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    x = s % limit;
  }
  return v;
}

inline Palette distinctPalette(int n, int seed = 0) {
  Palette p{};
  for (int i = 0; i < n; ++i) {
    p[static_cast<size_t>(i)] = {static_cast<uint8_t>(i * 37 + seed), static_cast<uint8_t>(255 - i),
                                 static_cast<uint8_t>(i * 11 + 3)};
  }
  return p;
}

inline std::vector<PaletteEntry> firstColours(const Palette& p, int n) {
  return std::vector<PaletteEntry>(p.begin(), p.begin() + n);
}

}  // namespace ilbmtest
