// The PICT module on its own: the opcode scan, the pixel-map layouts, band composition, the
// palette decision, hostile files, and every byte the writer puts out.
#include "formats/pict/pict.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/errorlatch.h"
#include "image/packbits.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::prefix;
using testsupport::TempDir;

// ---------------------------------------------------------------------------------------------
// Building pictures
// ---------------------------------------------------------------------------------------------

struct Box {
  int16_t top, left, bottom, right;
};

void put16(Bytes& b, int v) {
  b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  b.push_back(static_cast<uint8_t>(v & 0xFF));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<int>(v >> 16));
  put16(b, static_cast<int>(v & 0xFFFF));
}
void putBox(Bytes& b, Box r) {
  put16(b, r.top);
  put16(b, r.left);
  put16(b, r.bottom);
  put16(b, r.right);
}

// A picture under construction: the preamble, the frame and the version opcode, then whatever
// the test appends. In version 2 every opcode starts at an even offset.
class Picture {
 public:
  Picture(int version, Box frame) : version_(version) {
    bytes.assign(512, 0);
    put16(bytes, 0);
    putBox(bytes, frame);
    if (version == 1) {
      bytes.push_back(0x11);
      bytes.push_back(0x01);
    } else {
      put16(bytes, 0x0011);
      put16(bytes, 0x02FF);
    }
  }
  // The opcode, after the pad byte version 2 asks for when the previous data ended odd.
  Picture& op(int code) {
    if (version_ == 1) {
      bytes.push_back(static_cast<uint8_t>(code));
    } else {
      if (bytes.size() % 2 != 0) bytes.push_back(0);
      put16(bytes, code);
    }
    return *this;
  }
  Picture& raw(const Bytes& data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  Bytes end() {
    op(version_ == 1 ? 0xFF : 0x00FF);
    return bytes;
  }
  int version() const { return version_; }
  Bytes bytes;

 private:
  int version_;
};

// One bit map or pixel map opcode. Rows of a packed layout (rowBytes 8 or more, packing type
// neither 1 nor 2) are given unpacked and `packRows` packs each with the shared encoder behind
// its byte count (one byte, or a word when rowBytes is above 250); other rows, and all rows
// when `packRows` is off, go out exactly as given.
struct MapSpec {
  int opcode = 0x0098;
  bool pixMap = true;
  int rowBytes = 0;
  Box bounds{0, 0, 0, 0};
  Box source{0, 0, 0, 0};
  Box destination{0, 0, 0, 0};
  int packType = 0;
  int pixelSize = 8;
  int cmpCount = 1;
  int cmpSize = 8;
  std::vector<PaletteEntry> table;  // for the opcodes with a colour table
  int tableSizeField = -1;          // the stored size n; -1: table.size() - 1
  int tableFlags = 0;               // 0x8000: a device's table
  std::vector<int> values;          // the entries' value fields; empty: 0, 1, 2, ...
  std::vector<Bytes> rows;
  bool packRows = true;
  int mode = 0;  // transfer mode
};

Bytes countedRow(const Bytes& row, int rowBytes) {
  Bytes packed(row.size() + row.size() / 128 + 2);
  const uint16_t n = row.empty() ? 0 : packBitsRow(static_cast<uint16_t>(row.size()), row.data(), packed.data());
  Bytes out;
  if (rowBytes > 250) {
    put16(out, n);
  } else {
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), packed.begin(), packed.begin() + n);
  return out;
}

void addMap(Picture& p, const MapSpec& m) {
  p.op(m.opcode);
  Bytes& b = p.bytes;
  const bool direct = m.opcode == 0x009A || m.opcode == 0x009B;
  if (direct) put32(b, 0x000000FF);
  put16(b, m.rowBytes | (m.pixMap ? 0x8000 : 0));
  putBox(b, m.bounds);
  if (m.pixMap) {
    put16(b, 0);  // version
    put16(b, m.packType);
    put32(b, 0);  // packed size
    put32(b, 0x00480000);
    put32(b, 0x00480000);
    put16(b, direct ? 16 : 0);  // pixel type
    put16(b, m.pixelSize);
    put16(b, m.cmpCount);
    put16(b, m.cmpSize);
    put32(b, 0);  // plane bytes
    put32(b, 0);  // table handle
    put32(b, 0);  // reserved
    if (!direct) {
      put32(b, 0x12345678);  // seed
      put16(b, m.tableFlags);
      put16(b, m.tableSizeField >= 0 ? m.tableSizeField : static_cast<int>(m.table.size()) - 1);
      for (size_t i = 0; i < m.table.size(); ++i) {
        put16(b, m.values.empty() ? static_cast<int>(i) : m.values[i]);
        for (uint8_t c : m.table[i]) put16(b, c << 8 | (c ^ 0x5A));  // only the high byte counts
      }
    }
  }
  putBox(b, m.source);
  putBox(b, m.destination);
  put16(b, m.mode);
  if ((m.opcode & 1) != 0) {
    put16(b, 10);  // mask region: a rectangle
    putBox(b, m.bounds);
  }
  const bool packedLayout = m.rowBytes >= 8 && m.packType != 1 && m.packType != 2;
  for (const Bytes& row : m.rows) p.raw(m.packRows && packedLayout ? countedRow(row, m.rowBytes) : row);
}

// An 8-bit packed pixel map covering the frame (0, 0, h, w) exactly, rows given unpacked.
MapSpec eightBitMap(int w, int h, std::vector<PaletteEntry> table, std::vector<Bytes> rows) {
  MapSpec m;
  m.rowBytes = (w + 1) & ~1;
  m.bounds = m.source = m.destination = {0, 0, static_cast<int16_t>(h), static_cast<int16_t>(w)};
  m.table = std::move(table);
  for (Bytes& r : rows) r.resize(static_cast<size_t>(m.rowBytes), 0);
  m.rows = std::move(rows);
  return m;
}

std::vector<PaletteEntry> greyTable(int n) {
  std::vector<PaletteEntry> t;
  for (int i = 0; i < n; ++i) {
    t.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i / 2)});
  }
  return t;
}

// ---------------------------------------------------------------------------------------------
// Reading pictures
// ---------------------------------------------------------------------------------------------

struct Decoded {
  int16_t result = -1;
  uint16_t width = 0, height = 0;
  int16_t numColours = -99;
  Palette palette{};
  Bytes pixels;  // width per row, 1 byte per pixel for a palette picture, else 3
  std::string error;
};

// Reads the whole picture through the band routine, `bandRows` rows at a time, into a band
// buffer whose rows are `extraPitch` pixels longer than the picture and start out dirty.
Decoded readPicture(const std::string& name, int bandRows = 8, int extraPitch = 3) {
  Decoded d;
  resetErrorLatch();
  d.result = pictReadHeader(name.c_str(), d.width, d.height, d.numColours, d.palette);
  if (d.result == 1) {
    const size_t bpp = d.numColours > 0 ? 1 : 3;
    const auto pitch = static_cast<uint16_t>(d.width + extraPitch);
    Bytes band(static_cast<size_t>(pitch) * 8 * bpp);
    for (int top = 0; top < d.height; top += bandRows) {
      const int rows = std::min(bandRows, d.height - top);
      std::fill(band.begin(), band.end(), 0xEE);
      pictReadBand(d.width, static_cast<uint16_t>(rows), pitch, band.data());
      for (int r = 0; r < rows; ++r) {
        const auto* row = band.data() + static_cast<size_t>(r) * pitch * bpp;
        d.pixels.insert(d.pixels.end(), row, row + d.width * bpp);
      }
    }
  }
  pictCloseReader();
  d.error = errorText;
  return d;
}

Decoded readBytes(const TempDir& dir, const Bytes& file, int bandRows = 8) {
  const std::string name = dir.file("in.pic");
  testsupport::writeFile(name, file);
  return readPicture(name, bandRows);
}

Bytes rgbOf(std::initializer_list<PaletteEntry> px) {
  Bytes b;
  for (const auto& p : px) b.insert(b.end(), p.begin(), p.end());
  return b;
}

class PictReader : public ::testing::Test {
 protected:
  void SetUp() override { resetErrorLatch(); }
  void TearDown() override { pictCloseReader(); }
  TempDir dir;
};

// ---------------------------------------------------------------------------------------------
// Reader: the main paths
// ---------------------------------------------------------------------------------------------

TEST_F(PictReader, VersionOneBitMapGivesWhiteThenBlack) {
  // 100 pixels across: rowBytes 14, so the rows are packed with one-byte counts.
  Picture p(1, {0, 0, 3, 100});
  MapSpec m;
  m.pixMap = false;
  m.rowBytes = 14;
  m.bounds = m.source = m.destination = {0, 0, 3, 100};
  m.rows = {Bytes(14, 0x00), Bytes(14, 0xFF), Bytes{0x80, 0x01, 0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0xFF}};
  addMap(p, m);
  const Decoded d = readBytes(dir, p.end());
  ASSERT_EQ(d.result, 1) << d.error;
  EXPECT_EQ(d.width, 100);
  EXPECT_EQ(d.height, 3);
  ASSERT_EQ(d.numColours, 2);
  EXPECT_EQ(d.palette[0], (PaletteEntry{255, 255, 255}));
  EXPECT_EQ(d.palette[1], (PaletteEntry{0, 0, 0}));
  Bytes expected(300, 0);
  std::fill(expected.begin() + 100, expected.begin() + 200, 1);
  // Third row: bit 7 of byte 0, bit 0 of byte 1, 0xA5 in byte 2, bit 4 of byte 12 (pixel 99);
  // byte 13 lies past the bounds.
  for (int x : {0, 15, 16, 18, 21, 23, 99}) expected[static_cast<size_t>(200 + x)] = 1;
  EXPECT_EQ(d.pixels, expected);
}

