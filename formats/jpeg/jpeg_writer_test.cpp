// The writer half of the JPEG codec: quality tables, header layout, entropy coding, the
// forward DCT, colour conversion and MCU assembly.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "formats/jpeg/band.h"
#include "formats/jpeg/dct.h"
#include "formats/jpeg/encode_kernels.h"
#include "formats/jpeg/huffman.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_testing.h"
#include "formats/jpeg/jpegcodec.h"

namespace {

using jpegtest::headerSegments;
using jpegtest::Segment;
using testsupport::Bytes;
using testsupport::TempDir;

class JpegWriter : public ::testing::Test {
 protected:
  void SetUp() override { resetErrorLatch(); }
  void TearDown() override { jpegCloseWriter(); }
  TempDir dir;
};

// ---- Quality tables -----------------------------------------------------------------------

struct QualityRow {
  int16_t quality;
  std::array<uint16_t, 8> lum;
  std::array<uint16_t, 8> chrom;
};

TEST_F(JpegWriter, QualityFactorScalesTheExampleTables) {
  const QualityRow rows[] = {
      {32, {8, 5, 5, 8, 12, 20, 25, 30}, {8, 9, 12, 23, 49, 49, 49, 49}},
      {16, {16, 11, 10, 16, 24, 40, 51, 61}, {17, 18, 24, 47, 98, 98, 98, 98}},
      {99, {2, 1, 1, 2, 3, 6, 8, 9}, {2, 2, 3, 7, 16, 16, 16, 16}},
      {1, {256, 176, 160, 256, 385, 642, 819, 978}, {273, 288, 385, 753, 1598, 1598, 1598, 1598}},
      {0, {8, 5, 5, 8, 12, 20, 25, 30}, {8, 9, 12, 23, 49, 49, 49, 49}},  // 0 is the default 32
  };
  for (const QualityRow& row : rows) {
    jpegSetQuality(row.quality);
    ASSERT_EQ(jpegWriter.lumQuant.size(), 64u);
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(jpegWriter.lumQuant[i], row.lum[i]) << "factor " << row.quality << " luminance " << i;
      EXPECT_EQ(jpegWriter.chromQuant[i], row.chrom[i]) << "factor " << row.quality << " chrominance " << i;
    }
  }
}

TEST_F(JpegWriter, MultipliersBelongToTheWrittenSteps) {
  jpegSetQuality(32);
  EXPECT_EQ(jpegWriter.lumMultiplier[0], 8192);
  EXPECT_EQ(jpegWriter.lumMultiplier[1], 13107);
  EXPECT_EQ(jpegWriter.lumMultiplier[2], 13107);
  EXPECT_EQ(jpegWriter.lumMultiplier[3], 8192);
}

// Whatever the factor, a coefficient quantized with a table's multiplier and multiplied back by
// the step written into the file lands on the nearest multiple of that step. The multiplier is
// 65536 / step rounded, off by at most 1/2, which can tip a near tie of |c| <= 1023 by at most
// step * 1023 / 131072.
TEST_F(JpegWriter, QuantizationRoundsToTheNearestMultipleOfTheWrittenStep) {
  for (int16_t quality : {1, 7, 16, 32, 75, 99, 200}) {
    jpegSetQuality(quality);
    for (const auto* table : {&jpegWriter.lumQuant, &jpegWriter.chromQuant}) {
      const auto& multipliers = table == &jpegWriter.lumQuant ? jpegWriter.lumMultiplier : jpegWriter.chromMultiplier;
      for (size_t pos = 0; pos < 64; ++pos) {
        const int step = (*table)[pos];
        for (int c = -1023; c <= 1023; ++c) {
          CoefBlock b{};
          b[0] = static_cast<int16_t>(c);
          std::array<uint16_t, 64> m{};
          m[0] = multipliers[pos];
          quantizeBlock(b, m.data());
          ASSERT_LE(std::abs(b[0] * step - c), step / 2.0 + step * 1023.0 / 131072.0)
              << "factor " << quality << " position " << pos << " step " << step << " c " << c;
        }
      }
    }
  }
}

TEST_F(JpegWriter, QuantizationIsAFloorWithHalvesRoundedUp) {
  struct Case {
    int16_t c;
    uint16_t multiplier;
    int16_t q;
  };
  const Case cases[] = {
      {4, 8192, 1},    // 0.5 goes up
      {-4, 8192, 0},   // -0.5 goes up too
      {-5, 8192, -1},  // -0.625: a floor, not a truncation
      {-12, 8192, -1}, {1023, 65535, 1023}, {-1023, 65535, -1023}, {400, 21845, 133},
  };
  for (const Case& k : cases) {
    CoefBlock b{};
    b[0] = k.c;
    std::array<uint16_t, 64> m{};
    m[0] = k.multiplier;
    quantizeBlock(b, m.data());
    EXPECT_EQ(b[0], k.q) << k.c << " x " << k.multiplier;
  }
}

// ---- Header layout ------------------------------------------------------------------------

std::vector<uint8_t> markersOf(const std::vector<Segment>& segs) {
  std::vector<uint8_t> m;
  for (const Segment& s : segs) m.push_back(s.marker);
  return m;
}

struct FormCase {
  const char* what;
  int16_t numColours;
  std::vector<PaletteEntry> entries;
  int components;
};

