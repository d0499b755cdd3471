/*
 * Turns bands of pixels into 8x8 sample blocks and back, one row of MCUs for each band call.
 * Writing repeats edge pixels to fill whole MCUs, then transforms, quantizes and Huffman-codes
 * them into jpegWriter.file; reading decodes blocks and drops the samples beyond the image. A
 * colour MCU covers 16 by 8 pixels, with one Cb and Cr sample for each horizontal pair. Palette
 * images take their samples from jpegWriter.paletteYCbCr, so buildPaletteYCbCr must run before
 * their first band. Bands carry no position, so calls must run from top to bottom.
 */
#include "formats/jpeg/band.h"

#include <algorithm>
#include <array>

#include "formats/jpeg/dct.h"
#include "formats/jpeg/decode_kernels.h"
#include "formats/jpeg/encode_kernels.h"
#include "formats/jpeg/huffman.h"
#include "formats/jpeg/jpeg.h"

namespace {

int8_t clampSigned8(int v) { return static_cast<int8_t>(std::clamp(v, -128, 127)); }
uint8_t clampByte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Chroma of a pair from the palette's per-entry values, rounded the same way.
int8_t pairChromaPalette(int a, int b) {
  // Halves go away from zero on both sides, as in jpegPairChroma: a sum of 3 gives 2 and -3 gives
  // -2.
  const int s = a + b;
  return static_cast<int8_t>(s >= 0 ? (s + 1) / 2 : (s - 1) / 2);
}

void encodeBlock(SampleBlock& samples, const std::vector<uint16_t>& multipliers, int component) {
  CoefBlock coefs;
  fdctBlock(samples, coefs);
  quantizeBlock(coefs, multipliers.data());
  huffEncodeBlock(component, jpegWriter.file.get(), coefs);
}

// The four blocks of a colour MCU: transformed, quantized and coded together.
void encodeMcu(const SampleBlock (&samples)[4]) {
  CoefBlock coefs[4];
  uint64_t masks[4];
  encodeKernels.transformMcu(samples, jpegWriter.lumMultiplier.data(), jpegWriter.chromMultiplier.data(), coefs, masks);
  huffEncodeMcu(jpegWriter.file.get(), coefs, masks);
}

void jpegEncodeTrueColourBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* band) {
  SampleBlock blocks[4];
  int x0 = 0;
  if (rows >= 8) {  // the MCUs with no edge to repeat straight to the kernel
    const EncodeKernels& kernels = encodeKernels;
    const size_t rowBytes = static_cast<size_t>(3) * pitch;
    for (; x0 + 16 <= width; x0 += 16) {
      kernels.fillTrueColourMcu(band + static_cast<size_t>(3) * x0, rowBytes, blocks);
      encodeMcu(blocks);
    }
  }
  // x0 carries on from the loop above: at width 40 the kernel took columns 0 to 31, and the MCU at
  // 32 repeats column 39. A band under 8 rows starts here at column 0.
  for (; x0 < width; x0 += 16) {
    jpegFillTrueColourMcu(band, width, rows, pitch, x0, blocks);
    encodeMcu(blocks);
  }
}

void jpegEncodePaletteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* band) {
  if (jpegWriter.greyOutput) {
    SampleBlock block;
    for (int x0 = 0; x0 < width; x0 += 8) {
      jpegFillGreyMcu(band, width, rows, pitch, x0, block);
      encodeBlock(block, jpegWriter.lumMultiplier, 0);
    }
    return;
  }
  SampleBlock blocks[4];
  for (int x0 = 0; x0 < width; x0 += 16) {
    jpegFillPaletteMcu(band, width, rows, pitch, x0, blocks);
    encodeMcu(blocks);
  }
}

void decodeBlock(int component, const QuantTable& steps, SampleBlock& samples) {
  CoefBlock coefs;
  // The returned bits mark the coefficient rows that may be non-zero, so the inverse DCT can skip
  // the others.
  const uint32_t rows = huffDecodeBlockDequantized(component, steps.data(), coefs);
  idctBlockRows(coefs, rows, samples);
}

// clampToByte[v + kClampOffset] is v limited to 0..255, for every sum of a sample (0..255) and a
// chroma term below (within -227..225).
constexpr int kClampOffset = 384;
// The extremes are 0 - 227 and 255 + 225, so the indexes used run from 157 to 864, inside the 1024
// entries.
constexpr std::array<uint8_t, 1024> clampToByte = [] {
  std::array<uint8_t, 1024> t{};
  for (int i = 0; i < 1024; ++i) t[static_cast<size_t>(i)] = static_cast<uint8_t>(std::clamp(i - kClampOffset, 0, 255));
  return t;
}();

