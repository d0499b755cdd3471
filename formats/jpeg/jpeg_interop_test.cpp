// The JPEG codec against the peers: libjpeg-turbo's djpeg and cjpeg, ImageMagick's identify,
// and the whole program on the command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_testing.h"

namespace {

using jpegtest::headerSegments;
using testsupport::Bytes;
using testsupport::Picture;
using testsupport::TempDir;

// Each test gets a fresh fixture, and so its own temporary directory in which the peers run and
// leave their output.
class JpegInterop : public ::testing::Test {
 protected:
  // The tests take errorFlag after a write as that write's result, so a failure latched by an
  // earlier test must not carry over.
  void SetUp() override { resetErrorLatch(); }
  // Runs even when a fatal assertion has left the test body early, so the next test does not start
  // with this one's writer open.
  void TearDown() override { jpegCloseWriter(); }
  // djpeg -nosmooth of a file in the temporary directory; fails the test on any message.
  Picture djpeg(const std::string& name) {
    // With -nosmooth djpeg repeats chroma samples instead of interpolating them, which keeps its
    // own smoothing out of the measured differences.
    const auto r = testsupport::runShell("djpeg -nosmooth -outfile out.pnm " + name, dir.path());
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    // djpeg reports damaged data as warnings on stderr, so any text there counts as a failure. The
    // checks are EXPECT because gtest's fatal assertions need a function returning void.
    EXPECT_EQ(r.err, "") << name;
    return testsupport::parsePnm(testsupport::readFile(dir.file("out.pnm")));
  }
  TempDir dir;
};

struct WriteCase {
  const char* what;
  uint16_t width, height;
  int16_t quality;
  // True writes one byte per pixel with a 256-entry palette, false writes RGB triples with a
  // colour count of 0.
  bool greyPalette;
  // Lowest accepted PSNR in dB against the pixels handed to the writer.
  double minPsnr;
};

TEST_F(JpegInterop, DjpegDecodesEveryFileWeWrite) {
  REQUIRE_PEER("djpeg");
  // Sizes cover partial and whole MCUs. In colour, 333x117 needs 21 by 15 MCUs, the last column
  // using 13 of 16 pixels and the last row 5 of 8; 2720 is exactly 170 MCUs wide. Grey 9x10 takes
  // 2 by 2 blocks, nearly all padding in the second column.
  const WriteCase cases[] = {
      {"colour 333x117 factor 32", 333, 117, 32, false, 38},
      {"colour 333x117 factor 16", 333, 117, 16, false, 35},
      {"colour 333x117 factor 75", 333, 117, 75, false, 40},
      {"colour 333x117 factor 99", 333, 117, 99, false, 40},
      {"colour 333x117 factor 7", 333, 117, 7, false, 30},
      {"colour 333x117 factor 1", 333, 117, 1, false, 20},
      {"colour 1x1", 1, 1, 32, false, 30},
      {"colour 17x3 (steep: cjpeg -quality 75 gets 23.6 dB)", 17, 3, 32, false, 21},
      {"colour 2720x16", 2720, 16, 32, false, 38},
      {"grey 333x117 factor 32", 333, 117, 32, true, 40},
      {"grey 1x1", 1, 1, 32, true, 30},
      {"grey 9x10 factor 7", 9, 10, 7, true, 30},
      {"grey 2720x9", 2720, 9, 32, true, 40},
  };
  for (const WriteCase& k : cases) {
    const Bytes rgb = jpegtest::smoothPixels(k.width, k.height);
    Bytes pixels = rgb, expected = rgb;
    if (k.greyPalette) {
      // Shrinking leaves the start of the RGB data behind, so the loop reads from the untouched
      // rgb and overwrites every byte.
      pixels.resize(static_cast<size_t>(k.width) * k.height);
      for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = rgb[3 * i + 1];
        // The green sample serves as the palette index. Expected repeats it three times because
        // the decoded picture is compared as RGB triples, even for a grey file.
        expected[3 * i] = expected[3 * i + 1] = expected[3 * i + 2] = pixels[i];
      }
    }
    const std::string name = dir.file("w.jpg");
    jpegtest::writeJpeg(name, k.width, k.height, k.greyPalette ? 256 : 0, jpegtest::greyRamp(), pixels, k.quality);
    // The writer reports failure through the latch, so this is checked before a peer is blamed for
    // a bad file.
    ASSERT_EQ(errorFlag, 0) << errorText;
    const Picture pic = djpeg("w.jpg");
    ASSERT_EQ(pic.width, k.width) << k.what;
    ASSERT_EQ(pic.height, k.height) << k.what;
    const double p = jpegtest::psnr(pic.rgb, expected);
    std::printf("  djpeg of our %s: PSNR %.2f dB\n", k.what, p);
    EXPECT_GE(p, k.minPsnr) << k.what;
  }
}