TEST_F(JpegWriter, ComponentCountFollowsThePalette) {
  const FormCase cases[] = {
      {"true colour", 0, {}, 3},
      {"true colour given -24", -24, {}, 3},
      {"black and white", 2, {{0, 0, 0}, {255, 255, 255}}, 1},
      {"black and red", 2, {{0, 0, 0}, {255, 0, 0}}, 3},
      {"one grey entry", 1, {{77, 77, 77}}, 1},
      {"grey ramp with one colour", 256, {}, 3},
      {"grey ramp", 256, {}, 1},
  };
  for (const FormCase& k : cases) {
    Palette p{};
    if (k.numColours == 256) p = jpegtest::greyRamp();
    if (std::string(k.what) == "grey ramp with one colour") p[200] = {200, 201, 200};
    for (size_t i = 0; i < k.entries.size(); ++i) p[i] = k.entries[i];
    const std::string name = dir.file("f.jpg");
    const Bytes px(16 * 8 * 3, 0);  // black pixels or index 0
    jpegtest::writeJpeg(name, 16, 8, k.numColours, p, px);
    const auto segs = headerSegments(testsupport::readFile(name));
    ASSERT_EQ(markersOf(segs), (std::vector<uint8_t>{0xDB, 0xC0, 0xC4, 0xDA})) << k.what;
    const bool grey = k.components == 1;
    EXPECT_EQ(segs[0].length, grey ? 67 : 132) << k.what;
    EXPECT_EQ(segs[1].length, grey ? 11 : 17) << k.what;
    EXPECT_EQ(segs[2].length, grey ? 210 : 418) << k.what;
    EXPECT_EQ(segs[3].length, grey ? 8 : 12) << k.what;
    EXPECT_EQ(segs[1].body[5], k.components) << k.what;
  }
}

TEST_F(JpegWriter, ColourHeaderBytes) {
  const std::string name = dir.file("c.jpg");
  const Bytes px(17 * 3 * 3, 128);
  jpegtest::writeJpeg(name, 17, 3, 0, Palette{}, px);
  const Bytes file = testsupport::readFile(name);
  ASSERT_GE(file.size(), 4u);
  EXPECT_EQ(file[0], 0xFF);
  EXPECT_EQ(file[1], 0xD8);
  EXPECT_EQ(file[file.size() - 2], 0xFF);
  EXPECT_EQ(file[file.size() - 1], 0xD9);
  const auto segs = headerSegments(file);
  ASSERT_EQ(segs.size(), 4u);
  // DQT: table 0 then table 1, one byte per step, in zigzag order.
  jpegSetQuality(32);
  ASSERT_EQ(segs[0].body.size(), 130u);
  EXPECT_EQ(segs[0].body[0], 0x00);
  EXPECT_EQ(segs[0].body[65], 0x01);
  for (size_t k = 0; k < 64; ++k) {
    EXPECT_EQ(segs[0].body[1 + k], jpegWriter.lumQuant[zigzagOrder[k]]);
    EXPECT_EQ(segs[0].body[66 + k], jpegWriter.chromQuant[zigzagOrder[k]]);
  }
  EXPECT_EQ(segs[1].body, (Bytes{8, 0, 3, 0, 17, 3, 0, 0x21, 0, 1, 0x11, 1, 2, 0x11, 1}));
  EXPECT_EQ(segs[3].body, (Bytes{3, 0, 0x00, 1, 0x11, 2, 0x11, 0, 63, 0}));
  // DHT: DC 0, DC 1, AC 0, AC 1 with 12, 12, 162 and 162 symbols.
  const Bytes& dht = segs[2].body;
  size_t at = 0;
  for (auto [id, symbols] : {std::pair{0x00, 12}, {0x01, 12}, {0x10, 162}, {0x11, 162}}) {
    ASSERT_LT(at + 17, dht.size());
    EXPECT_EQ(dht[at], id);
    int n = 0;
    for (size_t i = 1; i <= 16; ++i) n += dht[at + i];
    EXPECT_EQ(n, symbols);
    at += 17 + static_cast<size_t>(n);
  }
  EXPECT_EQ(at, dht.size());
}

TEST_F(JpegWriter, GreyHeaderBytes) {
  const std::string name = dir.file("g.jpg");
  const Bytes px(9 * 2, 7);
  jpegtest::writeJpeg(name, 9, 2, 256, jpegtest::greyRamp(), px);
  const auto segs = headerSegments(testsupport::readFile(name));
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[1].body, (Bytes{8, 0, 2, 0, 9, 1, 0, 0x11, 0}));
  EXPECT_EQ(segs[3].body, (Bytes{1, 0, 0x00, 0, 63, 0}));
  EXPECT_EQ(segs[2].body[0], 0x00);
  EXPECT_EQ(segs[2].body[17 + 12], 0x10);
}

TEST_F(JpegWriter, LargeStepsSwitchTheTableToTwoBytes) {
  jpegSetQuality(7);
  EXPECT_EQ(*std::max_element(jpegWriter.lumQuant.begin(), jpegWriter.lumQuant.end()), 277);
  EXPECT_EQ(*std::max_element(jpegWriter.chromQuant.begin(), jpegWriter.chromQuant.end()), 226);
  const std::string name = dir.file("q7.jpg");
  jpegtest::writeJpeg(name, 16, 8, 0, Palette{}, Bytes(16 * 8 * 3, 90), 7);
  jpegSetQuality(7);
  const auto segs = headerSegments(testsupport::readFile(name));
  ASSERT_EQ(segs[0].marker, 0xDB);
  EXPECT_EQ(segs[0].length, 196);
  const Bytes& b = segs[0].body;
  ASSERT_EQ(b.size(), 194u);
  EXPECT_EQ(b[0], 0x10);
  for (size_t k = 0; k < 64; ++k) {
    EXPECT_EQ(b[1 + 2 * k] << 8 | b[2 + 2 * k], jpegWriter.lumQuant[zigzagOrder[k]]);
    EXPECT_EQ(b[130 + k], jpegWriter.chromQuant[zigzagOrder[k]]);
  }
  EXPECT_EQ(b[129], 0x01);
}

