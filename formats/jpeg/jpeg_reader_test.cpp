// The reader half of the JPEG codec: markers and segments, entropy decoding, the inverse DCT,
// dequantization, colour conversion and band assembly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>

#include "formats/jpeg/band.h"
#include "formats/jpeg/dct.h"
#include "formats/jpeg/huffman.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_testing.h"
#include "formats/jpeg/jpegcodec.h"
#include "formats/jpeg/markers.h"

namespace {

// The reader's message for scan component parameters that do not match the frame.
const char* const kBadScanComponents = "unsupported component spec in SOS\n";

using jpegtest::headerSegments;
using jpegtest::Segment;
using testsupport::Bytes;
using testsupport::TempDir;

// ---- Building files ---------------------------------------------------------------------

Bytes segment(uint8_t marker, const Bytes& body) {
  Bytes s{0xFF, marker, static_cast<uint8_t>((body.size() + 2) >> 8), static_cast<uint8_t>(body.size() + 2)};
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A file of our writer taken apart: its header segments and the entropy-coded data after SOS.
struct Pieces {
  Bytes dqt, sof, dht, sos, com, data;
  Bytes get(uint8_t marker) const {
    switch (marker) {
      case 0xDB: return dqt;
      case 0xC0: return sof;
      case 0xC4: return dht;
      case 0xDA: return sos;
      default: return com;
    }
  }
};

Pieces split(const Bytes& file) {
  Pieces p;
  size_t end = 0;
  for (const Segment& s : headerSegments(file)) {
    Bytes whole(file.begin() + static_cast<long>(s.offset), file.begin() + static_cast<long>(s.offset + 2 + s.length));
    switch (s.marker) {
      case 0xDB: p.dqt = whole; break;
      case 0xC0: p.sof = whole; break;
      case 0xC4: p.dht = whole; break;
      case 0xDA: p.sos = whole; break;
      default: p.com = whole; break;
    }
    end = s.offset + 2 + s.length;
  }
  p.data.assign(file.begin() + static_cast<long>(end), file.end());
  return p;
}

const Bytes kSoi{0xFF, 0xD8};

class JpegReader : public ::testing::Test {
 protected:
  void SetUp() override {
    resetErrorLatch();
    // Smooth pictures of a size that needs padding on the right and at the bottom.
    colourPixels = jpegtest::smoothPixels(21, 11);
    greyPixels.resize(21 * 11);
    for (size_t i = 0; i < greyPixels.size(); ++i) greyPixels[i] = colourPixels[3 * i + 1];
    jpegtest::writeJpeg(dir.file("c.jpg"), 21, 11, 0, Palette{}, colourPixels);
    jpegtest::writeJpeg(dir.file("g.jpg"), 21, 11, 256, jpegtest::greyRamp(), greyPixels);
    colour = split(testsupport::readFile(dir.file("c.jpg")));
    grey = split(testsupport::readFile(dir.file("g.jpg")));
    resetErrorLatch();
  }
  void TearDown() override {
    jpegCloseReader();
    jpegCloseWriter();
  }

  struct Header {
    int16_t result = 0;
    uint16_t width = 0, height = 0;
    int16_t numColours = -5;
    Palette palette{};
    std::string error;
  };
  Header readHeader(const Bytes& file) {
    resetErrorLatch();
    testsupport::writeFile(dir.file("t.jpg"), file);
    Header h;
    h.result = jpegReadHeader(dir.file("t.jpg").c_str(), h.width, h.height, h.numColours, h.palette);
    h.error = errorFlag ? errorText : "";
    return h;
  }
  // The whole image through the band routine, red, green, blue or one byte per pixel.
  Bytes readAll(const Bytes& file, std::string* error = nullptr) {
    const Header h = readHeader(file);
    EXPECT_EQ(h.error, "");
    const size_t bpp = h.numColours > 0 ? 1 : 3;
    Bytes out(static_cast<size_t>(h.width) * h.height * bpp);
    for (uint32_t top = 0; top < h.height; top += BAND_ROWS) {
      const auto n = static_cast<uint16_t>(std::min<uint32_t>(BAND_ROWS, h.height - top));
      jpegReadBand(h.width, n, h.width, out.data() + static_cast<size_t>(top) * h.width * bpp);
    }
    if (error != nullptr) *error = errorFlag ? errorText : "";
    jpegCloseReader();
    return out;
  }

  TempDir dir;
  Bytes colourPixels, greyPixels;
  Pieces colour, grey;
};

// ---- Accepted headers -------------------------------------------------------------------

TEST_F(JpegReader, OurOwnFilesAreAccepted) {
  const Header c = readHeader(testsupport::readFile(dir.file("c.jpg")));
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.result, 11);
  EXPECT_EQ(c.width, 21);
  EXPECT_EQ(c.height, 11);
  EXPECT_EQ(c.numColours, 0);
  EXPECT_FALSE(jpegReader.greyInput);
  jpegCloseReader();

  const Header g = readHeader(testsupport::readFile(dir.file("g.jpg")));
  EXPECT_EQ(g.error, "");
  EXPECT_EQ(g.result, 11);
  EXPECT_EQ(g.width, 21);
  EXPECT_EQ(g.numColours, 256);
  EXPECT_TRUE(jpegReader.greyInput);
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<uint8_t>(i);
    ASSERT_EQ(g.palette[static_cast<size_t>(i)], (PaletteEntry{v, v, v})) << i;
  }
}

// Segments the reader must pass over or take in, each in a file that must decode to the same
// pixels as the plain one.
TEST_F(JpegReader, OptionalSegmentsFillBytesAndSplitTablesChangeNothing) {
  const Bytes plainColour = readAll(cat({kSoi, colour.dqt, colour.sof, colour.dht, colour.sos, colour.data}));
  const Bytes plainGrey = readAll(cat({kSoi, grey.dqt, grey.sof, grey.dht, grey.sos, grey.data}));
  ASSERT_EQ(errorFlag, 0) << errorText;

  // The colour DQT holds both tables: the same two as separate segments.
  const Bytes& q = colour.dqt;
  const Bytes dqt0 = segment(0xDB, Bytes(q.begin() + 4, q.begin() + 4 + 65));
  const Bytes dqt1 = segment(0xDB, Bytes(q.begin() + 4 + 65, q.end()));
  // The DHT holds all four tables: each in its own segment.
  std::vector<Bytes> dhts;
  for (size_t i = 4; i < colour.dht.size();) {
    size_t n = 0;
    for (size_t k = 1; k <= 16; ++k) n += colour.dht[i + k];
    dhts.push_back(segment(0xC4, Bytes(colour.dht.begin() + static_cast<long>(i), colour.dht.begin() + static_cast<long>(i + 17 + n))));
    i += 17 + n;
  }
  ASSERT_EQ(dhts.size(), 4u);
  // A table defined twice: the later definition counts.
  Bytes wrongLum = dqt0;
  for (size_t i = 5; i < wrongLum.size(); ++i) wrongLum[i] = 1;

  const Bytes app0 = segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0});
  const Bytes app15 = segment(0xEF, {0xFF, 0xD9, 0xFF, 0xC2});
  const Bytes comment = segment(0xFE, {'h', 'i', 0xFF});
  const Bytes jpg = segment(0xC8, {1, 2, 3});
  const Bytes jpgn = segment(0xF0, {});
  const Bytes dri = segment(0xDD, {0x00, 0x05});

  struct Case {
    const char* what;
    Bytes file;
    bool isGrey;
  };
  const Case cases[] = {
      {"APP0, APP15, COM, JPG, JPGn before everything",
       cat({kSoi, app0, app15, comment, jpg, jpgn, colour.dqt, colour.sof, colour.dht, colour.sos, colour.data}), false},
      {"fill bytes before markers",
       cat({kSoi, {0xFF, 0xFF, 0xFF}, colour.dqt, {0xFF}, colour.sof, colour.dht, {0xFF, 0xFF}, colour.sos, colour.data}), false},
      {"fill bytes before SOI's successor in grey",
       cat({kSoi, {0xFF, 0xFF}, grey.dqt, grey.sof, grey.dht, grey.sos, grey.data}), true},
      {"tables after the frame, split and in reverse order",
       cat({kSoi, colour.sof, dhts[3], dhts[2], dhts[1], dhts[0], dqt1, dqt0, colour.sos, colour.data}), false},
      {"a table replaced by a later segment", cat({kSoi, wrongLum, colour.dqt, colour.sof, colour.dht, colour.sos, colour.data}), false},
      {"DRI read and ignored", cat({kSoi, dri, colour.dqt, colour.sof, colour.dht, dri, colour.sos, colour.data}), false},
  };
  for (const Case& k : cases) {
    std::string error;
    const Bytes got = readAll(k.file, &error);
    EXPECT_EQ(error, "") << k.what;
    EXPECT_EQ(got, k.isGrey ? plainGrey : plainColour) << k.what;
  }
}