TEST_F(PictReader, EightBitMapWithTwoHundredEntries) {
  Picture p(2, {0, 0, 2, 200});
  p.op(0x0C00).raw(Bytes(24, 0xFF));
  std::vector<Bytes> rows(2);
  for (int x = 0; x < 200; ++x) {
    rows[0].push_back(static_cast<uint8_t>(x));
    rows[1].push_back(static_cast<uint8_t>(199 - x));
  }
  addMap(p, eightBitMap(200, 2, greyTable(200), rows));
  const Decoded d = readBytes(dir, p.end());
  ASSERT_EQ(d.result, 1) << d.error;
  ASSERT_EQ(d.numColours, 200);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(d.palette[static_cast<size_t>(i)], greyTable(200)[static_cast<size_t>(i)]) << i;
  Bytes expected = rows[0];
  expected.insert(expected.end(), rows[1].begin(), rows[1].begin() + 200);
  EXPECT_EQ(d.pixels, expected);
}

TEST_F(PictReader, ColourTablesMergeOrForceTrueColour) {
  const PaletteEntry red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
  const PaletteEntry nearlyGreen{0, 255, 9};  // differs from green in blue only
  struct Case {
    const char* what;
    std::vector<PaletteEntry> second;  // the first map's table is red, green
    int16_t numColours;
    Bytes pixels;
  };
  // The first map draws row 0 with indices 0, 1; the second draws row 1 with indices 1, 2.
  const Case cases[] = {
      {"second table extends the first", {red, green, blue}, 3, {0, 1, 1, 2}},
      {"second table is shorter and agrees", {red, green}, 2, {0, 1, 1, 0}},
      {"index 1 differs: true colour, each map through its own table", {red, nearlyGreen, white}, 0,
       rgbOf({red, green, nearlyGreen, white})},
  };
  for (const Case& c : cases) {
    Picture p(2, {0, 0, 2, 2});
    MapSpec a = eightBitMap(2, 1, {red, green}, {{0, 1}});
    a.destination = {0, 0, 1, 2};
    addMap(p, a);
    MapSpec b = eightBitMap(2, 1, c.second, {{1, static_cast<uint8_t>(c.second.size() > 2 ? 2 : 0)}});
    b.destination = {1, 0, 2, 2};
    addMap(p, b);
    const Decoded d = readBytes(dir, p.end());
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    EXPECT_EQ(d.numColours, c.numColours) << c.what;
    EXPECT_EQ(d.pixels, c.pixels) << c.what;
    if (c.numColours == 3) {
      EXPECT_EQ(d.palette[0], red);
      EXPECT_EQ(d.palette[1], green);
      EXPECT_EQ(d.palette[2], blue);
    }
  }
}

// Every stored layout of a row, each decoding to the same three pixels.
TEST_F(PictReader, PixelLayoutsOfEveryPackingType) {
  const PaletteEntry p0{10, 20, 30}, p1{200, 100, 50}, p2{0, 255, 7};
  const Bytes want = rgbOf({p0, p1, p2});
  // 16-bit forms of colours whose 5-bit components widen back exactly.
  const PaletteEntry q0{8, 16, 24}, q1{255, 132, 0}, q2{66, 0, 255};
  const Bytes want16 = rgbOf({q0, q1, q2});
  auto word16 = [](PaletteEntry c) {
    const int v = (c[0] >> 3) << 10 | (c[1] >> 3) << 5 | (c[2] >> 3);
    return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* what;
    int packType, pixelSize, rowBytes, cmpCount;
    bool packed;
    Bytes row;
    Bytes expected;
  };
  const Case cases[] = {
      {"packing 4, three component runs", 4, 32, 12, 3, true,
       {10, 200, 0, 20, 100, 255, 30, 50, 7}, want},
      {"packing 4, alpha run first when there are four components", 4, 32, 12, 4, true,
       {1, 2, 3, 10, 200, 0, 20, 100, 255, 30, 50, 7}, want},
      {"packing 1, 32-bit: ignored byte, red, green, blue", 1, 32, 12, 3, false,
       {99, 10, 20, 30, 99, 200, 100, 50, 99, 0, 255, 7}, want},
      {"packing 2: red, green, blue, rowBytes * 3 / 4 per row", 2, 32, 12, 3, false,
       {10, 20, 30, 200, 100, 50, 0, 255, 7}, want},
      {"rowBytes below 8 with packing 4 is unpacked 32-bit", 4, 32, 4, 3, false,
       {99, 10, 20, 30}, rgbOf({p0})},
      {"rowBytes below 8 with packing 2 is unpacked 32-bit", 2, 32, 4, 3, false,
       {99, 200, 100, 50}, rgbOf({p1})},
      {"packing 3: PackBits over words, two literal words and a run of two", 3, 16, 8, 3, false,
       cat({{10, 1}, word16(q0), word16(q1), {0xFF}, word16(q2)}), rgbOf({q0, q1, q2, q2})},
      {"packing 1, 16-bit: unpacked words", 1, 16, 8, 3, false,
       cat({word16(q0), word16(q1), word16(q2), {0, 0}}), want16},
      {"rowBytes below 8 with packing 3 is unpacked 16-bit", 3, 16, 6, 3, false,
       cat({word16(q0), word16(q1), word16(q2)}), want16},
  };
  for (const Case& c : cases) {
    const auto width = static_cast<int16_t>(c.expected.size() / 3);
    Picture p(2, {0, 0, 1, width});
    MapSpec m;
    m.opcode = 0x009A;
    m.rowBytes = c.rowBytes;
    m.bounds = m.source = m.destination = {0, 0, 1, width};
    m.packType = c.packType;
    m.pixelSize = c.pixelSize;
    m.cmpCount = c.cmpCount;
    m.rows = {c.row};
    m.packRows = c.packed;
    addMap(p, m);
    const Decoded d = readBytes(dir, p.end());
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    EXPECT_EQ(d.numColours, 0) << c.what;
    EXPECT_EQ(d.pixels, c.expected) << c.what;
  }
}

TEST_F(PictReader, IndexedPixelSizesTakeTheTopBitsFirst) {
  struct Case {
    const char* what;
    int pixelSize, width, rowBytes;
    bool packed;
    Bytes row;
    Bytes expected;
  };
  const Case cases[] = {
      {"2 bits, unpacked", 2, 6, 2, false, {0x1B, 0xE0}, {0, 1, 2, 3, 3, 2}},
      {"4 bits, unpacked", 4, 3, 2, false, {0x2F, 0x70}, {2, 15, 7}},
      {"4 bits, packed", 4, 16, 8, true, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"8 bits, unpacked", 8, 3, 4, false, {5, 0, 15, 9}, {5, 0, 15}},
  };
  for (const Case& c : cases) {
    const auto width = static_cast<int16_t>(c.width);
    Picture p(2, {0, 0, 1, width});
    MapSpec m;
    m.rowBytes = c.rowBytes;
    m.bounds = m.source = m.destination = {0, 0, 1, width};
    m.pixelSize = c.pixelSize;
    m.table = greyTable(16);
    m.rows = {c.row};
    m.packRows = c.packed;
    addMap(p, m);
    const Decoded d = readBytes(dir, p.end());
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    EXPECT_EQ(d.numColours, 16) << c.what;
    EXPECT_EQ(d.pixels, c.expected) << c.what;
  }
}

TEST_F(PictReader, SixteenBitPixelsWidenTheirComponents) {
  // 0x7FFF is white; components of 16 each give 132; 1 gives 8; the top bit is ignored.
  Picture p(2, {0, 0, 1, 4});
  MapSpec m;
  m.opcode = 0x009A;
  m.rowBytes = 8;
  m.bounds = m.source = m.destination = {0, 0, 1, 4};
  m.packType = 3;
  m.pixelSize = 16;
  m.rows = {{9, 3, 0x7F, 0xFF, 0x42, 0x10, 0x04, 0x21, 0x80, 0x00}};  // count, four literal words
  m.packRows = false;
  addMap(p, m);
  const Decoded d = readBytes(dir, p.end());
  ASSERT_EQ(d.result, 1) << d.error;
  EXPECT_EQ(d.pixels, rgbOf({{255, 255, 255}, {132, 132, 132}, {8, 8, 8}, {0, 0, 0}}));
}