// A flat colour comes back within one level: the quantizer rounds to multiples of the steps
// that the file carries, so a decoder that multiplies by them lands where it started.
TEST_F(JpegInterop, FlatColoursSurviveDjpeg) {
  REQUIRE_PEER("djpeg");
  const std::array<std::array<uint8_t, 3>, 5> colours = {{{178, 178, 178}, {200, 40, 90}, {20, 220, 240}, {255, 255, 255}, {3, 3, 3}}};
  for (int16_t quality : {32, 75, 99}) {
    for (const auto& c : colours) {
      Bytes px;
      // 512 pixels make 2 by 2 colour MCUs, so blocks after the first of each component also test
      // a DC difference of zero.
      for (int i = 0; i < 32 * 16; ++i) px.insert(px.end(), c.begin(), c.end());
      jpegtest::writeJpeg(dir.file("flat.jpg"), 32, 16, 0, Palette{}, px, quality);
      const Picture pic = djpeg("flat.jpg");
      // Equal sizes are required first, since the comparison and the failure text below index into
      // the decoded pixels.
      ASSERT_EQ(pic.rgb.size(), px.size());
      EXPECT_LE(jpegtest::maxDifference(pic.rgb, px), 1)
          << "factor " << quality << " colour " << int(c[0]) << "," << int(c[1]) << "," << int(c[2]) << " gave "
          << int(pic.rgb[0]) << "," << int(pic.rgb[1]) << "," << int(pic.rgb[2]);
    }
  }
}

// The other two decoders a user is likely to have read both forms too: colour close to the
// source, and a grey palette as a one-channel picture (PGM) close to the grey levels.
TEST_F(JpegInterop, ImageMagickAndGraphicsMagickDecodeBothForms) {
  struct Peer {
    // Name passed to REQUIRE_PEER; the command line repeats it with its arguments.
    const char* program;
    const char* command;  // decodes w.jpg to out.pnm
  };
  // The pnm: prefix leaves the choice between PGM and PPM to the program, which is what makes the
  // check of the file's second byte below meaningful.
  const Peer peers[] = {{"convert-im6.q16", "convert-im6.q16 w.jpg pnm:out.pnm"}, {"gm", "gm convert w.jpg pnm:out.pnm"}};
  struct Form {
    const char* what;
    uint16_t width, height;
    int16_t quality;
    bool greyPalette;
    double minPsnr;
  };
  // Colour 203x61 takes 13 by 8 MCUs with the last column 11 pixels wide and the last row 5 high;
  // grey 3x17 takes a single column of three blocks, the last holding one row.
  const Form forms[] = {
      {"colour 203x61 factor 32", 203, 61, 32, false, 38},
      {"colour 203x61 factor 75", 203, 61, 75, false, 40},
      {"colour 1x1", 1, 1, 32, false, 40},
      {"grey 203x61 factor 32", 203, 61, 32, true, 45},
      {"grey 3x17 factor 99", 3, 17, 99, true, 40},
  };
  for (const Peer& peer : peers) {
    REQUIRE_PEER(peer.program);
    for (const Form& k : forms) {
      const Bytes rgb = jpegtest::smoothPixels(k.width, k.height);
      Bytes pixels = rgb, expected = rgb;
      if (k.greyPalette) {
        // Same construction as in the djpeg test: green samples become indices, and expected holds
        // each level three times.
        pixels.resize(static_cast<size_t>(k.width) * k.height);
        for (size_t i = 0; i < pixels.size(); ++i) {
          pixels[i] = rgb[3 * i + 1];
          expected[3 * i] = expected[3 * i + 1] = expected[3 * i + 2] = pixels[i];
        }
      }
      jpegtest::writeJpeg(dir.file("w.jpg"), k.width, k.height, k.greyPalette ? 256 : 0, jpegtest::greyRamp(), pixels, k.quality);
      ASSERT_EQ(errorFlag, 0) << errorText;
      const auto r = testsupport::runShell(peer.command, dir.path());
      EXPECT_EQ(r.status, 0) << peer.program << " " << k.what << ": " << r.err;
      EXPECT_EQ(r.err, "") << peer.program << " " << k.what;
      const Bytes out = testsupport::readFile(dir.file("out.pnm"));
      // The next check reads the second byte, so a missing or empty output has to stop the test
      // here.
      ASSERT_GE(out.size(), 2u) << peer.program << " " << k.what;
      // A PNM file starts with P5 for grey and P6 for colour. This catches a grey file decoded as
      // three equal channels, which the PSNR alone would accept.
      EXPECT_EQ(out[1], k.greyPalette ? '5' : '6') << peer.program << " " << k.what << ": grey or colour picture";
      const Picture pic = testsupport::parsePnm(out);
      ASSERT_EQ(pic.width, k.width) << peer.program << " " << k.what;
      ASSERT_EQ(pic.height, k.height) << peer.program << " " << k.what;
      const double p = jpegtest::psnr(pic.rgb, expected);
      std::printf("  %s of our %s: PSNR %.2f dB\n", peer.program, k.what, p);
      EXPECT_GE(p, k.minPsnr) << peer.program << " " << k.what;
    }
  }
}