TEST_F(JpegReader, SixteenBitQuantizationTableIsRead) {
  // Factor 7 writes the luminance table with two bytes per step, the chrominance one with one.
  jpegtest::writeJpeg(dir.file("q7.jpg"), 21, 11, 0, Palette{}, colourPixels, 7);
  const Bytes file = testsupport::readFile(dir.file("q7.jpg"));
  ASSERT_EQ(split(file).dqt[4], 0x10);
  readHeader(file);
  EXPECT_EQ(errorFlag, 0) << errorText;
  // Steps of factor 7, natural order, first row: about 16/7 of the example table.
  EXPECT_EQ(jpegReader.decodeQuant[0][0], 36);
  EXPECT_EQ(jpegReader.decodeQuant[0][1], 25);
  EXPECT_EQ(jpegReader.decodeQuant[0][8], 27);  // row 1, column 0: zigzag position 2
  uint16_t largest = 0;
  for (uint16_t s : jpegReader.decodeQuant[0]) largest = std::max(largest, s);
  EXPECT_EQ(largest, 277);
}

TEST_F(JpegReader, ComponentIdentifiersMayHaveAnyValueButTheScanMustRepeatThem) {
  Bytes sof = colour.sof, sos = colour.sos;
  // Frame components at body offsets 6, 9, 12; scan components at 1, 3, 5.
  for (int i = 0; i < 3; ++i) {
    sof[4 + 6 + 3 * static_cast<size_t>(i)] = static_cast<uint8_t>(0x41 + i);
    sos[4 + 1 + 2 * static_cast<size_t>(i)] = static_cast<uint8_t>(0x41 + i);
  }
  EXPECT_EQ(readHeader(cat({kSoi, colour.dqt, sof, colour.dht, sos, colour.data})).error, "");
  jpegCloseReader();
  std::swap(sos[4 + 3], sos[4 + 5]);
  EXPECT_EQ(readHeader(cat({kSoi, colour.dqt, sof, colour.dht, sos, colour.data})).error,
            kBadScanComponents);
}

TEST_F(JpegReader, DnlSetsTheHeight) {
  const Header h = readHeader(cat({kSoi, grey.dqt, grey.sof, segment(0xDC, {0x00, 0x07}), grey.dht, grey.sos, grey.data}));
  EXPECT_EQ(h.error, "");
  EXPECT_EQ(h.height, 7);
  EXPECT_EQ(h.result, 7);
}

// ---- Refused headers --------------------------------------------------------------------

// The piece with one byte changed: offset counts from the 0xFF of the marker.
Bytes patched(Bytes s, size_t offset, uint8_t value) {
  s.at(offset) = value;
  return s;
}