// One row of an MCU to `cols` (1..15) pixels: luminance from the two Y rows, chroma shared by
// each pair (whole MCUs go to the kernels' mcuToRgb, which runs the same steps).
// jpegYCbCrToRgb's sums split into Y' and a chroma term, as 256 Y' is a whole multiple of 256:
// floor((256 Y' + t) / 256) = Y' + floor(t / 256).
void convertMcuRow(const int8_t* yLeft, const int8_t* yRight, const int8_t* cb, const int8_t* cr,
                   int cols, uint8_t* out) {
  const uint8_t* clamp = clampToByte.data() + kClampOffset + 128;  // the sample's level shift too
  for (int p = 0; p < 8 && 2 * p < cols; ++p) {
    const int b = cb[p], r = cr[p];
    const int addR = (359 * r) >> 8, addG = (-88 * b - 183 * r) >> 8, addB = (454 * b) >> 8;
    const int8_t* ys = p < 4 ? yLeft + 2 * p : yRight + 2 * (p - 4);
    // An odd cols ends inside a pair: with 5, pair 2 writes pixel 4 and leaves the bytes after it
    // alone.
    for (int i = 0; i < 2 && 2 * p + i < cols; ++i) {
      const int y = ys[i];
      uint8_t* px = out + 3 * (2 * p + i);
      px[0] = clamp[y + addR];
      px[1] = clamp[y + addG];
      px[2] = clamp[y + addB];
    }
  }
}

}  // namespace

void buildPaletteYCbCr(int count, const Palette& palette) {
  // An index at or above count then reads as sample 0, mid-grey, instead of an entry from an
  // earlier call.
  for (auto& e : jpegWriter.paletteYCbCr) e = {0, 0, 0};
  count = std::clamp(count, 0, 256);
  for (int i = 0; i < count; ++i) {
    const int r = palette[static_cast<size_t>(i)][0];
    const int g = palette[static_cast<size_t>(i)][1];
    const int b = palette[static_cast<size_t>(i)][2];
    auto& e = jpegWriter.paletteYCbCr[static_cast<size_t>(i)];
    e[0] = static_cast<int8_t>(jpegLuminance(r, g, b));
    // Division truncates towards zero here.
    e[1] = clampSigned8((128 * b - 43 * r - 85 * g + 128) / 256);
    // The clamp matters at the top end: pure red gives (32640 + 128) / 256 = 128, which would wrap
    // to -128 in an int8_t.
    e[2] = clampSigned8((128 * r - 107 * g - 21 * b + 128) / 256);
  }
}

namespace {

// The blocks of one MCU of red, green, blue at the image's edges.
void fillEdgeTrueColourMcu(const uint8_t* band, int width, int rows, size_t rowBytes, int x0,
                           SampleBlock (&blocks)[4]) {
  int col[16];
  // Byte offsets of the 16 columns, held at the last real one: x0 = 16 and width 20 give 48, 51,
  // 54, 57, then 57 repeated.
  for (int j = 0; j < 16; ++j) col[j] = 3 * std::min(x0 + j, width - 1);
  for (int r = 0; r < 8; ++r) {
    // Needs rows and width of at least 1, which jpegWriteBand ensures; otherwise the last row or
    // column would be -1.
    const uint8_t* row = band + rowBytes * static_cast<size_t>(std::min(r, rows - 1));
    for (int c = 0; c < 8; ++c) {
      const uint8_t* a = row + col[2 * c];
      const uint8_t* b = row + col[2 * c + 1];
      jpegStoreTrueColourPair(a, b, r, c, blocks);
    }
  }
}

}  // namespace

void jpegFillTrueColourMcu(const uint8_t* band, int width, int rows, int pitch, int x0,
                           SampleBlock (&blocks)[4]) {
  const size_t rowBytes = static_cast<size_t>(3) * pitch;
  // The kernel is given no width or row count, so it gets only MCUs that lie wholly inside the
  // band.
  if (rows >= 8 && x0 + 16 <= width) {
    encodeKernels.fillTrueColourMcu(band + static_cast<size_t>(3) * x0, rowBytes, blocks);
  } else {
    fillEdgeTrueColourMcu(band, width, rows, rowBytes, x0, blocks);
  }
}

