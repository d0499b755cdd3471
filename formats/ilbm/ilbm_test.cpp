// The ILBM reader and writer through their entry points: bit planes, ByteRun1, masks, the palette
// rules (colour map, grey ramp, extra-half-brite), HAM and sliced HAM, 24 planes, the chunk walk
// on hostile lengths, and the layout of the files written.
#include <gtest/gtest.h>

#include "formats/ilbm/ilbm_testfiles.h"
#include "image/byteorder.h"

namespace {

using namespace ilbmtest;
using testsupport::TempDir;

// Both flags are bits of the big-endian CAMG value. They can be set together, which the longer
// CAMG in ChunkWalk relies on.
constexpr uint32_t HAM = 0x800;
constexpr uint32_t EHB = 0x80;

// Narrows each value to its low eight bits, so it suits palette indices up to 255. The 24-plane
// test, whose values are wider, splits them into three bytes itself.
Bytes toBytes(const std::vector<uint32_t>& v) { return Bytes(v.begin(), v.end()); }

// ---------------------------------------------------------------------------------------------
// Palette images

TEST(IlbmRead, PaletteImagesDecodeToTheirIndices) {
  // The header values are given in the order width, height, planes, masking, compression.
  struct Case {
    const char* what;
    Header h;
  };
  // Plane rows are padded to whole 16-bit words: width 17 takes two words, four bytes, and width 1
  // still takes two bytes. Masking 1 adds a stored plane after the bit planes of a row, while
  // masking 2 adds nothing, so confusing them would shift the rows that follow.
  const Case cases[] = {
      {"1 plane, one pixel wide", {1, 3, 1, 0, 0}},
      {"2 planes, width 17 spans two plane-row words", {17, 5, 2, 0, 1}},
      {"5 planes ByteRun1 over two bands", {33, 9, 5, 0, 1}},
      {"8 planes uncompressed with a mask plane", {40, 10, 8, 1, 0}},
      {"4 planes ByteRun1 with a mask plane, 17 rows", {19, 17, 4, 1, 1}},
      {"masking 2 (transparent colour) stores no plane", {16, 3, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The map gets an entry for every value the planes can express, 32 for 5 planes, so the check
    // for pixel values outside the map cannot fire here.
    const int colours = 1 << c.h.planes;
    const Palette pal = distinctPalette(colours);
    const auto values = pattern(static_cast<size_t>(c.h.width) * c.h.height, static_cast<uint32_t>(colours));
    const Decoded d = decode(form(bmhd(c.h) + cmap(firstColours(pal, colours)) + body(c.h, values)));
    // A refused file has no palette or pixels worth comparing, so the test stops here. ASSERT
    // leaves the whole test function, which means the remaining cases do not run either.
    ASSERT_EQ(d.status, 1);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.width, c.h.width);
    EXPECT_EQ(d.height, c.h.height);
    EXPECT_EQ(d.numColours, colours);
    for (int i = 0; i < colours; ++i) EXPECT_EQ(d.palette[static_cast<size_t>(i)], pal[static_cast<size_t>(i)]);
    EXPECT_EQ(d.pixels, toBytes(values));
  }
}

// The same pixels are stored twice under headers that differ only in masking. If the mask were
// taken for a fourth bit plane the indices would gain 8, and if it were not skipped the later
// plane rows would be read from the wrong place.
TEST(IlbmRead, MaskPlaneIsDropped) {
  const Header plain{21, 4, 3, 0, 1};
  Header masked = plain;
  masked.masking = 1;
  const auto values = pattern(21 * 4, 8);
  const Bytes map = cmap(firstColours(distinctPalette(8), 8));
  const Decoded a = decode(form(bmhd(plain) + map + body(plain, values)));
  const Decoded b = decode(form(bmhd(masked) + map + body(masked, values, 0xFF)));
  ASSERT_EQ(a.status, 1);
  ASSERT_EQ(b.status, 1);
  EXPECT_EQ(b.pixels, a.pixels);
  EXPECT_EQ(b.pixels, toBytes(values));
}

// Without a CMAP the reader makes up 2^planes greys spread evenly from 0 to 255. With 4 planes the
// step is 255 / 15 = 17, with 8 planes the grey equals the index, and with 0 planes the single
// entry is black.
TEST(IlbmRead, GreyRampWithoutColourMap) {
  struct Case {
    int planes;
    std::vector<uint8_t> greys;  // expected entries 0 onward
  };
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  const Case cases[] = {
      {0, {0}},
      {1, {0, 255}},
      {4, {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255}},
      {8, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planes);
    const Header h{9, 2, c.planes, 0, 0};
    // 18 is the 9 x 2 pixels of the header, and the number of greys is the limit handed on for the
    // values.
    const auto values = pattern(18, static_cast<uint32_t>(c.greys.size()));
    const Decoded d = decode(form(bmhd(h) + body(h, values)));
    ASSERT_EQ(d.status, 1);
    ASSERT_EQ(d.numColours, static_cast<int>(c.greys.size()));
    for (size_t i = 0; i < c.greys.size(); ++i) {
      EXPECT_EQ(d.palette[i], (PaletteEntry{c.greys[i], c.greys[i], c.greys[i]})) << i;
    }
    EXPECT_EQ(d.pixels, toBytes(values));
  }
}

// The flag appends a half-bright copy of the colour map right behind it, so the count becomes
// twice the map size, capped at 256. The doubling follows the map and not the planes: 5 planes
// with 32 colours still report 64, although a pixel cannot reach the upper half.
TEST(IlbmRead, ExtraHalfBrite) {
  struct Case {
    const char* what;
    int planes;
    int mapColours;
    int numColours;
  };
  // A map of 200 colours has room for only 56 halves, so entries 200 to 255 come from colours 0 to
  // 55. A full map of 256 leaves no room, and the loop over the halves below runs zero times.
  const Case cases[] = {
      {"5 planes, 32 colours", 5, 32, 64},
      {"6 planes, 32 colours: values 32 to 63 take the halves", 6, 32, 64},
      {"200 colours stop at 256 entries", 8, 200, 256},
      {"256 colours gain nothing", 8, 256, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Header h{12, 3, c.planes, 0, 1};
    const Palette pal = distinctPalette(c.mapColours, 1);
    // Pixel values reach only as far as the planes allow.
    const auto values = pattern(36, static_cast<uint32_t>(std::min(c.numColours, 1 << c.planes)));
    const Decoded d = decode(form(bmhd(h) + camg(EHB) + cmap(firstColours(pal, c.mapColours)) + body(h, values)));
    ASSERT_EQ(d.status, 1);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.numColours, c.numColours);
    for (int i = 0; i < c.mapColours; ++i) EXPECT_EQ(d.palette[static_cast<size_t>(i)], pal[static_cast<size_t>(i)]);
    for (int i = c.mapColours; i < c.numColours; ++i) {
      // The source of a half lies exactly one map size lower. With 200 colours, entry 255 is half
      // of entry 55. The halves round down, so a component of 255 becomes 127.
      const PaletteEntry& s = pal[static_cast<size_t>(i - c.mapColours)];
      EXPECT_EQ(d.palette[static_cast<size_t>(i)],
                (PaletteEntry{static_cast<uint8_t>(s[0] / 2), static_cast<uint8_t>(s[1] / 2), static_cast<uint8_t>(s[2] / 2)}))
          << i;
    }
    EXPECT_EQ(d.pixels, toBytes(values));
  }
}

// ---------------------------------------------------------------------------------------------
// HAM

uint32_t ham6(int control, int d) { return static_cast<uint32_t>(control << 4 | d); }
// With 8 planes the two control bits sit above six data bits: ham8(2, 63) is 191.
uint32_t ham8(int control, int d) { return static_cast<uint32_t>(control << 6 | d); }
// With 5 planes the control keeps its two bits and the data shrinks to three: ham5(3, 4) is 28.
uint32_t ham5(int control, int d) { return static_cast<uint32_t>(control << 3 | d); }

// Control 0 takes a whole colour from the map or the grey ramp. Controls 1, 2 and 3 keep the pixel
// to the left and replace its blue, red or green with the scaled data bits. The expected bytes are
// written out by hand, so they do not depend on any formula shared with the reader.
TEST(IlbmRead, HoldAndModify) {
  // Colour map entries distinct from any grey and from the modified values.
  Palette map{};
  // Entry i is (10 + i, 100 + i, 200 - i), so its three components differ for all 64 entries. A
  // map colour therefore cannot be mistaken for the grey fallback.
  for (int i = 0; i < 64; ++i) map[static_cast<size_t>(i)] = {static_cast<uint8_t>(10 + i), static_cast<uint8_t>(100 + i), static_cast<uint8_t>(200 - i)};
  struct Case {
    const char* what;
    int planes;
    int mapColours;
    std::vector<uint32_t> row0, row1;
    // Three bytes per pixel in the order red, green, blue, so a row of five pixels has fifteen.
    Bytes rgb0, rgb1;
  };
  // In the first case row 0 ends on (255, 119, 51), and row 1 opens with blue 17 and expects (0,
  // 0, 17). A colour carried over from the row above would give (255, 119, 17). Scaling rounds
  // down: six bits of 40 give 40 * 255 / 63 = 161, three bits of 4 give 4 * 255 / 7 = 145. The
  // 15-colour case expects grey 85 for data 5 although the map has an entry 5, because the map is
  // used only when it covers all 16 data values.
  const Case cases[] = {
      {"HAM6 with a colour map; each row starts from black",
       6,
       16,
       {ham6(2, 15), ham6(0, 5), ham6(2, 15), ham6(1, 3), ham6(3, 7)},
       {ham6(1, 1), ham6(3, 2), ham6(2, 4), ham6(0, 15), ham6(0, 0)},
       {255, 0, 0, 15, 105, 195, 255, 105, 195, 255, 105, 51, 255, 119, 51},
       {0, 0, 17, 0, 34, 17, 68, 34, 17, 25, 115, 185, 10, 100, 200}},
      {"HAM6 without a colour map: control 0 gives grey d * 17",
       6,
       0,
       {ham6(0, 5), ham6(1, 15), ham6(0, 15), ham6(2, 1), ham6(0, 0)},
       {ham6(3, 8), ham6(0, 1), ham6(0, 2), ham6(0, 3), ham6(0, 4)},
       {85, 85, 85, 85, 85, 255, 255, 255, 255, 17, 255, 255, 0, 0, 0},
       {0, 136, 0, 17, 17, 17, 34, 34, 34, 51, 51, 51, 68, 68, 68}},
      {"HAM6 with a colour map of 15 colours or fewer takes the grey",
       6,
       15,
       {ham6(0, 5), ham6(0, 14), ham6(3, 0), ham6(0, 1), ham6(0, 2)},
       {ham6(0, 0), ham6(0, 0), ham6(0, 0), ham6(0, 0), ham6(0, 3)},
       {85, 85, 85, 238, 238, 238, 238, 0, 238, 17, 17, 17, 34, 34, 34},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 51, 51, 51}},
      {"HAM8 with a colour map",
       8,
       64,
       {ham8(0, 40), ham8(2, 63), ham8(1, 21), ham8(3, 1), ham8(0, 63)},
       {ham8(3, 63), ham8(0, 0), ham8(0, 1), ham8(1, 63), ham8(2, 0)},
       {50, 140, 160, 255, 140, 160, 255, 140, 85, 255, 4, 85, 73, 163, 137},
       {0, 255, 0, 10, 100, 200, 11, 101, 199, 11, 101, 255, 0, 101, 255}},
      {"HAM8 without a colour map: grey d * 255 / 63",
       8,
       0,
       {ham8(0, 40), ham8(2, 63), ham8(1, 21), ham8(3, 1), ham8(0, 63)},
       {ham8(0, 1), ham8(0, 2), ham8(0, 3), ham8(0, 4), ham8(0, 62)},
       {161, 161, 161, 255, 161, 161, 255, 161, 85, 255, 4, 85, 255, 255, 255},
       {4, 4, 4, 8, 8, 8, 12, 12, 12, 16, 16, 16, 250, 250, 250}},
      {"HAM with 5 planes: three data bits, scaled by 255 / 7",
       5,
       16,
       {ham5(0, 3), ham5(2, 7), ham5(1, 1), ham5(3, 4), ham5(0, 0)},
       {ham5(3, 7), ham5(0, 7), ham5(2, 2), ham5(1, 5), ham5(0, 1)},
       {13, 103, 197, 255, 103, 197, 255, 103, 36, 255, 145, 36, 10, 100, 200},
       {0, 255, 0, 17, 107, 193, 72, 107, 193, 72, 107, 182, 11, 101, 199}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Header h{5, 2, c.planes, 0, 1};
    std::vector<uint32_t> values = c.row0;
    values.insert(values.end(), c.row1.begin(), c.row1.end());
    // With no colours the CMAP chunk is left out altogether, not written with length zero.
    const Bytes map_ = c.mapColours > 0 ? cmap(firstColours(map, c.mapColours)) : Bytes();
    const Decoded d = decode(form(bmhd(h) + camg(HAM) + map_ + body(h, values)));
    ASSERT_EQ(d.status, 1);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.numColours, 0);  // delivered as true colour
    EXPECT_EQ(d.pixels, c.rgb0 + c.rgb1);
  }
}

// Palette p, entry d of a sliced-HAM chunk: a colour word that tells both apart.
uint16_t shamWord(uint32_t p, uint32_t d) { return static_cast<uint16_t>((p % 16) << 8 | ((p / 16) % 16) << 4 | d); }

// The chunk is a two-byte version followed by 32 bytes per palette: sixteen big-endian words with
// one nibble each for red, green and blue.
Bytes shamChunk(uint32_t palettes) {
  Bytes b;
  appendBE16(b, 0);  // version
  for (uint32_t p = 0; p < palettes; ++p) {
    // The palette number goes into red (low nibble) and green (high nibble) and the entry into
    // blue. Palette 199, entry 7 is 0x7C7, so a wrong palette or a wrong entry shows up in the
    // decoded colour.
    for (uint32_t d = 0; d < 16; ++d) appendBE16(b, shamWord(p, d));
  }
  return chunk("SHAM", b);
}

// The rows are shared out evenly over the palettes in the chunk, and the files carry no CMAP, so
// the colours can come only from the SHAM palettes.
TEST(IlbmRead, SlicedHamChoosesAPalettePerGroupOfRows) {
  struct Case {
    const char* what;
    uint16_t height;
    uint32_t palettes;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    uint32_t (*paletteOfRow)(uint32_t row);
  };
  // With 3 palettes for 200 rows each one serves 200 / 3 = 66 rows. Rows 198 and 199 would compute
  // palette 3, which does not exist, so the expectation clamps to 2. With more palettes than rows
  // the group is still one row, and the surplus palettes stay unused.
  const Case cases[] = {
      {"200 rows, 200 palettes: palette r", 200, 200, [](uint32_t r) { return r; }},
      {"200 rows, 100 palettes: palette r / 2", 200, 100, [](uint32_t r) { return r / 2; }},
      {"200 rows, 3 palettes: the rows past them keep the last", 200, 3,
       [](uint32_t r) { return std::min<uint32_t>(r / 66, 2); }},
      {"10 rows, 25 palettes: one per row", 10, 25, [](uint32_t r) { return r; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Header h{3, c.height, 6, 0, 1};
    std::vector<uint32_t> values;
    Bytes expected;
    for (uint32_t r = 0; r < c.height; ++r) {
      // The two lookups in a row use entries that add up to 15, so all sixteen entries are visited
      // as the rows advance. Row 3 reads entries 3 and 12.
      const uint32_t d0 = r % 16, d1 = 15 - r % 16;
      values.insert(values.end(), {ham6(0, static_cast<int>(d0)), ham6(1, 2), ham6(0, static_cast<int>(d1))});
      const uint32_t p = c.paletteOfRow(r);
      const uint16_t w0 = shamWord(p, d0), w1 = shamWord(p, d1);
      // A nibble times 17 widens to a full byte, 15 becoming 255. Row 199 with its own palette
      // reads 0x7C7 and expects (119, 204, 119).
      expected.insert(expected.end(), {static_cast<uint8_t>((w0 >> 8 & 15) * 17), static_cast<uint8_t>((w0 >> 4 & 15) * 17),
                                       static_cast<uint8_t>((w0 & 15) * 17)});
      // The middle pixel holds red and green from the first one and sets blue to 2 * 17 = 34, so
      // modifying has to work on top of a colour from a sliced palette.
      expected.insert(expected.end(), {static_cast<uint8_t>((w0 >> 8 & 15) * 17), static_cast<uint8_t>((w0 >> 4 & 15) * 17), 34});
      expected.insert(expected.end(), {static_cast<uint8_t>((w1 >> 8 & 15) * 17), static_cast<uint8_t>((w1 >> 4 & 15) * 17),
                                       static_cast<uint8_t>((w1 & 15) * 17)});
    }
    const Decoded d = decode(form(bmhd(h) + camg(HAM) + shamChunk(c.palettes) + body(h, values)));
    ASSERT_EQ(d.status, 1);
    EXPECT_EQ(d.error, "");
    // The row comparison below indexes into the decoded pixels, so a short result must stop the
    // test before that.
    ASSERT_EQ(d.pixels.size(), expected.size());
    for (uint32_t r = 0; r < c.height; ++r) {
      // Nine bytes are one row of three pixels. Comparing row by row lets a failure name the row
      // where the palette choice went wrong.
      ASSERT_EQ(Bytes(d.pixels.begin() + r * 9, d.pixels.begin() + r * 9 + 9),
                Bytes(expected.begin() + r * 9, expected.begin() + r * 9 + 9))
          << "row " << r;
    }
  }
}

// A palette counts only when all its 32 bytes are present. Otherwise the reader falls back to the
// colour map, so data 7 gives (7, 50, 60).
TEST(IlbmRead, SlicedHamWithoutAWholePaletteIsPlainHam) {
  Palette map{};
  for (int i = 0; i < 16; ++i) map[static_cast<size_t>(i)] = {static_cast<uint8_t>(i), 50, 60};
  const Header h{2, 1, 6, 0, 0};
  const Bytes versionOnly = chunk("SHAM", Bytes{0, 0});
  // 31 bytes are one short of a palette. The fill is chosen to be visible: the word 0x0F0F would
  // decode to (255, 0, 255), which the map does not contain.
  const Bytes partial = chunk("SHAM", Bytes(2 + 31, 0x0F));
  for (const Bytes& sham : {versionOnly, partial}) {
    const Decoded d = decode(form(bmhd(h) + camg(HAM) + cmap(firstColours(map, 16)) + sham + body(h, {ham6(0, 7), ham6(0, 2)})));
    ASSERT_EQ(d.status, 1);
    EXPECT_EQ(d.pixels, (Bytes{7, 50, 60, 2, 50, 60}));
  }
}

TEST(IlbmRead, SlicedHamPalettesHoldSixteenColours) {
  // With 8 planes the data values above 15 have no palette entry and take the colour map.
  Palette map{};
  // Map entry 16 is (16, 1, 2), while entry 15 of SHAM palette 0 is the word 0x00F, blue 255. The
  // two expected pixels thus show which table answered, and that the limit lies between data 15
  // and 16.
  for (int i = 0; i < 64; ++i) map[static_cast<size_t>(i)] = {static_cast<uint8_t>(i), 1, 2};
  const Header h{2, 1, 8, 0, 0};
  const Decoded d = decode(form(bmhd(h) + camg(HAM) + cmap(firstColours(map, 64)) + shamChunk(1) +
                                body(h, {ham8(0, 15), ham8(0, 16)})));
  ASSERT_EQ(d.status, 1);
  EXPECT_EQ(d.pixels, (Bytes{0, 0, 255, 16, 1, 2}));
}

// ---------------------------------------------------------------------------------------------
// 24 planes

TEST(IlbmRead, TwentyFourPlanesAreRedGreenBlue) {
  struct Case {
    const char* what;
    Header h;
  };
  const Case cases[] = {
      {"ByteRun1", {21, 10, 24, 0, 1}},
      {"uncompressed with a mask plane", {16, 3, 24, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The limit 1 << 24 lets the values use all 24 planes.
    const auto values = pattern(static_cast<size_t>(c.h.width) * c.h.height, 1u << 24, 3);
    Bytes rgb;
    // Planes 0 to 7 hold red, 8 to 15 green and 16 to 23 blue, lowest bit first. The value
    // 0x030201 is the pixel (1, 2, 3).
    for (uint32_t v : values) rgb.insert(rgb.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)});
    // The small colour map is there to be ignored: the result must still report 0 colours and
    // deliver three bytes per pixel.
    const Decoded d = decode(form(bmhd(c.h) + cmap(firstColours(distinctPalette(4), 4)) + body(c.h, values)));
    ASSERT_EQ(d.status, 1);
    EXPECT_EQ(d.numColours, 0);
    EXPECT_EQ(d.pixels, rgb);
  }
}

// ---------------------------------------------------------------------------------------------
// ByteRun1 details and the chunk walk

TEST(IlbmRead, ByteRun1PacketsPastThePlaneRowAreDropped) {
  // Two planes of one 2-byte row each. Plane 0: a no-op header, then four copies of AA, two of
  // them beyond the row. Plane 1: three literal bytes, the last beyond the row. Row 2: plane 0
  // two zero bytes, plane 1 the literals FF 00 (pixels 0 to 7 get value 2).
  const Header h{16, 2, 2, 0, 1};
  // Headers are signed: 0xFD is -3 and means 1 + 3 = 4 copies, 0x02 means three literals. Surplus
  // bytes are dropped from the output but must still be consumed. If the literal 0x55 were left in
  // the input it would be taken for the next packet header, and the second row would decode
  // wrongly.
  const Bytes data = {0x80, 0xFD, 0xAA, 0x02, 0x0F, 0xF0, 0x55, 0xFF, 0x00, 0x01, 0xFF, 0x00};
  const Decoded d = decode(form(bmhd(h) + cmap(firstColours(distinctPalette(4), 4)) + chunk("BODY", data)));
  ASSERT_EQ(d.status, 1);
  ASSERT_EQ(d.error, "");
  Bytes expected;
  for (int x = 0; x < 16; ++x) {
    // The leftmost pixel is the top bit, and plane 1 weighs 2. At x = 4 both 0xAAAA and 0x0FF0
    // have bit 11 set, so the index is 3.
    const int b0 = (0xAAAA >> (15 - x)) & 1, b1 = (0x0FF0 >> (15 - x)) & 1;
    expected.push_back(static_cast<uint8_t>(b0 | b1 << 1));
  }
  for (int x = 0; x < 16; ++x) expected.push_back(x < 8 ? 2 : 0);
  EXPECT_EQ(d.pixels, expected);
}

TEST(IlbmRead, ChunkWalk) {
  const Header h{7, 3, 2, 0, 1};
  const Palette pal = distinctPalette(4);
  const Bytes map = cmap(firstColours(pal, 4));
  const auto values = pattern(21, 4);
  const Bytes img = body(h, values);
  // Read as a 16-bit number these bytes would be the HAM flag, and HAM with 2 planes is refused.
  // The case therefore fails visibly if a short CAMG is not ignored.
  Bytes camgTwoBytes = chunk("CAMG", Bytes{0x08, 0x00});
  // Three extra bytes make the length 23, so the walk has to skip both the rest of the chunk and a
  // pad byte.
  Bytes bmhdLong = chunk("BMHD", bmhdData(h) + Bytes{0xEE, 0xEE, 0xEE});
  // The flags are in the last four bytes, 0x0880, which is HAM and EHB together. Reading anything
  // but the first four would change the outcome.
  Bytes camgLong = chunk("CAMG", Bytes{0, 0, 0, 0, 0, 0, 0x08, 0x80});
  Bytes cmap300 = cmap(std::vector<PaletteEntry>(300, PaletteEntry{9, 9, 9}));
  // Dropping the eight header bytes leaves an even amount of data, and one more byte makes the
  // length odd. The last argument leaves out the pad, so stepping over it would go one byte beyond
  // the end of the file.
  Bytes oddBody = chunk("BODY", Bytes(img.begin() + 8, img.end()) + Bytes{0x42}, -1, false);
  struct Case {
    const char* what;
    Bytes file;
    int numColours;
  };
  // All files describe the same image, so one set of expectations serves the whole table. In the
  // 300-colour case two CMAP chunks follow each other, and the later one wins: 4 colours, not 256.
  const Case cases[] = {
      {"an odd-length chunk is followed by its pad byte", form(bmhd(h) + chunk("ANNO", {'a', 'b', 'c'}) + map + img), 4},
      {"pad byte of an odd chunk is not data", form(chunk("XY Z", {1}) + bmhd(h) + chunk("ABCD", {'q'}) + map + img), 4},
      {"a longer BMHD: the rest is skipped", form(bmhdLong + map + img), 4},
      {"a longer CAMG: the first four bytes count", form(bmhd(h) + camgLong + map + img), 4},
      {"a CAMG of two bytes carries no flags", form(bmhd(h) + camgTwoBytes + map + img), 4},
      {"colour map and flags after the BODY", form(bmhd(h) + img + map + camg(0)), 4},
      {"a colour map of 300 colours keeps 256 and the walk goes on", form(bmhd(h) + cmap300 + map + img), 4},
      {"a form longer than the file", form(bmhd(h) + map + img, 100000), 4},
      {"the last odd chunk without its pad byte", form(bmhd(h) + map + oddBody), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = decode(c.file);
    ASSERT_EQ(d.status, 1) << d.error;
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.numColours, c.numColours);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d.palette[static_cast<size_t>(i)], pal[static_cast<size_t>(i)]);
    EXPECT_EQ(d.pixels, toBytes(values));
  }

  // Here the oversized map is the only one, so its cap of 256 entries becomes visible in the
  // result.
  const Decoded big = decode(form(bmhd(Header{7, 3, 8, 0, 1}) + cmap300 + body(Header{7, 3, 8, 0, 1}, pattern(21, 256))));
  ASSERT_EQ(big.status, 1);
  EXPECT_EQ(big.numColours, 256);
}

TEST(IlbmRead, ShortHeaderFieldsCountAsZero) {
  // Nine header bytes: width, height, position and planes. No mask, no compression.
  const Header h{5, 2, 3, 0, 0};
  const Bytes full = bmhdData(h);
  // The cut falls just before the masking and compression bytes. Both are zero in the header used
  // for the body, so the pixel data matches what the reader must assume.
  const Bytes nine(full.begin(), full.begin() + 9);
  const auto values = pattern(10, 8);
  const Decoded d = decode(form(chunk("BMHD", nine) + cmap(firstColours(distinctPalette(8), 8)) + body(h, values)));
  ASSERT_EQ(d.status, 1);
  EXPECT_EQ(d.pixels, toBytes(values));
}

// Success cannot be told from the status alone. Problems found in the chunk structure or the
// format give status 0, while bad pixel data gives status 1 together with an error text. Both
// kinds must leave the buffer untouched.
TEST(IlbmRead, RefusalsAndHostileLengths) {
  const Header h{7, 3, 2, 0, 0};
  const Bytes map = cmap(firstColours(distinctPalette(4), 4));
  const Bytes img = body(h, pattern(21, 4));
  Header h24 = h;
  h24.planes = 24;
  Header compression2 = h;
  compression2.compression = 2;
  Header planes12 = h;
  planes12.planes = 12;
  Header planes2 = h;
  Header planes9 = h;
  planes9.planes = 9;
  const Bytes bodyData(img.begin() + 8, img.end());
  // The image needs 2 bytes x 2 planes x 3 rows = 12 bytes, and this chunk declares 11. Neither
  // its pad byte nor the contents of a following chunk may stand in for the missing one.
  const Bytes shortBody = chunk("BODY", Bytes(bodyData.begin(), bodyData.end() - 1));
  // The header 0x01 announces two literal bytes, but only one follows before the chunk ends.
  const Bytes packedCut = chunk("BODY", Bytes{0x01, 0xAA});  // the row needs two plane rows
  Header packed = h;
  packed.compression = 1;
  struct Case {
    const char* what;
    Bytes file;
    std::string error;
    int status;
  };
  // The form length 4 + 28 + 20 + 10 covers the type, BMHD and CMAP, then the BODY header and just
  // two bytes of its data, although the file holds them all. The huge lengths test the bounds
  // arithmetic: 0xFFFFFFFF plus a position would wrap in 32 bits. A chunk that overruns both
  // limits is reported against the form, so the cases that name the file declare a form longer
  // than the chunk.
  const Case cases[] = {
      {"no BMHD", form(map + img), "BMHD chunk not found\n", 0},
      {"no BODY", form(bmhd(h) + map), "BODY chunk not found\n", 0},
      {"neither: BMHD is reported", form(map), "BMHD chunk not found\n", 0},
      {"width 0", form(bmhd(Header{0, 3, 2, 0, 0}) + map + img), "BMHD chunk not found\n", 0},
      {"empty form", form(Bytes()), "BMHD chunk not found\n", 0},
      {"header only", Bytes{'F', 'O', 'R', 'M', 0, 0}, "BMHD chunk not found\n", 0},
      {"compression 2", form(bmhd(compression2) + map + img), "ILBM compression type 2 not supported\n", 0},
      {"12 planes", form(bmhd(planes12) + img), "ILBM images with 12 planes not supported\n", 0},
      {"HAM with 2 planes", form(bmhd(planes2) + camg(HAM) + img), "ILBM HAM images with 2 planes not supported\n", 0},
      {"HAM with 9 planes", form(bmhd(planes9) + camg(HAM) + img), "ILBM HAM images with 9 planes not supported\n", 0},
      {"HAM with 24 planes", form(bmhd(h24) + camg(HAM) + img), "ILBM HAM images with 24 planes not supported\n", 0},
      {"BODY past the end of the form", form(bmhd(h) + map + img, 4 + 28 + 20 + 10), "ILBM BODY chunk runs past the end of the form\n", 0},
      {"CMAP past the end of the file", form(bmhd(h) + chunk("CMAP", {1, 2, 3}, 0x7FFFFFF0), 0xFFFFFFFF), "ILBM CMAP chunk runs past the end of the file\n", 0},
      {"BMHD of length 0xFFFFFFFF", form(chunk("BMHD", bmhdData(h), 0xFFFFFFFF) + img), "ILBM BMHD chunk runs past the end of the form\n", 0},
      {"SHAM past the end of the file", form(bmhd(h) + chunk("SHAM", Bytes(34, 0), 0x40000000) + img, 0x7FFFFFFF), "ILBM SHAM chunk runs past the end of the file\n", 0},
      {"BODY one byte short", form(bmhd(h) + map + shortBody), "ILBM BODY chunk too short for the image\n", 1},
      {"BODY short, followed by another chunk", form(bmhd(h) + map + shortBody + chunk("ANNO", Bytes(40, 0xFF))), "ILBM BODY chunk too short for the image\n", 1},
      {"ByteRun1 BODY ends inside a row", form(bmhd(packed) + map + packedCut), "ILBM BODY chunk too short for the image\n", 1},
      {"ByteRun1 BODY ends inside a literal", form(bmhd(packed) + map + chunk("BODY", Bytes{0x05, 1, 2})), "ILBM BODY chunk too short for the image\n", 1},
      {"pixel values beyond the colour map", form(bmhd(h) + cmap(firstColours(distinctPalette(3), 3)) + body(h, std::vector<uint32_t>(21, 3))),
       "ILBM pixel value 3 is outside the 3-colour map\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = decode(c.file);
    // EXPECT keeps the loop going, so one wrong message does not hide the results of the other
    // cases.
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.error, c.error);
    EXPECT_FALSE(d.bufferTouched);
  }

  TempDir dir;
  const Decoded missing = decodeFile(dir.file("absent.lbm"));
  EXPECT_EQ(missing.status, 0);
  // The message carries the path as it was passed in and ends in a newline.
  EXPECT_EQ(missing.error, "can't open ILBM file " + dir.file("absent.lbm") + "\n");
  EXPECT_FALSE(missing.bufferTouched);
}

// ---------------------------------------------------------------------------------------------
// Writer

struct ParsedFile {
  uint32_t formLength = 0;
  std::vector<std::pair<std::string, Bytes>> chunks;  // with the length field's count of data
  // The raw length fields, in the same order as the chunks.
  std::vector<uint32_t> lengths;
};

// Splits a written file into its chunks, trusting it (the test fails on any inconsistency).
ParsedFile parseWritten(const Bytes& f) {
  ParsedFile p;
  EXPECT_GE(f.size(), 12u);
  // ASSERT macros work only in functions returning void, so this helper records the failure with
  // EXPECT and returns by hand before reading beyond the end.
  if (f.size() < 12) return p;
  EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "FORM");
  EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 12), "ILBM");
  p.formLength = loadBE32(f.data() + 4);
  size_t pos = 12;
  while (pos + 8 <= f.size()) {
    const uint32_t len = loadBE32(f.data() + pos + 4);
    EXPECT_LE(pos + 8 + len, f.size());
    // Stops before the copy below would run past the buffer. The failure has already been recorded
    // by the line above.
    if (pos + 8 + len > f.size()) break;
    p.chunks.emplace_back(std::string(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos) + 4),
                          Bytes(f.begin() + static_cast<long>(pos + 8), f.begin() + static_cast<long>(pos + 8 + len)));
    p.lengths.push_back(len);
    // Odd data is followed by a pad byte that the length does not count: a length of 3 advances by
    // 12.
    pos += 8 + len + (len & 1);
  }
  // Catches stray bytes at the end as well as a missing pad, since an odd last chunk without one
  // leaves the position one past the size.
  EXPECT_EQ(pos, f.size());
  return p;
}