TEST_F(JpegReader, EveryRefusalHasItsMessage) {
  const Pieces& c = colour;
  const Pieces& g = grey;
  auto colourWith = [&](uint8_t marker, const Bytes& replacement) {
    Bytes out = kSoi;
    for (uint8_t m : {0xDB, 0xC0, 0xC4, 0xDA}) {
      const Bytes piece = m == marker ? replacement : c.get(m);
      out.insert(out.end(), piece.begin(), piece.end());
    }
    out.insert(out.end(), c.data.begin(), c.data.end());
    return out;
  };
  auto greyWith = [&](uint8_t marker, const Bytes& replacement) {
    Bytes out = kSoi;
    for (uint8_t m : {0xDB, 0xC0, 0xC4, 0xDA}) {
      const Bytes piece = m == marker ? replacement : g.get(m);
      out.insert(out.end(), piece.begin(), piece.end());
    }
    out.insert(out.end(), g.data.begin(), g.data.end());
    return out;
  };
  auto before = [&](const Bytes& extra) { return cat({kSoi, c.dqt, extra, c.sof, c.dht, c.sos, c.data}); };
  // Three codes of length 1: only two exist.
  Bytes tooManyShort(17, 0);
  tooManyShort[0] = 0x00;
  tooManyShort[1] = 3;
  tooManyShort.insert(tooManyShort.end(), {0, 1, 2});
  Bytes tooManySymbols(17, 0);
  tooManySymbols[0] = 0x10;
  tooManySymbols[9] = 255;   // 255 codes of length 9
  tooManySymbols[10] = 2;    // and 2 of length 10: 257 symbols
  tooManySymbols.resize(17 + 257, 7);
  Bytes shortDht = c.dht;
  shortDht[3] = static_cast<uint8_t>(shortDht[3] - 1);
  Bytes shortDqt = c.dqt;
  shortDqt[3] = static_cast<uint8_t>(shortDqt[3] - 1);
  Bytes sof12 = patched(c.sof, 4, 12);
  // A colour frame of length 17 claiming two components.
  Bytes sofTwo = patched(c.sof, 9, 2);
  // A frame with the scan-side length of a grey frame but three components.
  Bytes sof13 = c.sof;
  sof13[3] = 15;

  struct Case {
    const char* what;
    Bytes file;
    std::string message;
  };
  const Case cases[] = {
      {"no SOI", cat({{0xFF, 0xD9}, c.dqt}), "invalid JPEG file (no SOI marker)\n"},
      {"no marker at all", Bytes{'G', 'I', 'F'}, "invalid JPEG file (no SOI marker)\n"},
      {"progressive frame", colourWith(0xC0, patched(c.sof, 1, 0xC2)), "not baseline DCT frame\n"},
      {"extended frame", colourWith(0xC0, patched(c.sof, 1, 0xC1)), "not baseline DCT frame\n"},
      {"lossless frame", colourWith(0xC0, patched(c.sof, 1, 0xC3)), "not baseline DCT frame\n"},
      {"differential frame", colourWith(0xC0, patched(c.sof, 1, 0xC5)), "not baseline DCT frame\n"},
      {"arithmetic frame", colourWith(0xC0, patched(c.sof, 1, 0xC9)), "not baseline DCT frame\n"},
      {"arithmetic differential lossless", colourWith(0xC0, patched(c.sof, 1, 0xCF)), "not baseline DCT frame\n"},
      {"DAC", before(segment(0xCC, {0x00, 0x10})), "arithmetic coding not allowed in baseline system\n"},
      {"12-bit frame", colourWith(0xC0, sof12), "unsupported data precision\n"},
      {"frame length 13", colourWith(0xC0, sof13), "unsupported components\n"},
      {"two components", colourWith(0xC0, sofTwo), "unsupported components\n"},
      {"2x2 luminance", colourWith(0xC0, patched(c.sof, 11, 0x22)), "unsupported component interleave\n"},
      {"1x1 luminance in colour", colourWith(0xC0, patched(c.sof, 11, 0x11)), "unsupported component interleave\n"},
      {"2x1 chroma", colourWith(0xC0, patched(c.sof, 14, 0x21)), "unsupported component interleave\n"},
      {"2x1 in a grey frame", greyWith(0xC0, patched(g.sof, 11, 0x21)), "unsupported component interleave\n"},
      {"luminance with table 1", colourWith(0xC0, patched(c.sof, 12, 1)), "unsupported quantization table specified\n"},
      {"chroma with table 0", colourWith(0xC0, patched(c.sof, 18, 0)), "unsupported quantization table specified\n"},
      {"DHT class 2", colourWith(0xC4, patched(c.dht, 4, 0x20)), "unsupported huffman table specified in DHT\n"},
      {"DHT id 2", colourWith(0xC4, patched(c.dht, 4, 0x02)), "unsupported huffman table specified in DHT\n"},
      {"DHT one byte too short", colourWith(0xC4, shortDht), "bad length on DHT\n"},
      {"DHT codes that do not fit", before(segment(0xC4, tooManyShort)), "inconsistent huffman table in DHT\n"},
      {"DHT of 257 symbols", before(segment(0xC4, tooManySymbols)), "inconsistent huffman table in DHT\n"},
      {"DQT id 2", colourWith(0xDB, patched(c.dqt, 4, 0x02)), "illegal quantization table specified\n"},
      {"DQT id 2 with precision 2", colourWith(0xDB, patched(c.dqt, 4, 0x22)), "illegal quantization table specified\n"},
      {"DQT precision 2", colourWith(0xDB, patched(c.dqt, 4, 0x20)), "illegal table precision specified\n"},
      {"DQT one byte too short", colourWith(0xDB, shortDqt), "invalid DQT length\n"},
      {"SOS length 9", colourWith(0xDA, patched(c.sos, 3, 11)), kBadScanComponents},
      {"SOS with one component in a colour frame", colourWith(0xDA, patched(c.sos, 4, 1)), kBadScanComponents},
      {"SOS with three components in a grey frame", greyWith(0xDA, patched(g.sos, 4, 3)), kBadScanComponents},
      {"SOS naming another component", colourWith(0xDA, patched(c.sos, 7, 5)), kBadScanComponents},
      {"SOS luminance with tables 1", colourWith(0xDA, patched(c.sos, 6, 0x11)), "unsupported huffman tables specified in SOS\n"},
      {"SOS chroma with DC table 0", colourWith(0xDA, patched(c.sos, 8, 0x01)), "unsupported huffman tables specified in SOS\n"},
      {"SOS grey with AC table 1", greyWith(0xDA, patched(g.sos, 6, 0x01)), "unsupported huffman tables specified in SOS\n"},
      {"Ss 1", colourWith(0xDA, patched(c.sos, 11, 1)), "illegal start of spectral selection\n"},
      {"Se 62", colourWith(0xDA, patched(c.sos, 12, 62)), "illegal end of spectral selection\n"},
      {"Ah/Al 0x01", colourWith(0xDA, patched(c.sos, 13, 0x01)), "illegal sa bit position\n"},
      {"DNL of length 3", before(segment(0xDC, {0, 7, 0})), "invalid DNL\n"},
      {"DRI of length 4", before(segment(0xDD, {0, 0, 0, 7})), "illegal DRI\n"},
      {"RST0", before({0xFF, 0xD0}), "unexpected RST\n"},
      {"RST7", before({0xFF, 0xD7}), "unexpected RST\n"},
      {"second SOI", before(kSoi), "duplicate SOI marker\n"},
      {"EOI", before({0xFF, 0xD9}), "unexpected EOI\n"},
      {"DHP", before(segment(0xDE, {})), "hierarchical progression not allowed in baseline system\n"},
      {"EXP", before(segment(0xDF, {0x11})), "cannot expand image in baseline system\n"},
      {"marker 01", before({0xFF, 0x01}), "unknown marker code 01\n"},
      {"marker bf", before({0xFF, 0xBF}), "unknown marker code bf\n"},
      {"zero byte where a marker starts", before({0x00}), "expected marker prefix, got 00\n"},
      {"COM claiming one byte more than it holds swallows the next 0xFF", before({0xFF, 0xFE, 0x00, 0x04, 'a'}),
       "expected marker prefix, got c0\n"},
      {"letter where a marker starts", before({0x4A}), "expected marker prefix, got 4a\n"},
  };
  for (const Case& k : cases) {
    const Header h = readHeader(k.file);
    EXPECT_EQ(h.error, k.message) << k.what;
    EXPECT_EQ(h.result, 0) << k.what;
    EXPECT_EQ(h.numColours, 0) << k.what;
    EXPECT_FALSE(jpegReader.source.isOpen()) << k.what << ": the file must be closed";
    // The band routine after a refusal writes nothing.
    Bytes band(21 * 8 * 3, 0xA5);
    jpegReadBand(21, 8, 21, band.data());
    EXPECT_EQ(band, Bytes(21 * 8 * 3, 0xA5)) << k.what;
  }
}

TEST_F(JpegReader, ScanUsingUndefinedTablesIsRefused) {
  const Bytes lumOnlyDqt = segment(0xDB, Bytes(colour.dqt.begin() + 4, colour.dqt.begin() + 4 + 65));
  // DC 0 and AC 0 only.
  Bytes dc0ac0;
  for (size_t i = 4; i < colour.dht.size();) {
    size_t n = 0;
    for (size_t k = 1; k <= 16; ++k) n += colour.dht[i + k];
    if ((colour.dht[i] & 0x0F) == 0) dc0ac0.insert(dc0ac0.end(), colour.dht.begin() + static_cast<long>(i), colour.dht.begin() + static_cast<long>(i + 17 + n));
    i += 17 + n;
  }
  const struct {
    const char* what;
    Bytes file;
    std::string message;
  } cases[] = {
      {"no DQT", cat({kSoi, colour.sof, colour.dht, colour.sos, colour.data}), "quantization table 0 used by the scan is not defined\n"},
      {"no DQT for chroma", cat({kSoi, lumOnlyDqt, colour.sof, colour.dht, colour.sos, colour.data}), "quantization table 1 used by the scan is not defined\n"},
      {"no DHT", cat({kSoi, colour.dqt, colour.sof, colour.sos, colour.data}), "huffman table set 0 used by the scan is not defined\n"},
      {"no DHT for chroma", cat({kSoi, colour.dqt, colour.sof, segment(0xC4, dc0ac0), colour.sos, colour.data}), "huffman table set 1 used by the scan is not defined\n"},
      {"grey needs only set 0", cat({kSoi, lumOnlyDqt, grey.sof, segment(0xC4, dc0ac0), grey.sos, grey.data}), ""},
  };
  for (const auto& k : cases) EXPECT_EQ(readHeader(k.file).error, k.message) << k.what;
}