TEST_F(JpegInterop, ImageMagickSeesTheSampling) {
  REQUIRE_PEER("identify");
  jpegtest::writeJpeg(dir.file("c.jpg"), 35, 21, 0, Palette{}, jpegtest::smoothPixels(35, 21));
  // 735 pixels, all with palette index 99; only the file's layout is examined, so the content is
  // free.
  Bytes grey(35 * 21, 99);
  jpegtest::writeJpeg(dir.file("g.jpg"), 35, 21, 256, jpegtest::greyRamp(), grey);
  // The single quotes keep the shell from splitting the format at its spaces, so identify receives
  // it as one argument.
  const auto c = testsupport::runShell("identify -format '%w %h %[jpeg:sampling-factor] %[colorspace]' c.jpg", dir.path());
  EXPECT_EQ(c.status, 0) << c.err;
  // The first component has two samples across for each one of the other two, matching the 16 x 8
  // MCU.
  EXPECT_EQ(c.out, "35 21 2x1,1x1,1x1 sRGB");
  const auto g = testsupport::runShell("identify -format '%w %h %[jpeg:sampling-factor] %[colorspace]' g.jpg", dir.path());
  EXPECT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(g.out, "35 21 1x1 Gray");
}

// cjpeg writes the typical Huffman tables unless asked to optimize: ours must be the same.
TEST_F(JpegInterop, HuffmanTablesAreThoseCjpegWrites) {
  REQUIRE_PEER("cjpeg");
  // One 16 x 8 MCU is enough, because typical tables do not depend on the picture's content.
  testsupport::writeFile(dir.file("in.ppm"), testsupport::makePpm(16, 8, testsupport::photoPixels(16, 8)));
  const auto r = testsupport::runShell("cjpeg -sample 2x1 -outfile c.jpg in.ppm", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  jpegtest::writeJpeg(dir.file("o.jpg"), 16, 8, 0, Palette{}, testsupport::photoPixels(16, 8));
  // Collects the Huffman tables of a file, keyed by the byte that names class and slot. Tables
  // packed into one segment or spread over several, in any order, therefore compare equal.
  auto tables = [](const Bytes& file) {
    std::map<int, Bytes> t;
    for (const auto& s : headerSegments(file)) {
      if (s.marker != 0xC4) continue;
      size_t i = 0;
      // A table is its naming byte, 16 counts of codes per length, then one byte per symbol. With
      // counts adding up to 12 it occupies 17 + 12 = 29 bytes, and the next table starts right
      // after.
      while (i + 17 <= s.body.size()) {
        size_t n = 0;
        for (size_t k = 1; k <= 16; ++k) n += s.body[i + k];
        t[s.body[i]] = Bytes(s.body.begin() + static_cast<long>(i), s.body.begin() + static_cast<long>(i + 17 + n));
        i += 17 + n;
      }
    }
    return t;
  };
  const auto theirs = tables(testsupport::readFile(dir.file("c.jpg")));
  const auto ours = tables(testsupport::readFile(dir.file("o.jpg")));
  // Two DC and two AC tables are expected. Without this check two empty maps would compare equal
  // and the test would pass on nothing.
  ASSERT_EQ(theirs.size(), 4u);
  EXPECT_EQ(ours, theirs);
}

TEST_F(JpegInterop, CommandLineWritesJpeg) {
  REQUIRE_PEER("djpeg");
  const Bytes px = jpegtest::smoothPixels(50, 30);
  testsupport::writeFile(dir.file("photo.raw"), testsupport::makeRaw(50, 30, px));
  // No output name is given, so the program has to derive photo.jpg from photo.raw.
  const auto r = testsupport::runChromav({"-j", "75", "photo.raw"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The text is the module's writing message with name and quality filled in, so it also shows
  // that the option's value reached the writer.
  EXPECT_NE(r.err.find("Writing JPEG file photo.jpg (quality=75)\n"), std::string::npos) << r.err;
  ASSERT_TRUE(testsupport::fileExists(dir.file("photo.jpg")));
  const Picture pic = djpeg("photo.jpg");
  EXPECT_EQ(pic.width, 50);
  EXPECT_GE(jpegtest::psnr(pic.rgb, px), 38);
  // The default factor is 32.
  const auto d = testsupport::runChromav({"-j", "photo.raw", "d.jpg"}, dir.path());
  EXPECT_EQ(d.status, 0) << d.err;
  // Here -j is followed by a file name instead of a number, so the module's default of 32 applies.
  EXPECT_NE(d.err.find("Writing JPEG file d.jpg (quality=32)\n"), std::string::npos) << d.err;
}

// Palette input from the command line: -8 reduces a KVX raw image to a palette first. A grey
// image gets a grey palette and so a one-component file; a colour image three components.
TEST_F(JpegInterop, CommandLineWritesPaletteInput) {
  REQUIRE_PEER("djpeg");
  struct Case {
    const char* what;
    bool grey;
    int components;
    double minPsnr;
  };
  // The colour limit is lower because the result is compared with the pixels before palette
  // reduction, so that loss counts as well as the JPEG loss.
  const Case cases[] = {{"grey image, grey palette", true, 1, 40}, {"colour image, 256-colour palette", false, 3, 34}};
  for (const Case& k : cases) {
    Bytes px = jpegtest::smoothPixels(90, 50);
    if (k.grey) {
      // Grey is made in px itself, so the same buffer serves as program input and as the expected
      // picture.
      for (size_t i = 0; i < px.size(); i += 3) px[i] = px[i + 2] = px[i + 1];
    }
    testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(90, 50, px));
    const auto r = testsupport::runChromav({"-o", "-j", "-8", "in.raw", "out.jpg"}, dir.path());
    EXPECT_EQ(r.status, 0) << k.what << ": " << r.err;
    const Bytes file = testsupport::readFile(dir.file("out.jpg"));
    const auto segs = headerSegments(file);
    // Fixes the header's layout and guards the access to the second segment, which must be the
    // frame header.
    ASSERT_EQ(segs.size(), 4u) << k.what;
    ASSERT_EQ(segs[1].marker, 0xC0) << k.what;
    // The body starts after the segment's length: one byte of precision, two of height, two of
    // width, then the component count at index 5.
    EXPECT_EQ(segs[1].body[5], k.components) << k.what;
    const Picture pic = djpeg("out.jpg");
    ASSERT_EQ(pic.width, 90) << k.what;
    const double p = jpegtest::psnr(pic.rgb, px);
    std::printf("  djpeg of chromav -j -8, %s: PSNR %.2f dB\n", k.what, p);
    EXPECT_GE(p, k.minPsnr) << k.what;
  }
}

}  // namespace
