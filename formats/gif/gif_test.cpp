// The GIF module on its own: the writer's exact bytes and code stream, the streaming reader on
// hand-made files, and the refusals.
#include "formats/gif/gif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "formats/gif/gif_testutil.h"
#include "image/errorlatch.h"
#include "tests/support/testsupport.h"

namespace {

using giftest::Bytes;
using giftest::CodeStream;
using giftest::GifFile;
using testsupport::TempDir;

class Gif : public ::testing::Test {
 protected:
  void SetUp() override { resetErrorLatch(); }
  void TearDown() override {
    gifCloseReader();
    gifCloseWriter();
    resetErrorLatch();
  }
  std::string put(const Bytes& bytes, const std::string& name = "in.gif") {
    const std::string path = dir.file(name);
    testsupport::writeFile(path, bytes);
    return path;
  }
  TempDir dir;
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes tableBytes(const Palette& p, int entries) {
  Bytes out;
  for (int i = 0; i < entries; ++i) out.insert(out.end(), p[static_cast<size_t>(i)].begin(), p[static_cast<size_t>(i)].end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writer

struct ExactCase {
  const char* what;
  uint16_t width, height;
  int16_t colours;
  Palette palette;
  Bytes indices;
  Bytes expected;
};

TEST_F(Gif, WriterBytesOfSmallImages) {
  Palette two{};
  two[0] = {255, 0, 0};
  two[1] = {0, 0, 255};
  Palette one{};
  one[0] = {10, 20, 30};
  one[1] = {77, 77, 77};  // beyond the palette size: written black
  Palette three{};
  three[0] = {1, 2, 3};
  three[1] = {4, 5, 6};
  three[2] = {7, 8, 9};
  three[3] = {99, 99, 99};
  const Palette full = giftest::distinctPalette(256);
  const Bytes head = {'G', 'I', 'F', '8', '7', 'a'};
  const Bytes end = {0x00, 0x3B};
  const ExactCase cases[] = {
      // Codes at width 3: clear 4, 0, 1, 0, end 5. The last string leaves the next free code at
      // 8 = 2^3, and the end code stays at width 3.
      {"2 colours, 0 1 0", 3, 1, 2, two, {0, 1, 0},
       concat({head, {3, 0, 1, 0, 0xF0, 0, 0, 255, 0, 0, 0, 0, 255},
               {0x2C, 0, 0, 0, 0, 3, 0, 1, 0, 0, 2}, {2, 0x44, 0x50}, end})},
      // One colour is written as a table of two, the second black. Codes 4, 0, 6, 0, 5: the
      // second row continues the string of the first.
      {"1 colour, 2 x 2", 2, 2, 1, one, {0, 0, 0, 0},
       concat({head, {2, 0, 2, 0, 0xF0, 0, 0, 10, 20, 30, 0, 0, 0},
               {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 2}, {2, 0x84, 0x51}, end})},
      // Three colours: a table of four with the fourth black, code size 2; codes 4, 0, 1, 2, 5.
      {"3 colours, 0 1 2", 3, 1, 3, three, {0, 1, 2},
       concat({head, {3, 0, 1, 0, 0xF1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0},
               {0x2C, 0, 0, 0, 0, 3, 0, 1, 0, 0, 2}, {2, 0x44, 0x54}, end})},
      // Four colours, each pair of neighbours different: codes 4, 0, 1, 2 at width 3, then 3, 0,
      // 2, 1, 3, 1, 0, 3 at width 4. The last string leaves the next free code at 16 = 2^4, so
      // the end code is written at width 4 and ends exactly at the sixth byte.
      {"4 colours, end code filling the last byte", 11, 1, 4, full, {0, 1, 2, 3, 0, 2, 1, 3, 1, 0, 3},
       concat({head, {11, 0, 1, 0, 0xF1, 0, 0}, tableBytes(full, 4),
               {0x2C, 0, 0, 0, 0, 11, 0, 1, 0, 0, 2}, {6, 0x44, 0x34, 0x20, 0x31, 0x01, 0x53}, end})},
      // 256 colours: code size 8, width 9; codes 256, 255, 257.
      {"256 colours, one pixel", 1, 1, 256, full, {255},
       concat({head, {1, 0, 1, 0, 0xF7, 0, 0}, tableBytes(full, 256),
               {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 8}, {4, 0x00, 0xFF, 0x05, 0x04}, end})},
  };
  for (const auto& c : cases) {
    resetErrorLatch();
    const Bytes got = giftest::writeWithModule(dir.file("out.gif"), c.width, c.height, c.colours,
                                               c.palette, c.indices);
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_EQ(errorFlag, 0) << c.what;
  }
}

struct TableSizeCase {
  int16_t colours;
  uint8_t flags;
  int entries;
  int codeSize;
};

TEST_F(Gif, WriterTableSizeFlagsAndCodeSize) {
  const TableSizeCase cases[] = {
      {1, 0xF0, 2, 2},   {2, 0xF0, 2, 2},   {3, 0xF1, 4, 2},   {4, 0xF1, 4, 2},   {5, 0xF2, 8, 3},
      {16, 0xF3, 16, 4}, {17, 0xF4, 32, 5}, {128, 0xF6, 128, 7}, {129, 0xF7, 256, 8}, {256, 0xF7, 256, 8},
  };
  for (const auto& c : cases) {
    const Palette palette = giftest::distinctPalette(256);
    const Bytes indices = giftest::patternIndices(5, 3, c.colours);
    const auto parsed = giftest::parseGif(giftest::writeWithModule(dir.file("t.gif"), 5, 3, c.colours, palette, indices));
    ASSERT_TRUE(parsed.ok) << c.colours << ": " << parsed.problem;
    EXPECT_EQ(parsed.screenFlags, c.flags) << c.colours;
    ASSERT_EQ(parsed.palette.size(), static_cast<size_t>(c.entries)) << c.colours;
    for (int i = 0; i < c.entries; ++i) {
      const PaletteEntry want = i < c.colours ? palette[static_cast<size_t>(i)] : PaletteEntry{0, 0, 0};
      EXPECT_EQ(parsed.palette[static_cast<size_t>(i)], want) << c.colours << " entry " << i;
    }
    EXPECT_EQ(parsed.imageFlags, 0);
    EXPECT_EQ(parsed.minCodeSize, c.codeSize) << c.colours;
    const auto trace = giftest::traceCodes(parsed.payload, c.codeSize, 15);
    EXPECT_EQ(trace.problem, "") << c.colours;
    ASSERT_FALSE(trace.codes.empty());
    EXPECT_EQ(trace.codes.front(), (giftest::Code{1 << c.codeSize, c.codeSize + 1})) << "first code is a clear code";
  }
}

// Enough pixels to fill the string table several times: every clear code after the first comes
// at width 12 right after entry 4095, and the widths start again at code size + 1.
TEST_F(Gif, WriterClearsAtWidth12WhenTheTableFills) {
  const uint16_t width = 613, height = 211;
  const Bytes indices = giftest::patternIndices(width, height, 256, 5);
  const auto parsed = giftest::parseGif(giftest::writeWithModule(
      dir.file("big.gif"), width, height, 256, giftest::distinctPalette(256), indices));
  ASSERT_TRUE(parsed.ok) << parsed.problem;
  const auto trace = giftest::traceCodes(parsed.payload, 8, indices.size());
  ASSERT_EQ(trace.problem, "");
  int clears = 0;
  for (size_t i = 0; i < trace.codes.size(); ++i) {
    if (trace.codes[i].first != 256) continue;
    ++clears;
    EXPECT_EQ(trace.codes[i].second, i == 0 ? 9 : 12) << "clear code " << clears;
    if (i + 1 < trace.codes.size()) {
      EXPECT_EQ(trace.codes[i + 1].second, 9);
    }
  }
  EXPECT_GE(clears, 4);
  EXPECT_LT(trace.leftoverBits, 8u);
}

// A row of 62000 pixels in which almost every pixel ends a string: the table fills every 3839
// pixels or so, twice within one stretch of the coder's runs of 4096 pixels (around pixels
// 57585 and 61424), each reset noting the code before it and the clear code.
TEST_F(Gif, WriterResetsTwiceWithinOneLongRun) {
  const uint16_t width = 62000;
  Bytes indices(width);
  for (size_t i = 0; i < width; ++i) indices[i] = static_cast<uint8_t>(i * (2 * (i / 256) + 1));
  const auto parsed = giftest::parseGif(giftest::writeWithModule(
      dir.file("wide.gif"), width, 1, 256, giftest::distinctPalette(256), indices));
  ASSERT_TRUE(parsed.ok) << parsed.problem;
  const auto trace = giftest::traceCodes(parsed.payload, 8, indices.size());
  ASSERT_EQ(trace.problem, "");
  EXPECT_EQ(trace.pixels, indices.size());
  int clears = 0;
  for (const auto& code : trace.codes) clears += code.first == 256 ? 1 : 0;
  EXPECT_GE(clears, 16);
}

// Sub-blocks are full 255-byte blocks but the last, which is never empty, also when the data is
// an exact multiple of 255 bytes long.
TEST_F(Gif, WriterSubBlocks) {
  bool sawExactMultiple = false;
  for (uint16_t width = 100; width <= 2720 && !sawExactMultiple; ++width) {
    const Bytes indices = giftest::patternIndices(width, 1, 4, width);
    const auto parsed = giftest::parseGif(giftest::writeWithModule(
        dir.file("s.gif"), width, 1, 4, giftest::distinctPalette(4), indices));
    ASSERT_TRUE(parsed.ok) << parsed.problem;
    ASSERT_FALSE(parsed.blockSizes.empty());
    for (size_t i = 0; i + 1 < parsed.blockSizes.size(); ++i) ASSERT_EQ(parsed.blockSizes[i], 255u) << width;
    EXPECT_GT(parsed.blockSizes.back(), 0u);
    EXPECT_EQ(parsed.trailingBytes, 0u);
    sawExactMultiple = parsed.payload.size() % 255 == 0;
    if (sawExactMultiple) {
      EXPECT_EQ(parsed.blockSizes.back(), 255u);
    }
  }
  EXPECT_TRUE(sawExactMultiple) << "no width gave data of an exact multiple of 255 bytes";
}

// Indices beyond the written table cannot become control codes.
TEST_F(Gif, WriterKeepsIndicesInsideTheTable) {
  const Bytes indices = {0, 1, 2, 3, 6, 200, 255};
  giftest::writeWithModule(dir.file("m.gif"), 7, 1, 4, giftest::distinctPalette(4), indices);
  const auto d = giftest::readWithModule(dir.file("m.gif"));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.indices, (Bytes{0, 1, 2, 3, 2, 0, 3}));
}

TEST_F(Gif, WriterRefusals) {
  const Palette palette{};
  struct Case {
    int16_t colours;
    const char* message;
  } cases[] = {
      {0, "Gif Files cannot be true colour\n"},
      {-24, "Gif Files cannot be true colour\n"},
      {257, "Gif Files cannot have more than 256 colours\n"},
  };
  for (const auto& c : cases) {
    resetErrorLatch();
    const std::string path = dir.file("r.gif");
    EXPECT_EQ(gifWriteHeader(4, 4, c.colours, path.c_str(), palette), 0);
    EXPECT_STREQ(errorText, c.message);
    EXPECT_FALSE(testsupport::fileExists(path));
    const uint8_t row[4] = {};
    gifWriteBand(4, 1, 4, row);
    gifCloseWriter();
  }
  resetErrorLatch();
  EXPECT_EQ(gifWriteHeader(4, 4, 2, dir.file("no/such/dir.gif").c_str(), palette), 0);
  EXPECT_EQ(errorFlag, 0) << "a file that cannot be created gives no message";
  gifCloseWriter();
}

// A full disk is reported whether it shows while a sub-block is written or only when the last
// bytes are flushed at close.
TEST_F(Gif, WriterReportsAFullDisk) {
  if (!testsupport::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const uint16_t height : {1, 400}) {
    resetErrorLatch();
    const Bytes indices = giftest::patternIndices(300, height, 256, 3);
    ASSERT_EQ(gifWriteHeader(300, height, 256, "/dev/full", giftest::distinctPalette(256)), 1);
    for (uint16_t y = 0; y < height; ++y) gifWriteBand(300, 1, 300, indices.data() + y * 300);
    if (height > 1) {
      EXPECT_STREQ(errorText, "Error while writing Gif file (disk may be full)\n") << "before close";
    }
    gifCloseWriter();
    EXPECT_STREQ(errorText, "Error while writing Gif file (disk may be full)\n") << height << " rows";
  }
}

// ---------------------------------------------------------------------------------------------
// Reader

TEST_F(Gif, ReadsWhatTheWriterWrote) {
  struct Case {
    uint16_t width, height;
    int colours;
    int bandRows;
  } cases[] = {
      {1, 1, 2, 8},  {7, 3, 3, 8},  {33, 17, 16, 8},   {33, 17, 17, 1}, {301, 41, 256, 8},
      {2, 700, 2, 3}, {613, 211, 256, 8}, {1000, 20, 1, 5}, {2720, 9, 256, 8},
  };
  for (const auto& c : cases) {
    resetErrorLatch();
    const Palette palette = giftest::distinctPalette(c.colours, 9);
    const Bytes indices = giftest::patternIndices(c.width, c.height, c.colours, c.width);
    giftest::writeWithModule(dir.file("rt.gif"), c.width, c.height, static_cast<int16_t>(c.colours), palette, indices);
    const auto d = giftest::readWithModule(dir.file("rt.gif"), c.bandRows);
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.colours);
    EXPECT_EQ(d.result, 1) << what;
    EXPECT_EQ(d.error, "") << what;
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    int tableSize = 2;
    while (tableSize < c.colours) tableSize *= 2;
    EXPECT_EQ(d.colours, tableSize) << what;
    for (int i = 0; i < c.colours; ++i) EXPECT_EQ(d.palette[static_cast<size_t>(i)], palette[static_cast<size_t>(i)]);
    EXPECT_TRUE(d.indices == indices) << what;
  }
}

// A long string that a band boundary cuts continues in the next band.
TEST_F(Gif, StringsContinueAcrossBands) {
  // 0, then the strings 00, 000, 0000, ... (each code the next free one): 1 + 2 + ... + 9 = 45
  // pixels of colour 1 across a 5-pixel-wide image read one row per band.
  CodeStream s(2);
  s.clear().code(1);
  for (int code = 6; code < 6 + 8; ++code) s.code(code);
  s.end();
  GifFile f;
  f.width = 5;
  f.height = 9;
  f.palette = {{0, 0, 0}, {255, 255, 255}};
  f.data = giftest::subBlocks(s.bytes());
  const auto d = giftest::readWithModule(put(giftest::buildGif(f)), 1);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.indices, Bytes(45, 1));
}

// Rows may lie further apart in the band than the image is wide: each row lands at its own
// start, strings running on from one row to the next included, and the bytes between rows are
// left alone. Short strings (a few colours changing often) and long ones (runs of up to 60
// pixels, so that strings grow well past a row's end) alike.
TEST_F(Gif, RowsFartherApartThanTheWidth) {
  const uint16_t width = 61, height = 23;
  Bytes runs(static_cast<size_t>(width) * height);
  uint8_t value = 0;
  for (size_t i = 0, left = 1, length = 1; i < runs.size(); ++i) {
    if (--left == 0) {
      value = static_cast<uint8_t>((value + 1) % 3);
      length = length * 7 % 60 + 1;
      left = length;
    }
    runs[i] = value;
  }
  struct Picture {
    const char* what;
    int colours;
    Bytes indices;
  } pictures[] = {
      {"short strings", 5, giftest::patternIndices(width, height, 5, 3)},
      {"long strings", 3, runs},
  };
  struct Case {
    uint16_t bandRows, pitch;
  } cases[] = {{1, width + 1}, {3, width + 7}, {8, width + 1}, {8, 2 * width}};
  for (const auto& p : pictures) {
    giftest::writeWithModule(dir.file("pitch.gif"), width, height, static_cast<int16_t>(p.colours),
                             giftest::distinctPalette(p.colours), p.indices);
    for (const auto& c : cases) {
      const std::string what = std::string(p.what) + ", " + std::to_string(c.bandRows) + " rows a band, pitch " +
                               std::to_string(c.pitch);
      uint16_t w = 0, h = 0;
      int16_t n = 0;
      Palette palette{};
      ASSERT_EQ(gifReadHeader(dir.file("pitch.gif").c_str(), w, h, n, palette), 1) << what;
      Bytes got;
      for (uint32_t top = 0; top < height; top += c.bandRows) {
        const auto rows = static_cast<uint16_t>(std::min<uint32_t>(c.bandRows, height - top));
        Bytes band(static_cast<size_t>(c.pitch) * rows, 0xEE);
        gifReadBand(width, rows, c.pitch, band.data());
        for (uint16_t row = 0; row < rows; ++row) {
          const auto start = band.begin() + static_cast<long>(row) * c.pitch;
          got.insert(got.end(), start, start + width);
          EXPECT_TRUE(std::all_of(start + width, start + c.pitch, [](uint8_t b) { return b == 0xEE; }))
              << what << ", row " << top + row;
        }
      }
      gifCloseReader();
      EXPECT_EQ(errorFlag, 0) << what;
      EXPECT_TRUE(got == p.indices) << what;
    }
  }
}

TEST_F(Gif, CodeEqualToTheNextFreeCode) {
  struct Case {
    const char* what;
    std::vector<int> codes;  // after the leading clear code; -1 stands for a clear code
    Bytes pixels;
  } cases[] = {
      {"right after the first string", {1, 6, 0}, {1, 1, 1, 0}},
      {"right after a clear code", {0, 1, -1, 1, 6, 7}, {0, 1, 1, 1, 1, 1, 1, 1}},
      {"after a string from the table", {0, 1, 6, 8}, {0, 1, 0, 1, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    resetErrorLatch();
    CodeStream s(2);
    s.clear();
    for (int code : c.codes) code < 0 ? s.clear() : s.code(code);
    s.end();
    GifFile f;
    f.width = static_cast<uint16_t>(c.pixels.size());
    f.palette = {{0, 0, 0}, {255, 255, 255}};
    f.data = giftest::subBlocks(s.bytes());
    const auto d = giftest::readWithModule(put(giftest::buildGif(f)));
    EXPECT_EQ(d.error, "") << c.what;
    EXPECT_EQ(d.indices, c.pixels) << c.what;
  }
}

// 4090 root codes fill the table to 4095; the width stays 12 and codes go on without a clear
// code, adding nothing: entry 4095 still holds the string it was given.
TEST_F(Gif, FullTableWithoutAClearCode) {
  CodeStream s(2);
  s.clear();
  Bytes pixels;
  for (int i = 0; i < 4100; ++i) {
    s.code(i % 2);
    pixels.push_back(static_cast<uint8_t>(i % 2));
  }
  EXPECT_EQ(s.width(), 12);
  EXPECT_EQ(s.nextFree(), 4096);
  // Entry k holds pixel (k - 6) % 2 then pixel (k - 5) % 2: entry 4095 is 1, 0.
  s.code(4095).code(4094).end();
  pixels.insert(pixels.end(), {1, 0, 0, 1});
  ASSERT_EQ(pixels.size(), 4104u);
  GifFile f;
  f.width = 1026;
  f.height = 4;
  f.palette = {{0, 0, 0}, {255, 255, 255}};
  f.data = giftest::subBlocks(s.bytes());
  const auto d = giftest::readWithModule(put(giftest::buildGif(f)));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.indices, pixels);
}

// A string of one colour grows by a pixel with each code; 1024 pixels still fit on the output
// stack, 1025 do not.
TEST_F(Gif, OutputStackHolds1024Pixels) {
  for (const int longest : {1024, 1025}) {
    resetErrorLatch();
    CodeStream s(2);
    s.clear().code(0);
    size_t total = 1;
    for (int code = 6; code - 4 <= longest; ++code) {
      s.code(code);
      total += static_cast<size_t>(code - 4);
    }
    s.end();
    GifFile f;
    f.width = 1000;
    f.height = static_cast<uint16_t>((total + 999) / 1000);
    f.palette = {{0, 0, 0}, {255, 255, 255}};
    f.data = giftest::subBlocks(s.bytes());
    const auto d = giftest::readWithModule(put(giftest::buildGif(f)));
    if (longest == 1024) {
      EXPECT_EQ(d.error, "");
      EXPECT_EQ(std::count(d.indices.begin(), d.indices.end(), 0), static_cast<long>(total));
    } else {
      EXPECT_EQ(d.error, "Error reading gif file\n");
    }
  }
}

// The file is read in chunks of 32000 bytes and a sub-block may be cut anywhere by a chunk's
// end: right after its length byte, inside it, or exactly after it.
TEST_F(Gif, SubBlocksAcrossChunkBoundaries) {
  const uint16_t width = 640, height = 400;
  const Bytes indices = giftest::patternIndices(width, height, 256, 11);
  const Palette palette = giftest::distinctPalette(256, 4);
  const auto ours = giftest::parseGif(giftest::writeWithModule(dir.file("src.gif"), width, height, 256, palette, indices));
  ASSERT_TRUE(ours.ok);
  ASSERT_GT(ours.payload.size(), 100000u) << "several chunks wanted";
  // Header: 13 + 768 + 10 + the code size byte = 792 bytes; the data begin at offset 792.
  const size_t dataStart = 792;
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
  } cases[] = {
      {"chunk ends right after a length byte", {}},
      {"chunk ends inside a block", {100, 250}},
      {"chunk ends exactly after a block", {}},
      {"blocks of one byte", {1}},
      {"blocks of 255", {255}},
  };
  // Place the boundary: with blocks of 250 bytes (251 with their length byte) after a first
  // block of `first` bytes, block k > 0 starts at dataStart + (first + 1) + 251 (k - 1); choose
  // `first` so that offset 32000 lies `phase` bytes into a block.
  auto firstFor = [&](size_t phase) {  // phase: offset of 32000 within a 251-byte block
    for (size_t first = 1; first <= 255; ++first) {
      if ((32000 - dataStart - (first + 1)) % 251 == phase) return first;
    }
    return size_t{0};
  };
  cases[0].sizes = {firstFor(1), 250};
  cases[2].sizes = {firstFor(0), 250};
  for (const auto& c : cases) {
    resetErrorLatch();
    ASSERT_FALSE(c.sizes.empty() || c.sizes[0] == 0) << c.what;
    GifFile f;
    f.width = width;
    f.height = height;
    f.globalBits = 8;
    f.palette.assign(palette.begin(), palette.end());
    f.minCodeSize = 8;
    f.data = giftest::subBlocks(ours.payload, c.sizes);
    const Bytes file = giftest::buildGif(f);
    ASSERT_EQ(file[dataStart - 1], 8);
    const auto d = giftest::readWithModule(put(file));
    EXPECT_EQ(d.error, "") << c.what;
    EXPECT_TRUE(d.indices == indices) << c.what;
  }
}

struct RefusalCase {
  const char* what;
  Bytes file;
  const char* message;
};

TEST_F(Gif, HeaderRefusals) {
  GifFile good;
  good.width = 2;
  good.height = 1;
  good.palette = {{1, 1, 1}, {2, 2, 2}};
  good.data = giftest::subBlocks(CodeStream(2).clear().code(0).code(1).end().bytes());
  const Bytes goodFile = giftest::buildGif(good);
  auto with = [&](auto change) {
    GifFile f = good;
    change(f);
    return giftest::buildGif(f);
  };
  // The local table starts at offset 29, after the 9-byte image descriptor.
  const Bytes withLocal = with([](GifFile& f) { f.imageFlags = 0x81; });
  auto cut = [&](size_t n) { return Bytes(goodFile.begin(), goodFile.begin() + static_cast<long>(n)); };
  const RefusalCase cases[] = {
      {"89a edition", with([](GifFile& f) { f.signature = "GIF89a"; }), "Input is not a gif file\n"},
      {"other signature", with([](GifFile& f) { f.signature = "gif87a"; }), "Input is not a gif file\n"},
      {"five bytes", cut(5), "Input is not a gif file\n"},
      {"byte 12 not zero", with([](GifFile& f) { f.reserved = 1; }), "Input file is corrupt\n"},
      {"no global table", with([](GifFile& f) { f.globalTable = false; }), "Input Gif file does not have a palette\n"},
      {"extension before the image",
       with([](GifFile& f) { f.beforeImage = {0x21, 0xF9, 4, 0, 0, 0, 0, 0}; }), "Input file is corrupt\n"},
      {"interlaced", with([](GifFile& f) { f.imageFlags = 0x40; }), "Can't handle interleaved gifs\n"},
      {"code size 12", with([](GifFile& f) { f.minCodeSize = 12; }), "Input file is corrupt\n"},
      {"ends in the screen descriptor", cut(12), "Input file is corrupt\n"},
      {"ends in the colour table", cut(15), "Input file is corrupt\n"},
      {"ends before the separator", cut(19), "Input file is corrupt\n"},
      {"ends in the image descriptor", cut(25), "Input file is corrupt\n"},
      {"ends before the code size", cut(29), "Input file is corrupt\n"},
      {"ends in the local table", Bytes(withLocal.begin(), withLocal.begin() + 34), "Input file is corrupt\n"},
  };
  for (const auto& c : cases) {
    resetErrorLatch();
    uint16_t w = 0, h = 0;
    int16_t n = 0;
    Palette p{};
    EXPECT_EQ(gifReadHeader(put(c.file).c_str(), w, h, n, p), 0) << c.what;
    EXPECT_STREQ(errorText, c.message) << c.what;
    // The band routine stays harmless after a failed header.
    uint8_t band[16];
    std::fill(std::begin(band), std::end(band), 0x5A);
    gifReadBand(2, 1, 2, band);
    EXPECT_TRUE(std::all_of(std::begin(band), std::end(band), [](uint8_t v) { return v == 0x5A; })) << c.what;
    gifCloseReader();
    gifCloseReader();
  }
  resetErrorLatch();
  uint16_t w = 0, h = 0;
  int16_t n = 0;
  Palette p{};
  EXPECT_EQ(gifReadHeader(dir.file("missing.gif").c_str(), w, h, n, p), 0);
  EXPECT_EQ(errorFlag, 0) << "a file that cannot be opened gives no message";
}

// Data that stop early leave the rest of the image as the band buffer held it: after an end code,
// after a truncated file, and after a missing terminator.
TEST_F(Gif, DataEndingEarly) {
  CodeStream s(2);
  s.clear().code(1).code(0).code(1).code(0);  // 1 0 1 0: widths 3, 3, 3, 3, 4 fill two bytes
  ASSERT_EQ(s.bytes().size(), 2u);
  GifFile f;
  f.width = 4;
  f.height = 2;
  f.palette = {{0, 0, 0}, {255, 255, 255}};
  struct Case {
    const char* what;
    Bytes data;
    Bytes pixels;
  } cases[] = {
      {"end code after 4 pixels", giftest::subBlocks(CodeStream(s).end().bytes()), {1, 0, 1, 0, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"no end code, no terminator", Bytes{2, s.bytes()[0], s.bytes()[1]}, {1, 0, 1, 0, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"sub-block cut short", Bytes{200, s.bytes()[0], s.bytes()[1]}, {1, 0, 1, 0, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"no data at all", Bytes{}, Bytes(8, 0xEE)},
      // Nothing after the block terminator is data, whatever it holds.
      {"terminator before the end code", Bytes{2, s.bytes()[0], s.bytes()[1], 0, 2, 0x76, 0x98},
       {1, 0, 1, 0, 0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const auto& c : cases) {
    resetErrorLatch();
    GifFile g = f;
    g.data = c.data;
    g.trailer = false;
    const auto d = giftest::readWithModule(put(giftest::buildGif(g)), 1);
    EXPECT_EQ(d.result, 1) << c.what;
    EXPECT_EQ(d.error, "") << c.what;
    EXPECT_EQ(d.indices, c.pixels) << c.what;
  }
}

// Decoding that stops in the middle of a row, after a run of short strings, leaves every pixel
// after the last one decoded as the band buffer held it: at an end code, where the data are cut
// short, and at a string too long for the output stack (entry 10 is made with itself as its
// prefix, after code 10 stood for the entry about to be made while entry 9 was).
TEST_F(Gif, DecodingStoppedMidRow) {
  const std::vector<int> run = {1, 2, 3, 6};  // 1 2 3 1 2
  const Bytes runPixels = {1, 2, 3, 1, 2};
  struct Case {
    const char* what;
    std::vector<int> codes;  // after the leading clear code and `run`; -2 the end code
    bool cut;                // the sub-block claims more bytes than the file holds
    Bytes pixels;            // after runPixels
    const char* error;
  } cases[] = {
      {"end code", {-2}, false, {}, ""},
      {"data cut short", {}, true, {}, ""},
      {"string too long for the stack", {10, 0, 10}, false, {1, 2, 1, 0}, "Error reading gif file\n"},
  };
  for (const auto& c : cases) {
    resetErrorLatch();
    CodeStream s(2);
    s.clear();
    for (int code : run) s.code(code);
    for (int code : c.codes) code == -2 ? s.end() : s.code(code);
    GifFile f;
    f.width = 24;
    f.height = 2;
    f.globalBits = 2;
    const Bytes codes = s.bytes();
    if (c.cut) {
      f.data = {static_cast<uint8_t>(codes.size() + 10)};
      f.data.insert(f.data.end(), codes.begin(), codes.end());
      f.trailer = false;
    } else {
      f.data = giftest::subBlocks(codes);
    }
    const auto d = giftest::readWithModule(put(giftest::buildGif(f)));
    Bytes expected = runPixels;
    expected.insert(expected.end(), c.pixels.begin(), c.pixels.end());
    expected.resize(48, 0xEE);
    EXPECT_EQ(d.error, c.error) << c.what;
    EXPECT_EQ(d.indices, expected) << c.what;
  }
}

// The image's own colour table replaces the global one.
TEST_F(Gif, LocalColourTableIsThePalette) {
  GifFile f;
  f.width = 3;
  f.palette = {{1, 1, 1}, {2, 2, 2}};
  f.imageFlags = 0x81;  // local table of 4 entries
  f.localPalette = {{10, 0, 0}, {0, 20, 0}, {0, 0, 30}, {40, 40, 40}};
  f.data = giftest::subBlocks(CodeStream(2).clear().code(3).code(2).code(0).end().bytes());
  const auto d = giftest::readWithModule(put(giftest::buildGif(f)));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.colours, 4);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(d.palette[i], f.localPalette[i]);
  EXPECT_EQ(d.indices, (Bytes{3, 2, 0}));
}

// Code streams that are unusual but decodable.
TEST_F(Gif, UnusualCodeStreams) {
  struct Case {
    const char* what;
    int bits;  // global table of 2^bits entries
    int codeSize;
    std::vector<int> codes;  // -1 a clear code, -2 the end code
    Bytes pixels;
  } cases[] = {
      {"no leading clear code", 1, 2, {1, 0, 6, -2}, {1, 0, 1, 0}},
      {"two clear codes in a row", 1, 2, {-1, -1, 1, 0, -2}, {1, 0}},
      {"clear code then end code", 1, 2, {-1, -2}, {0xEE, 0xEE}},
      // Code size below the table's bits: codes from 4 on are still table entries.
      {"code size 2 with 256 colours", 8, 2, {-1, 3, 2, 6, 7, -2}, {3, 2, 3, 2, 2, 3}},
      // Code size above the table's bits: one pixel per root code, inside the palette.
      {"code size 8 with 4 colours", 2, 8, {-1, 1, 200, 3, -2}, {1, 0, 3}},
  };
  for (const auto& c : cases) {
    resetErrorLatch();
    CodeStream s(c.codeSize);
    for (int code : c.codes) {
      if (code == -1) s.clear();
      else if (code == -2) s.end();
      else s.code(code);
    }
    GifFile f;
    f.width = static_cast<uint16_t>(c.pixels.size());
    f.globalBits = c.bits;
    f.minCodeSize = c.codeSize;
    f.data = giftest::subBlocks(s.bytes());
    const auto d = giftest::readWithModule(put(giftest::buildGif(f)));
    EXPECT_EQ(d.error, "") << c.what;
    EXPECT_EQ(d.indices, c.pixels) << c.what;
  }
}

// A string is read by following its prefixes through the table as it stands. With code size 3
// the first code after the second clear code, 13, is left over from before it (4 5); entry 10
// is built on it, and reads 4 5 1 until entry 13 is made again (1 4 4), then 1 4 4 1, as does
// entry 12 built on entry 10. An entry that leads back to itself (code size 2: entry 7 made
// with prefix 7) never reaches a root and overflows the stack.
TEST_F(Gif, EntriesReadThroughTheTableAsItStands) {
  struct Case {
    const char* what;
    int codeSize;
    std::vector<int> codes;  // -1 a clear code, -2 the end code
    Bytes pixels;
    const char* error;
  } cases[] = {
      {"entries built on a code from before the clear", 3,
       {-1, 1, 2, 3, 4, 5, -1, 13, 1, 10, 11, 12, 10, 12, -2},
       {1, 2, 3, 4, 5, 5, 1, 4, 5, 1, 1, 4, 4, 5, 1, 1, 1, 4, 4, 1, 1, 4, 4, 1, 1},
       ""},
      {"an entry whose prefix is itself", 2, {-1, 0, 7, 1, 7, -2}, {}, "Error reading gif file\n"},
  };
  for (const auto& c : cases) {
    resetErrorLatch();
    CodeStream s(c.codeSize);
    for (int code : c.codes) {
      if (code == -1) s.clear();
      else if (code == -2) s.end();
      else s.code(code);
    }
    GifFile f;
    f.width = static_cast<uint16_t>(c.pixels.empty() ? 8 : c.pixels.size());
    f.globalBits = c.codeSize;
    f.minCodeSize = c.codeSize;
    f.data = giftest::subBlocks(s.bytes());
    const auto d = giftest::readWithModule(put(giftest::buildGif(f)));
    EXPECT_EQ(d.error, c.error) << c.what;
    if (!c.pixels.empty()) {
      EXPECT_EQ(d.indices, c.pixels) << c.what;
    }
  }
}

}  // namespace