TEST_F(JpegReader, RefusedFrameLeavesItsSize) {
  const Header h = readHeader(cat({kSoi, colour.dqt, patched(colour.sof, 11, 0x22), colour.dht, colour.sos}));
  EXPECT_EQ(h.error, "unsupported component interleave\n");
  EXPECT_EQ(h.width, 21);
  EXPECT_EQ(h.height, 11);
  EXPECT_EQ(h.numColours, 0);
}

TEST_F(JpegReader, EndOfFileAnywhereInTheHeader) {
  const Bytes whole = cat({kSoi, segment(0xFE, {'x', 'y'}), colour.dqt, {0xFF, 0xFF}, colour.sof, colour.dht, colour.sos});
  // Every cut from after SOI to one byte before the end of SOS.
  for (size_t cut = 2; cut < whole.size(); ++cut) {
    const Header h = readHeader(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
    ASSERT_EQ(h.error, "unexpected EOF\n") << "cut at " << cut;
  }
  EXPECT_EQ(readHeader(Bytes{0xFF}).error, "invalid JPEG file (no SOI marker)\n");
  EXPECT_EQ(readHeader(Bytes{}).error, "invalid JPEG file (no SOI marker)\n");
  EXPECT_EQ(readHeader(whole).error, "");
}

TEST_F(JpegReader, MissingFileIsLatched) {
  uint16_t w = 1, h = 1;
  int16_t n = 5;
  Palette p{};
  const std::string name = dir.file("none.jpg");
  EXPECT_EQ(jpegReadHeader(name.c_str(), w, h, n, p), 0);
  EXPECT_EQ(std::string(errorText), "Can't open " + name + " \n");
  EXPECT_EQ(n, 0);
  jpegCloseReader();
  jpegCloseReader();  // safe twice
}

TEST(JpegMarkers, ReadMarkerAndLength) {
  const struct {
    Bytes bytes;
    int marker;
  } cases[] = {
      {{0xFF, 0xD8}, 0xD8},
      {{0xFF, 0xFF, 0xFF, 0xC4}, 0xC4},
      {{0xFF, 0x00}, 0x00},
      {{0x00}, kNotAMarker | 0x00},
      {{0xFE}, kNotAMarker | 0xFE},
      {{}, -1},
      {{0xFF}, -1},
      {{0xFF, 0xFF}, -1},
  };
  TempDir dir;
  const std::string name = dir.file("m");
  for (const auto& k : cases) {
    testsupport::writeFile(name, k.bytes);
    ByteSource s;
    ASSERT_TRUE(s.open(name.c_str()));
    EXPECT_EQ(jpegReadMarker(s), k.marker) << testing::PrintToString(k.bytes);
  }
  // A whole length, and one cut after its first byte (the source's failure says so).
  const struct {
    Bytes bytes;
    int length;
    bool failed;
  } lengths[] = {
      {{0x01, 0x04}, 258, false},
      {{0x00, 0x02}, 0, false},
      {{0x01}, 0xFFFF - 2, true},
  };
  for (const auto& k : lengths) {
    testsupport::writeFile(name, k.bytes);
    ByteSource s;
    ASSERT_TRUE(s.open(name.c_str()));
    EXPECT_EQ(jpegReadLength(s), k.length) << testing::PrintToString(k.bytes);
    EXPECT_EQ(s.failed(), k.failed) << testing::PrintToString(k.bytes);
  }
}

// ---- Entropy decoding -------------------------------------------------------------------

// Bits written most significant first, 0xFF stuffed, the last byte padded with 1-bits.
class BitString {
 public:
  BitString& bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
    return *this;
  }
  BitString& code(const HuffEncodeTable& t, int symbol) {
    const HuffCode c = t.codes[static_cast<size_t>(symbol)];
    return bits(c.code, c.length);
  }
  // Pads to a byte boundary and appends raw bytes (a marker).
  BitString& raw(const Bytes& b) {
    pad();
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Bytes bytes() {
    pad();
    return out;
  }

 private:
  void bit(uint32_t b) {
    acc = acc << 1 | b;
    if (++n == 8) flushByte();
  }
  void flushByte() {
    out.push_back(static_cast<uint8_t>(acc));
    if (acc == 0xFF) out.push_back(0x00);
    acc = 0;
    n = 0;
  }
  void pad() {
    while (n != 0) bit(1);
  }
  Bytes out;
  uint32_t acc = 0;
  int n = 0;
};

// Decodes hand-made entropy-coded data with the example tables of the writer loaded.
class HuffmanDecoding : public ::testing::Test {
 protected:
  void SetUp() override {
    resetErrorLatch();
    huffBuildDecodeTable(dcLumCodes.symbols, jpegReader.huffTables[HUFF_DC0], dcLumCodes);
    huffBuildDecodeTable(dcChromCodes.symbols, jpegReader.huffTables[HUFF_DC1], dcChromCodes);
    huffBuildDecodeTable(acLumCodes.symbols, jpegReader.huffTables[HUFF_AC0], acLumCodes);
    huffBuildDecodeTable(acChromCodes.symbols, jpegReader.huffTables[HUFF_AC1], acChromCodes);
  }
  void TearDown() override {
    huffEndScan();
    source.close();
    for (HuffDecodeTable& t : jpegReader.huffTables) t = HuffDecodeTable{};
  }
  // `lead` bytes of no interest stand before the data so that offsets are not trivially small.
  // They are taken one by one, as the header's are, so the data starts inside the source's
  // buffer, whose refills come at multiples of `bufferSize` until the decoder takes over.
  void start(const Bytes& data, size_t lead = 0, size_t bufferSize = ByteSource::kDefaultBufferSize) {
    huffEndScan();
    Bytes file(lead, 0x55);
    file.insert(file.end(), data.begin(), data.end());
    const std::string name = dir.file("scan");
    testsupport::writeFile(name, file);
    ASSERT_TRUE(source.open(name.c_str(), bufferSize));
    for (size_t i = 0; i < lead; ++i) ASSERT_EQ(source.getByte(), 0x55);
    huffStartScan(source);
  }
  CoefBlock block(int component) {
    CoefBlock b;
    b.fill(0x3333);
    huffDecodeBlock(component, b);
    return b;
  }
  std::string error() const { return errorFlag ? errorText : ""; }
  TempDir dir;
  ByteSource source;
};

CoefBlock coefs(std::initializer_list<std::pair<int, int>> natural) {
  CoefBlock b{};
  for (auto [i, v] : natural) b[static_cast<size_t>(i)] = static_cast<int16_t>(v);
  return b;
}

TEST_F(HuffmanDecoding, WorkedExample) {
  start({0x95, 0x6B});
  EXPECT_EQ(block(0), coefs({{0, 5}, {1, -2}}));
  EXPECT_EQ(error(), "");
}

TEST_F(HuffmanDecoding, BlocksAndPredictionsPerComponent) {
  BitString s;
  // Y: DC 5 (category 3, bits 101), AC -3 at zigzag 2 (natural 8), 20 zeros then 1, EOB.
  s.code(dcLumCodes, 3).bits(0b101, 3).code(acLumCodes, 0x12).bits(0b00, 2);
  s.code(acLumCodes, 0xF0).code(acLumCodes, 0x41).bits(1, 1).code(acLumCodes, 0x00);
  // Y again: DC difference -1 gives 4.
  s.code(dcLumCodes, 1).bits(0, 1).code(acLumCodes, 0x00);
  // Cb: its own prediction starts at 0; DC -700 (category 10), coefficient 63 = 2 without EOB.
  s.code(dcChromCodes, 10).bits(static_cast<uint32_t>(-700 - 1) & 0x3FF, 10);
  s.code(acChromCodes, 0xF0).code(acChromCodes, 0xF0).code(acChromCodes, 0xF0);
  s.code(acChromCodes, 0xE2).bits(0b10, 2);
  // Cr: DC 0, every AC position 1..63 nonzero alternately 1 and -1.
  s.code(dcChromCodes, 0);
  for (int k = 1; k < 64; ++k) s.code(acChromCodes, 0x01).bits(k % 2, 1);
  start(s.bytes());
  // Zigzag position 23 is natural 19 (row 2, column 3).
  EXPECT_EQ(block(0), coefs({{0, 5}, {8, -3}, {zigzagOrder[23], 1}}));
  EXPECT_EQ(block(0), coefs({{0, 4}}));
  EXPECT_EQ(block(1), coefs({{0, -700}, {63, 2}}));
  CoefBlock cr{};
  for (int k = 1; k < 64; ++k) cr[zigzagOrder[static_cast<size_t>(k)]] = static_cast<int16_t>(k % 2 ? 1 : -1);
  EXPECT_EQ(block(2), cr);
  EXPECT_EQ(error(), "");
}

TEST_F(HuffmanDecoding, StuffedFFIsADataByte) {
  // DC category 11 is the 9-bit code 111111110: its first eight bits make the byte 0xFF, which
  // the stream carries as 0xFF 0x00. Then the extra bits 10000000000 (1024) and EOB 1010.
  start({0xFF, 0x00, 0x40, 0x0A});
  EXPECT_EQ(block(0), coefs({{0, 1024}}));
  EXPECT_EQ(error(), "");
}

TEST_F(HuffmanDecoding, RestartMarkersResetThePredictions) {
  // Each interval: Y with DC 5, Cb with DC -3 (010 padded), the last byte of each padded with
  // 1-bits before the marker. After each marker the DC values are absolute again.
  auto interval = [](BitString& s) {
    s.code(dcLumCodes, 3).bits(0b101, 3).code(acLumCodes, 0);
    s.code(dcChromCodes, 2).bits(0b00, 2).code(acChromCodes, 0);
  };
  BitString s;
  interval(s);
  s.raw({0xFF, 0xD0});
  interval(s);
  s.raw({0xFF, 0xD7});  // numbers are not checked against the sequence
  // The byte after a marker may itself be a stuffed 0xFF: DC category 11 as above.
  s.raw({0xFF, 0x00, 0x40, 0x0A});
  s.raw({0xFF, 0xD3});
  interval(s);
  start(s.bytes());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(block(0), coefs({{0, 5}})) << "interval " << i;
    EXPECT_EQ(block(1), coefs({{0, -3}})) << "interval " << i;
  }
  EXPECT_EQ(block(0), coefs({{0, 1024}}));
  EXPECT_EQ(block(0), coefs({{0, 5}}));
  EXPECT_EQ(block(1), coefs({{0, -3}}));
  EXPECT_EQ(error(), "");
}