TEST_F(JpegWriter, UnwritableFileIsLatchedAndCloseStillFreesTheTables) {
  const std::string name = dir.file("missing/x.jpg");
  jpegSetQuality(32);
  EXPECT_EQ(jpegWriteHeader(8, 8, 0, name.c_str(), Palette{}), 0);
  EXPECT_EQ(std::string(errorText), "Can't open " + name + " for writing\n");
  const Bytes px(8 * 8 * 3, 1);
  jpegWriteBand(8, 8, 8, px.data());
  jpegCloseWriter();
  EXPECT_TRUE(jpegWriter.lumQuant.empty());
  EXPECT_TRUE(jpegWriter.chromMultiplier.empty());
  EXPECT_FALSE(testsupport::fileExists(name));
}

TEST_F(JpegWriter, DiskFullIsLatched) {
  if (!testsupport::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  jpegtest::writeJpeg("/dev/full", 64, 64, 0, Palette{}, testsupport::photoPixels(64, 64));
  EXPECT_STREQ(errorText, "error writing JPEG file (disk full?)\n");
}

// ---- Entropy coding -----------------------------------------------------------------------

class HuffmanEncoding : public JpegWriter {
 protected:
  // Encodes the blocks (with their component indices) into a file and returns its bytes.
  Bytes encode(const std::vector<std::pair<int, CoefBlock>>& blocks) {
    const std::string name = dir.file("h.bin");
    FilePtr f = openForWriting(name.c_str());
    huffEncoderReset();
    for (const auto& [component, block] : blocks) huffEncodeBlock(component, f.get(), block);
    huffFlushBits(f.get());
    f.reset();
    return testsupport::readFile(name);
  }
};

// The bytes of a bit string (spaces ignored), padded with 1-bits, each 0xFF followed by 0x00.
Bytes bitsToBytes(const std::string& text) {
  std::string bits;
  for (char c : text) {
    if (c == '0' || c == '1') bits += c;
  }
  while (bits.size() % 8 != 0) bits += '1';
  Bytes out;
  for (size_t i = 0; i < bits.size(); i += 8) {
    const auto b = static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2));
    out.push_back(b);
    if (b == 0xFF) out.push_back(0x00);
  }
  return out;
}

std::string codeBits(const HuffEncodeTable& t, int symbol) {
  const HuffCode c = t.codes[static_cast<size_t>(symbol)];
  std::string s;
  for (int i = c.length - 1; i >= 0; --i) s += ((c.code >> i) & 1) ? '1' : '0';
  return s;
}

TEST_F(HuffmanEncoding, WorkedExample) {
  CoefBlock b{};
  b[0] = 5;
  b[1] = -2;
  EXPECT_EQ(encode({{0, b}}), (Bytes{0x95, 0x6B}));
}

TEST_F(HuffmanEncoding, BlockExamples) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> coefs;  // zigzag position, value
    std::string bits;
  };
  const std::string zrl = "11111111001";
  const Case cases[] = {
      {"all AC zero: DC code, its bits, EOB", {{0, 5}}, "100 101 1010"},
      {"DC difference -1: category 1, bit 0", {{0, -1}}, "010 0 1010"},
      {"DC difference 0: category 0, no bits", {{5, 1}}, "00 " + codeBits(acLumCodes, 0x41) + " 1 1010"},
      {"twenty zeros: one ZRL, then run 4", {{21, 1}}, "00 " + zrl + " 111011 1 1010"},
      {"negative AC value: low bits of v - 1", {{1, -3}}, "00 01 00 1010"},
      {"coefficient 63 set: no EOB", {{63, 1}}, "00 " + zrl + zrl + zrl + codeBits(acLumCodes, 0xE1) + " 1"},
      {"coefficient 62 set: EOB follows", {{62, 1}}, "00 " + zrl + zrl + zrl + codeBits(acLumCodes, 0xD1) + " 1 1010"},
      {"largest AC magnitude: size 10", {{1, -1023}}, "00 " + codeBits(acLumCodes, 0x0A) + " 0000000000 1010"},
  };
  for (const Case& k : cases) {
    CoefBlock b{};
    for (auto [pos, v] : k.coefs) b[zigzagOrder[static_cast<size_t>(pos)]] = static_cast<int16_t>(v);
    EXPECT_EQ(encode({{0, b}}), bitsToBytes(k.bits)) << k.what;
  }
}

// Values no quantized DCT gives: AC category 11 has no code in the typical tables, so the
// failure is latched and only the value's bits go out; the coefficients after it are coded as
// usual, and a block of values in range that follows codes normally.
TEST_F(HuffmanEncoding, AcValueBeyondTheDctsRangeLatchesTheMissingCode) {
  CoefBlock big{};
  big[zigzagOrder[1]] = 1024;
  big[zigzagOrder[2]] = -1;
  CoefBlock small{};
  small[zigzagOrder[1]] = 1023;
  EXPECT_EQ(encode({{0, big}, {0, small}}),
            bitsToBytes("00 10000000000 00 0 1010  00 " + codeBits(acLumCodes, 0x0A) + " 1111111111 1010"));
  EXPECT_STREQ(errorText, "attempted to write illegal huffman code (software bug!)\n");
}