TEST_F(PictReader, RectanglesPlaceAndCropTheRows) {
  // The map's bounds are 8 x 4 with pixel values 10 * row + column.
  struct Case {
    const char* what;
    Box frame, source, destination;
    Bytes expected;
  };
  const Case cases[] = {
      {"destination over the lower half leaves the upper half 0", {0, 0, 4, 8}, {0, 0, 2, 8},
       {2, 0, 4, 8}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18}},
      {"source 3 pixels right of the bounds drops the first 3 pixels", {0, 0, 2, 5}, {0, 3, 2, 8},
       {0, 0, 2, 5}, {4, 5, 6, 7, 8, 14, 15, 16, 17, 18}},
      {"source rows below the top and a frame not at the origin", {10, 20, 12, 24}, {2, 0, 4, 4},
       {10, 20, 12, 24}, {21, 22, 23, 24, 31, 32, 33, 34}},
      {"destination reaching past both frame edges is clipped", {0, 0, 1, 4}, {0, 0, 1, 8},
       {0, -2, 1, 6}, {3, 4, 5, 6}},
      {"destination rows above and below the frame are never reached", {0, 0, 2, 3},
       {0, 0, 4, 3}, {-1, 0, 3, 3}, {11, 12, 13, 21, 22, 23}},
      {"source rows past the bounds stay 0", {0, 0, 3, 2}, {2, 0, 5, 2}, {0, 0, 3, 2},
       {21, 22, 31, 32, 0, 0}},
      {"source columns past the bounds stay 0", {0, 0, 1, 4}, {0, 6, 1, 10}, {0, 0, 1, 4},
       {7, 8, 0, 0}},
      {"source starting left of the bounds", {0, 0, 1, 4}, {0, -2, 1, 2}, {0, 0, 1, 4},
       {0, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    Picture p(2, c.frame);
    MapSpec m;
    m.rowBytes = 8;
    m.bounds = {0, 0, 4, 8};
    m.source = c.source;
    m.destination = c.destination;
    m.table = greyTable(40);
    for (int y = 0; y < 4; ++y) {
      Bytes row;
      for (int x = 0; x < 8; ++x) row.push_back(static_cast<uint8_t>(10 * y + x + 1));
      m.rows.push_back(row);
    }
    addMap(p, m);
    const Decoded d = readBytes(dir, p.end());
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    EXPECT_EQ(d.numColours, 40) << c.what;
    EXPECT_EQ(d.pixels, c.expected) << c.what;
  }
}

TEST_F(PictReader, LaterMapsAreDrawnOverEarlierOnes) {
  Picture p(2, {0, 0, 2, 4});
  addMap(p, eightBitMap(4, 2, greyTable(8), {{1, 1, 1, 1}, {2, 2, 2, 2}}));
  MapSpec top = eightBitMap(2, 1, greyTable(8), {{7, 6}});
  top.destination = {1, 1, 2, 3};
  addMap(p, top);
  const Decoded d = readBytes(dir, p.end());
  ASSERT_EQ(d.result, 1) << d.error;
  EXPECT_EQ(d.pixels, (Bytes{1, 1, 1, 1, 2, 7, 6, 2}));
}

// Two maps far larger than what the reader holds of the file at once, the second drawn over part
// of the first: every picture row takes a row from each, far apart in the file, and rows of both
// cross the ends of whatever stretch of the file is held.
TEST_F(PictReader, RowsOfLargeMapsAreReadWhereverTheyLie) {
  constexpr int16_t kWidth = 300, kHeight = 120;
  constexpr Box kOver{10, 100, 110, 250};
  auto noise = [](int map, int x, int y, int c) {
    return static_cast<uint8_t>(((map * 7919 + y * 1031 + x * 3 + c) * 2654435761u) >> 24);
  };
  Picture p(2, {0, 0, kHeight, kWidth});
  MapSpec under;  // unpacked 32-bit rows: an ignored byte, red, green, blue
  under.opcode = 0x009A;
  under.rowBytes = 4 * kWidth;
  under.bounds = under.source = under.destination = {0, 0, kHeight, kWidth};
  under.packType = 1;
  under.pixelSize = 32;
  for (int y = 0; y < kHeight; ++y) {
    Bytes row;
    for (int x = 0; x < kWidth; ++x) row.insert(row.end(), {0x77, noise(0, x, y, 0), noise(0, x, y, 1), noise(0, x, y, 2)});
    under.rows.push_back(row);
  }
  addMap(p, under);
  const int overWidth = kOver.right - kOver.left;
  MapSpec over;  // packed component planes, which noise keeps long
  over.opcode = 0x009A;
  over.rowBytes = 4 * overWidth;
  over.bounds = over.source = over.destination = kOver;
  over.packType = 4;
  over.pixelSize = 32;
  for (int y = kOver.top; y < kOver.bottom; ++y) {
    Bytes row;
    for (int c = 0; c < 3; ++c) {
      for (int x = kOver.left; x < kOver.right; ++x) row.push_back(noise(1, x, y, c));
    }
    over.rows.push_back(row);
  }
  addMap(p, over);
  const Bytes file = p.end();
  ASSERT_GT(file.size(), 2u * 64 * 1024);

  Bytes expected;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool inOver = y >= kOver.top && y < kOver.bottom && x >= kOver.left && x < kOver.right;
      for (int c = 0; c < 3; ++c) expected.push_back(noise(inOver ? 1 : 0, x, y, c));
    }
  }
  for (int bandRows : {1, 8}) {
    const Decoded d = readBytes(dir, file, bandRows);
    ASSERT_EQ(d.result, 1) << d.error;
    EXPECT_EQ(d.numColours, 0);
    EXPECT_EQ(d.pixels, expected) << bandRows << " rows per band";
  }
}

TEST_F(PictReader, BandsOfAnySizeComposeTheSamePicture) {
  Picture p(2, {0, 0, 19, 3});
  std::vector<Bytes> rows;
  Bytes expected;
  for (int y = 0; y < 19; ++y) {
    rows.push_back({static_cast<uint8_t>(y), static_cast<uint8_t>(y + 1), static_cast<uint8_t>(y + 2)});
    expected.insert(expected.end(), rows.back().begin(), rows.back().end());
  }
  addMap(p, eightBitMap(3, 19, greyTable(21), rows));
  const Bytes file = p.end();
  for (int bandRows : {1, 3, 8}) {
    const Decoded d = readBytes(dir, file, bandRows);
    ASSERT_EQ(d.result, 1) << d.error;
    EXPECT_EQ(d.pixels, expected) << bandRows << " rows per band";
  }
}

TEST_F(PictReader, PackBitsRunOfMinus128Gives129Copies) {
  Picture p(2, {0, 0, 1, 130});
  MapSpec m = eightBitMap(130, 1, greyTable(10), {});
  m.rows = {{4, 0x80, 7, 0x00, 9}};  // count, header -128 and its byte, header 0 and one literal
  m.packRows = false;
  addMap(p, m);
  const Decoded d = readBytes(dir, p.end());
  ASSERT_EQ(d.result, 1) << d.error;
  Bytes expected(129, 7);
  expected.push_back(9);
  EXPECT_EQ(d.pixels, expected);
}

// Packing type 3 packs 16-bit words: a run repeats a whole word and a literal counts words, so
// a row of one colour stays that colour (read byte by byte, the same row would stripe).
TEST_F(PictReader, PackingTypeThreeRunsAndLiteralsCountWords) {
  const Bytes red{0x7C, 0x00}, blue{0x00, 0x1F}, grey{0x42, 0x10};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const PaletteEntry r{255, 0, 0}, b{0, 0, 255}, g{132, 132, 132};
  auto pixels = [](PaletteEntry c, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), c.begin(), c.end());
    return out;
  };
  struct Case {
    const char* what;
    int width;
    Bytes packed;  // the row after its byte count
    Bytes expected;
  };
  const Case cases[] = {
      {"a run of 64 red words", 64, cat({{0xC1}, red}), pixels(r, 64)},
      {"header -128: 129 copies of the word", 130, cat({{0x80}, blue, {0x00}, grey}),
       cat({pixels(b, 129), pixels(g, 1)})},
      {"literal words, then a run", 6, cat({{0x02}, grey, red, blue, {0xFD}, red}),
       cat({pixels(g, 1), pixels(r, 1), pixels(b, 1), pixels(r, 3)})},
      {"a run past the row's end is cut there", 4, cat({{0x01}, blue, blue, {0xF0}, grey}),
       cat({pixels(b, 2), pixels(g, 2)})},
      {"data ending early leave black", 5, cat({{0xFE}, red}), cat({pixels(r, 3), pixels({0, 0, 0}, 2)})},
  };
  for (const Case& c : cases) {
    const auto width = static_cast<int16_t>(c.width);
    Picture p(2, {0, 0, 1, width});
    MapSpec m;
    m.opcode = 0x009A;
    m.rowBytes = std::max(8, 2 * c.width);
    m.bounds = m.source = m.destination = {0, 0, 1, width};
    m.packType = 3;
    m.pixelSize = 16;
    m.cmpSize = 5;
    Bytes row{static_cast<uint8_t>(c.packed.size())};
    row.insert(row.end(), c.packed.begin(), c.packed.end());
    m.rows = {row};
    m.packRows = false;
    addMap(p, m);
    const Decoded d = readBytes(dir, p.end());
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    EXPECT_EQ(d.pixels, c.expected) << c.what;
  }
}

// A pixel map's own colour table gives each entry's pixel value in its value field; a device's
// table (flags bit 15) lists the values 0, 1, 2, ... in order and its value fields say nothing.
TEST_F(PictReader, ColourTableEntriesTakeTheirValuesUnlessTheTableIsADevices) {
  const PaletteEntry red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
  const PaletteEntry black{0, 0, 0};
  struct Case {
    const char* what;
    int flags;
    std::vector<int> values;
    int16_t numColours;
    std::vector<PaletteEntry> palette;  // entries 0 .. numColours - 1
  };
  // The table lists red, green, blue, white; the row holds the pixel values 0, 1, 2, 3.
  const Case cases[] = {
      {"values in reverse order", 0, {3, 2, 1, 0}, 4, {white, blue, green, red}},
      {"sparse values: the values without an entry are black", 0, {5, 0, 2, 7}, 8,
       {green, black, blue, black, black, red, black, white}},
      {"a value beyond 255 matches no pixel", 0, {1, 0, 300, 2}, 3, {green, red, white}},
      {"of two entries for one value the later counts", 0, {0, 1, 1, 2}, 3, {red, blue, white}},
      {"a device's table: position, not value", 0x8000, {9, 9, 0x4000, 0}, 4, {red, green, blue, white}},
  };
  for (const Case& c : cases) {
    Picture p(2, {0, 0, 1, 4});
    MapSpec m = eightBitMap(4, 1, {red, green, blue, white}, {{0, 1, 2, 3}});
    m.tableFlags = c.flags;
    m.values = c.values;
    addMap(p, m);
    const Decoded d = readBytes(dir, p.end());
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    ASSERT_EQ(d.numColours, c.numColours) << c.what;
    for (size_t i = 0; i < c.palette.size(); ++i) EXPECT_EQ(d.palette[i], c.palette[i]) << c.what << ", entry " << i;
  }
}

