/*
 * Tests buffered, bounded reading on small files written to a temporary directory. Most cases open
 * the source with a buffer of 16 or 32 bytes, so that a few reads already force refills, moves of
 * leftover bytes and seeks outside the buffer. The contents follow a known pattern, which lets a
 * test tell from a byte's value whether it came from the right offset. The all-ones helpers are
 * instead compared with the stream helpers, run side by side on the same file.
 */
#include "image/bytesource.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

// Since 7 is odd, the values repeat only after 256 bytes, so a read that is off by less than that
// yields a different byte.
Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// The all-ones helpers give what the stream helpers give on every truncation of a file.
TEST(ByteSource, AllOnesHelpersMatchTheStreamHelpersOnEveryTruncation) {
  struct Helper {
    const char* name;
    std::function<uint32_t(ByteSource&)> source;
    std::function<uint32_t(std::FILE*)> stream;
  };
  const Helper helpers[] = {
      {"BE16", [](ByteSource& s) { return s.getBE16(); }, [](std::FILE* f) { return getBE16(f); }},
      {"LE16", [](ByteSource& s) { return s.getLE16(); }, [](std::FILE* f) { return getLE16(f); }},
      {"BE32", [](ByteSource& s) { return s.getBE32(); }, [](std::FILE* f) { return getBE32(f); }},
      {"LE32", [](ByteSource& s) { return s.getLE32(); }, [](std::FILE* f) { return getLE32(f); }},
  };
  TempDir dir;
  const Bytes whole = {0x12, 0x34, 0x56, 0x78, 0x9A};
  for (const Helper& h : helpers) {
    for (size_t length = 0; length <= whole.size(); ++length) {
      const std::string name = dir.file("t" + std::to_string(length));
      testsupport::writeFile(name, testsupport::prefix(whole, length));
      ByteSource s;
      ASSERT_TRUE(s.open(name.c_str()));
      // On the empty file this read already latches failed(), which the expectation below allows
      // for.
      s.getByte();  // start one byte in, so that every split of a value is seen
      FilePtr f = openForReading(name.c_str());
      ASSERT_TRUE(f);
      std::getc(f.get());
      const uint32_t fromSource = h.source(s);
      const uint32_t fromStream = h.stream(f.get());
      EXPECT_EQ(fromSource, fromStream) << h.name << " on " << length << " bytes";
      // The third character of the name tells the 16-bit helpers from the 32-bit ones. With the
      // discarded byte they need 3 or 5 bytes, so LE16 is short on lengths 0 to 2 and BE32 on 0 to
      // 4.
      const bool shortOfBytes = length < 1 + (h.name[2] == '1' ? 2u : 4u);
      EXPECT_EQ(s.failed(), shortOfBytes) << h.name << " on " << length << " bytes";
    }
  }
}

TEST(ByteSource, NothingIsReadPastTheLimit) {
  TempDir dir;
  const std::string name = dir.file("f");
  testsupport::writeFile(name, counting(100));
  ByteSource s;
  ASSERT_TRUE(s.open(name.c_str(), 16));
  EXPECT_EQ(s.size(), 100);
  ASSERT_TRUE(s.seek(10));
  s.setLimit(20);
  uint8_t block[16] = {};
  EXPECT_FALSE(s.read(block, 11));  // one byte too many: nothing consumed
  EXPECT_EQ(s.tell(), 10);
  ASSERT_TRUE(s.read(block, 10));
  EXPECT_EQ(block[0], counting(100)[10]);
  EXPECT_EQ(block[9], counting(100)[19]);
  uint8_t b = 0;
  EXPECT_FALSE(s.byte(b));
  EXPECT_FALSE(s.skip(1));
  EXPECT_FALSE(s.seek(21));
  // The failed read delivers ones but does not move the position, which is why lifting the limit
  // below yields byte 20 and not 21.
  EXPECT_EQ(s.getByte(), 0xFF);
  EXPECT_TRUE(s.failed());
  s.clearLimit();
  EXPECT_TRUE(s.byte(b));
  EXPECT_EQ(b, counting(100)[20]);
  s.setLimit(1000);  // clamped to the file
  EXPECT_EQ(s.limit(), 100);
}