// An MCU coded at once gives the bytes of its four blocks coded one by one: dense and sparse
// blocks, long runs of zeros and values out of range, over enough MCUs to fill the coder's
// buffer many times.
TEST_F(HuffmanEncoding, McuCodesAsItsBlocksInTurn) {
  std::mt19937 random(31);
  std::vector<std::array<CoefBlock, 4>> mcus(600);
  for (size_t n = 0; n < mcus.size(); ++n) {
    for (CoefBlock& b : mcus[n]) {
      b.fill(0);
      const int density = static_cast<int>(n % 9) * 8;  // in 64
      for (size_t i = 0; i < 64; ++i) {
        if (static_cast<int>(random() % 64) >= density) continue;
        const int magnitude = n % 50 == 7 ? 40000 : n % 3 == 0 ? 1023 : 31;
        b[i] = static_cast<int16_t>(static_cast<int>(random() % (2 * magnitude + 1)) - magnitude);
      }
    }
  }
  std::vector<std::pair<int, CoefBlock>> blocks;
  for (const auto& m : mcus) {
    for (size_t b = 0; b < 4; ++b) blocks.emplace_back(b < 2 ? 0 : static_cast<int>(b - 1), m[b]);
  }
  const Bytes oneByOne = encode(blocks);
  const std::string name = dir.file("m.bin");
  FilePtr f = openForWriting(name.c_str());
  huffEncoderReset();
  for (const auto& m : mcus) {
    const CoefBlock coefs[4] = {m[0], m[1], m[2], m[3]};
    uint64_t masks[4];
    for (size_t b = 0; b < 4; ++b) masks[b] = encodeKernels.scanMaskBlock(coefs[b]);
    huffEncodeMcu(f.get(), coefs, masks);
  }
  huffFlushBits(f.get());
  f.reset();
  ASSERT_GT(oneByOne.size(), size_t{100000});
  EXPECT_EQ(testsupport::readFile(name), oneByOne);
}

// DC differences up to the widest the DCT's range gives (category 11, both signs), then one
// beyond: category 12 has no code, so the failure is latched and only its bits go out.
TEST_F(HuffmanEncoding, DcDifferencesAtTheEdgesOfTheirRange) {
  CoefBlock high{}, low{}, beyond{};
  high[0] = 1023;
  low[0] = -1023;
  beyond[0] = 2000;
  const std::string eob = " 1010  ";
  EXPECT_EQ(encode({{0, high}, {0, low}, {0, high}}),
            bitsToBytes(codeBits(dcLumCodes, 10) + " 1111111111" + eob + codeBits(dcLumCodes, 11) + " 00000000001" +
                        eob + codeBits(dcLumCodes, 11) + " 11111111110" + eob));
  EXPECT_EQ(errorFlag, 0);
  EXPECT_EQ(encode({{0, low}, {0, beyond}}),
            bitsToBytes(codeBits(dcLumCodes, 10) + " 0000000000" + eob + "101111001111" + eob));
  EXPECT_STREQ(errorText, "attempted to write illegal huffman code (software bug!)\n");
}

TEST_F(HuffmanEncoding, DcIsCodedAsTheDifferencePerComponent) {
  CoefBlock a{}, b{};
  a[0] = 5;
  b[0] = 5;
  // The second block of component 0 has difference 0.
  EXPECT_EQ(encode({{0, a}, {0, b}}), bitsToBytes("100 101 1010  00 1010"));
  // Component 1 keeps its own prediction and uses the chrominance tables (DC 3 is 110, EOB 00).
  EXPECT_EQ(encode({{0, a}, {1, b}}), bitsToBytes("100 101 1010  110 101 00"));
  EXPECT_EQ(encode({{0, a}, {1, b}, {2, a}, {1, b}}), bitsToBytes("100 101 1010  110 101 00  110 101 00  00 00"));
}

TEST_F(HuffmanEncoding, StuffsEveryFFByteIncludingThePaddedLast) {
  const std::string name = dir.file("s.bin");
  FilePtr f = openForWriting(name.c_str());
  huffEncoderReset();
  huffPutBits(0xFF, 8, f.get());
  huffPutBits(0x12, 8, f.get());
  huffPutBits(0x7F, 7, f.get());  // seven 1-bits, padded with one more
  huffFlushBits(f.get());
  f.reset();
  EXPECT_EQ(testsupport::readFile(name), (Bytes{0xFF, 0x00, 0x12, 0xFF, 0x00}));
}

// Pieces of every length, often all ones so that 0xFF bytes fall at every position of the
// coder's words, give the bytes of the same bits written out one by one.
TEST_F(HuffmanEncoding, PiecesPackAndStuffLikeTheirBitString) {
  std::mt19937 random(32);
  std::string bitString;
  const std::string name = dir.file("p.bin");
  FilePtr f = openForWriting(name.c_str());
  huffEncoderReset();
  for (int n = 0; n < 20000; ++n) {
    const int count = 1 + static_cast<int>(random() % 16);
    const uint16_t value = random() % 3 == 0 ? static_cast<uint16_t>(random()) : 0xFFFF;
    huffPutBits(value, count, f.get());
    for (int i = count - 1; i >= 0; --i) bitString += ((value >> i) & 1) != 0 ? '1' : '0';
  }
  huffFlushBits(f.get());
  f.reset();
  EXPECT_EQ(testsupport::readFile(name), bitsToBytes(bitString));
}

TEST_F(HuffmanEncoding, ZeroLengthCodeIsASoftwareBug) {
  const std::string name = dir.file("z.bin");
  FilePtr f = openForWriting(name.c_str());
  huffEncoderReset();
  huffPutBits(0, 0, f.get());
  huffFlushBits(f.get());
  f.reset();
  EXPECT_STREQ(errorText, "attempted to write illegal huffman code (software bug!)\n");
  EXPECT_TRUE(testsupport::readFile(name).empty());
}

