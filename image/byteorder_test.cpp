/*
 * Checks the 16- and 32-bit helpers for both byte orders against literal byte sequences, for
 * streams and for memory. Reading cases use a temporary stream that is filled and rewound first.
 * Writing cases send one value to such a stream and read it back to the end, so a wrong number of
 * bytes fails as well as a wrong order. The short inputs pin down which bits turn to ones when
 * bytes are missing.
 */
#include "image/byteorder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>
#include <vector>

namespace {

// A stream holding exactly `bytes`.
FilePtr streamOf(const std::vector<uint8_t>& bytes) {
  FilePtr f(std::tmpfile());
  std::fwrite(bytes.data(), 1, bytes.size(), f.get());
  // C requires a repositioning between writing to an update stream and reading from it, so the
  // rewind is needed for more than returning to the first byte.
  std::rewind(f.get());
  return f;
}

// The 16-bit writers take another parameter type and do not fit this pointer, so their callers
// wrap them in captureless lambdas, which convert to it.
std::vector<uint8_t> written(void (*put)(uint32_t, std::FILE*), uint32_t value) {
  FilePtr f(std::tmpfile());
  put(value, f.get());
  std::rewind(f.get());
  std::vector<uint8_t> out;
  for (int c; (c = std::getc(f.get())) != EOF;) out.push_back(static_cast<uint8_t>(c));
  return out;
}

TEST(ByteOrder, ReadsBothOrders) {
  // The four reads consume these bytes in sequence, 2 + 2 + 4 + 4; the last eight hold one value
  // in both orders.
  FilePtr f = streamOf({0x12, 0x34, 0x12, 0x34, 0x59, 0xA6, 0x6A, 0x95, 0x95, 0x6A, 0xA6, 0x59});
  EXPECT_EQ(getBE16(f.get()), 0x1234);
  EXPECT_EQ(getLE16(f.get()), 0x3412);
  EXPECT_EQ(getBE32(f.get()), 0x59A66A95u);
  EXPECT_EQ(getLE32(f.get()), 0x59A66A95u);
}

struct EndOfFileCase {
  const char* what;
  std::vector<uint8_t> bytes;
  bool bigEndian;
  uint16_t expected;
};

TEST(ByteOrder, PastTheEndReadsAllOnes) {
  // An ended read counts as -1 and is combined unmasked: 12 * 256 | -1 is -1, hence 0xFFFF, while
  // a missing high byte gives -256 | 0x34, hence 0xFF34.
  const EndOfFileCase cases[] = {
      {"BE16 of one byte", {12}, true, 0xFFFF},
      {"BE16 of nothing", {}, true, 0xFFFF},
      {"LE16 of one byte keeps the low half", {0x34}, false, 0xFF34},
      {"LE16 of nothing", {}, false, 0xFFFF},
  };
  for (const auto& c : cases) {
    FilePtr f = streamOf(c.bytes);
    EXPECT_EQ(c.bigEndian ? getBE16(f.get()) : getLE16(f.get()), c.expected) << c.what;
  }
  // A byte missing from the second half of a 32-bit value makes all of it ones.
  const std::pair<std::vector<uint8_t>, uint32_t> wide[] = {
      {{1, 2}, 0xFFFFFFFFu}, {{1, 2, 3}, 0xFFFFFFFFu}, {{1}, 0xFFFFFFFFu}};
  for (const auto& [bytes, value] : wide) {
    FilePtr f = streamOf(bytes);
    EXPECT_EQ(getBE32(f.get()), value);
  }
  // Little-endian: the high half's missing high byte leaves its low byte in place.
  FilePtr le = streamOf({0x11, 0x22, 0x33});
  EXPECT_EQ(getLE32(le.get()), 0xFF332211u);
  FilePtr empty = streamOf({});
  EXPECT_EQ(getLE32(empty.get()), 0xFFFFFFFFu);
}

TEST(ByteOrder, WritesBothOrders) {
  EXPECT_EQ(written(putBE32, 0x59A66A95), (std::vector<uint8_t>{0x59, 0xA6, 0x6A, 0x95}));
  EXPECT_EQ(written(putLE32, 0x59A66A95), (std::vector<uint8_t>{0x95, 0x6A, 0xA6, 0x59}));
  EXPECT_EQ(written([](uint32_t v, std::FILE* s) { putBE16(static_cast<uint16_t>(v), s); }, 0xABCD),
            (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(written([](uint32_t v, std::FILE* s) { putLE16(static_cast<uint16_t>(v), s); }, 0xABCD),
            (std::vector<uint8_t>{0xCD, 0xAB}));
}

TEST(ByteOrder, MemoryLayoutsMatchTheStreamOnes) {
  uint8_t b[4];
  storeBE32(b, 0x59A66A95);
  EXPECT_EQ(loadBE32(b), 0x59A66A95u);
  EXPECT_EQ(b[0], 0x59);
  storeLE32(b, 0x59A66A95);
  EXPECT_EQ(b[0], 0x95);
  EXPECT_EQ(loadLE32(b), 0x59A66A95u);
  // Reads the first two bytes that storeLE32 left, 0x95 and 0x6A, so this depends on the store
  // above.
  EXPECT_EQ(loadLE16(b), 0x6A95);
}

}  // namespace
