// The writer's header, quality tables and close.
#include <algorithm>
#include <array>
#include <new>
#include <utility>
#include <vector>

#include "formats/jpeg/band.h"
#include "formats/jpeg/huffman.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/markers.h"
#include "image/errorlatch.h"

namespace {

void freeQuantTables() {
  for (auto* t : {&jpegWriter.lumQuant, &jpegWriter.chromQuant, &jpegWriter.lumMultiplier,
                  &jpegWriter.chromMultiplier}) {
    t->clear();
    t->shrink_to_fit();
  }
}

bool anyStepAbove255(const std::vector<uint16_t>& steps) {
  return std::any_of(steps.begin(), steps.end(), [](uint16_t s) { return s > 255; });
}

void putByte(int b, std::FILE* f) { std::fputc(b, f); }

// The 64 steps in zigzag order, one byte each or two when any exceeds 255.
void writeQuantTable(int id, const std::vector<uint16_t>& steps, std::FILE* f) {
  const bool wide = anyStepAbove255(steps);
  putByte((wide ? 16 : 0) + id, f);
  for (uint8_t natural : zigzagOrder) {
    if (wide) {
      putBE16(steps[natural], f);
    } else {
      putByte(steps[natural], f);
    }
  }
}

int symbolCount(const HuffDecodeTable& t) {
  int n = 0;
  for (int len = 1; len <= 16; ++len) n += t.lengths[static_cast<size_t>(len)].count;
  return n;
}

}  // namespace

void jpegSetQuality(int16_t quality) {
  jpegInit();
  try {
    for (auto* t : {&jpegWriter.lumQuant, &jpegWriter.chromQuant, &jpegWriter.lumMultiplier,
                    &jpegWriter.chromMultiplier}) {
      t->resize(64);
    }
  } catch (const std::bad_alloc&) {
    setError("can't malloc JPEG quantization tables\n");
    freeQuantTables();
    return;
  }
  // 0 is the default; a negative factor (never passed by the driver) would give no
  // multiplier at all, so it is taken as the default too.
  const int32_t q = quality <= 0 ? 32 : quality;
  auto scale = [q](const QuantTable& base, std::vector<uint16_t>& steps,
                   std::vector<uint16_t>& multipliers) {
    for (size_t i = 0; i < 64; ++i) {
      const int32_t b = base[i];
      const int32_t m = std::min<int32_t>((q * 65536 + b / 2) / (16 * b), 65535);
      const int32_t step = 65536 / m;
      steps[i] = static_cast<uint16_t>(step);
      // Quantize by the step actually written: the multiplier nearest 65536 / step, so that a
      // decoder multiplying back by that step lands on the nearest multiple. For a step of 1
      // the exact 65536 does not fit; 65535 gives the same quotients for every coefficient.
      multipliers[i] = static_cast<uint16_t>(std::min<int32_t>((65536 + step / 2) / step, 65535));
    }
  };
  scale(baseLumQuant, jpegWriter.lumQuant, jpegWriter.lumMultiplier);
  scale(baseChromQuant, jpegWriter.chromQuant, jpegWriter.chromMultiplier);
}

void jpegWriteHuffmanTable(uint8_t classAndId, std::FILE* stream, const HuffDecodeTable& table) {
  putByte(classAndId, stream);
  for (int len = 1; len <= 16; ++len) putByte(table.lengths[static_cast<size_t>(len)].count, stream);
  for (int len = 1; len <= 16; ++len) {
    for (uint8_t v : table.lengths[static_cast<size_t>(len)].values) putByte(v, stream);
  }
}

