/*
 * Builds GIF byte streams by hand, takes finished files apart, and runs the module's own writer
 * and reader on files. For building, a CodeStream records value and width pairs, packCodes turns
 * them into bytes, subBlocks frames those, and buildGif puts headers and tables around the result.
 * For checking, parseGif joins the sub-blocks back into a payload, and traceCodes walks its codes.
 * Both return at the first failure with `problem` set and the fields gathered so far. The module's
 * open file and error latch are state outside these functions, so one write or read must finish
 * before the next starts.
 */
#include "formats/gif/gif_testutil.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "formats/gif/gif.h"
#include "image/errorlatch.h"
#include "tests/support/testsupport.h"

namespace giftest {

// For example, the 3-bit codes 4, 1, 5 give 4 + (1 << 3) + (5 << 6) = 0x14C, so the bytes are 4C
// 01.
Bytes packCodes(const std::vector<Code>& codes) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (const auto& [value, width] : codes) {
    // The mask keeps a value too large for its width from spilling into the next code. Fewer than
    // 8 bits are pending here, so a 12-bit code needs at most 19 of the 32 bits.
    acc |= (static_cast<uint32_t>(value) & ((1u << width) - 1)) << bits;
    bits += width;
    while (bits >= 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out.push_back(static_cast<uint8_t>(acc));
  return out;
}

CodeStream::CodeStream(int minCodeSize)
    : m_(minCodeSize), width_(minCodeSize + 1), nextFree_((1 << minCodeSize) + 2) {}

CodeStream& CodeStream::clear() {
  // The clear code goes out at the width in force before the reset, because a decoder still reads
  // at that width when it meets it.
  codes_.emplace_back(clearCode(), width_);
  width_ = m_ + 1;
  nextFree_ = (1 << m_) + 2;
  first_ = true;
  return *this;
}

// With minCodeSize 2 the width starts at 3 and nextFree_ at 6. The first code adds no entry, the
// second takes 6, the third takes 7 and brings nextFree_ to 8, so the fourth code is 4 bits wide.
CodeStream& CodeStream::code(int value) {
  codes_.emplace_back(value, width_);
  if (first_) {
    first_ = false;
    return *this;
  }
  // At 4096 the table is full: codes may still follow, but the width stays at 12 until clear().
  if (nextFree_ < 4096) {
    ++nextFree_;
    if (nextFree_ == (1 << width_) && width_ < 12) ++width_;
  }
  return *this;
}

CodeStream& CodeStream::end() {
  codes_.emplace_back(endCode(), width_);
  return *this;
}

// `sizes` needs at least one entry, and the last must not be zero, since the loop advances by the
// size taken. With {1, 300}, a payload of 300 bytes is split into 1, 255 and 44.
Bytes subBlocks(const Bytes& payload, const std::vector<size_t>& sizes) {
  Bytes out;
  size_t pos = 0, which = 0;
  while (pos < payload.size()) {
    const size_t size = std::min({sizes[std::min(which, sizes.size() - 1)], size_t{255},
                                  payload.size() - pos});
    ++which;
    out.push_back(static_cast<uint8_t>(size));
    out.insert(out.end(), payload.begin() + static_cast<long>(pos),
               payload.begin() + static_cast<long>(pos + size));
    pos += size;
  }
  out.push_back(0);
  return out;
}

namespace {

// Entries beyond 2^bits are dropped, so the table length always matches the size given in the
// flags.
void putTable(Bytes& out, const std::vector<PaletteEntry>& entries, int bits) {
  for (int i = 0; i < (1 << bits); ++i) {
    const PaletteEntry e = i < static_cast<int>(entries.size()) ? entries[static_cast<size_t>(i)]
                                                                 : PaletteEntry{0, 0, 0};
    out.insert(out.end(), e.begin(), e.end());
  }
}

void putLE16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

Bytes buildGif(const GifFile& f) {
  Bytes out(f.signature, f.signature + std::strlen(f.signature));
  putLE16(out, f.width);
  putLE16(out, f.height);
  // The low three bits hold the table size as bits - 1, so globalBits 1 with a table gives 0xF0
  // and two entries follow.
  out.push_back(static_cast<uint8_t>((f.globalTable ? 0x80 : 0) | 0x70 | ((f.globalBits - 1) & 7)));
  out.push_back(0);
  out.push_back(f.reserved);
  if (f.globalTable) putTable(out, f.palette, f.globalBits);
  out.insert(out.end(), f.beforeImage.begin(), f.beforeImage.end());
  // The image sits at 0,0 and covers the whole screen.
  out.push_back(0x2C);
  putLE16(out, 0);
  putLE16(out, 0);
  putLE16(out, f.width);
  putLE16(out, f.height);
  out.push_back(f.imageFlags);
  if ((f.imageFlags & 0x80) != 0) putTable(out, f.localPalette, (f.imageFlags & 7) + 1);
  out.push_back(static_cast<uint8_t>(f.minCodeSize));
  out.insert(out.end(), f.data.begin(), f.data.end());
  if (f.trailer) out.push_back(0x3B);
  return out;
}

// Accepts one fixed layout: header, optional global table, a single image, trailer. An extension
// block before the image is reported as a missing image descriptor.
Parsed parseGif(const Bytes& file) {
  Parsed p;
  size_t pos = 0;
  // pos never passes the end of the file, because each advance is checked first, so the
  // subtraction cannot wrap.
  auto need = [&](size_t n) { return file.size() - pos >= n; };
  if (!need(13) || std::memcmp(file.data(), "GIF87a", 6) != 0) {
    p.problem = "no GIF87a header";
    return p;
  }
  p.width = static_cast<uint16_t>(file[6] | file[7] << 8);
  p.height = static_cast<uint16_t>(file[8] | file[9] << 8);
  p.screenFlags = file[10];
  pos = 13;
  if ((p.screenFlags & 0x80) != 0) {
    // A size field of 7 gives 2 << 7 = 256 entries, or 768 bytes.
    const size_t entries = size_t{2} << (p.screenFlags & 7);
    if (!need(entries * 3)) {
      p.problem = "short colour table";
      return p;
    }
    for (size_t i = 0; i < entries; ++i, pos += 3) p.palette.push_back({file[pos], file[pos + 1], file[pos + 2]});
  }
  // The 11 bytes are the 10-byte image descriptor and the code size after it.
  if (!need(11) || file[pos] != 0x2C) {
    p.problem = "no image descriptor";
    return p;
  }
  p.imageFlags = file[pos + 9];
  p.minCodeSize = file[pos + 10];
  pos += 11;
  for (;;) {
    if (!need(1)) {
      p.problem = "data ends without a terminator";
      return p;
    }
    const size_t size = file[pos++];
    if (size == 0) break;
    if (!need(size)) {
      p.problem = "short sub-block";
      return p;
    }
    p.blockSizes.push_back(size);
    p.payload.insert(p.payload.end(), file.begin() + static_cast<long>(pos),
                     file.begin() + static_cast<long>(pos + size));
    pos += size;
  }
  if (!need(1) || file[pos] != 0x3B) {
    p.problem = "no trailer";
    return p;
  }
  // Extra bytes are counted, not refused; the caller decides whether they matter.
  p.trailingBytes = file.size() - pos - 1;
  p.ok = true;
  return p;
}

// Tracks string lengths, not colours. For three equal pixels of index 1 at code size 2, the codes
// are 4, 1, 6, 5: code 1 stands for one pixel and adds entry 6 with length 2, and code 6 brings
// the total to 3.
Trace traceCodes(const Bytes& payload, int minCodeSize, size_t pixels) {
  Trace t;
  const int clear = 1 << minCodeSize, end = clear + 1, firstFree = clear + 2;
  int width = minCodeSize + 1, limit = 1 << width, nextFree = firstFree;
  std::vector<size_t> length(4096, 0);
  size_t bit = 0;
  const size_t totalBits = payload.size() * 8;
  bool tableFull = false;
  for (;;) {
    if (bit + static_cast<size_t>(width) > totalBits) {
      t.problem = "data ends before the end code";
      return t;
    }
    int code = 0;
    for (int i = 0; i < width; ++i, ++bit) {
      if ((payload[bit / 8] >> (bit % 8)) & 1) code |= 1 << i;
    }
    t.codes.emplace_back(code, width);
    if (tableFull && code != clear) {
      t.problem = "no clear code after a full table";
      return t;
    }
    if (code == clear) {
      if (tableFull && width != 12) {
        t.problem = "clear code after a full table not at width 12";
        return t;
      }
      tableFull = false;
      width = minCodeSize + 1;
      limit = 1 << width;
      nextFree = firstFree;
      continue;
    }
    if (code == end) {
      if (t.pixels != pixels) t.problem = "end code before the last pixel";
      t.leftoverBits = totalBits - bit;
      return t;
    }
    if (t.pixels == pixels) {
      t.problem = "a code after the last pixel";
      return t;
    }
    // The entry added for the previous string is already below nextFree, so a string that uses it
    // at once is accepted. Lengths left from before a clear code are out of reach for the same
    // reason.
    if (code >= nextFree || code == clear || code == end) {
      t.problem = "code " + std::to_string(code) + " not in the table";
      return t;
    }
    const size_t len = code < clear ? 1 : length[static_cast<size_t>(code)];
    t.pixels += len;
    if (t.pixels > pixels) {
      t.problem = "more pixels than the image holds";
      return t;
    }
    if (t.pixels == pixels) continue;  // the last string: no entry, the end code follows
    // The encoder adds the entry for this string plus the next pixel.
    if (nextFree == limit) {
      if (width == 12) {
        tableFull = true;
        continue;
      }
      ++width;
      limit <<= 1;
    }
    length[static_cast<size_t>(nextFree++)] = len + 1;
  }
}

// `indices` must hold width * height bytes, without padding between rows.
Bytes writeWithModule(const std::string& path, uint16_t width, uint16_t height, int16_t colours,
                      const Palette& palette, const Bytes& indices) {
  gifWriteHeader(width, height, colours, path.c_str(), palette);
  for (uint16_t y = 0; y < height; ++y) {
    gifWriteBand(width, 1, width, indices.data() + static_cast<size_t>(y) * width);
  }
  gifCloseWriter();
  return testsupport::readFile(path);
}

// bandRows must be 1 to 8, as the band buffer has room for 8 rows. A height of 20 read by 8 gives
// bands of 8, 8 and 4.
Decoded readWithModule(const std::string& path, int bandRows, uint8_t untouched) {
  Decoded d;
  d.result = gifReadHeader(path.c_str(), d.width, d.height, d.colours, d.palette);
  if (d.result != 0 && d.width > 0 && d.width <= 2720) {
    d.indices.assign(static_cast<size_t>(d.width) * d.height, untouched);
    Bytes band(static_cast<size_t>(d.width) * 8);
    for (uint32_t top = 0; top < d.height; top += static_cast<uint32_t>(bandRows)) {
      const auto rows = static_cast<uint16_t>(std::min<uint32_t>(static_cast<uint32_t>(bandRows), d.height - top));
      // Refilled for each band, so rows the reader leaves alone show the marker and not the
      // previous band's pixels.
      std::fill(band.begin(), band.end(), untouched);
      gifReadBand(d.width, rows, d.width, band.data());
      std::copy(band.begin(), band.begin() + static_cast<long>(rows) * d.width,
                d.indices.begin() + static_cast<long>(top) * d.width);
    }
  }
  gifCloseReader();
  // Checked after the close, so an error latched there is caught too. Nothing here clears the
  // latch beforehand.
  if (errorFlag != 0) d.error = errorText;
  return d;
}

// Draws 24-bit colours from a seeded generator and draws again on a repeat. `colours` must fit in
// a Palette.
Palette distinctPalette(int colours, uint32_t seed) {
  Palette p{};
  std::set<uint32_t> used;
  uint32_t state = seed * 2654435761u + 7u;
  for (int i = 0; i < colours; ++i) {
    uint32_t rgb;
    do {
      state = state * 1664525u + 1013904223u;
      rgb = state >> 8 & 0xFFFFFF;
    } while (!used.insert(rgb).second);
    p[static_cast<size_t>(i)] = {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                                 static_cast<uint8_t>(rgb)};
  }
  return p;
}

Bytes patternIndices(uint16_t width, uint16_t height, int colours, uint32_t seed) {
  Bytes out(static_cast<size_t>(width) * height);
  uint32_t state = seed * 747796405u + 2891336453u;
  uint8_t value = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // About one draw in four picks a new index, which may equal the old one, so runs average at
    // least four pixels. `colours` must be 1 to 256 for the index to fit a byte.
    if (state % 4 == 0) value = static_cast<uint8_t>((state >> 8) % static_cast<uint32_t>(colours));
    out[i] = value;
  }
  return out;
}

}  // namespace giftest
