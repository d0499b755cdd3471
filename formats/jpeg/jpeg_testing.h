// Helpers for the JPEG codec's tests: segment walking, writing through the module, images.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/jpeg/huffman.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpegcodec.h"
#include "image/errorlatch.h"
#include "tests/support/testsupport.h"

namespace jpegtest {

using testsupport::Bytes;

// `length` is the stored value, which counts its own two bytes but not the marker, so a complete
// segment has length - 2 body bytes and the next one starts at offset + 2 + length.
struct Segment {
  uint8_t marker = 0;
  size_t offset = 0;  // of the 0xFF
  Bytes body;         // the bytes after the length field
  uint16_t length = 0;
};

// The marker segments from SOI up to and including SOS.
inline std::vector<Segment> headerSegments(const Bytes& file) {
  std::vector<Segment> out;
  // Steps over the two SOI bytes without checking them.
  size_t i = 2;
  while (i + 4 <= file.size() && file[i] == 0xFF) {
    Segment s;
    s.marker = file[i + 1];
    s.offset = i;
    s.length = static_cast<uint16_t>(file[i + 2] << 8 | file[i + 3]);
    // A segment cut off by the end of the file is dropped, so the list then does not end in SOS,
    // which is what callers test for.
    if (i + 2 + s.length > file.size()) break;
    s.body.assign(file.begin() + static_cast<long>(i) + 4, file.begin() + static_cast<long>(i + 2 + s.length));
    out.push_back(s);
    i += 2 + s.length;
    // Entropy-coded data has no length fields, so the walk cannot go past SOS.
    if (s.marker == 0xDA) break;
  }
  return out;
}

// The entropy-coded data of a file we wrote: everything after SOS up to the closing EOI.
inline Bytes entropyData(const Bytes& file) {
  const auto segs = headerSegments(file);
  if (segs.empty() || segs.back().marker != 0xDA || file.size() < 2) return {};
  // An SOS at offset 600 with length 12 puts the first data byte at 614.
  const size_t start = segs.back().offset + 2 + segs.back().length;
  const size_t end = file.size() - 2;
  if (start > end || file[end] != 0xFF || file[end + 1] != 0xD9) return {};
  return Bytes(file.begin() + static_cast<long>(start), file.begin() + static_cast<long>(end));
}

// Writes a whole image through the module: `pixels` are red, green, blue per pixel when
// numColours <= 0, else palette indices.
inline void writeJpeg(const std::string& name, uint16_t width, uint16_t height, int16_t numColours,
                      const Palette& palette, const Bytes& pixels, int16_t quality = 32) {
  jpegSetQuality(quality);
  jpegWriteHeader(width, height, numColours, name.c_str(), palette);
  const size_t bpp = numColours > 0 ? 1 : 3;
  // A 32-bit counter cannot wrap when height is close to 65535.
  for (uint32_t top = 0; top < height; top += BAND_ROWS) {
    // The last band holds only the rows left over, so nothing past the end of `pixels` is asked
    // for.
    const auto n = static_cast<uint16_t>(std::min<uint32_t>(BAND_ROWS, height - top));
    jpegWriteBand(width, n, width, pixels.data() + static_cast<size_t>(top) * width * bpp);
  }
  jpegCloseWriter();
}

// A smooth picture: gradients and a soft disc, no noise.
inline Bytes smoothPixels(uint16_t width, uint16_t height) {
  Bytes p(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // A single column or row would divide by zero, so it takes the midpoint.
      const double u = width > 1 ? static_cast<double>(x) / (width - 1) : 0.5;
      const double v = height > 1 ? static_cast<double>(y) / (height - 1) : 0.5;
      const double d = std::hypot(u - 0.6, v - 0.4);
      // Logistic edge: near 1 inside the disc, exactly 0.5 at d = 0.25, near 0 outside.
      const double disc = 1.0 / (1.0 + std::exp((d - 0.25) * 30.0));
      const size_t i = (static_cast<size_t>(y) * width + x) * 3;
      // The (1 - disc) weight keeps red between 40 and 247, so the cast needs no clamp.
      p[i] = static_cast<uint8_t>(std::lround(40 + 160 * u * (1 - disc) + 230 * disc * 0.9));
      p[i + 1] = static_cast<uint8_t>(std::lround(30 + 180 * v * (1 - disc) + 60 * disc));
      p[i + 2] = static_cast<uint8_t>(std::lround(200 - 150 * u * v - 100 * disc));
    }
  }
  return p;
}