// The constant code lists are the canonical codes of the typical tables: spot checks of codes
// well known from them, and every AC symbol a block can produce has a code.
TEST_F(HuffmanEncoding, CodeTablesCoverEverySymbolABlockCanProduce) {
  EXPECT_EQ(acLumCodes.codes[0xF0].code, 0x7F9);
  EXPECT_EQ(acLumCodes.codes[0xF0].length, 11);
  EXPECT_EQ(acLumCodes.codes[0x00].code, 0xA);
  EXPECT_EQ(acLumCodes.codes[0x00].length, 4);
  EXPECT_EQ(acChromCodes.codes[0x00].code, 0x0);
  EXPECT_EQ(acChromCodes.codes[0x00].length, 2);
  EXPECT_EQ(dcLumCodes.codes[11].code, 0x1FE);
  EXPECT_EQ(dcChromCodes.codes[11].code, 0x7FE);
  EXPECT_EQ(dcChromCodes.codes[11].length, 11);
  for (const HuffEncodeTable* t : {&acLumCodes, &acChromCodes}) {
    for (int run = 0; run < 16; ++run) {
      for (int size = 1; size <= 10; ++size) EXPECT_GT(t->codes[static_cast<size_t>(run * 16 + size)].length, 0);
    }
  }
  for (const HuffEncodeTable* t : {&dcLumCodes, &dcChromCodes}) {
    for (int s = 0; s < 12; ++s) EXPECT_GT(t->codes[static_cast<size_t>(s)].length, 0);
  }
}

TEST_F(HuffmanEncoding, DecodeTableFromCodeListIsCanonical) {
  HuffDecodeTable t;
  huffBuildDecodeTable(acLumCodes.symbols, t, acLumCodes);
  EXPECT_EQ(t.lengths[0].count, 0);
  EXPECT_EQ(t.lengths[2].count, 2);
  EXPECT_EQ(t.lengths[2].minCode, 0);
  EXPECT_EQ(t.lengths[2].maxCode, 1);
  EXPECT_EQ(t.lengths[1].maxCode, 0xFFFF);
  EXPECT_EQ(t.lengths[16].count, 125);
  EXPECT_EQ(t.lengths[4].values, (std::vector<uint8_t>{0x00, 0x04, 0x11}));
  EXPECT_EQ(t.lengths[16].values.back(), 0xFA);
}

// ---- Whole files: the entropy-coded data of small images, worked out by hand ---------------

// At factor 32 the first luminance and chrominance steps are both 8 (multiplier 8192), so a
// block of one level-shifted value s has DC 8s and quantizes to s (halves rounded up).
// Mid grey (128, 128, 128) has Y = Cb = Cr = 0; pure red has Y = -51, Cb = -43 and Cr = 127
// from true colour, Cb = -42 from a palette entry (truncated per entry, then paired).
const std::string kGreyMcu = "00 1010  00 1010  00 00  00 00";
// Y left: DC category 6, low bits of -52; Y right: difference 0; Cb: category 6 (chrominance
// code 111110), low bits of -44; Cr: category 7, 127; every block ends with EOB.
const std::string kRedMcu = "1110 001100 1010  00 1010  111110 010100 00  1111110 1111111 00";

struct FileCase {
  const char* what;
  uint16_t width, height;
  int16_t numColours;
  std::vector<PaletteEntry> palette;
  Bytes pixels;
  std::string bits;
};

Bytes repeatPixel(std::initializer_list<uint8_t> px, size_t n) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), px);
  return out;
}

TEST_F(JpegWriter, EntropyCodedDataOfSmallImages) {
  Bytes grey16red1;  // 17 wide: mid grey, then a red last column that fills the second MCU
  for (int x = 0; x < 17; ++x) grey16red1.insert(grey16red1.end(), {static_cast<uint8_t>(x < 16 ? 128 : 255), static_cast<uint8_t>(x < 16 ? 128 : 0), static_cast<uint8_t>(x < 16 ? 128 : 0)});
  const FileCase cases[] = {
      {"colour 1x1 mid grey: all four blocks DC 0", 1, 1, 0, {}, repeatPixel({128, 128, 128}, 1), kGreyMcu},
      {"colour 2x1 pure red", 2, 1, 0, {}, repeatPixel({255, 0, 0}, 2), kRedMcu},
      {"colour 1x8 pure red: the pixel fills the MCU", 1, 8, 0, {}, repeatPixel({255, 0, 0}, 8), kRedMcu},
      {"colour width 17: the last column fills the second MCU", 17, 1, 0, {}, grey16red1, kGreyMcu + kRedMcu},
      {"palette black and red, two red pixels: Cb -42", 2, 1, 2, {{0, 0, 0}, {255, 0, 0}}, {1, 1},
       "1110 001100 1010  00 1010  111110 010101 00  1111110 1111111 00"},
      // Y = 40, DC 320 -> 40: category 6, bits 101000; the second MCU repeats with difference 0.
      {"grey palette 9x1: one component, 8-wide MCUs", 9, 1, 256, {}, Bytes(9, 168), "1110 101000 1010  00 1010"},
      {"grey palette 1x1 black: DC -1023 quantizes to -128", 1, 1, 2, {{0, 0, 0}, {255, 255, 255}}, {0},
       "111110 01111111 1010"},  // category 8, low bits of -129
  };
  for (const FileCase& k : cases) {
    Palette p = k.numColours == 256 ? jpegtest::greyRamp() : Palette{};
    for (size_t i = 0; i < k.palette.size(); ++i) p[i] = k.palette[i];
    const std::string name = dir.file("e.jpg");
    jpegtest::writeJpeg(name, k.width, k.height, k.numColours, p, k.pixels);
    ASSERT_EQ(errorFlag, 0) << k.what << ": " << errorText;
    EXPECT_EQ(jpegtest::entropyData(testsupport::readFile(name)), bitsToBytes(k.bits)) << k.what;
  }
}

