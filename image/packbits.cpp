/*
 * Splits a row into runs of equal bytes and writes runs of three or more as repeats. Shorter runs
 * join the pending literals, which are flushed before a repeat and at the end of the row, so
 * output keeps the source order.
 */
#include "image/packbits.h"

#include <cstring>

namespace {

// Pending literal bytes are always one contiguous stretch of the source row.
struct Encoder {
  const uint8_t* source;
  uint8_t* out;
  uint16_t written = 0;
  uint16_t literalStart = 0;
  uint16_t literalCount = 0;

  void emit(uint8_t b) { out[written++] = b; }

  void emitLiterals(uint16_t start, uint16_t count) {
    emit(static_cast<uint8_t>(count - 1));
    std::memcpy(out + written, source + start, count);
    written = static_cast<uint16_t>(written + count);
  }

  // Splits at the 128-byte maximum of one header: 200 pending bytes become 0x7F with 128 bytes,
  // then 0x47 with 72.
  void flushLiterals() {
    while (literalCount > 128) {
      emitLiterals(literalStart, 128);
      literalStart = static_cast<uint16_t>(literalStart + 128);
      literalCount = static_cast<uint16_t>(literalCount - 128);
    }
    if (literalCount > 0) emitLiterals(literalStart, literalCount);
    literalCount = 0;
  }

  // A start given while literals are pending is ignored, so the new bytes must directly follow
  // them in the source.
  void addLiterals(uint16_t start, uint16_t count) {
    if (literalCount == 0) literalStart = start;
    literalCount = static_cast<uint16_t>(literalCount + count);
  }
};

}  // namespace

uint16_t packBitsRow(uint16_t n, const uint8_t* source, uint8_t* destination) {
  Encoder enc{source, destination};
  uint16_t i = 0;
  while (i < n) {
    uint16_t runEnd = static_cast<uint16_t>(i + 1);
    while (runEnd < n && source[runEnd] == source[i]) ++runEnd;
    unsigned d = runEnd - i;
    const uint8_t v = source[i];
    const bool lastRun = runEnd == n;
    if (d < 3) {
      enc.addLiterals(i, static_cast<uint16_t>(d));
    } else {
      enc.flushLiterals();
      while (d > 128) {
        // Taking 128 away would leave a single byte, and a repeat header cannot express one copy:
        // 1 - 1 is 0, a literal header. A last run is therefore split as 127 + 2.
        if (d == 129) {
          if (!lastRun) {
            // 128 copies, and the last byte joins the literals that follow.
            enc.emit(0x81);
            enc.emit(v);
            enc.addLiterals(static_cast<uint16_t>(runEnd - 1), 1);
            d = 0;
          } else {
            enc.emit(0x82);
            enc.emit(v);
            d = 2;
          }
        } else {
          enc.emit(0x81);
          enc.emit(v);
          d -= 128;
        }
      }
      // Here d is 0 or 2 to 128, and 1 - d gives the header: 3 copies yield -2, stored as 0xFE.
      if (d >= 2) {
        enc.emit(static_cast<uint8_t>(1 - static_cast<int>(d)));
        enc.emit(v);
      }
    }
    i = runEnd;
  }
  enc.flushLiterals();
  return enc.written;
}