// Decodes a file we wrote with the codec's own decoding half, set up by hand from the file's
// DQT, SOF0 and DHT segments; the result is red, green, blue per pixel (grey repeated).
inline testsupport::Picture decodeOurs(const std::string& name) {
  testsupport::Picture pic;
  const Bytes file = testsupport::readFile(name);
  const auto segs = headerSegments(file);
  if (segs.empty() || segs.back().marker != 0xDA) return pic;
  jpegReader.decodeQuant = {};
  for (const Segment& s : segs) {
    const Bytes& b = s.body;
    if (s.marker == 0xDB) {
      // One DQT may carry several tables; the inner loop moves i on to the next one.
      for (size_t i = 0; i < b.size();) {
        const int precision = b[i] >> 4, id = b[i] & 15;
        ++i;
        // Adding precision to i makes sure both bytes of a 16-bit step are present.
        for (size_t k = 0; k < 64 && i + static_cast<size_t>(precision) < b.size(); ++k) {
          const uint16_t step = precision ? static_cast<uint16_t>(b[i] << 8 | b[i + 1]) : b[i];
          i += precision ? 2 : 1;
          // Steps are stored in zigzag order, so each is put back at its natural position in the
          // block.
          jpegReader.decodeQuant[static_cast<size_t>(id & 1)][zigzagOrder[k]] = step;
        }
      }
    } else if (s.marker == 0xC0 && b.size() >= 6) {
      // b[0] is the sample precision; the sizes are big-endian, so 0x02 0x80 is 640.
      pic.height = b[1] << 8 | b[2];
      pic.width = b[3] << 8 | b[4];
      jpegReader.greyInput = b[5] == 1;
    } else if (s.marker == 0xC4) {
      for (size_t i = 0; i + 17 <= b.size();) {
        const int classAndId = b[i];
        // DC tables take slots 0 and 1, AC tables 2 and 3: 0x11 gives 1 * 2 + 1 = 3.
        HuffDecodeTable& t = jpegReader.huffTables[static_cast<size_t>((classAndId >> 4) * 2 + (classAndId & 1))];
        t = HuffDecodeTable{};
        size_t v = i + 17;
        unsigned code = 0;
        // Rebuilds the canonical codes from the 16 counts. With counts 0, 2, 1 for lengths 1 to 3,
        // length 2 gets codes 0 to 1, then code 2 doubles to 4, the only code of length 3.
        for (int len = 1; len <= 16; ++len) {
          HuffDecodeLength& l = t.lengths[static_cast<size_t>(len)];
          l.count = b[i + static_cast<size_t>(len)];
          l.minCode = static_cast<uint16_t>(code);
          code += l.count;
          l.maxCode = l.count ? static_cast<uint16_t>(code - 1) : 0xFFFF;
          code *= 2;
          for (int n = 0; n < l.count && v < b.size(); ++n) l.values.push_back(b[v++]);
        }
        t.defined = true;
        huffPrepareLookup(t);
        i = v;
      }
    }
  }
  ByteSource& source = jpegReader.source;
  // Without an SOF0 the width is still 0. Otherwise the source must stand on the first byte after
  // SOS before the scan starts.
  if (!source.open(name.c_str()) || pic.width == 0 ||
      !source.seek(static_cast<int64_t>(segs.back().offset + 2 + segs.back().length))) {
    source.close();
    return {};
  }
  huffStartScan(source);
  jpegReader.ready = true;
  const size_t w = static_cast<size_t>(pic.width);
  const size_t bpp = jpegReader.greyInput ? 1 : 3;
  Bytes band(BAND_ROWS * w * bpp);
  for (int top = 0; top < pic.height; top += BAND_ROWS) {
    const int n = std::min<int>(BAND_ROWS, pic.height - top);
    jpegReadBand(static_cast<uint16_t>(w), static_cast<uint16_t>(n), static_cast<uint16_t>(w), band.data());
    for (size_t i = 0; i < static_cast<size_t>(n) * w; ++i) {
      // Grey input has one byte per pixel, repeated for all three channels.
      for (size_t c = 0; c < 3; ++c) pic.rgb.push_back(band[i * bpp + (bpp == 3 ? c : 0)]);
    }
  }
  huffEndScan();
  // Resets the shared flags so later users of the codec don't inherit them; the quantiser and
  // Huffman tables stay loaded.
  jpegReader.ready = false;
  jpegReader.greyInput = false;
  source.close();
  return pic;
}

// Peak signal-to-noise ratio in decibels. Pass equal lengths: the sum stops at the shorter input
// but the mean divides by a.size(). A difference of 1 in every byte gives about 48.1.
inline double psnr(const Bytes& a, const Bytes& b) {
  double se = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  // Identical inputs would divide by zero, so 99 stands for a perfect match.
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
}

// Bytes promote to int before subtracting, so 10 against 250 gives 240. Bytes beyond the shorter
// input are ignored.
inline int maxDifference(const Bytes& a, const Bytes& b) {
  int m = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// Entry i is grey level i, so an index doubles as its expected brightness.
inline Palette greyRamp() {
  Palette p{};
  for (int i = 0; i < 256; ++i) p[static_cast<size_t>(i)] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
  return p;
}

}  // namespace jpegtest
