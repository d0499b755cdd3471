// ILBM through the built program: files netpbm writes (ppmtoilbm) read by chromav, and files
// chromav writes read by netpbm (ilbmtoppm), which stands as the reference decoder throughout.
// ImageMagick (convert-im6.q16) and GraphicsMagick (gm) as installed here list no ILBM coder, so
// netpbm is the only peer for this format.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "formats/ilbm/ilbm_testfiles.h"

namespace {

using namespace ilbmtest;
using testsupport::Picture;
using testsupport::expectSamePicture;
using testsupport::TempDir;
using testsupport::chromavPixels;

const std::string kBanner = "Chromavelline (v1.1)\n";

// A PNM file (P3 or P6, any maxval up to 255) with its samples as stored, not scaled: an image
// that ilbmtoppm decodes without a colour map holds the raw pixel values.
struct Samples {
  int width = 0;
  int height = 0;
  int maxval = 0;
  Bytes values;  // three per pixel
};

Samples parseSamples(const Bytes& f) {
  Samples s;
  size_t pos = 0;
  auto skipSpace = [&] {
    while (pos < f.size()) {
      if (f[pos] == '#') {
        while (pos < f.size() && f[pos] != '\n') ++pos;
      } else if (std::isspace(f[pos])) {
        ++pos;
      } else {
        break;
      }
    }
  };
  auto number = [&] {
    skipSpace();
    int v = 0;
    while (pos < f.size() && std::isdigit(f[pos])) v = v * 10 + (f[pos++] - '0');
    return v;
  };
  if (f.size() < 2 || f[0] != 'P' || (f[1] != '3' && f[1] != '6')) return s;
  const bool ascii = f[1] == '3';
  pos = 2;
  const int w = number(), h = number(), maxval = number();
  if (w <= 0 || h <= 0 || maxval <= 0 || maxval > 255) return s;
  ++pos;  // the single whitespace byte before binary samples
  const size_t n = static_cast<size_t>(w) * h * 3;
  if (ascii) {
    for (size_t i = 0; i < n; ++i) s.values.push_back(static_cast<uint8_t>(number()));
  } else {
    if (f.size() < pos + n) return s;
    s.values.assign(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos + n));
  }
  s.width = w;
  s.height = h;
  s.maxval = maxval;
  return s;
}

// Runs a peer command whose standard output is a PNM file and gives its samples.
Samples peerSamples(const TempDir& dir, const std::string& command) {
  const auto r = testsupport::runShell(command + " > peer.pnm", dir.path());
  EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  return parseSamples(testsupport::readFile(dir.file("peer.pnm")));
}

Picture peerPicture(const TempDir& dir, const std::string& command) {
  const Samples s = peerSamples(dir, command);
  EXPECT_EQ(s.maxval, 255) << command;
  return Picture{s.width, s.height, s.values};
}

// A 301 x 23 photograph: odd width, plane rows longer than one ByteRun1 packet, and bands of 8,
// 8 and 7 rows.
constexpr uint16_t kWidth = 301, kHeight = 23;

Bytes photo() { return testsupport::photoPixels(kWidth, kHeight, 5); }

// The photograph cut down to 4 x 4 x 2 levels, so that it fits five planes.
Bytes fewColours() {
  Bytes p = photo();
  for (size_t i = 0; i < p.size(); i += 3) {
    p[i] &= 0xC0;
    p[i + 1] &= 0xC0;
    p[i + 2] &= 0x80;
  }
  return p;
}

// A mask of the photograph's size: a diagonal pattern, as an ASCII PBM.
std::string maskPbm() {
  std::string m = "P1\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n";
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) m += (x + y) % 3 == 0 ? "1 " : "0 ";
    m += "\n";
  }
  return m;
}

void writeSources(const TempDir& dir) {
  testsupport::writeFile(dir.file("photo.ppm"), testsupport::makePpm(kWidth, kHeight, photo()));
  testsupport::writeFile(dir.file("few.ppm"), testsupport::makePpm(kWidth, kHeight, fewColours()));
  const std::string m = maskPbm();
  testsupport::writeFile(dir.file("mask.pbm"), Bytes(m.begin(), m.end()));
}