// A bit map is drawn in the port's foreground colour (set bits) and background colour (clear
// bits), as the colour opcodes before it set them, under its transfer mode: the "or" modes draw
// only the bits that take the foreground colour, the "bic" modes only those that take the
// background colour, the "not" modes invert the bits first. Each case draws an 8-pixel bit map
// of 11110000 over a first one of all set (black) or all clear (white) bits.
TEST_F(PictReader, BitMapsAreDrawnInThePortsColoursUnderTheirTransferMode) {
  const PaletteEntry B{0, 0, 0}, W{255, 255, 255}, red{255, 0, 0}, blue{0, 0, 255};
  const PaletteEntry oldRed{0xDD, 0x08, 0x06}, oldGreen{0x00, 0x64, 0x11};
  auto rgb16 = [](PaletteEntry c) {
    Bytes b;
    for (uint8_t v : c) put16(b, v << 8 | v);
    return b;
  };
  auto long32 = [](uint32_t v) {
    Bytes b;
    put32(b, v);
    return b;
  };
  struct Colour {
    int opcode;
    Bytes data;
  };
  struct Case {
    const char* what;
    int version;
    int under;  // the first map's bits, 0x00 or 0xFF, drawn with srcCopy in black and white; -1: none
    std::vector<Colour> colours;  // set between the two maps
    int mode;
    std::vector<PaletteEntry> expected;
  };
  const Case cases[] = {
      {"srcCopy in black and white", 1, -1, {}, 0, {B, B, B, B, W, W, W, W}},
      {"srcCopy in the RGB colours", 2, -1, {{0x001A, rgb16(red)}, {0x001B, rgb16(blue)}}, 0,
       {red, red, red, red, blue, blue, blue, blue}},
      {"srcCopy in two of the eight colours", 1, -1, {{0x0E, long32(205)}, {0x0F, long32(341)}}, 0,
       {oldRed, oldRed, oldRed, oldRed, oldGreen, oldGreen, oldGreen, oldGreen}},
      {"an unknown colour code changes nothing", 1, -1, {{0x0E, long32(7)}}, 0, {B, B, B, B, W, W, W, W}},
      {"notSrcCopy", 1, -1, {}, 4, {W, W, W, W, B, B, B, B}},
      {"ditherCopy copies", 2, -1, {}, 64, {B, B, B, B, W, W, W, W}},
      {"srcOr: set bits in red, clear bits leave the black", 2, 0xFF, {{0x001A, rgb16(red)}}, 1,
       {red, red, red, red, B, B, B, B}},
      {"transparent: as srcOr", 2, 0xFF, {{0x001A, rgb16(red)}}, 36, {red, red, red, red, B, B, B, B}},
      {"srcXor over white: set bits black", 1, 0x00, {}, 2, {B, B, B, B, W, W, W, W}},
      {"srcBic: set bits in the background colour", 1, 0xFF, {}, 3, {W, W, W, W, B, B, B, B}},
      {"notSrcOr: clear bits in red", 2, 0xFF, {{0x001A, rgb16(red)}}, 5, {B, B, B, B, red, red, red, red}},
      {"notSrcBic: clear bits in the background colour", 1, 0xFF, {}, 7, {B, B, B, B, W, W, W, W}},
  };
  for (const Case& c : cases) {
    Picture p(c.version, {0, 0, 1, 8});
    MapSpec m;
    m.opcode = 0x0090;
    m.pixMap = false;
    m.rowBytes = 2;
    m.bounds = m.source = m.destination = {0, 0, 1, 8};
    if (c.under >= 0) {
      m.rows = {{static_cast<uint8_t>(c.under), 0}};
      addMap(p, m);
    }
    for (const Colour& colour : c.colours) p.op(colour.opcode).raw(colour.data);
    m.rows = {{0xF0, 0}};
    m.mode = c.mode;
    addMap(p, m);
    const Decoded d = readBytes(dir, p.end());
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    Bytes got;
    for (size_t i = 0; i < 8; ++i) {
      if (d.numColours > 0) {
        const PaletteEntry& e = d.palette[d.pixels[i]];
        got.insert(got.end(), e.begin(), e.end());
      } else {
        got.insert(got.end(), d.pixels.begin() + static_cast<long>(3 * i), d.pixels.begin() + static_cast<long>(3 * i + 3));
      }
    }
    Bytes want;
    for (const PaletteEntry& e : c.expected) want.insert(want.end(), e.begin(), e.end());
    EXPECT_EQ(got, want) << c.what;
  }
}

// A picture drawn at another resolution than 72 dpi (an extended version 2 header) has its frame
// at 72 dpi and everything else in the header's source rectangle, at the picture's resolution:
// it is delivered in the source rectangle, pixel for pixel.
TEST_F(PictReader, PicturesDrawnAtAnotherResolutionAreDeliveredAtTheirOwnSize) {
  auto header = [](int version, uint32_t hRes, uint32_t vRes, Box source) {
    Bytes b;
    put16(b, version);
    put16(b, 0);
    put32(b, hRes);
    put32(b, vRes);
    putBox(b, source);
    put32(b, 0);
    return b;
  };
  constexpr uint32_t dpi72 = 0x00480000, dpi96 = 0x00600000, dpi144 = 0x00900000;
  struct Case {
    const char* what;
    Box frame;
    Bytes header;
    Box destination;  // of the 4 x 4 map
    uint16_t width, height;
    int firstPixelRow, firstPixelColumn;  // where the map's pixel (0, 0) lands; -1: cropped away
  };
  const Case cases[] = {
      {"96 dpi: the 4 x 4 map in a 3 x 3 frame", {0, 0, 3, 3}, header(-2, dpi96, dpi96, {0, 0, 4, 4}),
       {0, 0, 4, 4}, 4, 4, 0, 0},
      {"144 dpi horizontally only, the source rectangle away from the origin", {0, 0, 4, 2},
       header(-2, dpi144, dpi72, {10, 20, 14, 24}), {10, 20, 14, 24}, 4, 4, 0, 0},
      {"96 dpi, the map placed inside a larger source rectangle", {0, 0, 5, 5},
       header(-2, dpi96, dpi96, {0, 0, 6, 6}), {1, 2, 5, 6}, 6, 6, 1, 2},
      {"72 dpi: the frame, whatever the source rectangle", {0, 0, 3, 3}, header(-2, dpi72, dpi72, {0, 0, 4, 4}),
       {0, 0, 4, 4}, 3, 3, 0, 0},
      {"a plain version 2 header: the frame", {0, 0, 3, 3}, header(-1, dpi96, dpi96, {0, 0, 4, 4}),
       {0, 0, 4, 4}, 3, 3, 0, 0},
      {"an empty source rectangle: the frame", {0, 0, 3, 3}, header(-2, dpi96, dpi96, {0, 0, 0, 4}),
       {0, 0, 4, 4}, 3, 3, 0, 0},
  };
  for (const Case& c : cases) {
    Picture p(2, c.frame);
    p.op(0x0C00).raw(c.header);
    std::vector<Bytes> rows;
    for (int y = 0; y < 4; ++y) rows.push_back({static_cast<uint8_t>(4 * y + 1), static_cast<uint8_t>(4 * y + 2),
                                                static_cast<uint8_t>(4 * y + 3), static_cast<uint8_t>(4 * y + 4)});
    MapSpec m = eightBitMap(4, 4, greyTable(17), rows);
    m.destination = c.destination;
    addMap(p, m);
    const Decoded d = readBytes(dir, p.end());
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    EXPECT_EQ(d.width, c.width) << c.what;
    EXPECT_EQ(d.height, c.height) << c.what;
    // Every map pixel that lands inside the delivered picture is there, one for one.
    Bytes expected(static_cast<size_t>(c.width) * c.height, 0);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        const int py = c.firstPixelRow + y, px = c.firstPixelColumn + x;
        if (py < c.height && px < c.width) expected[static_cast<size_t>(py * c.width + px)] = rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
      }
    }
    EXPECT_EQ(d.pixels, expected) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Reader: the opcode stream
// ---------------------------------------------------------------------------------------------