// The decoder takes its bytes from the source's buffer: stuffed bytes, markers and codes cut by
// a refill at every offset decode as they do from one buffer.
TEST_F(HuffmanDecoding, DataAcrossTheSourceBufferRefills) {
  // Each interval (after the first, behind a restart marker): Y with DC 1024 (the stuffed 0xFF
  // of StuffedFFIsADataByte), Y with DC difference 5, Cb with DC -3; 8 bytes, so a 17 or
  // 19-byte buffer ends at every offset of an interval in turn.
  const int kIntervals = 300;
  BitString s;
  for (int i = 0; i < kIntervals; ++i) {
    if (i > 0) s.raw({0xFF, static_cast<uint8_t>(0xD0 + i % 8)});
    s.raw({0xFF, 0x00, 0x40, 0x0A});
    s.code(dcLumCodes, 3).bits(0b101, 3).code(acLumCodes, 0);
    s.code(dcChromCodes, 2).bits(0b00, 2).code(acChromCodes, 0);
  }
  const Bytes data = s.bytes();
  ASSERT_EQ(data.size(), 8u * kIntervals - 2);
  for (const size_t buffer : {size_t{17}, size_t{19}, ByteSource::kDefaultBufferSize}) {
    for (const size_t lead : {size_t{0}, size_t{7}}) {
      resetErrorLatch();
      start(data, lead, buffer);
      for (int i = 0; i < kIntervals; ++i) {
        ASSERT_EQ(block(0), coefs({{0, 1024}})) << "buffer " << buffer << ", lead " << lead << ", interval " << i;
        ASSERT_EQ(block(0), coefs({{0, 1029}})) << "buffer " << buffer << ", lead " << lead << ", interval " << i;
        ASSERT_EQ(block(1), coefs({{0, -3}})) << "buffer " << buffer << ", lead " << lead << ", interval " << i;
      }
      EXPECT_EQ(error(), "") << "buffer " << buffer << ", lead " << lead;
    }
  }
}

TEST_F(HuffmanDecoding, ZeroRunsPastTheLastCoefficientStayInTheBlock) {
  BitString s;
  // DC 0, three ZRLs (positions 1 to 48 zero), a run of 15 with size 1 that would land on
  // position 64: nothing is stored and its extra bit is not read. Then a normal block.
  s.code(dcLumCodes, 0);
  for (int i = 0; i < 3; ++i) s.code(acLumCodes, 0xF0);
  s.code(acLumCodes, 0xF1);
  s.code(dcLumCodes, 3).bits(0b101, 3).code(acLumCodes, 0);
  // A run of 14 at position 63 (after 62 zeros and a coefficient at 62): the same.
  s.code(dcLumCodes, 0);
  for (int i = 0; i < 3; ++i) s.code(acLumCodes, 0xF0);
  s.code(acLumCodes, 0xD1).bits(1, 1);  // 13 zeros, then 1 at position 62
  s.code(acLumCodes, 0xE2);             // 14 zeros from 63: past the end
  s.code(dcLumCodes, 0).code(acLumCodes, 0);
  // The same with a short code, whose extra bit would be in the same lookup as the code.
  ASSERT_LE(acLumCodes.codes[0x11].length + 1, HUFF_LOOKUP_BITS);
  s.code(dcLumCodes, 0);
  for (int i = 0; i < 3; ++i) s.code(acLumCodes, 0xF0);
  s.code(acLumCodes, 0xD1).bits(1, 1);  // 1 at position 62
  s.code(acLumCodes, 0x11);             // one zero from 63: past the end, the bit not read
  s.code(dcLumCodes, 0).code(acLumCodes, 0);
  start(s.bytes());
  // (A write past the block would show under the address sanitizer; the blocks that follow
  // show that the stream stayed in step.)
  EXPECT_EQ(block(0), coefs({}));
  EXPECT_EQ(block(0), coefs({{0, 5}}));
  EXPECT_EQ(block(0), coefs({{0, 5}, {zigzagOrder[62], 1}}));
  EXPECT_EQ(block(0), coefs({{0, 5}}));
  EXPECT_EQ(block(0), coefs({{0, 5}, {zigzagOrder[62], 1}}));
  EXPECT_EQ(block(0), coefs({{0, 5}}));
  EXPECT_EQ(error(), "");
}

