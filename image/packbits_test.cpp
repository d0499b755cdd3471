/*
 * Tests the row encoder in two ways: against exact expected bytes for the run lengths where its
 * choices change, and by decoding generated rows again. The exact cases fix which of several valid
 * encodings is chosen, which a round trip alone would not notice. The generated rows also check
 * the size bound and that no 0x80 header appears.
 */
#include "image/packbits.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pack(const Bytes& row) {
  // Room for the worst case, one header per started 128 bytes, plus 8 spare; the returned count
  // then cuts the filler off.
  Bytes out(row.size() + (row.size() + 127) / 128 + 8, 0xEE);
  const uint16_t n = packBitsRow(static_cast<uint16_t>(row.size()), row.data(), out.data());
  out.resize(n);
  return out;
}

// A plain decoder, as any reader of the scheme would decode. Counts the 0x80 headers it meets,
// which the encoder must never write.
int noOpHeaders = 0;
Bytes unpack(const Bytes& packed) {
  Bytes out;
  for (size_t i = 0; i < packed.size();) {
    // The signed view separates the header kinds: 0xFE becomes -2 and stands for 1 - (-2) = 3
    // copies, while 0x80 becomes -128 and has no data byte behind it.
    const int h = static_cast<int8_t>(packed[i++]);
    if (h >= 0) {
      out.insert(out.end(), packed.begin() + static_cast<long>(i), packed.begin() + static_cast<long>(i) + h + 1);
      i += static_cast<size_t>(h) + 1;
    } else if (h != -128) {
      out.insert(out.end(), static_cast<size_t>(1 - h), packed[i++]);
    } else {
      ++noOpHeaders;
    }
  }
  return out;
}

Bytes repeat(size_t n, uint8_t v) { return Bytes(n, v); }
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* what;
  Bytes row;
  Bytes expected;
};

TEST(PackBits, WorkedExamples) {
  Bytes distinct;
  for (int i = 0; i < 200; ++i) distinct.push_back(static_cast<uint8_t>(i));
  Bytes distinctExpected = concat(concat({0x7F}, Bytes(distinct.begin(), distinct.begin() + 128)),
                                  concat({0x47}, Bytes(distinct.begin() + 128, distinct.end())));
  // In the 257-byte case the first 128 copies leave 129; since another byte follows, 128 more are
  // written and the last 7 joins the 9 as two literals.
  const Case cases[] = {
      {"one byte", {0x41}, {0x00, 0x41}},
      {"a run of three then a single", {0x41, 0x41, 0x41, 0x42}, {0xFE, 0x41, 0x00, 0x42}},
      {"129 equal bytes as the last run", repeat(129, 0x41), {0x82, 0x41, 0xFF, 0x41}},
      {"129 equal bytes then another", concat(repeat(129, 0x41), {0x42}), {0x81, 0x41, 0x01, 0x41, 0x42}},
      {"257 equal bytes then another", concat(repeat(257, 7), {9}), {0x81, 7, 0x81, 7, 0x01, 7, 9}},
      {"a pair standing alone stays literal", {1, 2, 2, 3}, {0x03, 1, 2, 2, 3}},
      {"128 equal bytes", repeat(128, 5), {0x81, 5}},
      {"130 equal bytes leave a repeat pair", repeat(130, 5), {0x81, 5, 0xFF, 5}},
      {"200 distinct bytes", distinct, distinctExpected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack(c.row), c.expected) << c.what;
    EXPECT_EQ(unpack(pack(c.row)), c.row) << c.what;
  }
  // 200 literals need two headers, hence 202 bytes.
  EXPECT_EQ(pack(distinct).size(), 202u);
}

TEST(PackBits, RoundTripsAndStaysWithinTheWorstCase) {
  // The counter is shared by every unpack call in the process, so it starts afresh here.
  noOpHeaders = 0;
  uint32_t state = 99;
  for (int trial = 0; trial < 300; ++trial) {
    // Lengths stay within 1 to 2800, and stepping by 37 mixes short and long rows.
    const size_t n = 1 + static_cast<size_t>(trial * 37 % 2800);
    Bytes row(n);
    for (auto& b : row) {
      state = state * 1103515245 + 12345;
      // Few distinct values make runs of every length.
      b = static_cast<uint8_t>((state >> 16) % (trial % 4 + 1));
    }
    const Bytes packed = pack(row);
    // (n + 127) / 128 is n / 128 rounded up, the room packBitsRow asks of its callers.
    EXPECT_LE(packed.size(), n + (n + 127) / 128);
    EXPECT_EQ(unpack(packed), row) << "trial " << trial;
  }
  EXPECT_EQ(noOpHeaders, 0);
}

}  // namespace