TEST(ByteSource, BlockReadsOfEverySizeAcrossTheBuffer) {
  TempDir dir;
  const std::string name = dir.file("f");
  const Bytes file = counting(1000);
  testsupport::writeFile(name, file);
  // Pieces smaller, equal and larger than the 16-byte buffer, straddling its refills.
  for (size_t piece : {1u, 5u, 15u, 16u, 17u, 40u, 333u}) {
    ByteSource s;
    ASSERT_TRUE(s.open(name.c_str(), 16));
    Bytes got;
    Bytes chunk(piece);
    for (;;) {
      const size_t n = s.readUpTo(chunk.data(), piece);
      got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
      // A short count is the only end signal. Where the piece divides 1000, as 40 does, the loop
      // needs one more call, which returns 0.
      if (n < piece) break;
    }
    EXPECT_EQ(got, file) << "pieces of " << piece;
    EXPECT_EQ(s.tell(), 1000);
  }
}

TEST(ByteSource, SeekAndTellInAndOutOfTheBuffer) {
  TempDir dir;
  const std::string name = dir.file("f");
  const Bytes file = counting(300);
  testsupport::writeFile(name, file);
  ByteSource s;
  ASSERT_TRUE(s.open(name.c_str(), 32));
  // The order matters: 250 leaves the buffer filled from 5, 31 goes back and refills, and 32 is
  // then served from memory. Reading at 299 buffers a single byte, so 300 is the position just
  // behind the buffer, which seek accepts although no byte can be read there.
  for (int64_t at : {5, 250, 31, 32, 0, 299, 300, 100}) {
    ASSERT_TRUE(s.seek(at)) << at;
    EXPECT_EQ(s.tell(), at);
    uint8_t b = 0;
    EXPECT_EQ(s.byte(b), at < 300) << at;
    if (at < 300) {
      EXPECT_EQ(b, file[static_cast<size_t>(at)]) << at;
    }
  }
  EXPECT_FALSE(s.seek(301));
  EXPECT_FALSE(s.seek(-1));
}

TEST(ByteSource, EnsureKeepsTheUntakenBytesAndStopsAtTheLimit) {
  TempDir dir;
  const std::string name = dir.file("f");
  const Bytes file = counting(100);
  testsupport::writeFile(name, file);
  ByteSource s;
  ASSERT_TRUE(s.open(name.c_str(), 16));
  // The result counts what is buffered, not what was asked for: the refill takes all 16 bytes.
  ASSERT_EQ(s.ensure(10), 16u);
  s.advance(13);
  // Three bytes were left; ten are asked for and come contiguous.
  ASSERT_GE(s.ensure(10), 10u);
  EXPECT_EQ(s.data()[0], file[13]);
  EXPECT_EQ(s.data()[9], file[22]);
  EXPECT_EQ(s.tell(), 13);
  s.setLimit(18);
  // The buffer still holds bytes up to offset 28, but the count is cut at the limit: 18 - 13 = 5.
  EXPECT_EQ(s.buffered(), 5u);
  EXPECT_EQ(s.ensure(10), 5u);
  s.advance(5);
  EXPECT_EQ(s.ensure(1), 0u);
  // More than the buffer holds gives what it holds.
  s.clearLimit();
  // Eleven bytes from offset 18 on are still buffered; they move to the front and five more are
  // read behind them.
  EXPECT_EQ(s.ensure(100), 16u);
}

TEST(ByteSource, AFileThatCannotBeOpenedOrAClosedSourceReadsNothing) {
  ByteSource s;
  EXPECT_FALSE(s.open("/nonexistent/file"));
  EXPECT_FALSE(s.isOpen());
  uint8_t b = 0;
  // After a failed open the size and limit are 0, so these calls stop at the limit without needing
  // a file or a buffer.
  EXPECT_FALSE(s.byte(b));
  EXPECT_EQ(s.ensure(4), 0u);
  EXPECT_EQ(s.getBE32(), 0xFFFFFFFFu);
  s.close();
  s.close();
}

}  // namespace