namespace {

// DQT: the luminance table, and the chrominance table for colour output.
void writeQuantTables(bool grey, std::FILE* f) {
  const int p0 = anyStepAbove255(jpegWriter.lumQuant) ? 1 : 0;
  const int p1 = anyStepAbove255(jpegWriter.chromQuant) ? 1 : 0;
  putBE16(0xFFDB, f);
  putBE16(static_cast<uint16_t>(grey ? 67 + 64 * p0 : 132 + 64 * (p0 + p1)), f);
  writeQuantTable(0, jpegWriter.lumQuant, f);
  if (!grey) writeQuantTable(1, jpegWriter.chromQuant, f);
}

// SOF0: 8-bit samples, one grey component or Y (2x1) with Cb and Cr.
void writeFrameHeader(uint16_t width, uint16_t height, bool grey, std::FILE* f) {
  putBE16(0xFFC0, f);
  putBE16(grey ? 11 : 17, f);
  putByte(8, f);
  putBE16(height, f);
  putBE16(width, f);
  putByte(grey ? 1 : 3, f);
  putByte(0, f);
  putByte(grey ? 0x11 : 0x21, f);
  putByte(0, f);
  if (!grey) {
    for (int id = 1; id <= 2; ++id) {
      putByte(id, f);
      putByte(0x11, f);
      putByte(1, f);
    }
  }
}

// The counts of codes of each length 1..16 and the symbols in increasing code order: what a
// decoding table built from the code list holds (see huffBuildDecodeTable), without its lookups.
HuffDecodeTable dhtContents(const HuffEncodeTable& codes) {
  HuffDecodeTable table;
  std::array<std::vector<std::pair<uint16_t, uint8_t>>, 17> byLength;
  for (int i = 0; i < codes.symbols; ++i) {
    const HuffCode c = codes.codes[static_cast<size_t>(i)];
    if (c.length > 0 && c.length <= 16) byLength[c.length].emplace_back(c.code, static_cast<uint8_t>(i));
  }
  for (size_t len = 1; len <= 16; ++len) {
    std::sort(byLength[len].begin(), byLength[len].end());
    HuffDecodeLength& l = table.lengths[len];
    l.count = static_cast<uint16_t>(byLength[len].size());
    for (const auto& [code, symbol] : byLength[len]) l.values.push_back(symbol);
  }
  return table;
}

// DHT: the counts and symbols of the constant code lists.
void writeHuffmanTables(bool grey, std::FILE* f) {
  struct Entry {
    uint8_t classAndId;
    const HuffEncodeTable* codes;
  };
  const Entry all[4] = {{0x00, &dcLumCodes}, {0x01, &dcChromCodes}, {0x10, &acLumCodes}, {0x11, &acChromCodes}};
  std::vector<HuffDecodeTable> tables;
  std::vector<uint8_t> ids;
  int length = 2;
  for (const Entry& e : all) {
    if (grey && (e.classAndId & 0x0F) != 0) continue;
    tables.push_back(dhtContents(*e.codes));
    ids.push_back(e.classAndId);
    length += 17 + symbolCount(tables.back());
  }
  putBE16(0xFFC4, f);
  putBE16(static_cast<uint16_t>(length), f);
  for (size_t i = 0; i < tables.size(); ++i) jpegWriteHuffmanTable(ids[i], f, tables[i]);
}

// SOS: every component in one scan, the whole spectrum.
void writeScanHeader(bool grey, std::FILE* f) {
  putBE16(0xFFDA, f);
  putBE16(grey ? 8 : 12, f);
  putByte(grey ? 1 : 3, f);
  putByte(0, f);
  putByte(0x00, f);
  if (!grey) {
    putByte(1, f);
    putByte(0x11, f);
    putByte(2, f);
    putByte(0x11, f);
  }
  putByte(0, f);   // Ss
  putByte(63, f);  // Se
  putByte(0, f);   // Ah, Al
}

}  // namespace

int16_t jpegWriteHeader(uint16_t width, uint16_t height, int16_t numColours, const char* fileName,
                        const Palette& palette) {
  jpegInit();
  jpegWriter.file.reset();
  if (jpegWriter.lumQuant.empty()) jpegSetQuality(32);
  if (jpegWriter.lumQuant.empty()) return 0;

  jpegWriter.paletteInput = numColours > 0;
  jpegWriter.greyOutput = false;
  if (jpegWriter.paletteInput) {
    const int n = std::min<int>(numColours, 256);
    buildPaletteYCbCr(n, palette);
    jpegWriter.greyOutput = std::all_of(palette.begin(), palette.begin() + n, [](const PaletteEntry& e) {
      return e[0] == e[1] && e[1] == e[2];
    });
  }
  const bool grey = jpegWriter.greyOutput;

  jpegWriter.file = openForWriting(fileName, kStreamBufferSize);
  if (!jpegWriter.file) {
    setErrorFormat("Can't open %s for writing\n", fileName);
    return 0;
  }
  // Each file starts with clean DC predictions and an empty bit accumulator.
  huffEncoderStart();
  std::FILE* f = jpegWriter.file.get();
  putBE16(0xFFD8, f);  // SOI
  writeQuantTables(grey, f);
  writeFrameHeader(width, height, grey, f);
  writeHuffmanTables(grey, f);
  writeScanHeader(grey, f);
  return 1;
}

void jpegCloseWriter() {
  if (jpegWriter.file) {
    std::FILE* f = jpegWriter.file.get();
    huffFlushBits(f);
    const bool eoiWritten = std::fputc(0xFF, f) != EOF && std::fputc(0xD9, f) != EOF;
    if (!closeStream(jpegWriter.file) || !eoiWritten) {
      setError("error writing JPEG file (disk full?)\n");
    }
    jpegWriter.file.reset();
  }
  freeQuantTables();
  jpegWriter.paletteInput = false;
  jpegWriter.greyOutput = false;
}
