// GIF through the whole program: true colour quantized to a GIF (with and without dithering,
// -c, -u, -8), the spool file of the two-pass path, and GIF input described, expanded to raw
// and written again as GIF.
#include <gtest/gtest.h>

#include <cstdlib>

#include "colour/backwardtable.h"
#include "colour/fetchband.h"
#include "colour/heckbert.h"
#include "formats/gif/gif.h"
#include "formats/gif/gif_testutil.h"
#include "image/errorlatch.h"
#include "tests/support/testsupport.h"

namespace {

using giftest::Bytes;
using testsupport::runChromav;
using testsupport::TempDir;

constexpr uint16_t kWidth = 97;  // odd, and 45 rows end with a band of 5
constexpr uint16_t kHeight = 45;

class GifCli : public ::testing::Test {
 protected:
  void SetUp() override {
    resetErrorLatch();
    tmp = dir.file("tmp");
    ASSERT_EQ(testsupport::runShell("mkdir tmp", dir.path()).status, 0);
  }
  void TearDown() override {
    gifCloseReader();
    freeBackwardTable();
    resetErrorLatch();
  }
  testsupport::RunResult run(const std::vector<std::string>& args) {
    return runChromav(args, dir.path(), {{"TMP", tmp}});
  }
  // Nothing is left in the temporary-file directory.
  void expectTmpEmpty(const std::string& what) {
    const auto r = testsupport::runShell("ls -A tmp", dir.path());
    EXPECT_EQ(r.out, "") << what << ": left in the temporary directory";
  }
  TempDir dir;
  std::string tmp;
};

// The median-cut palette of the pixels, run in this process.
Palette medianCut(const Bytes& rgb, int16_t colours, int16_t& made) {
  heckbertInit(colours);
  heckbertAddPixels(rgb.data(), rgb.size() / 3);
  heckbertCut();
  Palette p{};
  heckbertGetPalette(made, p);
  return p;
}

// The indices the inverse table gives, pixel by pixel, without error diffusion.
Bytes mapThroughTable(const Bytes& rgb) {
  Bytes out(rgb.size() / 3);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = backwardTable[backwardTableCell(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2])];
  }
  return out;
}

Bytes expand(const Palette& palette, const Bytes& indices) {
  Bytes rgb;
  for (uint8_t i : indices) rgb.insert(rgb.end(), palette[i].begin(), palette[i].end());
  return rgb;
}