TEST_F(HuffmanDecoding, FailuresCarryTheirMessagesAndOffsets) {
  // 0x8A: DC category 3 (100), extra bits 010, then 10 begins an AC code and a byte is needed.
  // 0xE0: DC category 6 (1110) and four of its six extra bits; the other two need a byte.
  // The data stands at offset 100 of the file. With buffers of 101 to 103 bytes the source's
  // buffer ends after the data's first, second or third byte.
  const struct {
    const char* what;
    Bytes data;
    std::string message;
  } cases[] = {
      {"end of file within a symbol", {0x8A}, "unexpected EOF in JPEG file\n"},
      {"0xFF as the last byte within a symbol", {0x8A, 0xFF}, "unexpected EOF in JPEG file\n"},
      {"EOI within a symbol", {0x8A, 0xFF, 0xD9}, "EOI marker encountered prematurely at offset 103 in JPEG file\n"},
      {"DHT marker within a symbol", {0x8A, 0xFF, 0xC4}, "unexpected marker code c4 found\noffset: 103 in JPEG file\n"},
      {"fill byte within a symbol", {0x8A, 0xFF, 0xFF, 0xD0}, "unexpected marker code ff found\noffset: 103 in JPEG file\n"},
      {"end of file within extra bits", {0xE0}, "unexpected EOF\n"},
      {"0xFF as the last byte within extra bits", {0xE0, 0xFF}, "unexpected EOF\n"},
      {"EOI within extra bits", {0xE0, 0xFF, 0xD9},
       "unexpected marker code d9 found while reading data\noffset: 103 in JPEG file\n"},
      {"restart marker within extra bits", {0xE0, 0xFF, 0xD0},
       "unexpected marker code d0 found while reading data\noffset: 103 in JPEG file\n"},
      {"no code of up to 16 bits matches", {0xFF, 0x00, 0xFF, 0x00}, "invalid huffman code read\n"},
  };
  for (const size_t buffer : {size_t{101}, size_t{102}, size_t{103}, ByteSource::kDefaultBufferSize}) {
    for (const auto& k : cases) {
      const std::string what = std::string(k.what) + ", buffer " + std::to_string(buffer);
      resetErrorLatch();
      start(k.data, 100, buffer);
      block(0);
      EXPECT_EQ(error(), k.message) << what;
      // Later blocks are quick zeros: no AC, the DC prediction unchanged, the message kept.
      const CoefBlock next = block(0);
      for (int i = 1; i < 64; ++i) ASSERT_EQ(next[static_cast<size_t>(i)], 0) << what;
      EXPECT_EQ(block(1), coefs({})) << what;
      EXPECT_EQ(error(), k.message) << what;
    }
  }
}

TEST_F(HuffmanDecoding, DcCategoryBeyondFifteenIsRefused) {
  // A DHT may give the DC table any symbol; a category above 15 cannot be a difference.
  HuffEncodeTable codes;
  codes.symbols = 256;
  codes.codes[0x20] = {0b0, 1};
  codes.codes[0x03] = {0b10, 2};
  huffBuildDecodeTable(codes.symbols, jpegReader.huffTables[HUFF_DC0], codes);
  start({0x00, 0x00});
  block(0);
  EXPECT_EQ(error(), "invalid DC category in JPEG file\n");
}

TEST_F(HuffmanDecoding, TablesWithoutCodesNeverMatch) {
  // A DC table that a hostile DHT left empty: every code is invalid, nothing is read past it.
  jpegReader.huffTables[HUFF_DC0] = HuffDecodeTable{};
  huffPrepareLookup(jpegReader.huffTables[HUFF_DC0]);
  start({0x00, 0x00, 0x00});
  block(0);
  EXPECT_EQ(error(), "invalid huffman code read\n");
}

// ---- Inverse DCT, dequantization, colour conversion --------------------------------------

// f(x, y) = 1/4 sum C(u) C(v) F(u, v) cos((2x + 1) u pi / 16) cos((2y + 1) v pi / 16).
double exactIdct(const CoefBlock& in, int y, int x) {
  double sum = 0;
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      const double cu = u == 0 ? std::numbers::sqrt2 / 2 : 1, cv = v == 0 ? std::numbers::sqrt2 / 2 : 1;
      sum += cu * cv * in[static_cast<size_t>(v * 8 + u)] * std::cos((2 * x + 1) * u * std::numbers::pi / 16) *
             std::cos((2 * y + 1) * v * std::numbers::pi / 16);
    }
  }
  return sum / 4;
}

TEST(JpegIdct, DcOnlyBlocksAreFlat) {
  const struct {
    int dc;
    int sample;
  } cases[] = {{0, 0}, {8, 1}, {-8, -1}, {400, 50}, {-800, -100}, {1016, 127}, {1023, 127}, {-1023, -128}, {-1024, -128}};
  for (const auto& k : cases) {
    CoefBlock in{};
    in[0] = static_cast<int16_t>(k.dc);
    SampleBlock out;
    idctBlock(in, out);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], k.sample) << "DC " << k.dc << " at " << i;
  }
}