// Each case puts one opcode with its data in front of a 2 x 1 pixel map. The data are 0xFF
// bytes wherever the reader must skip them, so a skip that is one byte short or long either
// meets an end opcode or misses the map: only the exact rule finds the pixels.
TEST_F(PictReader, EveryOpcodeRuleSkipsExactlyItsData) {
  auto ff = [](size_t n) { return Bytes(n, 0xFF); };
  auto w16 = [](int v) { return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // A pixel pattern of a type other than 2: 4 bytes, row bytes (top bit a flag), top, left,
  // bottom, 44 bytes, table size n and (n + 1) * 8 bytes, then bottom - top rows.
  auto pattern = [&](int rowBytes, int rows, Bytes rowData) {
    return cat({w16(1), ff(8), ff(4), w16(rowBytes | 0x8000), w16(0), w16(0), w16(rows), ff(44),
                w16(1), ff(16), rowData});
  };
  struct Case {
    const char* what;
    int version;
    int opcode;
    Bytes data;
  };
  const Case cases[] = {
      {"no operation", 2, 0x0000, {}},
      {"clip region", 2, 0x0001, cat({w16(10), ff(8)})},
      {"clip region of size 0 has no data", 2, 0x0001, w16(0)},
      {"clip region of size 1 has no data", 2, 0x0001, w16(1)},
      {"background pattern", 2, 0x0002, ff(8)},
      {"text font", 2, 0x0003, ff(2)},
      {"text face, then a pad byte", 2, 0x0004, ff(1)},
      {"space extra", 2, 0x0006, ff(4)},
      {"text ratio", 2, 0x0010, ff(8)},
      {"version opcode again", 2, 0x0011, ff(1)},
      {"pixel pattern of type 2", 2, 0x0012, cat({w16(2), ff(8), ff(6)})},
      {"pixel pattern with short rows", 2, 0x0013, pattern(4, 2, ff(8))},
      {"pixel pattern with one-byte row counts", 2, 0x0014,
       pattern(8, 2, cat({{3}, ff(3), {1}, ff(1)}))},
      {"pixel pattern with two-byte row counts", 2, 0x0014, pattern(300, 1, cat({w16(3), ff(3)}))},
      {"pen fraction", 2, 0x0015, ff(2)},
      {"reserved 0x0017 has no data", 2, 0x0017, {}},
      {"default hilite", 2, 0x001E, {}},
      {"RGB foreground colour", 2, 0x001A, ff(6)},
      {"short line", 2, 0x0022, ff(6)},
      {"short line from", 2, 0x0023, ff(2)},
      {"reserved 0x0025 of length 3, then a pad byte", 2, 0x0025, cat({w16(3), ff(3)})},
      {"reserved 0x0092 with a length", 2, 0x0092, cat({w16(4), ff(4)})},
      {"reserved 0x00A2 with a length", 2, 0x00A2, cat({w16(2), ff(2)})},
      {"long text", 2, 0x0028, cat({ff(4), {3}, ff(3)})},
      {"horizontal delta text", 2, 0x0029, cat({ff(1), {2}, ff(2)})},
      {"both delta texts", 2, 0x002B, cat({ff(2), {1}, ff(1)})},
      {"font name", 2, 0x002C, cat({ff(4), {0}})},
      {"frame rectangle", 2, 0x0030, ff(8)},
      {"paint the same rectangle", 2, 0x0039, {}},
      {"frame the same polygon", 2, 0x0078, {}},
      {"frame arc", 2, 0x0060, ff(12)},
      {"frame the same arc", 2, 0x0068, ff(4)},
      {"frame polygon", 2, 0x0070, cat({w16(12), ff(10)})},
      {"paint region", 2, 0x0081, cat({w16(10), ff(8)})},
      {"short comment", 2, 0x00A0, ff(2)},
      {"long comment of size 5, then a pad byte", 2, 0x00A1, cat({w16(100), w16(5), ff(5)})},
      {"reserved 0x00B0 has no data", 2, 0x00B0, {}},
      {"reserved 0x00CF has no data", 2, 0x00CF, {}},
      {"reserved 0x00D0 with a 32-bit length", 2, 0x00D0, cat({w16(0), w16(3), ff(3)})},
      {"reserved 0x0100", 2, 0x0100, ff(2)},
      {"reserved 0x01FF", 2, 0x01FF, ff(2)},
      {"reserved 0x0200", 2, 0x0200, ff(4)},
      {"reserved 0x0BFF", 2, 0x0BFF, ff(4)},
      {"version 2 header", 2, 0x0C00, ff(24)},
      {"reserved 0x0C01", 2, 0x0C01, ff(24)},
      {"reserved 0x7EFF", 2, 0x7EFF, ff(24)},
      {"reserved 0x7F00", 2, 0x7F00, ff(254)},
      {"reserved 0x8000 has no data", 2, 0x8000, {}},
      {"reserved 0x80FF has no data", 2, 0x80FF, {}},
      {"reserved 0x8100 with a 32-bit length", 2, 0x8100, cat({w16(0), w16(6), ff(6)})},
      {"reserved 0xFFFE with a 32-bit length", 2, 0xFFFE, cat({w16(0), w16(1), ff(1)})},
      {"version 1: text face", 1, 0x04, ff(1)},
      {"version 1: clip region", 1, 0x01, cat({w16(10), ff(8)})},
      {"version 1: long comment of odd size, no pad", 1, 0xA1, cat({w16(1), w16(5), ff(5)})},
      {"version 1: short comment", 1, 0xA0, ff(2)},
      {"version 1: reserved 0xD0", 1, 0xD0, cat({w16(0), w16(1), ff(1)})},
  };
  for (const Case& c : cases) {
    Picture p(c.version, {0, 0, 1, 2});
    p.op(c.opcode).raw(c.data);
    addMap(p, eightBitMap(2, 1, greyTable(4), {{3, 1}}));
    const Decoded d = readBytes(dir, p.end());
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    EXPECT_EQ(d.pixels, (Bytes{3, 1})) << c.what;
  }
}

TEST_F(PictReader, EndOpcodesAndTheEndOfTheFileEndTheScan) {
  struct Case {
    const char* what;
    int version;
    int end;  // -1: the file simply ends after the first map
  };
  const Case cases[] = {
      {"0x00FF", 2, 0x00FF}, {"0xFFFF", 2, 0xFFFF}, {"0xFF in version 1", 1, 0xFF}, {"end of file", 2, -1}};
  for (const Case& c : cases) {
    Picture p(c.version, {0, 0, 1, 2});
    addMap(p, eightBitMap(2, 1, greyTable(4), {{3, 1}}));
    if (c.end >= 0) {
      p.op(c.end);
      addMap(p, eightBitMap(2, 1, greyTable(4), {{2, 2}}));  // never seen
    }
    const Decoded d = readBytes(dir, p.bytes);
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    EXPECT_EQ(d.pixels, (Bytes{3, 1})) << c.what;
  }
}

// What the reader skips and would have drawn something is said, once per kind, in a picture it
// still delivers; the maps are drawn as without those opcodes.
TEST_F(PictReader, SkippedImagesAndDrawingAreWarnedOf) {
  auto w16 = [](int v) { return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; };
  const Bytes rect(8, 0x01), region{0, 10, 0, 0, 0, 0, 0, 1, 0, 2};
  // An image in the form of opcode 0x8200 and 0x8201: a 32-bit length and that many bytes.
  const Bytes quickTime{0, 0, 0, 6, 'j', 'p', 'e', 'g', 0xFF, 0xD8};
  const std::string kQuickTime = "Warning: PICT QuickTime-compressed image skipped (it cannot be decoded)\n";
  const std::string kLeftOut = "Warning: PICT drawing left out (only bit and pixel maps are read): ";
  struct Step {
    int opcode;
    Bytes data;
  };
  struct Case {
    const char* what;
    int version;
    std::vector<Step> before;  // opcodes before the map
    std::vector<Step> after;   // and after it
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"a map alone", 2, {}, {}, {}},
      {"settings, comments and reserved shape opcodes draw nothing", 2,
       {{0x0001, region}, {0x0003, w16(4)}, {0x0007, Bytes(4, 1)}, {0x001A, Bytes(6, 0)},
        {0x00A1, {0, 100, 0, 2, 'h', 'i'}}, {0x0035, rect}, {0x003D, {}}, {0x008F, {}}},
       {},
       {}},
      {"a compressed image, twice", 2, {{0x8200, quickTime}}, {{0x8200, quickTime}}, {kQuickTime}},
      {"an uncompressed QuickTime image", 2, {}, {{0x8201, quickTime}}, {kQuickTime}},
      {"one kind", 2, {{0x0031, rect}}, {}, {kLeftOut + "rectangles\n"}},
      {"every kind, named in a fixed order, each once", 2,
       {{0x0084, region}, {0x0070, region}, {0x0068, Bytes(4, 1)}, {0x0058, {}}, {0x0044, rect},
        {0x003C, {}}, {0x0020, rect}, {0x0021, Bytes(4, 1)}, {0x0022, Bytes(6, 1)}, {0x0023, w16(1)}},
       {{0x0028, {0, 1, 0, 1, 2, 'h', 'i'}}, {0x0029, {1, 1, 'x'}}, {0x002A, {1, 1, 'y'}},
        {0x002B, {1, 1, 1, 'z'}}, {0x0030, rect}},
       {kLeftOut + "text, lines, rectangles, rounded rectangles, ovals, arcs, polygons, regions\n"}},
      {"the QuickTime image first, then the drawing", 2, {{0x0050, rect}}, {{0x8200, quickTime}, {0x002B, {1, 1, 1, 'z'}}},
       {kQuickTime, kLeftOut + "text, ovals\n"}},
      {"version 1: line and text", 1, {{0x20, rect}}, {{0x28, {0, 1, 0, 1, 1, 'a'}}},
       {kLeftOut + "text, lines\n"}},
  };
  for (const Case& c : cases) {
    Picture p(c.version, {0, 0, 1, 2});
    for (const Step& s : c.before) p.op(s.opcode).raw(s.data);
    MapSpec m = eightBitMap(2, 1, greyTable(4), {{3, 1}});
    if (c.version == 1) {
      m.pixMap = false;  // a version 1 picture holds bit maps: 2 pixels of 1 bit
      m.rowBytes = 2;
      m.rows = {{0x40, 0}};
    }
    addMap(p, m);
    for (const Step& s : c.after) p.op(s.opcode).raw(s.data);
    const Decoded d = readBytes(dir, p.end());
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    EXPECT_EQ(d.pixels, c.version == 1 ? (Bytes{0, 1}) : (Bytes{3, 1})) << c.what;
    EXPECT_EQ(takeWarnings(), c.warnings) << c.what;
    EXPECT_EQ(errorFlag, 0) << c.what;
  }
}

// A picture refused has no drawing to speak of; a QuickTime image it skipped may be why.
TEST_F(PictReader, RefusedPicturesWarnOnlyOfTheirQuickTimeImage) {
  const Bytes quickTime{0, 0, 0, 2, 0xFF, 0xD8};
  Picture p(2, {0, 0, 1, 2});
  p.op(0x0031).raw(Bytes(8, 1)).op(0x8200).raw(quickTime);
  const Decoded d = readBytes(dir, p.end());
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.error, "no pixMaps found in PICT\n");
  EXPECT_EQ(takeWarnings(),
            (std::vector<std::string>{"Warning: PICT QuickTime-compressed image skipped (it cannot be decoded)\n"}));
}

// Through the program: the warnings follow the reading and writing lines, once each, and the
// run keeps its status; a picture without them prints what it always printed.
TEST_F(PictReader, TheProgramPrintsTheWarningsOnStandardError) {
  const Bytes quickTime{0, 0, 0, 2, 0xFF, 0xD8};
  const std::string kQuickTime = "Warning: PICT QuickTime-compressed image skipped (it cannot be decoded)\n";
  const std::string kLines = "Warning: PICT drawing left out (only bit and pixel maps are read): lines\n";
  auto picture = [&](bool quickTimeImage, bool line, bool map) {
    Picture p(2, {0, 0, 1, 2});
    p.op(0x0C00).raw(Bytes(24, 0xFF));  // which the program's identification looks for
    if (quickTimeImage) p.op(0x8200).raw(quickTime).op(0x8201).raw(quickTime);
    if (line) p.op(0x0020).raw(Bytes(8, 1)).op(0x0022).raw(Bytes(6, 1));
    if (map) addMap(p, eightBitMap(2, 1, {{0, 0, 0}, {255, 255, 255}}, {{1, 0}}));
    return p.end();
  };
  const std::string banner = "Chromavelline (v1.1)\nReading PICT file in.pic\n";
  struct Case {
    const char* what;
    Bytes file;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"no warning", picture(false, false, true), {"-a", "in.pic", "out.tga"}, 0, "",
       banner + "Writing Targa file out.tga\nSaving image.\n"},
      {"both kinds", picture(true, true, true), {"-a", "in.pic", "out.tga"}, 0, "",
       banner + "Writing Targa file out.tga\n" + kQuickTime + kLines + "Saving image.\n"},
      {"statistics", picture(false, true, true), {"-x", "in.pic"}, 0,
       "File Name: in.pic\n  Width x Height:  2 x 1\n  Number of Colours: 2\n", banner + kLines},
      {"refused: the QuickTime image was all there was", picture(true, true, false),
       {"-a", "in.pic", "out.tga"}, 255, "",
       banner + "Writing Targa file out.tga\n" + kQuickTime + "Saving image\nno pixMaps found in PICT\n"},
  };
  for (const Case& c : cases) {
    testsupport::writeFile(dir.file("in.pic"), c.file);
    std::remove(dir.file("out.tga").c_str());
    const auto r = testsupport::runChromav(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
  // The picture is the map's, as without the skipped opcodes.
  testsupport::writeFile(dir.file("in.pic"), picture(false, false, true));
  ASSERT_EQ(testsupport::runChromav({"-o", "-a", "in.pic", "plain.tga"}, dir.path()).status, 0);
  testsupport::writeFile(dir.file("in.pic"), picture(true, true, true));
  ASSERT_EQ(testsupport::runChromav({"-o", "-a", "in.pic", "warned.tga"}, dir.path()).status, 0);
  EXPECT_EQ(testsupport::readFile(dir.file("warned.tga")), testsupport::readFile(dir.file("plain.tga")));
}

TEST_F(PictReader, MapsWithMaskRegionsAndUnpackedBitsOpcodes) {
  const struct {
    const char* what;
    int opcode;
  } cases[] = {{"bits in a region (0x0091)", 0x0091}, {"packed bits in a region (0x0099)", 0x0099},
               {"bits in a rectangle (0x0090), rows packed at rowBytes 8", 0x0090}};
  for (const auto& c : cases) {
    Picture p(2, {0, 0, 2, 8});
    MapSpec m = eightBitMap(8, 2, greyTable(10), {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 9, 9, 9, 0, 0, 0, 0}});
    m.opcode = c.opcode;
    addMap(p, m);
    const Decoded d = readBytes(dir, p.end());
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    EXPECT_EQ(d.pixels, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 0, 0, 0, 0})) << c.what;
  }
  // A direct map in a region: base address, no table, then the mask.
  Picture p(2, {0, 0, 1, 2});
  MapSpec m;
  m.opcode = 0x009B;
  m.rowBytes = 8;
  m.bounds = m.source = m.destination = {0, 0, 1, 2};
  m.packType = 4;
  m.pixelSize = 32;
  m.cmpCount = 3;
  m.rows = {{1, 2, 3, 4, 5, 6, 0, 0}};
  addMap(p, m);
  const Decoded d = readBytes(dir, p.end());
  ASSERT_EQ(d.result, 1) << d.error;
  EXPECT_EQ(d.pixels, (Bytes{1, 3, 5, 2, 4, 6}));
}