// A short last band and a ragged right edge code exactly like the image padded by repeating
// its last row and last column.
TEST_F(JpegWriter, PaddingCodesLikeRepeatedEdges) {
  struct Case {
    const char* what;
    uint16_t width, height;
  };
  const Case cases[] = {{"band of 3 rows", 32, 3}, {"width 17, two rows", 17, 2}, {"width 5, 13 rows", 5, 13}};
  for (const Case& k : cases) {
    const Bytes px = testsupport::photoPixels(k.width, k.height, 7);
    const uint16_t pw = static_cast<uint16_t>((k.width + 15) / 16 * 16), ph = static_cast<uint16_t>((k.height + 7) / 8 * 8);
    Bytes padded(static_cast<size_t>(pw) * ph * 3);
    for (int y = 0; y < ph; ++y) {
      for (int x = 0; x < pw; ++x) {
        // The rows of a band repeat the band's own last row: the image's, since only the last band is short.
        const int sy = std::min<int>(y, k.height - 1), sx = std::min<int>(x, k.width - 1);
        for (int c = 0; c < 3; ++c) padded[(static_cast<size_t>(y) * pw + x) * 3 + c] = px[(static_cast<size_t>(sy) * k.width + sx) * 3 + c];
      }
    }
    jpegtest::writeJpeg(dir.file("a.jpg"), k.width, k.height, 0, Palette{}, px);
    jpegtest::writeJpeg(dir.file("b.jpg"), pw, ph, 0, Palette{}, padded);
    const Bytes a = jpegtest::entropyData(testsupport::readFile(dir.file("a.jpg")));
    ASSERT_FALSE(a.empty()) << k.what;
    EXPECT_EQ(a, jpegtest::entropyData(testsupport::readFile(dir.file("b.jpg")))) << k.what;
  }
}

// The quantizer rounds to multiples of the steps written into the file, so a decoder that
// multiplies back by those steps returns a flat colour within one level of what the colour
// conversions give (with the multipliers
// 65536 / M the steps were derived from, grey 178 at factor 75 came back as 172).
TEST_F(JpegWriter, FlatColoursRoundTripThroughOurDecoder) {
  const std::array<std::array<uint8_t, 3>, 5> colours = {{{178, 178, 178}, {200, 40, 90}, {20, 220, 240}, {255, 255, 255}, {3, 3, 3}}};
  for (int16_t quality : {32, 75, 99}) {
    for (const auto& c : colours) {
      const Bytes px = repeatPixel({c[0], c[1], c[2]}, 24 * 10);
      const std::string name = dir.file("flat.jpg");
      jpegtest::writeJpeg(name, 24, 10, 0, Palette{}, px, quality);
      const testsupport::Picture pic = jpegtest::decodeOurs(name);
      ASSERT_EQ(errorFlag, 0) << errorText;
      ASSERT_EQ(pic.rgb.size(), px.size());
      // The colour conversions alone (no DCT, no quantization) already move some colours by a
      // level or two; grey comes back exactly.
      SampleBlock blocks[4];
      jpegFillTrueColourMcu(px.data(), 2, 1, 2, 0, blocks);
      uint8_t converted[3];
      jpegYCbCrToRgb(blocks[0][0] + 128, blocks[2][0], blocks[3][0], converted);
      if (c[0] == c[1] && c[1] == c[2]) {
        ASSERT_EQ(Bytes(converted, converted + 3), Bytes(c.begin(), c.end()));
      }
      EXPECT_LE(jpegtest::maxDifference(pic.rgb, repeatPixel({converted[0], converted[1], converted[2]}, 24 * 10)), 1)
          << "factor " << quality << " colour " << int(c[0]) << "," << int(c[1]) << "," << int(c[2]) << " gave "
          << int(pic.rgb[0]) << "," << int(pic.rgb[1]) << "," << int(pic.rgb[2]);
    }
    // A grey palette, written with one component: 32 flat blocks of levels 3, 11, ..., 251
    // come back within one level.
    const std::string name = dir.file("ramp.jpg");
    Bytes flat(256 * 8);
    for (size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<uint8_t>(i % 256 / 8 * 8 + 3);
    jpegtest::writeJpeg(name, 256, 8, 256, jpegtest::greyRamp(), flat, quality);
    const testsupport::Picture pic = jpegtest::decodeOurs(name);
    ASSERT_EQ(pic.rgb.size(), flat.size() * 3);
    for (size_t i = 0; i < flat.size(); ++i) ASSERT_LE(std::abs(pic.rgb[3 * i] - flat[i]), 1) << "factor " << quality << " pixel " << i;
  }
}

// ---- DCT -----------------------------------------------------------------------------------

double exactDct(const SampleBlock& s, int u, int v) {
  double sum = 0;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      sum += s[static_cast<size_t>(y * 8 + x)] * std::cos((2 * x + 1) * v * std::numbers::pi / 16) *
             std::cos((2 * y + 1) * u * std::numbers::pi / 16);
    }
  }
  const double cu = u == 0 ? std::numbers::sqrt2 / 2 : 1.0, cv = v == 0 ? std::numbers::sqrt2 / 2 : 1.0;
  return std::clamp(0.25 * cu * cv * sum, -1023.0, 1023.0);
}

TEST(JpegDct, ConstantBlockGivesOnlyDc) {
  for (int s : {-128, -100, -1, 0, 1, 50, 127}) {
    SampleBlock in;
    in.fill(static_cast<int8_t>(s));
    CoefBlock out;
    fdctBlock(in, out);
    EXPECT_EQ(out[0], s == -128 ? -1023 : 8 * s) << s;
    for (size_t i = 1; i < 64; ++i) EXPECT_EQ(out[i], 0) << s << " at " << i;
  }
}