TEST(IlbmInterop, PaletteAndTrueColourFilesWrittenByNetpbmAreRead) {
  REQUIRE_PEER("ppmtoilbm");
  REQUIRE_PEER("ilbmtoppm");
  struct Case {
    const char* source;
    const char* flags;
  };
  const Case cases[] = {
      {"few.ppm", ""},
      {"few.ppm", "-nocompress"},
      {"few.ppm", "-fixplanes 8"},
      {"few.ppm", "-maskfile mask.pbm -mmethod maskplane"},
      {"few.ppm", "-maskfile mask.pbm -mmethod maskplane -nocompress"},
      {"few.ppm", "-maskfile mask.pbm -mmethod transparentcolor"},
      {"photo.ppm", "-24force"},
      {"photo.ppm", "-24force -nocompress"},
      {"photo.ppm", "-24force -maskfile mask.pbm -mmethod maskplane"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string("ppmtoilbm ") + c.flags + " " + c.source;
    SCOPED_TRACE(what);
    TempDir dir;
    writeSources(dir);
    const auto made = testsupport::runShell("ppmtoilbm " + std::string(c.flags) + " " + c.source + " > in.lbm", dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const Picture expected = peerPicture(dir, "ilbmtoppm in.lbm");
    expectSamePicture(chromavPixels(dir, "in.lbm"), expected, what);
    // The picture is the source's own: the peer's decode is not an approximation of it here.
    EXPECT_EQ(expected.rgb, std::string(c.source) == "few.ppm" ? fewColours() : photo());
  }
}

// HAM as this reader decodes it: every row starts from black; control 0 takes colour-map entry d
// when the map has more entries than the data mask, else grey; controls 1, 2 and 3 set blue, red
// and green to d scaled to 0..255. netpbm's decoder differs on purpose: a modified component keeps
// the low bits of the one before it (so 0xF0 or 0xF3 where this reader gives 0xFF). So the
// reference is built here from the pixel values and colour map that netpbm decodes from the file.
Bytes hamReference(const Samples& values, const Samples& map, int planes) {
  const int dataMask = (1 << (planes - 2)) - 1;
  const int mapColours = map.width * map.height;
  Bytes rgb;
  for (int y = 0; y < values.height; ++y) {
    uint8_t c[3] = {0, 0, 0};
    for (int x = 0; x < values.width; ++x) {
      const int v = values.values[3 * (static_cast<size_t>(y) * values.width + x)];
      const int d = v & dataMask;
      const auto scaled = static_cast<uint8_t>(d * 255 / dataMask);
      switch (v >> (planes - 2)) {
        case 0:
          for (int k = 0; k < 3; ++k) {
            c[k] = mapColours > dataMask ? map.values[3 * static_cast<size_t>(d) + k] : scaled;
          }
          break;
        case 1: c[2] = scaled; break;
        case 2: c[0] = scaled; break;
        default: c[1] = scaled; break;
      }
      rgb.insert(rgb.end(), c, c + 3);
    }
  }
  return rgb;
}

TEST(IlbmInterop, HamFilesWrittenByNetpbmAreRead) {
  REQUIRE_PEER("ppmtoilbm");
  REQUIRE_PEER("ilbmtoppm");
  struct Case {
    const char* flags;
    int planes;
  };
  const Case cases[] = {
      {"-ham6", 6},
      {"-ham6 -nocompress", 6},
      {"-ham8", 8},
      {"-ham8 -maskfile mask.pbm -mmethod maskplane", 8},
  };
  for (const auto& c : cases) {
    const std::string what = std::string("ppmtoilbm ") + c.flags;
    SCOPED_TRACE(what);
    TempDir dir;
    writeSources(dir);
    const auto made = testsupport::runShell("ppmtoilbm " + std::string(c.flags) + " photo.ppm > in.lbm", dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    // Without the CAMG and CMAP chunks netpbm delivers the pixel values themselves as grey.
    const Samples values = peerSamples(dir, "ilbmtoppm -ignore CAMG -ignore CMAP in.lbm");
    ASSERT_EQ(values.maxval, (1 << c.planes) - 1);
    const Samples map = peerSamples(dir, "ilbmtoppm -cmaponly in.lbm");
    ASSERT_GT(map.width, 0);
    const Picture expected{kWidth, kHeight, hamReference(values, map, c.planes)};
    const Picture got = chromavPixels(dir, "in.lbm");
    expectSamePicture(got, expected, what);
    // Apart from the kept low bits, the two decoders agree.
    const Picture peer = peerPicture(dir, "ilbmtoppm in.lbm");
    ASSERT_EQ(peer.rgb.size(), got.rgb.size());
    const int lowBits = c.planes == 6 ? 4 : 2;
    size_t close = 0;
    for (size_t i = 0; i < got.rgb.size(); ++i) close += (got.rgb[i] >> lowBits) == (peer.rgb[i] >> lowBits);
    EXPECT_EQ(close, got.rgb.size());
  }
}

TEST(IlbmInterop, DirectColourFilesOfOtherPlaneCountsAreRefused) {
  REQUIRE_PEER("ppmtoilbm");
  TempDir dir;
  writeSources(dir);
  // Direct colour with 5 bits per component: 15 planes.
  const auto made = testsupport::runShell("ppmtoilbm -dcforce photo.ppm > in.lbm", dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const auto r = testsupport::runChromav({"-r", "in.lbm", "out.raw"}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, kBanner + "Reading ILBM file in.lbm\nWriting Raw file out.raw\nSaving image\n" +
                       "ILBM images with 15 planes not supported\n");
}

// A palette ILBM of `colours` colours (the fewest planes that hold them, at least one) whose
// pixel values cover them all.
Bytes paletteInput(uint16_t width, uint16_t height, int colours, const Palette& palette, std::vector<uint32_t>& values) {
  int planes = 1;
  while ((1 << planes) < colours) ++planes;
  values = pattern(static_cast<size_t>(width) * height, static_cast<uint32_t>(colours), 13);
  for (int i = 0; i < colours && i < static_cast<int>(values.size()); ++i) values[static_cast<size_t>(i) * 3 % values.size()] = static_cast<uint32_t>(i);
  const Header h{width, height, planes, 0, 1};
  return form(bmhd(h) + cmap(firstColours(palette, colours)) + body(h, values));
}

TEST(IlbmInterop, FilesWeWriteAreReadByNetpbm) {
  REQUIRE_PEER("ilbmtoppm");
  struct Case {
    int colours;  // 0: true colour
    uint16_t width;
  };
  const Case cases[] = {{1, 5}, {2, 17}, {3, 17}, {16, 33}, {17, 301}, {256, 301}, {0, 301}, {0, 17}};
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.colours) + " colours, width " + std::to_string(c.width);
    SCOPED_TRACE(what);
    TempDir dir;
    Bytes expected;
    const uint16_t height = 11;
    std::string input;
    if (c.colours == 0) {
      expected = testsupport::photoPixels(c.width, height, 8);
      input = "in.raw";
      testsupport::writeFile(dir.file(input), testsupport::makeRaw(c.width, height, expected));
    } else {
      const Palette pal = distinctPalette(c.colours, 3);
      std::vector<uint32_t> values;
      input = "in.lbm";
      testsupport::writeFile(dir.file(input), paletteInput(c.width, height, c.colours, pal, values));
      expected = expand(Bytes(values.begin(), values.end()), pal);
    }
    const auto r = testsupport::runChromav({"-i", input, "out.lbm"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    expectSamePicture(peerPicture(dir, "ilbmtoppm out.lbm"), Picture{c.width, height, expected}, what);
    expectSamePicture(chromavPixels(dir, "out.lbm"), Picture{c.width, height, expected}, what);
  }
}

TEST(IlbmInterop, QuantizedAndExpandedFilesAreReadByNetpbmAsWeReadThem) {
  REQUIRE_PEER("ilbmtoppm");
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    bool paletteSource;
  };
  const Case cases[] = {
      {"true colour to 17 colours, dithered", {"-8", "-c17"}, false},
      {"true colour to 256 colours, not dithered", {"-8", "-d"}, false},
      {"palette to true colour", {"-24"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.paletteSource) {
      std::vector<uint32_t> values;
      testsupport::writeFile(dir.file("in.lbm"), paletteInput(kWidth, kHeight, 40, distinctPalette(40, 1), values));
    } else {
      testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(kWidth, kHeight, photo()));
    }
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-i", c.paletteSource ? "in.lbm" : "in.raw", "out.lbm"});
    const auto r = testsupport::runChromav(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    expectSamePicture(chromavPixels(dir, "out.lbm"), peerPicture(dir, "ilbmtoppm out.lbm"), c.what);
  }
}

TEST(IlbmRun, MessagesAndStatuses) {
  const Header h{7, 3, 2, 0, 1};
  const Bytes map = cmap(firstColours(distinctPalette(4), 4));
  const auto values = pattern(21, 4);
  const Bytes good = form(bmhd(h) + map + body(h, values));
  // Twelve rows, the BODY chunk holding all but the last three bytes of them: the second band fails.
  const Header h12{7, 12, 2, 0, 1};
  const Bytes full = body(h12, pattern(84, 4));
  const Bytes shortBody = form(bmhd(h12) + map + chunk("BODY", Bytes(full.begin() + 8, full.end() - 3)));
  // The file itself cut short inside the BODY chunk: refused before any band.
  Bytes cutFile = form(bmhd(h12) + map + full);
  cutFile.resize(cutFile.size() - 3);
  struct Case {
    const char* what;
    Bytes input;
    std::vector<std::string> args;
    int status;
    std::string err;
    const char* output;  // the file expected afterwards, or null
  };
  const Case cases[] = {
      {"ILBM to ILBM", good, {"-i", "in.lbm", "out.lbm"}, 0,
       "Reading ILBM file in.lbm\nWriting ILBM file out.lbm\nSaving image.\n", "out.lbm"},
      {"the output name gets .lbm", good, {"-i", "in.lbm", "pic"}, 0,
       "Reading ILBM file in.lbm\nWriting ILBM file pic.lbm\nSaving image.\n", "pic.lbm"},
      {"statistics", good, {"-x", "in.lbm"}, 0, "Reading ILBM file in.lbm\n", nullptr},
      {"a BODY too short for the rows fails at its band", shortBody, {"-i", "in.lbm", "out.lbm"}, 255,
       "Reading ILBM file in.lbm\nWriting ILBM file out.lbm\nSaving image.\nILBM BODY chunk too short for the image\n",
       nullptr},
      {"a file cut short inside its BODY", cutFile, {"-i", "in.lbm", "out.lbm"}, 255,
       "Reading ILBM file in.lbm\nWriting ILBM file out.lbm\nSaving image\n\nILBM BODY chunk runs past the end of the file\n",
       nullptr},
      {"no BMHD", form(map + body(h, pattern(21, 4))), {"-i", "in.lbm", "out.lbm"}, 255,
       "Reading ILBM file in.lbm\nWriting ILBM file out.lbm\nSaving image\n\nBMHD chunk not found\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testsupport::writeFile(dir.file("in.lbm"), c.input);
    const auto r = testsupport::runChromav(c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, kBanner + c.err);
    if (c.output != nullptr) {
      const Decoded d = decodeFile(dir.file(c.output));
      ASSERT_EQ(d.status, 1) << d.error;
      EXPECT_EQ(d.numColours, 4);
      EXPECT_EQ(d.pixels, Bytes(values.begin(), values.end()));
    }
  }
  TempDir dir;
  testsupport::writeFile(dir.file("in.lbm"), good);
  const auto stats = testsupport::runChromav({"-x", "in.lbm"}, dir.path());
  EXPECT_EQ(stats.out, "File Name: in.lbm\n  Width x Height:  7 x 3\n  Number of Colours: 4\n");
}

}  // namespace