// ---------------------------------------------------------------------------------------------
// Reader: refusals and hostile files
// ---------------------------------------------------------------------------------------------

TEST_F(PictReader, PackingTypeAndPixelSizeMustAgree) {
  struct Case {
    int packType, pixelSize;
    const char* message;
  };
  const Case cases[] = {
      {0, 32, "packing type 0 must be <= 8 bits per pixel\n"},
      {0, 16, "packing type 0 must be <= 8 bits per pixel\n"},
      {1, 8, "packing type 1 must be 16 or 32 bits per pixel\n"},
      {2, 16, "packing type 2 must be 32 bits per pixel\n"},
      {3, 32, "packing type 3 must be 16 bits per pixel\n"},
      {4, 16, "packing type 4 must be 32 bits per pixel\n"},
      {5, 32, "only packing types 0-4 supported\n"},
      {0xFFFF, 8, "only packing types 0-4 supported\n"},
  };
  for (const Case& c : cases) {
    Picture p(2, {0, 0, 1, 4});
    MapSpec good = eightBitMap(4, 1, greyTable(4), {{1, 2, 3, 0}});
    good.rowBytes = 8;
    good.rows[0].resize(8);
    addMap(p, good);
    MapSpec bad;
    bad.opcode = 0x009A;
    bad.rowBytes = 16;
    bad.bounds = bad.source = bad.destination = {0, 0, 1, 4};
    bad.packType = c.packType;
    bad.pixelSize = c.pixelSize;
    // Packing types 1 and 2 store their rows unpacked (type 2 at rowBytes * 3 / 4).
    bad.packRows = c.packType != 1 && c.packType != 2;
    bad.rows = {Bytes(c.packType == 2 ? 12 : 16, 0)};
    addMap(p, bad);
    // A later map breaking another rule is not looked at.
    MapSpec worse = bad;
    worse.packType = 9;
    worse.packRows = true;
    worse.rows = {Bytes(16, 0)};
    addMap(p, worse);
    const std::string name = dir.file("bad.pic");
    testsupport::writeFile(name, p.end());
    resetErrorLatch();
    uint16_t w = 0, h = 0;
    int16_t n = 55;
    Palette pal{};
    EXPECT_EQ(pictReadHeader(name.c_str(), w, h, n, pal), 0) << c.message;
    EXPECT_EQ(n, 0) << c.message;
    EXPECT_STREQ(errorText, c.message);
    Bytes band(4 * 3, 0xAB);
    pictReadBand(4, 1, 4, band.data());
    EXPECT_EQ(band, Bytes(12, 0xAB)) << "a band after a failed header stores nothing";
    pictCloseReader();
  }
}

TEST_F(PictReader, HeaderFailuresLatchTheirMessages) {
  Picture v3(2, {0, 0, 1, 1});
  v3.bytes[524] = 0x01;  // 0x0011 0x01FF
  Picture onlyEnd(2, {0, 0, 4, 4});
  Picture onlyComments(1, {0, 0, 4, 4});
  onlyComments.op(0xA0).raw({0, 1});
  Bytes zeros(600, 0);
  Picture emptyFrame(2, {5, 5, 5, 9});
  addMap(emptyFrame, eightBitMap(4, 1, greyTable(2), {{0, 1, 0, 1}}));
  Picture negativeFrame(2, {0, 10, 4, 2});
  addMap(negativeFrame, eightBitMap(4, 1, greyTable(2), {{0, 1, 0, 1}}));
  struct Case {
    const char* what;
    Bytes file;
    const char* message;
  };
  const Case cases[] = {
      {"unknown version word", v3.end(), "unknown PICT version\n"},
      {"version 2 without its second word", prefix(onlyEnd.bytes, 524), "unknown PICT version\n"},
      {"zeros to the end of the file", zeros, "unknown PICT version\n"},
      {"shorter than the preamble", Bytes(100, 0x11), "unknown PICT version\n"},
      {"no pixel map, end opcode", onlyEnd.end(), "no pixMaps found in PICT\n"},
      {"no pixel map, the file ends", onlyComments.bytes, "no pixMaps found in PICT\n"},
      {"frame of zero height", emptyFrame.end(), "empty PICT picture frame\n"},
      {"frame of negative width", negativeFrame.end(), "empty PICT picture frame\n"},
  };
  for (const Case& c : cases) {
    const Decoded d = readBytes(dir, c.file);
    EXPECT_EQ(d.result, 0) << c.what;
    EXPECT_EQ(d.numColours, 0) << c.what;
    EXPECT_EQ(d.error, c.message) << c.what;
  }
  const Decoded missing = readPicture(dir.file("missing.pic"));
  EXPECT_EQ(missing.result, 0);
  EXPECT_EQ(missing.error, "can't open PICT input buffer/n");
}

TEST_F(PictReader, MapsRunningPastTheEndOfTheFileAreRefused) {
  Picture p(2, {0, 0, 3, 16});
  MapSpec m = eightBitMap(16, 3, greyTable(4), {Bytes(16, 1), Bytes(16, 2), Bytes(16, 3)});
  addMap(p, m);
  const Bytes whole = p.bytes;
  Picture unpacked(2, {0, 0, 3, 4});
  MapSpec u = eightBitMap(4, 3, greyTable(4), {Bytes(4, 1), Bytes(4, 2), Bytes(4, 3)});
  u.packRows = false;
  addMap(unpacked, u);
  Picture hugeCount(2, {0, 0, 1, 300});
  MapSpec h = eightBitMap(300, 1, greyTable(4), {});
  h.rows = {{0xFF, 0xF0, 0x81, 1}};  // a 16-bit count of 65520
  h.packRows = false;
  addMap(hugeCount, h);
  struct Case {
    const char* what;
    Bytes file;
  };
  const Case cases[] = {
      {"packed rows cut in the last row", prefix(whole, whole.size() - 1)},
      {"packed rows cut at a row count", prefix(whole, whole.size() - 3)},
      {"unpacked rows cut", prefix(unpacked.bytes, unpacked.bytes.size() - 1)},
      {"a row count reaching past the file", hugeCount.bytes},
      {"cut inside the colour table", prefix(whole, 600)},
  };
  for (const Case& c : cases) {
    const Decoded d = readBytes(dir, c.file);
    EXPECT_EQ(d.result, 0) << c.what;
    EXPECT_EQ(d.error, "PICT pixMap runs past the end of the file\n") << c.what;
  }
  // Rows that end exactly at the end of the file, without an end opcode, are whole.
  const Decoded d = readBytes(dir, whole);
  ASSERT_EQ(d.result, 1) << d.error;
  EXPECT_EQ(d.pixels.size(), 48u);
  EXPECT_EQ(d.pixels[47], 3);
}

// Row byte counts of the size the rule does not give, as some writers put them out, are read
// when the rule's size cannot describe the rows.
TEST_F(PictReader, RowCountsOfTheOtherSizeAreRecognised) {
  struct Case {
    const char* what;
    int opcode, rowBytes, packType, pixelSize;
    bool wideCounts;
    std::vector<Bytes> rows;
    Bytes expected;
  };
  auto ramp = [](int n, int from) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>((from + i / 3) % 200));
    return b;
  };
  Bytes planes = ramp(192, 0);  // 64 direct pixels: red, green, blue runs
  Bytes direct;
  for (int x = 0; x < 64; ++x) direct.insert(direct.end(), {planes[static_cast<size_t>(x)], planes[static_cast<size_t>(64 + x)], planes[static_cast<size_t>(128 + x)]});
  const Case cases[] = {
      {"indexed rowBytes 220 with word counts", 0x0098, 220, 0, 8, true,
       {ramp(220, 0), ramp(220, 7), Bytes(220, 3)}, [&] {
         Bytes e = ramp(220, 0), f = ramp(220, 7);
         e.insert(e.end(), f.begin(), f.end());
         e.insert(e.end(), 220, 3);
         return e;
       }()},
      {"direct rowBytes 256 with byte counts", 0x009A, 256, 4, 32, false, {planes, planes}, [&] {
         Bytes e = direct;
         e.insert(e.end(), direct.begin(), direct.end());
         return e;
       }()},
  };
  for (const Case& c : cases) {
    const auto width = static_cast<int16_t>(c.rowBytes / (c.pixelSize / 8));
    const auto height = static_cast<int16_t>(c.rows.size());
    Picture p(2, {0, 0, height, width});
    MapSpec m;
    m.opcode = c.opcode;
    m.rowBytes = c.rowBytes;
    m.bounds = m.source = m.destination = {0, 0, height, width};
    m.packType = c.packType;
    m.pixelSize = c.pixelSize;
    if (c.opcode == 0x0098) m.table = greyTable(200);
    for (const Bytes& row : c.rows) m.rows.push_back(countedRow(row, c.wideCounts ? 300 : 8));
    m.packRows = false;
    addMap(p, m);
    const Decoded d = readBytes(dir, p.end());
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    EXPECT_EQ(d.pixels, c.expected) << c.what;
  }
}