void jpegFillPaletteMcu(const uint8_t* band, int width, int rows, int pitch, int x0,
                        SampleBlock (&blocks)[4]) {
  int col[16];
  for (int j = 0; j < 16; ++j) col[j] = std::min(x0 + j, width - 1);
  for (int r = 0; r < 8; ++r) {
    const uint8_t* row = band + static_cast<size_t>(std::min(r, rows - 1)) * pitch;
    for (int c = 0; c < 8; ++c) {
      const auto& a = jpegWriter.paletteYCbCr[row[col[2 * c]]];
      const auto& b = jpegWriter.paletteYCbCr[row[col[2 * c + 1]]];
      SampleBlock& y = blocks[c < 4 ? 0 : 1];
      const int at = r * 8 + (2 * c & 7);
      y[static_cast<size_t>(at)] = a[0];
      y[static_cast<size_t>(at + 1)] = b[0];
      // Averages chroma already rounded for each entry, so it can differ by one from the
      // true-colour path: blue 1 beside black gives Cb 1 here, but 384 / 512 = 0 in
      // jpegPairChroma.
      blocks[2][static_cast<size_t>(r * 8 + c)] = pairChromaPalette(a[1], b[1]);
      blocks[3][static_cast<size_t>(r * 8 + c)] = pairChromaPalette(a[2], b[2]);
    }
  }
}

void jpegFillGreyMcu(const uint8_t* band, int width, int rows, int pitch, int x0, SampleBlock& block) {
  for (int r = 0; r < 8; ++r) {
    const uint8_t* row = band + static_cast<size_t>(std::min(r, rows - 1)) * pitch;
    for (int j = 0; j < 8; ++j) {
      block[static_cast<size_t>(r * 8 + j)] = jpegWriter.paletteYCbCr[row[std::min(x0 + j, width - 1)]][0];
    }
  }
}

// y is the unshifted 0..255 value, while cb and cr are centred on 0: y = 100 and cr = 10 give red
// 29190 >> 8 = 114.
void jpegYCbCrToRgb(int y, int cb, int cr, uint8_t* rgb) {
  // Truncating and flooring differ only below zero, where both clamp to 0.
  rgb[0] = clampByte((256 * y + 359 * cr) >> 8);
  rgb[1] = clampByte((256 * y - 88 * cb - 183 * cr) >> 8);
  rgb[2] = clampByte((256 * y + 454 * cb) >> 8);
}

void jpegWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer) {
  if (!jpegWriter.file || buffer == nullptr || width == 0 || rows == 0) return;
  // A short band still codes 8 rows, the missing ones repeating its last, so only the image's
  // bottom band should be short.
  if (rows > BAND_ROWS) rows = BAND_ROWS;
  if (jpegWriter.paletteInput) {
    jpegEncodePaletteBand(width, rows, pitch, buffer);
  } else {
    jpegEncodeTrueColourBand(width, rows, pitch, buffer);
  }
}

void jpegReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer) {
  if (!jpegReader.ready || buffer == nullptr || rows == 0) return;
  if (rows > BAND_ROWS) rows = BAND_ROWS;
  const QuantTable& lumSteps = jpegReader.decodeQuant[0];
  const QuantTable& chromSteps = jpegReader.decodeQuant[1];
  if (jpegReader.greyInput) {
    SampleBlock y;
    for (int x0 = 0; x0 < width; x0 += 8) {
      // The whole block is decoded even when the image needs only part of it, since the next one
      // follows it in the stream.
      decodeBlock(0, lumSteps, y);
      const int cols = std::min(8, width - x0);
      for (int r = 0; r < rows; ++r) {
        uint8_t* out = buffer + static_cast<size_t>(r) * pitch + x0;
        for (int j = 0; j < cols; ++j) out[j] = static_cast<uint8_t>(y[static_cast<size_t>(r * 8 + j)] + 128);
      }
    }
    return;
  }
  const JpegDecodeKernels& kernels = jpegDecodeKernels();
  SampleBlock blocks[4];
  for (int x0 = 0; x0 < width; x0 += 16) {
    // The blocks must be decoded in the order they are coded: Y left, Y right, Cb, Cr.
    decodeBlock(0, lumSteps, blocks[0]);
    decodeBlock(0, lumSteps, blocks[1]);
    decodeBlock(1, chromSteps, blocks[2]);
    decodeBlock(2, chromSteps, blocks[3]);
    const int cols = std::min(16, width - x0);
    // mcuToRgb writes 48 bytes for each row, so a narrower last MCU would overrun the row; width
    // 20 leaves 4 columns for convertMcuRow.
    if (cols == 16) {
      kernels.mcuToRgb(blocks[0].data(), blocks[1].data(), blocks[2].data(), blocks[3].data(), rows,
                       buffer + static_cast<size_t>(x0) * 3, static_cast<size_t>(pitch) * 3);
      continue;
    }
    for (int r = 0; r < rows; ++r) {
      uint8_t* out = buffer + (static_cast<size_t>(r) * pitch + x0) * 3;
      const int8_t* yLeft = blocks[0].data() + r * 8;
      const int8_t* yRight = blocks[1].data() + r * 8;
      const int8_t* cb = blocks[2].data() + r * 8;
      const int8_t* cr = blocks[3].data() + r * 8;
      convertMcuRow(yLeft, yRight, cb, cr, cols, out);
    }
  }
}