// Outputs of the row and column passes as the steps read (rounding shifts, 8-bit constants,
// clamping), worked out for three blocks.
TEST(JpegIdct, BlocksGiveTheSamplesOfTheFixedPointSteps) {
  const struct {
    const char* what;
    std::array<int16_t, 64> in;
    std::array<int8_t, 64> out;
  } cases[] = {
      {"a DC with decaying AC terms",
       {-300, 103, 78, -67, -6, 54, 54, -51, -64, 10, -17, 20, -11, -16, 20, 26, 16, -15, -15, 11, -20, 8, -1, 22, -23, 19, -19, -10, 17, -18, 0, -18, -2, 13, 7, 10, 9, 12, -8, 13, -4, -12, -13, -10, 1, -7, -5, 8, 1, 8, -3, 1, 4, 0, 7, 0, 6, 8, 3, 8, -3, 0, -10, -2},
       {-25, -44, -16, -48, -67, -58, -73, -67, -21, -40, -16, -51, -86, -42, -59, -47, -11, -31, -15, -43, -84, -44, -52, -38, -11, -37, -21, -34, -85, -62, -56, -29, 9, -13, -32, -18, -92, -61, -68, -35, -15, -19, -19, -6, -88, -50, -77, -19, -22, -13, -14, -8, -75, -42, -34, -14, 14, -20, -5, -14, -76, -37, -7, -18}},
      {"large terms everywhere: both clamps",
       {0, 1023, -600, 0, 0, 0, -1023, 1023, 0, -600, -600, -1023, -1023, 600, 600, -1023, -600, -1023, 600, 1023, -1023, -600, 600, 600, -1023, -1023, 0, 0, -1023, 600, 0, -600, 0, -600, 0, 1023, -1023, -600, -1023, -1023, -1023, 0, 0, -1023, 1023, 600, -600, 0, -600, 1023, -1023, -600, -600, -600, 1023, 600, 600, 600, 0, 600, 0, 0, -1023, 0},
       {-128, -67, -128, -128, -128, 127, 127, -128, 125, -128, 127, -100, -45, 127, 127, 127, 127, 127, 127, 127, 127, -128, -128, -128, -128, 127, -128, 127, 66, -128, -128, 55, 127, 127, -128, 127, 127, 127, 127, -128, -128, -128, 127, -128, -13, -128, -128, -128, 127, -128, -128, -4, 127, -128, 127, -4, 127, 127, -128, -128, 127, 127, -50, -128}},
      // Two blocks whose row-pass values reach 2^19 - 1 and 2^19 + 1, either side of the limit
      // of the 32-bit column pass (their samples from an evaluation of the steps in 64 bits).
      {"row-pass values up to 2^19 - 1",
       {474, 107, -474, 474, 301, -474, -250, -258, 474, -28, -474, -191, 474, -474, -474, 474, 474, 313, -474, -474, -474, 474, -474, -332, -474, -474, -278, -474, 474, -298, 57, 474, -39, -474, 399, 474, 474, 474, 474, 230, -467, 439, 474, -28, -425, 474, -305, -474, 474, -272, -462, 402, -474, -174, -474, 474, 474, -474, -474, -474, 355, 474, 474, 474},
       {-128, 8, 72, 127, 127, -128, 127, 8, -128, 127, -10, 127, 127, -57, -128, 98, -16, 127, 127, 127, 127, 127, 127, -128, 127, 127, -128, -128, -128, 127, -128, -128, 127, -128, 15, -128, 127, 127, -128, 127, -128, 127, -128, -128, 127, 78, -128, -128, -32, 127, 32, 127, -128, -78, -128, -128, 127, 127, -36, 127, -128, 127, 127, -128}},
      {"row-pass values up to 2^19 + 1",
       {-70, 485, -485, -485, -485, 485, 484, -485, -485, -485, 485, -485, 485, 485, 485, -485, 485, -485, -485, 485, -485, -485, -485, -485, 162, 485, -485, 485, 485, 485, 485, -485, 485, -485, -485, -485, 485, -485, -485, -485, -411, 282, 485, -485, -485, 485, -107, -283, 349, -164, -167, -485, 485, -485, 318, -28, 434, 485, 485, 485, -485, 212, 355, 485},
       {-128, -63, -61, 127, -128, 127, -128, 127, -128, -128, -128, 19, -128, 127, -22, -128, 127, -128, 127, -128, -128, -128, -24, 127, -128, -128, 72, 127, -128, -128, -128, 127, 127, -128, 127, 127, 127, 127, -128, -128, 127, -128, 127, 127, 24, 111, -128, -128, 127, 127, 127, -128, -128, 127, 127, -128, -128, 127, 70, 127, 127, 127, 127, 79}},
      {"odd terms only",
       {0, 120, 0, 87, 0, 9, 0, -51, -10, 42, 64, 63, -60, 119, -43, -9, 0, -54, 0, 13, 0, -43, 0, 20, -34, -118, 81, -14, 28, -40, -115, -24, 0, 37, 0, 30, 0, 41, 0, -86, -105, 42, 40, -35, -1, -30, 53, 114, 0, -30, 0, 35, 0, 60, 0, -49, 68, 5, -115, 30, -105, 53, -115, -26},
       {37, 20, -90, -26, -59, -5, 56, -52, 64, 29, -10, -3, -2, 18, 4, -12, 60, 14, 53, 48, -17, 48, 34, -128, 112, -29, 43, -52, -63, -41, -123, -41, 2, 97, -58, 121, -6, 56, 55, -73, 5, -15, -79, -28, -3, -22, -33, 85, -45, 22, 45, -72, 77, -53, -55, -7, 28, 8, 12, 55, 30, 83, -84, -14}},
  };
  for (const auto& k : cases) {
    SampleBlock out;
    idctBlock(k.in, out);
    EXPECT_EQ(out, k.out) << k.what;
  }
}

TEST(JpegIdct, CloseToTheExactTransformAndClampedAtTheEnds) {
  std::mt19937 rng(5);
  double worst = 0, worstWild = 0;
  int clampedHigh = 0, clampedLow = 0;
  for (int t = 0; t < 3000; ++t) {
    CoefBlock in{};
    // Typical dequantized blocks: a DC and a few AC terms falling off with frequency; every
    // fourth block with large terms everywhere, which drives samples into the clamps.
    const bool wild = t % 4 == 0;
    for (int i = 0; i < 64; ++i) {
      const int limit = wild ? 1023 : (i == 0 ? 1023 : 300 / (1 + i / 4));
      in[static_cast<size_t>(i)] = static_cast<int16_t>(static_cast<int>(rng() % (2 * limit + 1)) - limit);
    }
    SampleBlock out;
    idctBlock(in, out);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        const double exact = exactIdct(in, y, x);
        const int got = out[static_cast<size_t>(y * 8 + x)];
        if (wild) {
          worstWild = std::max(worstWild, std::abs(got - std::clamp(exact, -128.0, 127.0)));
          // The 8-bit constants leave errors of up to about 16 on such blocks, so only values
          // well beyond the ends are certain to clamp.
          if (exact > 150) {
            ++clampedHigh;
            ASSERT_EQ(got, 127) << exact;
          }
          if (exact < -150) {
            ++clampedLow;
            ASSERT_EQ(got, -128) << exact;
          }
        } else {
          worst = std::max(worst, std::abs(got - std::clamp(exact, -128.0, 127.0)));
        }
      }
    }
  }
  EXPECT_GT(clampedHigh, 0);
  EXPECT_GT(clampedLow, 0);
  std::printf("  inverse DCT: largest difference from the exact transform %.2f (%.2f with large terms everywhere)\n", worst, worstWild);
  EXPECT_LT(worst, 2.5);
}

TEST(JpegIdct, DequantizationMultipliesAndClamps) {
  CoefBlock b{};
  QuantTable steps{};
  steps.fill(1);
  const struct {
    int index, value, step, expected;
  } cases[] = {
      {0, 12, 8, 96},     {1, -3, 11, 11 * -3}, {2, 100, 11, 1023}, {3, -100, 11, -1023},
      {4, 1023, 1, 1023}, {5, 32767, 65535, 1023}, {6, -32768, 65535, -1023}, {7, 5, 0, 0},
      {8, 0, 65535, 0},
  };
  for (const auto& k : cases) {
    b[static_cast<size_t>(k.index)] = static_cast<int16_t>(k.value);
    steps[static_cast<size_t>(k.index)] = static_cast<uint16_t>(k.step);
  }
  dequantizeBlock(b, steps.data());
  for (const auto& k : cases) EXPECT_EQ(b[static_cast<size_t>(k.index)], k.expected) << k.value << " x " << k.step;
}

TEST(JpegColour, YCbCrToRgbTruncatesAndClamps) {
  const struct {
    int y, cb, cr;
    PaletteEntry rgb;
  } cases[] = {
      {128, 0, 0, {128, 128, 128}},
      {0, 0, 0, {0, 0, 0}},
      {255, 0, 0, {255, 255, 255}},
      // R = (25600 - 359) / 256 = 98.6 -> 98; G = (25600 + 183) / 256 = 100.7 -> 100;
      // B = 25600 / 256 = 100.
      {100, 0, -1, {98, 100, 100}},
      // R = (25600 + 359 * 3) / 256 = 104.2; G = (25600 - 88 * 2 - 549) / 256 = 97.2;
      // B = (25600 + 908) / 256 = 103.5.
      {100, 2, 3, {104, 97, 103}},
      // Pure red as the writer codes it: Y' = 76, Cb = -43, Cr = 127.
      {77, -43, 127, {255, 0, 0}},
      // R = (32768 - 45952) / 256 < 0; G = (32768 - 11176 + 23424) / 256 = 175.8; B = 353.
      {128, 127, -128, {0, 175, 255}},
      // R = 306; G = (32768 + 11264 - 23241) / 256 = 81.2; B < 0.
      {128, -128, 127, {255, 81, 0}},
      {0, -1, -1, {0, 1, 0}},  // R and B below zero: truncation and clamping give 0; G = 1.06
  };
  for (const auto& k : cases) {
    uint8_t rgb[3];
    jpegYCbCrToRgb(k.y, k.cb, k.cr, rgb);
    EXPECT_EQ((PaletteEntry{rgb[0], rgb[1], rgb[2]}), k.rgb) << k.y << " " << k.cb << " " << k.cr;
  }
}