TEST_F(PictReader, HostileSizesStayInsideTheirBuffers) {
  struct Case {
    const char* what;
    Bytes file;
    int16_t numColours;
    Bytes pixels;
  };
  std::vector<Case> cases;
  {
    // 300 stored entries: the first 256 are kept and the rest passed over.
    Picture p(2, {0, 0, 1, 2});
    MapSpec m = eightBitMap(2, 1, greyTable(256), {{255, 7}});
    for (int i = 0; i < 44; ++i) m.table.push_back({1, 2, 3});
    addMap(p, m);
    cases.push_back({"colour table of 300 entries", p.end(), 256, {255, 7}});
  }
  {
    // A run reaching past the row, then literals past it: the row is cut, the next row is whole.
    Picture p(2, {0, 0, 2, 8});
    MapSpec m = eightBitMap(8, 2, greyTable(8), {});
    m.rows = {{6, 0xF0, 5, 0x02, 1, 2, 3}, {9, 0x07, 1, 2, 3, 4, 5, 6, 7, 0}};
    m.packRows = false;
    addMap(p, m);
    cases.push_back({"PackBits runs past the row", p.end(), 8, {5, 5, 5, 5, 5, 5, 5, 5, 1, 2, 3, 4, 5, 6, 7, 0}});
  }
  {
    // A packed row shorter than the row: what it does not reach is 0.
    Picture p(2, {0, 0, 1, 8});
    MapSpec m = eightBitMap(8, 1, greyTable(8), {});
    m.rows = {{3, 0x01, 4, 4}};
    m.packRows = false;
    addMap(p, m);
    cases.push_back({"packed row shorter than rowBytes", p.end(), 8, {4, 4, 0, 0, 0, 0, 0, 0}});
  }
  {
    // A pixel value past the merged palette is delivered as index 0, never past the table.
    Picture p(2, {0, 0, 1, 2});
    addMap(p, eightBitMap(2, 1, greyTable(4), {{9, 3}}));
    cases.push_back({"pixel value past the colour table", p.end(), 4, {0, 3}});
  }
  {
    // rowBytes smaller than the bounds: only the pixels the row holds are drawn.
    Picture p(2, {0, 0, 1, 12});
    MapSpec m = eightBitMap(12, 1, greyTable(8), {Bytes(8, 6)});
    m.rowBytes = 8;
    addMap(p, m);
    cases.push_back({"bounds wider than rowBytes", p.end(), 8, {6, 6, 6, 6, 6, 6, 6, 6, 0, 0, 0, 0}});
  }
  {
    // A direct map of 8-bit pixels has no table to share: its pixels are black true colour.
    Picture p(2, {0, 0, 1, 2});
    MapSpec m = eightBitMap(2, 1, {}, {{1, 2}});
    m.opcode = 0x009A;
    m.packRows = false;
    m.rows = {{1, 2}};
    addMap(p, m);
    cases.push_back({"indexed pixels without any colour table", p.end(), 0, Bytes(6, 0)});
  }
  {
    // Pixel size 3 passes the packing rules but has no layout: nothing is drawn.
    Picture p(2, {0, 0, 1, 2});
    MapSpec m = eightBitMap(2, 1, greyTable(4), {{0xFF, 0xFF}});
    m.pixelSize = 3;
    m.packRows = false;
    addMap(p, m);
    cases.push_back({"pixel size 3", p.end(), 4, {0, 0}});
  }
  for (const Case& c : cases) {
    const Decoded d = readBytes(dir, c.file);
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    EXPECT_EQ(d.numColours, c.numColours) << c.what;
    EXPECT_EQ(d.pixels, c.pixels) << c.what;
  }
}

TEST_F(PictReader, TrueColourPicturesExpandIndexedMapsThroughTheirOwnTables) {
  // A bit map beside a direct map: the bit map's white and black, an absent index black.
  Picture p(2, {0, 0, 2, 2});
  MapSpec bits;
  bits.opcode = 0x0090;
  bits.pixMap = false;
  bits.rowBytes = 2;
  bits.bounds = bits.source = bits.destination = {0, 0, 1, 2};
  bits.rows = {{0x40, 0x00}};
  bits.packRows = false;
  addMap(p, bits);
  MapSpec four = eightBitMap(2, 1, greyTable(2), {});
  four.pixelSize = 4;
  four.rowBytes = 2;
  four.rows = {{0x1E, 0x00}};  // index 1, then index 14 which the table lacks
  four.packRows = false;
  four.destination = {1, 0, 2, 2};
  addMap(p, four);
  MapSpec direct;
  direct.opcode = 0x009A;
  direct.rowBytes = 4;
  direct.bounds = direct.source = {0, 0, 1, 1};
  direct.destination = {5, 0, 6, 1};  // outside the frame: only makes the picture true colour
  direct.packType = 1;
  direct.pixelSize = 32;
  direct.rows = {{0, 1, 2, 3}};
  direct.packRows = false;
  addMap(p, direct);
  const Decoded d = readBytes(dir, p.end());
  ASSERT_EQ(d.result, 1) << d.error;
  EXPECT_EQ(d.numColours, 0);
  EXPECT_EQ(d.pixels, rgbOf({{255, 255, 255}, {0, 0, 0}, greyTable(2)[1], {0, 0, 0}}));
}

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

class PictWriter : public ::testing::Test {
 protected:
  void SetUp() override { resetErrorLatch(); }
  void TearDown() override { pictCloseWriter(); }

  // Writes the image through the band routine, 8 rows at a time, from a buffer whose rows are
  // 5 pixels longer than the image.
  Bytes write(uint16_t width, uint16_t height, int16_t colours, const Bytes& pixels) {
    const std::string name = dir.file("out.pic");
    const size_t bpp = colours > 0 ? 1 : 3;
    EXPECT_EQ(pictWriteHeader(width, height, colours, name.c_str(), palette), 1);
    const auto pitch = static_cast<uint16_t>(width + 5);
    Bytes band(static_cast<size_t>(pitch) * 8 * bpp, 0xCC);
    for (int top = 0; top < height; top += 8) {
      const int rows = std::min(8, height - top);
      for (int r = 0; r < rows; ++r) {
        std::memcpy(band.data() + static_cast<size_t>(r) * pitch * bpp,
                    pixels.data() + static_cast<size_t>(top + r) * width * bpp, width * bpp);
      }
      pictWriteBand(width, static_cast<uint16_t>(rows), pitch, band.data());
    }
    pictCloseWriter();
    EXPECT_EQ(errorFlag, 0) << errorText;
    return testsupport::readFile(name);
  }
  TempDir dir;
  Palette palette{};
};

// The header the writer puts out, built here field by field from the layout it must follow.
Bytes expectedHeader(int w, int h, int colours, const Palette& palette, int rowBytes, int pixelSize) {
  const bool tc = colours <= 0;
  Bytes b(512, 0);
  put16(b, 0);  // size: patched by the caller
  putBox(b, {0, 0, static_cast<int16_t>(h), static_cast<int16_t>(w)});
  put16(b, 0x0011);
  put16(b, 0x02FF);
  put16(b, 0x0C00);
  put16(b, tc ? 0xFFFE : 0xFFFF);
  put16(b, 0xFFFF);
  put32(b, tc ? 0x00480000 : 0);
  put32(b, tc ? 0x00480000 : 0);
  put32(b, static_cast<uint32_t>(w) << 16);
  put32(b, static_cast<uint32_t>(h) << 16);
  put32(b, 0);
  put16(b, 0x001E);
  put16(b, 0x0001);
  put16(b, 10);
  putBox(b, {0, 0, static_cast<int16_t>(h), static_cast<int16_t>(w)});
  if (tc) {
    put16(b, 0x009A);
    put32(b, 0x000000FF);
  } else {
    put16(b, rowBytes < 8 ? 0x0090 : 0x0098);
  }
  put16(b, rowBytes + 0x8000);
  putBox(b, {0, 0, static_cast<int16_t>(h), static_cast<int16_t>(w)});
  put16(b, 0);
  put16(b, tc ? 4 : 0);
  put32(b, 0);
  put32(b, 0x00480000);
  put32(b, 0x00480000);
  put16(b, tc ? 16 : 0);
  put16(b, pixelSize);
  put16(b, tc ? 3 : 1);
  put16(b, tc ? 8 : pixelSize);
  put32(b, 0);
  if (tc) {
    b.insert(b.end(), {'k', 'v', 'x', '0', 0, 0, 0, 0});
  } else {
    put32(b, 0);
    put32(b, 0);
    b.insert(b.end(), {'k', 'v', 'x', '0'});
    put16(b, 0);
    put16(b, colours - 1);
    for (int i = 0; i < colours; ++i) {
      put16(b, i);
      for (uint8_t c : palette[static_cast<size_t>(i)]) put16(b, c * 257);
    }
  }
  putBox(b, {0, 0, static_cast<int16_t>(h), static_cast<int16_t>(w)});
  putBox(b, {0, 0, static_cast<int16_t>(h), static_cast<int16_t>(w)});
  put16(b, 0);
  return b;
}

void finish(Bytes& file) {
  if (file.size() % 2 != 0) file.push_back(0);
  put16(file, 0x00FF);
  const size_t size = (file.size() - 512) & 0xFFFF;
  file[512] = static_cast<uint8_t>(size >> 8);
  file[513] = static_cast<uint8_t>(size);
}