// The fixed-point passes exactly, on a block of scattered values and on a checkerboard of
// 127 and -128 (mean -1/2: DC -4; only odd frequencies in both directions). The expected
// values come from a separate evaluation of the row and column rules, not from this code.
TEST(JpegDct, FixedPointCoefficientsOfTwoBlocks) {
  SampleBlock scattered, checker;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      scattered[static_cast<size_t>(r * 8 + c)] = static_cast<int8_t>((r * 37 + c * 91 + r * c * 13) % 256 - 128);
      checker[static_cast<size_t>(r * 8 + c)] = static_cast<int8_t>((r + c) % 2 == 0 ? 127 : -128);
    }
  }
  const CoefBlock scatteredCoefs = {
      58,   -99, 25,  -116, 0,   -110, 59,  -23, -74, 5,   -64, -57, -82, -60, 61,  -19,
      -109, -32, -27, -33,  -25, -132, 0,   72,  0,   -1,  18,  25,  -29, 135, 120, 139,
      0,    -87, -59, 57,   -64, -109, 24,  43,  7,   70,  4,   70,  19,  62,  -41, -212,
      -94,  19,  0,   1,    -59, -79,  154, -134, -140, 44, -20, 105, 16,  79,  -90, 72};
  const CoefBlock checkerCoefs = {
      -4, 0, 0, 0, 0, 0, 0, 0, 0, 35,  0, 41,  0, 60,  0, 171, 0, 0, 0, 0, 0, 0, 0, 0, 0, 41,  0, 48,  0, 71,  0, 201,
      0,  0, 0, 0, 0, 0, 0, 0, 0, 60,  0, 71,  0, 104, 0, 296, 0, 0, 0, 0, 0, 0, 0, 0, 0, 171, 0, 201, 0, 296, 0, 838};
  CoefBlock out;
  fdctBlock(scattered, out);
  EXPECT_EQ(out, scatteredCoefs);
  fdctBlock(checker, out);
  EXPECT_EQ(out, checkerCoefs);
}

TEST(JpegDct, ForwardDctIsCloseToTheExactTransform) {
  std::mt19937 rng(11);
  double worst = 0;
  for (int t = 0; t < 2000; ++t) {
    SampleBlock in;
    if (t % 2 == 0) {
      for (auto& v : in) v = static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
    } else {  // smooth ramps in both directions
      const int a = static_cast<int>(rng() % 17) - 8, b = static_cast<int>(rng() % 17) - 8;
      for (int i = 0; i < 64; ++i) in[static_cast<size_t>(i)] = static_cast<int8_t>(std::clamp(a * (i % 8) + b * (i / 8), -128, 127));
    }
    CoefBlock out;
    fdctBlock(in, out);
    for (int u = 0; u < 8; ++u) {
      for (int v = 0; v < 8; ++v) worst = std::max(worst, std::abs(out[static_cast<size_t>(u * 8 + v)] - exactDct(in, u, v)));
    }
  }
  EXPECT_LT(worst, 4.0);
}

// The blocks of 127 and -128 that follow the signs of one basis function (or its negative) drive
// the intermediate products to their largest; the passes stay exact integers (the sanitizer
// build checks for overflow) and near the exact transform, if less close than on random blocks.
TEST(JpegDct, ExtremeBlocksStayNearTheExactTransform) {
  double worst = 0;
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      for (int sign : {1, -1}) {
        SampleBlock in;
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < 8; ++x) {
            const double basis = std::cos((2 * x + 1) * v * std::numbers::pi / 16) * std::cos((2 * y + 1) * u * std::numbers::pi / 16);
            in[static_cast<size_t>(y * 8 + x)] = static_cast<int8_t>(sign * basis >= 0 ? 127 : -128);
          }
        }
        CoefBlock out;
        fdctBlock(in, out);
        for (int i = 0; i < 64; ++i) worst = std::max(worst, std::abs(out[static_cast<size_t>(i)] - exactDct(in, i / 8, i % 8)));
      }
    }
  }
  EXPECT_LT(worst, 8.0);
}

// ---- Colour conversion and MCU assembly -----------------------------------------------------

TEST(JpegColour, PureRedPair) {
  const Bytes band = {255, 0, 0, 255, 0, 0};
  SampleBlock blocks[4];
  jpegFillTrueColourMcu(band.data(), 2, 1, 2, 0, blocks);
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(blocks[0][i], -51);
    EXPECT_EQ(blocks[1][i], -51);
    EXPECT_EQ(blocks[2][i], -43);
    EXPECT_EQ(blocks[3][i], 127);  // 128 before the clamp
  }
}

TEST(JpegColour, PairChromaRoundsHalvesAwayFromZero) {
  // Blue 2 and blue 1: Cb sums 128 * 3 = 384 -> 0.75 -> 1; blue 1 and 0: 128 -> 0.25 -> 0;
  // green 3 and 0: -255 -> 0; green 4 and 0: -340 -> -0.66 -> -1.
  struct Case {
    Bytes pair;
    int cb;
  };
  const Case cases[] = {
      {{0, 0, 2, 0, 0, 1}, 1}, {{0, 0, 1, 0, 0, 0}, 0}, {{0, 3, 0, 0, 0, 0}, 0}, {{0, 4, 0, 0, 0, 0}, -1},
      {{0, 0, 2, 0, 0, 0}, 1},  // exactly half: 256 / 512
      {{0, 0, 0, 0, 0, 0}, 0},
  };
  for (const Case& k : cases) {
    SampleBlock blocks[4];
    jpegFillTrueColourMcu(k.pair.data(), 2, 1, 2, 0, blocks);
    EXPECT_EQ(blocks[2][0], k.cb) << int(k.pair[1]) << "," << int(k.pair[2]) << " / " << int(k.pair[5]);
  }
}