// ---- Band assembly and round trips -------------------------------------------------------

// What the reader must return for a file of our writer: every block of the writer's MCUs taken
// through the forward DCT and quantization, then back with the written steps, the inverse DCT
// and the colour conversion. Needs the writer's tables (between jpegSetQuality and close).
Bytes predictDecode(const Bytes& pixels, uint16_t width, uint16_t height, bool grey) {
  const size_t bpp = grey ? 1 : 3;
  Bytes out(static_cast<size_t>(width) * height * bpp);
  auto roundTrip = [](const SampleBlock& in, const std::vector<uint16_t>& mult, const std::vector<uint16_t>& steps) {
    CoefBlock c;
    fdctBlock(in, c);
    quantizeBlock(c, mult.data());
    dequantizeBlock(c, steps.data());
    SampleBlock back;
    idctBlock(c, back);
    return back;
  };
  for (uint32_t top = 0; top < height; top += 8) {
    const int rows = static_cast<int>(std::min<uint32_t>(8, height - top));
    const uint8_t* band = pixels.data() + static_cast<size_t>(top) * width * bpp;
    for (int x0 = 0; x0 < width; x0 += grey ? 8 : 16) {
      if (grey) {
        SampleBlock y;
        jpegFillGreyMcu(band, width, rows, width, x0, y);
        const SampleBlock back = roundTrip(y, jpegWriter.lumMultiplier, jpegWriter.lumQuant);
        for (int r = 0; r < rows; ++r) {
          for (int j = 0; j < 8 && x0 + j < width; ++j) {
            out[(top + r) * width + static_cast<size_t>(x0 + j)] = static_cast<uint8_t>(back[static_cast<size_t>(r * 8 + j)] + 128);
          }
        }
        continue;
      }
      SampleBlock blocks[4];
      jpegFillTrueColourMcu(band, width, rows, width, x0, blocks);
      SampleBlock back[4];
      for (int b = 0; b < 4; ++b) {
        back[b] = b < 2 ? roundTrip(blocks[b], jpegWriter.lumMultiplier, jpegWriter.lumQuant)
                        : roundTrip(blocks[b], jpegWriter.chromMultiplier, jpegWriter.chromQuant);
      }
      for (int r = 0; r < rows; ++r) {
        for (int j = 0; j < 16 && x0 + j < width; ++j) {
          const int y = back[j / 8][static_cast<size_t>(r * 8 + j % 8)] + 128;
          const size_t c = static_cast<size_t>(r * 8 + j / 2);
          jpegYCbCrToRgb(y, back[2][c], back[3][c], &out[((top + r) * width + static_cast<size_t>(x0 + j)) * 3]);
        }
      }
    }
  }
  return out;
}

TEST_F(JpegReader, OurFilesDecodeToThePredictedPixels) {
  const struct {
    const char* what;
    uint16_t width, height;
    int16_t quality;
    bool grey;
  } cases[] = {
      {"colour 21x11", 21, 11, 32, false},
      {"colour 333x117 factor 7 (16-bit luminance steps)", 333, 117, 7, false},
      {"colour 64x16 factor 99", 64, 16, 99, false},
      {"colour 1x1", 1, 1, 32, false},
      {"colour 17x3", 17, 3, 32, false},
      {"colour 2720x9", 2720, 9, 32, false},
      {"grey 21x11", 21, 11, 32, true},
      {"grey 9x10 factor 1", 9, 10, 1, true},
      {"grey 1x1", 1, 1, 32, true},
      {"grey 2720x17", 2720, 17, 75, true},
  };
  for (const auto& k : cases) {
    // Noise with edges: large coefficients and the clamps get their share.
    Bytes pixels = testsupport::photoPixels(k.width, k.height, 7);
    if (k.grey) {
      Bytes g(static_cast<size_t>(k.width) * k.height);
      for (size_t i = 0; i < g.size(); ++i) g[i] = pixels[3 * i];
      pixels = g;
      buildPaletteYCbCr(256, jpegtest::greyRamp());
    }
    jpegSetQuality(k.quality);
    const Bytes expected = predictDecode(pixels, k.width, k.height, k.grey);
    jpegtest::writeJpeg(dir.file("rt.jpg"), k.width, k.height, k.grey ? 256 : 0, jpegtest::greyRamp(), pixels, k.quality);
    ASSERT_EQ(errorFlag, 0) << errorText;
    std::string error;
    const Bytes got = readAll(testsupport::readFile(dir.file("rt.jpg")), &error);
    EXPECT_EQ(error, "") << k.what;
    ASSERT_EQ(got.size(), expected.size()) << k.what;
    EXPECT_EQ(jpegtest::maxDifference(got, expected), 0) << k.what;
    EXPECT_GT(jpegtest::psnr(got, pixels), 20) << k.what;  // and it is the picture
  }
}

TEST_F(JpegReader, PaddingRowsAndColumnsAreDecodedAndDropped) {
  // 21 x 11 colour: two bands, the second of 3 rows; two MCUs per band, 11 columns of padding.
  // The band buffer is wider than the image (pitch 24) and filled with a marker value first.
  const Bytes whole = readAll(testsupport::readFile(dir.file("c.jpg")));
  readHeader(testsupport::readFile(dir.file("c.jpg")));
  const uint16_t pitch = 24;
  for (uint16_t top = 0; top < 11; top += 8) {
    const uint16_t rows = top == 0 ? 8 : 3;
    Bytes band(static_cast<size_t>(pitch) * 8 * 3, 0xA5);
    jpegReadBand(21, rows, pitch, band.data());
    for (int r = 0; r < 8; ++r) {
      for (int x = 0; x < pitch; ++x) {
        for (int c = 0; c < 3; ++c) {
          const uint8_t got = band[(static_cast<size_t>(r) * pitch + x) * 3 + c];
          if (r < rows && x < 21) {
            ASSERT_EQ(got, whole[((top + r) * 21u + x) * 3 + c]) << "row " << top + r << " column " << x;
          } else {
            ASSERT_EQ(got, 0xA5) << "row " << r << " of the band, column " << x;
          }
        }
      }
    }
  }
  EXPECT_EQ(errorFlag, 0) << errorText;
}

TEST_F(JpegReader, TruncatedDataLatchesAndTheBandsStayHarmless) {
  const Bytes file = testsupport::readFile(dir.file("c.jpg"));
  const size_t scanStart = file.size() - colour.data.size();
  // Cut in the middle of the first band's data.
  const Bytes cut(file.begin(), file.begin() + static_cast<long>(scanStart + 20));
  // Decoded twice into bands filled with different values: every pixel is stored either way.
  Bytes bands[2];
  std::string messages[2];
  for (int pass = 0; pass < 2; ++pass) {
    readHeader(cut);
    ASSERT_EQ(errorFlag, 0) << errorText;
    Bytes band(21 * 8 * 3, pass == 0 ? 0x00 : 0xFF);
    jpegReadBand(21, 8, 21, band.data());
    messages[pass] = errorText;
    bands[pass] = band;
    // The next band decodes without touching the stream or the message.
    jpegReadBand(21, 3, 21, band.data());
    EXPECT_EQ(std::string(errorText), messages[pass]);
    jpegCloseReader();
  }
  EXPECT_TRUE(messages[0] == "unexpected EOF in JPEG file\n" || messages[0] == "unexpected EOF\n") << messages[0];
  EXPECT_EQ(bands[0], bands[1]);
}

}  // namespace