// Plain ByteRun1 decoding of a whole body.
Bytes unpackBody(const Bytes& packed) {
  Bytes out;
  // The index advances only inside the body, once for the header and once for each data byte
  // taken.
  for (size_t i = 0; i < packed.size();) {
    const int n = static_cast<int8_t>(packed[i++]);
    if (n >= 0) {
      // A header n from 0 to 127 copies n + 1 bytes, and the size check ends the run if the data
      // stops early. A zero pad byte at the very end is thus a literal header without data and
      // adds nothing.
      for (int k = 0; k <= n && i < packed.size(); ++k) out.push_back(packed[i++]);
    } else if (n != -128 && i < packed.size()) {
      // A negative header repeats the next byte 1 - n times, so 0xFF (-1) gives two copies. The
      // value -128 is a no-op that takes no data byte.
      out.insert(out.end(), static_cast<size_t>(1 - n), packed[i++]);
    }
  }
  return out;
}

TEST(IlbmWrite, LayoutOfTheFile) {
  struct Case {
    const char* what;
    // Zero or a negative count asks for true colour, and a positive count is the palette size.
    int16_t colours;
    uint16_t width;
    int planes;
    // The expected value is the highest index the planes can hold, 2^planes - 1, and not the last
    // colour used: 17 colours need 5 planes and give 31. True colour writes 0.
    int transparent;
    // Three bytes per colour, rounded up to even: 17 colours are 51 bytes and the field says 52.
    int cmapLength;  // -1: no CMAP
  };
  const Case cases[] = {
      {"one colour still gets one plane", 1, 5, 1, 1, 4},
      {"2 colours", 2, 16, 1, 1, 6},
      {"3 colours: CMAP of 10 with the zero byte", 3, 17, 2, 3, 10},
      {"16 colours", 16, 31, 4, 15, 48},
      {"17 colours", 17, 33, 5, 31, 52},
      {"256 colours", 256, 1, 8, 255, 768},
      {"true colour asked with 0", 0, 17, 24, 0, -1},
      {"true colour asked with -24", -24, 3, 24, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t height = 11;
    const bool tc = c.colours <= 0;
    const Palette pal = distinctPalette(tc ? 0 : c.colours, 5);
    const Bytes pixels = tc ? testsupport::photoPixels(c.width, height)
                            : toBytes(pattern(static_cast<size_t>(c.width) * height, static_cast<uint32_t>(c.colours)));
    TempDir dir;
    const std::string path = dir.file("out.lbm");
    ASSERT_EQ(encodeFile(path, c.width, height, c.colours, pal, pixels), "");
    const Bytes f = testsupport::readFile(path);
    const ParsedFile p = parseWritten(f);
    // The form length leaves out the eight bytes of the FORM identifier and of the length field
    // itself.
    EXPECT_EQ(p.formLength, f.size() - 8);
    ASSERT_EQ(p.chunks.size(), c.cmapLength < 0 ? 2u : 3u);

    Bytes expectedBmhd;
    appendBE16(expectedBmhd, c.width);
    appendBE16(expectedBmhd, height);
    appendBE32(expectedBmhd, 0);
    // Plane count, no masking, ByteRun1 compression and a zero filler byte.
    expectedBmhd.insert(expectedBmhd.end(), {static_cast<uint8_t>(c.planes), 0, 1, 0});
    appendBE16(expectedBmhd, static_cast<uint32_t>(c.transparent));
    // The aspect ratio bytes, followed by the page size, which repeats the size of the image.
    expectedBmhd.insert(expectedBmhd.end(), {5, 6});
    appendBE16(expectedBmhd, c.width);
    appendBE16(expectedBmhd, height);
    EXPECT_EQ(p.chunks[0].first, "BMHD");
    EXPECT_EQ(p.chunks[0].second, expectedBmhd);

    if (c.cmapLength >= 0) {
      EXPECT_EQ(p.chunks[1].first, "CMAP");
      Bytes expectedMap;
      for (int i = 0; i < c.colours; ++i) expectedMap.insert(expectedMap.end(), pal[static_cast<size_t>(i)].begin(), pal[static_cast<size_t>(i)].end());
      // The zero byte is part of the chunk's data and counted in its length, unlike an ordinary
      // pad byte, so the comparison below has to include it.
      if (c.colours & 1) expectedMap.push_back(0);
      EXPECT_EQ(static_cast<int>(p.lengths[1]), c.cmapLength);
      EXPECT_EQ(p.chunks[1].second, expectedMap);
    }

    // The body: every plane row of 2 * ceil(width / 16) bytes, the length padded to even.
    const auto& bodyChunk = p.chunks.back();
    EXPECT_EQ(bodyChunk.first, "BODY");
    EXPECT_EQ(p.lengths.back() % 2, 0u);
    // Width 1 gives 2 bytes, width 17 gives 4 and width 33 gives 6.
    const size_t rowBytes = 2 * ((c.width + 15u) / 16u);
    Bytes unpacked = unpackBody(bodyChunk.second);
    if (unpacked.size() == static_cast<size_t>(height) * c.planes * rowBytes + 1) unpacked.pop_back();  // the pad byte
    EXPECT_EQ(unpacked.size(), static_cast<size_t>(height) * c.planes * rowBytes);
  }
}

TEST(IlbmWrite, PlaneRowsOfAWidth17Image) {
  // Width 17: four bytes per plane row. Plane 0 holds bit 0 of each index, leftmost pixel first.
  Bytes pixels(17, 0);
  pixels[0] = 1;
  pixels[7] = 2;
  pixels[8] = 1;
  pixels[16] = 2;
  TempDir dir;
  const std::string path = dir.file("w17.lbm");
  ASSERT_EQ(encodeFile(path, 17, 1, 3, distinctPalette(3), pixels), "");
  const ParsedFile p = parseWritten(testsupport::readFile(path));
  ASSERT_EQ(p.chunks.size(), 3u);
  // Plane 0 comes first: pixels 0 and 8 have bit 0 set and land in the top bits of bytes 0 and 1.
  // In plane 1, pixel 7 is the lowest bit of byte 0 and pixel 16 the top bit of byte 2. The 15
  // padding bits of both rows are zero.
  EXPECT_EQ(unpackBody(p.chunks[2].second), (Bytes{0x80, 0x80, 0x00, 0x00, 0x01, 0x00, 0x80, 0x00}));
}

TEST(IlbmWrite, OddBodyIsPadded) {
  // One plane row of two zero bytes packs to three bytes; the body is padded with a zero.
  TempDir dir;
  const std::string path = dir.file("odd.lbm");
  ASSERT_EQ(encodeFile(path, 1, 1, 2, distinctPalette(2), Bytes{0}), "");
  const Bytes f = testsupport::readFile(path);
  const ParsedFile p = parseWritten(f);
  ASSERT_EQ(p.chunks.size(), 3u);
  // The pair of zeros is stored as a literal, 01 00 00, and not as a run. The parser cuts the data
  // by the length field, so finding four bytes here also shows that the length counts the padding
  // zero.
  EXPECT_EQ(p.chunks[2].second, (Bytes{0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(p.formLength, f.size() - 8);
}

TEST(IlbmWrite, ReadsBackToTheSamePixels) {
  struct Case {
    int16_t colours;
    uint16_t width;
    uint16_t height;
  };
  // Colour counts of 1, 3 and 17 check that the zero byte after an odd map is not read back as
  // part of another colour: 52 / 3 still gives 17. Unpacked, the two large images come to 108800
  // and 130560 bytes.
  const Case cases[] = {{1, 3, 2}, {2, 1, 9}, {3, 17, 8}, {16, 15, 17}, {17, 33, 3}, {256, 101, 12}, {0, 17, 9}, {-24, 1, 1},
                       // BODY chunks of many read-ahead blocks
                       {256, 2720, 40}, {0, 2720, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.colours << " colours, " << c.width << "x" << c.height);
    const bool tc = c.colours <= 0;
    const Palette pal = distinctPalette(tc ? 0 : c.colours, 2);
    const size_t n = static_cast<size_t>(c.width) * c.height;
    const Bytes pixels = tc ? testsupport::photoPixels(c.width, c.height, 4) : toBytes(pattern(n, static_cast<uint32_t>(c.colours), 9));
    TempDir dir;
    const std::string path = dir.file("rt.lbm");
    ASSERT_EQ(encodeFile(path, c.width, c.height, c.colours, pal, pixels), "");
    const Decoded d = decodeFile(path);
    ASSERT_EQ(d.status, 1);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    // True colour comes back as 0 colours, also when it was requested with -24.
    EXPECT_EQ(d.numColours, tc ? 0 : c.colours);
    for (int i = 0; i < (tc ? 0 : c.colours); ++i) EXPECT_EQ(d.palette[static_cast<size_t>(i)], pal[static_cast<size_t>(i)]);
    EXPECT_EQ(d.pixels, pixels);
  }
}

TEST(IlbmWrite, Failures) {
  TempDir dir;
  // The directory does not exist, so opening the file fails and not a pixel is written.
  EXPECT_EQ(encodeFile(dir.file("no/such/dir.lbm"), 4, 4, 2, distinctPalette(2), Bytes(16, 1)),
            "can't open ILBM file for writing\n");
  // A full disk: the rows reach the device once the stream's buffer fills, the lengths at close.
  const Bytes pixels = testsupport::photoPixels(640, 64);
  // On Linux this device opens normally and fails writes with a no-space error, so the test
  // reaches the write path without filling a disk.
  EXPECT_EQ(encodeFile("/dev/full", 640, 64, 0, Palette{}, pixels), "error writing ILBM file (disk full?)\n");
  // The file for two pixels is small enough to sit in the stream's buffer, so the error appears
  // only when the buffer is flushed and must still be reported.
  EXPECT_EQ(encodeFile("/dev/full", 2, 1, 0, Palette{}, Bytes(6, 0)), "error writing ILBM file (disk full?)\n");
}

}  // namespace