TEST(JpegColour, PaletteEntriesTruncateAndPairsRoundAwayFromZero) {
  Palette p{};
  for (int v = 0; v < 256; ++v) p[static_cast<size_t>(v)] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v)};
  buildPaletteYCbCr(256, p);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(jpegWriter.paletteYCbCr[static_cast<size_t>(v)][0], v - 128) << v;

  p[0] = {2, 2, 0};      // Cb: (-256 + 128) / 256 = -0.5, truncated to 0
  p[1] = {0, 0, 255};    // Cb: (32640 + 128) / 256 = 128 -> 127
  p[2] = {0, 5, 0};      // Cb: (-425 + 128) / 256 = -1.16 -> -1
  p[3] = {0, 10, 0};     // Cb: (-850 + 128) / 256 = -2.8 -> -2
  p[4] = {0, 0, 4};      // Cb: (512 + 128) / 256 = 2.5 -> 2
  buildPaletteYCbCr(5, p);
  EXPECT_EQ(jpegWriter.paletteYCbCr[0][1], 0);
  EXPECT_EQ(jpegWriter.paletteYCbCr[1][1], 127);
  EXPECT_EQ(jpegWriter.paletteYCbCr[2][1], -1);
  EXPECT_EQ(jpegWriter.paletteYCbCr[3][1], -2);
  EXPECT_EQ(jpegWriter.paletteYCbCr[4][1], 2);

  struct Pair {
    uint8_t a, b;
    int cb;
  };
  const Pair pairs[] = {
      {2, 3, -2},  // -1 + -2 = -3 -> -1.5 -> -2
      {2, 0, -1},  // -1 -> -0.5 -> -1
      {4, 0, 1},   // 2 -> 1
      {4, 2, 1},   // 1 -> 0.5 -> 1
      {1, 4, 65},  // 129 -> 64.5 -> 65
  };
  for (const Pair& k : pairs) {
    const uint8_t band[2] = {k.a, k.b};
    SampleBlock blocks[4];
    jpegFillPaletteMcu(band, 2, 1, 2, 0, blocks);
    EXPECT_EQ(blocks[2][0], k.cb) << int(k.a) << "," << int(k.b);
  }
}

TEST(JpegAssembly, OneColourBandGivesBlocksWithoutAc) {
  Bytes band;
  for (int i = 0; i < 16 * 8; ++i) band.insert(band.end(), {200, 40, 90});
  SampleBlock blocks[4];
  jpegFillTrueColourMcu(band.data(), 16, 8, 16, 0, blocks);
  for (const SampleBlock& s : blocks) {
    CoefBlock c;
    fdctBlock(s, c);
    for (size_t i = 1; i < 64; ++i) EXPECT_EQ(c[i], 0);
  }
}

TEST(JpegAssembly, AllBlackBlockClampsDc) {
  const Bytes band(16 * 8 * 3, 0);
  SampleBlock blocks[4];
  jpegFillTrueColourMcu(band.data(), 16, 8, 16, 0, blocks);
  CoefBlock c;
  fdctBlock(blocks[0], c);
  EXPECT_EQ(c[0], -1023);
  SampleBlock back;
  idctBlock(c, back);
  for (int8_t s : back) EXPECT_EQ(s + 128, 0);
}

TEST(JpegAssembly, Width17RepeatsTheLastColumn) {
  // Column x has red = 10 * x, so every column is distinguishable.
  const int w = 17;
  Bytes band;
  for (int r = 0; r < 8; ++r) {
    for (int x = 0; x < w; ++x) band.insert(band.end(), {static_cast<uint8_t>(10 * x + r), 0, 0});
  }
  SampleBlock blocks[4];
  jpegFillTrueColourMcu(band.data(), w, 8, w, 16, blocks);
  for (int r = 0; r < 8; ++r) {
    const int y16 = jpegLuminance(160 + r, 0, 0);
    for (int j = 0; j < 8; ++j) {
      EXPECT_EQ(blocks[0][static_cast<size_t>(r * 8 + j)], y16) << r << "," << j;
      EXPECT_EQ(blocks[1][static_cast<size_t>(r * 8 + j)], y16) << r << "," << j;
      EXPECT_EQ(blocks[2][static_cast<size_t>(r * 8 + j)], blocks[2][static_cast<size_t>(r * 8)]);
      EXPECT_EQ(blocks[3][static_cast<size_t>(r * 8 + j)], blocks[3][static_cast<size_t>(r * 8)]);
    }
    // The pair (16, 17) is pixel 16 twice.
    EXPECT_EQ(blocks[3][static_cast<size_t>(r * 8)], std::clamp((2 * 128 * (160 + r) + 256) / 512, -128, 127));
  }
  // The first MCU is untouched by the edge.
  jpegFillTrueColourMcu(band.data(), w, 8, w, 0, blocks);
  EXPECT_EQ(blocks[1][7], jpegLuminance(150, 0, 0));
}

TEST(JpegAssembly, ShortBandRepeatsItsLastRow) {
  const int w = 16;
  Bytes band;
  for (int r = 0; r < 3; ++r) {
    for (int x = 0; x < w; ++x) band.insert(band.end(), {static_cast<uint8_t>(50 * r + x), static_cast<uint8_t>(x), 9});
  }
  SampleBlock blocks[4];
  jpegFillTrueColourMcu(band.data(), w, 3, w, 0, blocks);
  for (const SampleBlock& s : blocks) {
    for (int r = 3; r < 8; ++r) {
      for (int j = 0; j < 8; ++j) EXPECT_EQ(s[static_cast<size_t>(r * 8 + j)], s[static_cast<size_t>(16 + j)]);
    }
    EXPECT_NE(s[0], s[16]);
  }
}

TEST(JpegAssembly, GreyMcuIsEightWideAndUsesYOnly) {
  Palette p = jpegtest::greyRamp();
  buildPaletteYCbCr(256, p);
  const uint8_t band[3 * 2] = {0, 100, 255, 1, 2, 3};  // width 3, 2 rows
  SampleBlock b;
  jpegFillGreyMcu(band, 3, 2, 3, 0, b);
  EXPECT_EQ(b[0], -128);
  EXPECT_EQ(b[1], -28);
  for (int j = 2; j < 8; ++j) EXPECT_EQ(b[static_cast<size_t>(j)], 127);
  for (int r = 1; r < 8; ++r) EXPECT_EQ(b[static_cast<size_t>(r * 8 + 7)], 3 - 128);
}

}  // namespace