// The indices the band fetch gives with error diffusion onto the current inverse table, for a
// true-colour image handed over band by band from the top.
const Bytes* ditherSource = nullptr;
size_t ditherOffset = 0;
void ditherSourceReader(uint16_t width, uint16_t rows, uint16_t /*pitch*/, uint8_t* buffer) {
  const size_t bytes = static_cast<size_t>(width) * rows * 3;
  std::copy(ditherSource->begin() + static_cast<long>(ditherOffset),
            ditherSource->begin() + static_cast<long>(ditherOffset + bytes), buffer);
  ditherOffset += bytes;
}
Bytes ditherInProcess(const Bytes& rgb, uint16_t width, uint16_t height, const Palette& palette) {
  imageInfo = ImageInfo{};
  imageInfo.palette = palette;  // the colours the error is measured against
  imageInfo.width = width;
  imageInfo.height = height;
  conversionSettings = ConversionSettings{};
  conversionSettings.inputFileType = FT_RAW;
  conversionSettings.inputIsTrueColour = true;
  conversionSettings.needQuantize = true;
  conversionSettings.doDither = true;
  ditherSource = &rgb;
  ditherOffset = 0;
  bandReader = ditherSourceReader;
  singleArray.assign(static_cast<size_t>(width) * BAND_ROWS, 0);
  tripleArray.assign(static_cast<size_t>(width) * BAND_ROWS * 3, 0);
  Bytes out;
  if (!allocDitherRows(width)) return out;
  for (uint16_t top = 0; top < height; top = static_cast<uint16_t>(top + BAND_ROWS)) {
    const uint16_t rows = static_cast<uint16_t>(std::min<int>(BAND_ROWS, height - top));
    fetchBand(rows, false, true, true);
    out.insert(out.end(), singleArray.begin(), singleArray.begin() + static_cast<long>(width) * rows);
  }
  freeDitherRows();
  bandReader = nullptr;
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Mean over 4x4 blocks of the absolute difference of the block averages, all three channels.
double blockError(const Bytes& a, const Bytes& b, int width, int height) {
  double total = 0;
  int blocks = 0;
  for (int by = 0; by + 4 <= height; by += 4) {
    for (int bx = 0; bx + 4 <= width; bx += 4) {
      for (int c = 0; c < 3; ++c) {
        int sa = 0, sb = 0;
        for (int y = by; y < by + 4; ++y)
          for (int x = bx; x < bx + 4; ++x) {
            sa += a[(static_cast<size_t>(y) * width + x) * 3 + c];
            sb += b[(static_cast<size_t>(y) * width + x) * 3 + c];
          }
        total += std::abs(sa - sb) / 16.0;
        ++blocks;
      }
    }
  }
  return total / blocks;
}

struct QuantCase {
  const char* what;
  std::vector<std::string> options;
  int16_t colours;    // asked of the quantizer
  int16_t tableSize;  // entries in the file's colour table
};

TEST_F(GifCli, TrueColourIsQuantizedAndMappedWithoutDither) {
  REQUIRE_PEER("giftopnm");
  const Bytes pixels = testsupport::photoPixels(kWidth, kHeight, 3);
  testsupport::writeFile(dir.file("photo.raw"), testsupport::makeRaw(kWidth, kHeight, pixels));
  const QuantCase cases[] = {
      {"256 colours", {}, 256, 256},
      {"-c16", {"-c16"}, 16, 16},
      {"-c2", {"-c2"}, 2, 2},
      {"-c100", {"-c100"}, 100, 128},
  };
  for (const auto& c : cases) {
    resetErrorLatch();
    std::vector<std::string> args = {"-o", "-d", "-g"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("photo.raw");
    const auto r = run(args);
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_TRUE(contains(r.err, "Option -8 assumed\n")) << c.what;
    EXPECT_TRUE(contains(r.err, "Doing Heckbert quantization")) << c.what;
    // A raw input is its own spool: it is read twice in place.
    EXPECT_FALSE(contains(r.err, "Opening temporary RAW file")) << c.what;
    expectTmpEmpty(c.what);

    int16_t made = 0;
    const Palette expectedPalette = medianCut(pixels, c.colours, made);
    ASSERT_EQ(made, c.colours) << c.what;
    makeBackwardTable(c.colours, expectedPalette);
    const Bytes expectedIndices = mapThroughTable(pixels);
    freeBackwardTable();

    const auto d = giftest::readWithModule(dir.file("photo.gif"));
    ASSERT_EQ(d.error, "") << c.what;
    EXPECT_EQ(d.width, kWidth);
    EXPECT_EQ(d.height, kHeight);
    EXPECT_EQ(d.colours, c.tableSize) << c.what;
    for (int i = 0; i < c.colours; ++i) {
      EXPECT_EQ(d.palette[static_cast<size_t>(i)], expectedPalette[static_cast<size_t>(i)]) << c.what << " entry " << i;
    }
    EXPECT_TRUE(d.indices == expectedIndices) << c.what;

    // The same pixels in an independent decoder.
    const auto peer = testsupport::runShell("giftopnm photo.gif | ppmtoppm > peer.ppm", dir.path());
    ASSERT_EQ(peer.status, 0) << peer.err;
    EXPECT_TRUE(testsupport::parsePnm(testsupport::readFile(dir.file("peer.ppm"))).rgb ==
                expand(expectedPalette, expectedIndices))
        << c.what;
  }
}

TEST_F(GifCli, DitheringKeepsThePaletteAndFollowsTheImageCloser) {
  const Bytes pixels = testsupport::photoPixels(kWidth, kHeight, 4);
  testsupport::writeFile(dir.file("photo.raw"), testsupport::makeRaw(kWidth, kHeight, pixels));
  auto r = run({"-d", "-c16", "-g", "photo.raw", "plain.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"-c16", "-g", "photo.raw", "dithered.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Option -8 assumed\n"));
  // -8 given: nothing to assume, and the same file.
  r = run({"-8", "-c16", "-g", "photo.raw", "eight.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "Option -8 assumed"));
  EXPECT_TRUE(testsupport::readFile(dir.file("eight.gif")) == testsupport::readFile(dir.file("dithered.gif")));

  const auto plain = giftest::readWithModule(dir.file("plain.gif"));
  const auto dithered = giftest::readWithModule(dir.file("dithered.gif"));
  ASSERT_EQ(plain.error, "");
  ASSERT_EQ(dithered.error, "");
  EXPECT_TRUE(plain.palette == dithered.palette);
  EXPECT_FALSE(plain.indices == dithered.indices);
  const double plainError = blockError(expand(plain.palette, plain.indices), pixels, kWidth, kHeight);
  const double ditherError = blockError(expand(dithered.palette, dithered.indices), pixels, kWidth, kHeight);
  EXPECT_LT(ditherError, plainError * 0.8) << "dithered " << ditherError << ", plain " << plainError;
  // Exactly the band fetch's error diffusion, its error rows carried from band to band.
  ::testing::internal::CaptureStderr();
  makeBackwardTable(16, dithered.palette);
  ::testing::internal::GetCapturedStderr();
  const Bytes expectedDither = ditherInProcess(pixels, kWidth, kHeight, dithered.palette);
  EXPECT_TRUE(dithered.indices == expectedDither);
  expectTmpEmpty("dither runs");
}

TEST_F(GifCli, UniformPaletteSkipsTheQuantizer) {
  const Bytes pixels = testsupport::photoPixels(kWidth, kHeight, 5);
  testsupport::writeFile(dir.file("photo.raw"), testsupport::makeRaw(kWidth, kHeight, pixels));
  const auto r = run({"-u", "-d", "-g", "photo.raw"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "Doing Heckbert quantization"));
  const auto d = giftest::readWithModule(dir.file("photo.gif"));
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.colours, 256);
  // Red outermost in 7 levels, green in 9, blue innermost in 4; entries 252 to 255 black.
  for (int ri = 0; ri < 7; ++ri)
    for (int gi = 0; gi < 9; ++gi)
      for (int bi = 0; bi < 4; ++bi) {
        const PaletteEntry e{static_cast<uint8_t>(ri * 255 / 6), static_cast<uint8_t>(gi * 255 / 8),
                             static_cast<uint8_t>(85 * bi)};
        ASSERT_EQ(d.palette[static_cast<size_t>((ri * 9 + gi) * 4 + bi)], e);
      }
  for (int i = 252; i < 256; ++i) EXPECT_EQ(d.palette[static_cast<size_t>(i)], (PaletteEntry{0, 0, 0}));
  ASSERT_EQ(makeUniformBackwardTable(7, 9, 4), 252);
  EXPECT_TRUE(d.indices == mapThroughTable(pixels));
}

// A palette image with more colours than asked goes through the spool file: spooled as raw,
// quantized, then read back from the spool, which is removed at the end.
TEST_F(GifCli, PaletteInputWithFewerColoursAskedIsSpooled) {
  const uint16_t w = 61, h = 30;
  const Palette palette = giftest::distinctPalette(256, 11);
  const Bytes indices = giftest::patternIndices(w, h, 256, 5);
  giftest::writeWithModule(dir.file("in.gif"), w, h, 256, palette, indices);
  ASSERT_EQ(errorFlag, 0);
  const auto r = run({"-d", "-c8", "-g", "in.gif", "out.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string opening = "Opening temporary RAW file " + tmp + "/tmp";
  ASSERT_TRUE(contains(r.err, opening)) << r.err;
  // The name is the directory, "/" and "tmp" with five digits.
  const std::string spool = r.err.substr(r.err.find(opening) + opening.size() - 3 - tmp.size() - 1, tmp.size() + 9);
  EXPECT_EQ(spool.substr(0, tmp.size() + 4), tmp + "/tmp");
  EXPECT_FALSE(testsupport::fileExists(spool)) << spool;
  expectTmpEmpty("spooled run");

  const Bytes rgb = expand(palette, indices);
  int16_t made = 0;
  const Palette expectedPalette = medianCut(rgb, 8, made);
  ASSERT_EQ(made, 8);
  makeBackwardTable(8, expectedPalette);
  const auto d = giftest::readWithModule(dir.file("out.gif"));
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.colours, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(d.palette[static_cast<size_t>(i)], expectedPalette[static_cast<size_t>(i)]);
  EXPECT_TRUE(d.indices == mapThroughTable(rgb));
}

TEST_F(GifCli, GifInputDescribedExpandedAndCopied) {
  const uint16_t w = 45, h = 19;
  const Palette palette = giftest::distinctPalette(17, 2);
  const Bytes indices = giftest::patternIndices(w, h, 17, 3);
  giftest::writeWithModule(dir.file("in.gif"), w, h, 17, palette, indices);
  ASSERT_EQ(errorFlag, 0);

  auto r = run({"-x", "in.gif"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "File Name: in.gif\n  Width x Height:  45 x 19\n  Number of Colours: 32\n");

  r = run({"-r", "in.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Reading Gif file in.gif\n"));
  EXPECT_TRUE(contains(r.err, "Option -24 assumed\n"));
  const auto raw = testsupport::parseRaw(testsupport::readFile(dir.file("in.raw")));
  EXPECT_EQ(raw.width, w);
  EXPECT_EQ(raw.height, h);
  EXPECT_TRUE(raw.rgb == expand(palette, indices));

  // GIF to GIF keeps the palette and every index; no quantization, no spool.
  r = run({"-g", "in.gif", "copy.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "Doing Heckbert quantization"));
  EXPECT_FALSE(contains(r.err, "Opening temporary RAW file"));
  const auto d = giftest::readWithModule(dir.file("copy.gif"));
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.colours, 32);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(d.palette[static_cast<size_t>(i)], palette[static_cast<size_t>(i)]);
  EXPECT_TRUE(d.indices == indices);
  expectTmpEmpty("GIF input runs");
}

// GIF -> raw -> GIF: colours that are centres of distinct cells come back unchanged, since the
// median cut then ends with one box per colour and each pixel maps onto its own colour.
TEST_F(GifCli, RoundTripThroughRaw) {
  const uint16_t w = 37, h = 23;
  Palette palette{};
  for (int i = 0; i < 16; ++i) {
    const int r5 = (i * 7) % 32, g5 = (i * 13 + 4) % 32, b5 = 31 - 2 * i;
    palette[static_cast<size_t>(i)] = {static_cast<uint8_t>(r5 * 255 / 31), static_cast<uint8_t>(g5 * 255 / 31),
                                       static_cast<uint8_t>(b5 * 255 / 31)};
  }
  const Bytes indices = giftest::patternIndices(w, h, 16, 8);
  giftest::writeWithModule(dir.file("start.gif"), w, h, 16, palette, indices);
  ASSERT_EQ(errorFlag, 0);
  auto r = run({"-r", "start.gif", "middle.raw"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"-g", "middle.raw", "end.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto d = giftest::readWithModule(dir.file("end.gif"));
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.colours, 256);
  EXPECT_TRUE(expand(d.palette, d.indices) == expand(palette, indices));
}

}  // namespace