TEST_F(PictWriter, TwoColoursAtWidthTenAreUnpackedBitRows) {
  palette[0] = {255, 255, 255};
  palette[1] = {12, 34, 56};
  const Bytes pixels = {1, 0, 0, 0, 0, 0, 0, 1, 1, 0,   // row 0: pixels 8 and 9 are 1 and 0
                        0, 1, 1, 1, 1, 1, 1, 0, 0, 1};  // row 1
  const Bytes file = write(10, 2, 2, pixels);
  Bytes expected = expectedHeader(10, 2, 2, palette, 2, 1);
  expected.insert(expected.end(), {0x81, 0x80, 0x7E, 0x40});
  finish(expected);
  EXPECT_EQ(file, expected);
}

TEST_F(PictWriter, TrueColourRowsPackRedGreenBlueRuns) {
  const Bytes pixels = {1, 2, 3, 1, 5, 6, 1, 8, 9,  // three reds alike
                        7, 7, 7, 7, 7, 7, 7, 7, 7};
  const Bytes file = write(3, 2, 0, pixels);
  Bytes expected = expectedHeader(3, 2, 0, palette, 12, 32);
  // Each row: a one-byte count, then the 9 component bytes packed.
  expected.insert(expected.end(), {9, 0xFE, 1, 5, 2, 5, 8, 3, 6, 9});
  expected.insert(expected.end(), {2, 0xF8, 7});
  finish(expected);
  EXPECT_EQ(file, expected);
}

// A true-colour row of one pixel has rowBytes 4, below the 8 from which rows are packed: it is
// stored as it is, an ignored byte and red, green, blue, and the component count says 4 so
// that readers step 4 bytes per pixel.
TEST_F(PictWriter, OnePixelWideTrueColourRowsAreUnpacked) {
  const Bytes file = write(1, 3, 0, {1, 2, 3, 40, 50, 60, 250, 128, 7});
  Bytes expected = expectedHeader(1, 3, 0, palette, 4, 32);
  const size_t componentCount = expected.size() - 8 - 8 - 2 - 8 - 4 - 2 - 2;  // back from the mode
  ASSERT_EQ(expected[componentCount], 0);
  ASSERT_EQ(expected[componentCount + 1], 3);
  expected[componentCount + 1] = 4;
  expected.insert(expected.end(), {0, 1, 2, 3, 0, 40, 50, 60, 0, 250, 128, 7});
  finish(expected);
  EXPECT_EQ(file, expected);
}

TEST_F(PictWriter, LayoutFollowsTheColourCountAndWidth) {
  struct Case {
    const char* what;
    int colours;
    uint16_t width;
    int pixelSize, rowBytes, opcode;
  };
  const Case cases[] = {
      {"2 colours, width 10", 2, 10, 1, 2, 0x0090},
      {"2 colours, width 64", 2, 64, 1, 8, 0x0098},
      {"3 colours", 3, 9, 2, 4, 0x0090},
      {"4 colours, width 32", 4, 32, 2, 8, 0x0098},
      {"5 colours", 5, 3, 4, 2, 0x0090},
      {"16 colours, width 16", 16, 16, 4, 8, 0x0098},
      {"16 colours, width 600", 16, 600, 4, 300, 0x0098},
      {"17 colours", 17, 7, 8, 8, 0x0098},
      {"33 colours", 33, 5, 8, 6, 0x0090},
      {"256 colours, width 101", 256, 101, 8, 102, 0x0098},
      {"256 colours, width 251", 256, 251, 8, 252, 0x0098},
      {"true colour, width 100", 0, 100, 32, 400, 0x009A},
      {"true colour, width 62", -24, 62, 32, 248, 0x009A},
      {"one colour", 1, 40, 0, 0, 0x0090},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t height = 3;
    const bool tc = c.colours <= 0;
    Bytes pixels(static_cast<size_t>(c.width) * height * (tc ? 3 : 1));
    for (size_t i = 0; i < pixels.size(); ++i) {
      pixels[i] = static_cast<uint8_t>(tc ? i * 7 : (i * 5 / 3) % std::max(c.colours, 1));
    }
    for (int i = 0; i < 256; ++i) palette[static_cast<size_t>(i)] = {static_cast<uint8_t>(i), 1, 2};
    const Bytes file = write(c.width, height, static_cast<int16_t>(c.colours), pixels);
    const Bytes header = expectedHeader(c.width, height, c.colours, palette, c.rowBytes, c.pixelSize);
    ASSERT_GT(file.size(), header.size());
    Bytes head(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(header.size()));
    head[512] = head[513] = 0;
    EXPECT_EQ(head, header);
    // The rows: as they are for 0x0090, else a count of the packed bytes before each.
    size_t at = header.size();
    for (int y = 0; y < height; ++y) {
      Bytes unpacked;
      const uint8_t* in = pixels.data() + static_cast<size_t>(y) * c.width * (tc ? 3 : 1);
      if (tc) {
        for (int k = 0; k < 3; ++k) {
          for (int x = 0; x < c.width; ++x) unpacked.push_back(in[3 * x + k]);
        }
      } else {
        unpacked.assign(static_cast<size_t>(c.rowBytes), 0);
        for (int x = 0; c.pixelSize > 0 && x < c.width; ++x) {
          const int bit = x * c.pixelSize;
          unpacked[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(in[x] << (8 - c.pixelSize - bit % 8));
        }
      }
      Bytes stored = unpacked;
      if (c.opcode != 0x0090) stored = countedRow(unpacked, c.rowBytes);
      ASSERT_LE(at + stored.size(), file.size()) << "row " << y;
      EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                      file.begin() + static_cast<std::ptrdiff_t>(at + stored.size())),
                stored)
          << "row " << y;
      at += stored.size();
    }
    if (at % 2 != 0) {
      EXPECT_EQ(file[at], 0);
      ++at;
    }
    EXPECT_EQ(file.size(), at + 2);
    EXPECT_EQ(file[at], 0x00);
    EXPECT_EQ(file[at + 1], 0xFF);
    EXPECT_EQ(file[512] << 8 | file[513], static_cast<int>((file.size() - 512) & 0xFFFF));
  }
}

TEST_F(PictWriter, PictureSizeIsKeptModulo65536) {
  // Noise does not pack: 300 x 100 true-colour pixels make a file of about 90,000 bytes.
  const Bytes pixels = testsupport::photoPixels(300, 100, 7);
  Bytes noisy = pixels;
  for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  const Bytes file = write(300, 100, 0, noisy);
  ASSERT_GT(file.size(), 65536u + 512u);
  EXPECT_EQ(file.size() % 2, 0u);
  EXPECT_EQ(file[file.size() - 2], 0x00);
  EXPECT_EQ(file[file.size() - 1], 0xFF);
  EXPECT_EQ(file[512] << 8 | file[513], static_cast<int>((file.size() - 512) % 65536));
}

// Everything written reads back through the reader to the same pixels and palette.
TEST_F(PictWriter, EveryKindReadsBackExactly) {
  struct Case {
    int colours;
    uint16_t width;
  };
  std::vector<Case> cases;
  for (int colours : {1, 2, 3, 5, 16, 17, 33, 256}) {
    for (uint16_t width : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 250, 251, 499, 500, 501, 1001}) cases.push_back({colours, width});
  }
  for (uint16_t width : {1, 2, 3, 62, 63, 64, 250, 2720}) cases.push_back({0, width});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.colours) + " colours, width " + std::to_string(c.width));
    const uint16_t height = 11;
    const Bytes photo = testsupport::photoPixels(c.width, height, c.width);
    Bytes pixels;
    if (c.colours <= 0) {
      pixels = photo;
    } else {
      for (size_t i = 0; i < photo.size(); i += 3) pixels.push_back(static_cast<uint8_t>((photo[i] ^ photo[i + 1]) % c.colours));
    }
    for (int i = 0; i < 256; ++i) {
      palette[static_cast<size_t>(i)] = {static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 11)};
    }
    write(c.width, height, static_cast<int16_t>(c.colours), pixels);
    const Decoded d = readPicture(dir.file("out.pic"));
    ASSERT_EQ(d.result, 1) << d.error;
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, height);
    EXPECT_EQ(d.numColours, c.colours <= 0 ? 0 : c.colours);
    EXPECT_EQ(d.pixels, pixels);
    for (int i = 0; i < c.colours; ++i) EXPECT_EQ(d.palette[static_cast<size_t>(i)], palette[static_cast<size_t>(i)]) << i;
  }
}

TEST_F(PictWriter, FailuresLatchTheirMessages) {
  const std::string missingDir = dir.file("no/such/dir.pic");
  EXPECT_EQ(pictWriteHeader(4, 4, 16, missingDir.c_str(), palette), 0);
  EXPECT_STREQ(errorText, "can't open PICT output file/n");
  const uint8_t px[16] = {};
  pictWriteBand(4, 1, 4, px);  // nothing to write to; harmless
  pictCloseWriter();
  EXPECT_FALSE(testsupport::fileExists(missingDir));

  // Heights the frame's signed fields cannot hold are refused before any file exists.
  resetErrorLatch();
  const std::string tall = dir.file("tall.pic");
  EXPECT_EQ(pictWriteHeader(4, 40000, 0, tall.c_str(), palette), 0);
  EXPECT_STREQ(errorText, "PICT pictures can be at most 32767 rows high\n");
  EXPECT_FALSE(testsupport::fileExists(tall));
}

TEST_F(PictWriter, FullDiskIsReported) {
  if (!testsupport::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char* what;
    int16_t colours;
    uint16_t width;
  };
  const Case cases[] = {{"unpacked rows", 2, 10}, {"packed rows", 256, 400}, {"true colour", 0, 400}};
  for (const Case& c : cases) {
    resetErrorLatch();
    ASSERT_EQ(pictWriteHeader(c.width, 64, c.colours, "/dev/full", palette), 1) << c.what;
    const Bytes band(static_cast<size_t>(c.width) * 8 * 3, 0x5A);
    for (int i = 0; i < 8 && errorFlag == 0; ++i) pictWriteBand(c.width, 8, c.width, band.data());
    pictCloseWriter();
    EXPECT_STREQ(errorText, "error writing PICT file (disk full?)\n") << c.what;
  }
}

}  // namespace
