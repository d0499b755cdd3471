// The JPEG reader against files of other encoders, with djpeg -nosmooth as the reference
// decoder, and on the command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>

#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_testing.h"

namespace {

using testsupport::Bytes;
using testsupport::Picture;
using testsupport::TempDir;

// Runs other encoders' JPEG files through the reader under test and measures the result against
// djpeg. The fixture runs tools by shell in a temporary directory, so sources, encoded files and
// reference pictures meet there under relative names. An in-process decode reads the header, then
// the bands from top to bottom, and hands back RGB pixels with the latched error text. That latch
// is shared by the whole process, so it is reset before each decode. The last test drives the same
// reader through the command line program.
std::string testData(const std::string& name) { return testsupport::sourceDir() + "/formats/jpeg/testdata/" + name; }

class JpegReaderInterop : public ::testing::Test {
 protected:
  void SetUp() override { resetErrorLatch(); }
  // Closing twice is harmless, so this may follow the close at the end of decode().
  void TearDown() override { jpegCloseReader(); }

  // A failing command is recorded without stopping the test, so callers go on with whatever files
  // exist.
  std::string shell(const std::string& command) {
    const auto r = testsupport::runShell(command, dir.path());
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
  }
  // Each call overwrites ref.pnm but parses it before returning, so two calls in one expression do
  // not disturb each other. The path stands in single quotes and must not contain one.
  Picture djpeg(const std::string& path) {
    shell("djpeg -nosmooth -outfile ref.pnm '" + path + "'");
    return testsupport::parsePnm(testsupport::readFile(dir.file("ref.pnm")));
  }
  // Our decode of a file as red, green, blue (grey expanded through the palette).
  Picture decode(const std::string& path, std::string& error) {
    resetErrorLatch();
    Picture p;
    uint16_t w = 0, h = 0;
    int16_t n = 0;
    Palette palette{};
    jpegReadHeader(path.c_str(), w, h, n, palette);
    p.width = w;
    p.height = h;
    // After a refused header the picture keeps the reported size but has no pixels.
    if (errorFlag == 0) {
      // Three bytes per pixel is the larger case; a grey band fills only the first third.
      Bytes band(static_cast<size_t>(w) * BAND_ROWS * 3);
      for (uint32_t top = 0; top < h; top += BAND_ROWS) {
        // The last band holds what is left: with bands of 8 rows, a height of 77 gives nine full
        // ones and one of 5.
        const auto rows = static_cast<uint16_t>(std::min<uint32_t>(BAND_ROWS, h - top));
        // The pitch equals the width, so rows follow each other without gaps and one running index
        // reaches every pixel.
        jpegReadBand(w, rows, w, band.data());
        for (size_t i = 0; i < static_cast<size_t>(w) * rows; ++i) {
          // A positive colour count means one palette index per pixel; zero means three colour
          // bytes.
          if (n > 0) {
            const PaletteEntry& c = palette[band[i]];
            p.rgb.insert(p.rgb.end(), c.begin(), c.end());
          } else {
            p.rgb.insert(p.rgb.end(), band.begin() + static_cast<long>(3 * i), band.begin() + static_cast<long>(3 * i + 3));
          }
        }
      }
    }
    // Read after the last band, so a failure in the entropy-coded data is reported as well as one
    // in the header.
    error = errorFlag ? errorText : "";
    jpegCloseReader();
    return p;
  }
  // Decodes with both and checks the differences; returns ours.
  Picture compareWithDjpeg(const std::string& path, const std::string& what, int maxAllowed, double meanAllowed) {
    std::string error;
    const Picture ours = decode(path, error);
    EXPECT_EQ(error, "") << what;
    const Picture ref = djpeg(path);
    EXPECT_EQ(ours.width, ref.width) << what;
    EXPECT_EQ(ours.height, ref.height) << what;
    EXPECT_EQ(ours.rgb.size(), ref.rgb.size()) << what;
    // The expectations above do not stop the test, so this return keeps the loop inside both
    // arrays and the mean from dividing by zero.
    if (ours.rgb.size() != ref.rgb.size() || ref.rgb.empty()) return ours;
    const int maxDiff = jpegtest::maxDifference(ours.rgb, ref.rgb);
    double sum = 0;
    for (size_t i = 0; i < ref.rgb.size(); ++i) sum += std::abs(ours.rgb[i] - ref.rgb[i]);
    // The mean is per colour value, not per pixel: a pixel off by 3 in red alone adds 1 on
    // average.
    const double mean = sum / static_cast<double>(ref.rgb.size());
    std::printf("  %-58s largest difference %d, mean %.3f\n", what.c_str(), maxDiff, mean);
    EXPECT_LE(maxDiff, maxAllowed) << what;
    EXPECT_LE(mean, meanAllowed) << what;
    return ours;
  }

  // A synthetic picture with noise and sharp edges, of a size that needs padding on both sides.
  void makeSources() {
    // In 2x1 colour an MCU is 16 by 8, so 203 columns take 13 MCUs (208 columns) and 77 rows take
    // 10 (80 rows).
    testsupport::writeFile(dir.file("photo.ppm"), testsupport::makePpm(203, 77, testsupport::photoPixels(203, 77, 3)));
  }

  TempDir dir;
};

TEST_F(JpegReaderInterop, FilesOfOtherEncodersDecodeCloseToTheReference) {
  REQUIRE_PEER("cjpeg");
  REQUIRE_PEER("djpeg");
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("gm");
  shell("djpeg -nosmooth -outfile scene.ppm '" + testData("iptc.jpg") + "'");
  // And a photograph: the colour test file as the reference decodes it, cut to an odd size.
  shell("convert-im6.q16 scene.ppm -crop 301x133+17+40 +repage scene.ppm");
  makeSources();
  // Colour within 5 levels and 0.7 on average, grey within 3 and 0.2: a wrong inverse DCT
  // constant, a lost rounding or a wrong colour weight shows as tens of levels.
  const struct {
    const char* what;
    const char* command;
    // Chooses the limits only; decode() learns from the file itself whether it is grey.
    bool grey;
  } cases[] = {
      {"cjpeg 2x1 baseline", "cjpeg -sample 2x1,1x1,1x1 -baseline -outfile o.jpg SRC", false},
      {"cjpeg 2x1 baseline quality 95", "cjpeg -sample 2x1,1x1,1x1 -baseline -quality 95 -outfile o.jpg SRC", false},
      {"cjpeg 2x1 baseline quality 100", "cjpeg -sample 2x1,1x1,1x1 -baseline -quality 100 -outfile o.jpg SRC", false},
      {"cjpeg 2x1 baseline quality 8", "cjpeg -sample 2x1,1x1,1x1 -baseline -quality 8 -outfile o.jpg SRC", false},
      {"cjpeg 2x1 restart every MCU row", "cjpeg -sample 2x1,1x1,1x1 -baseline -restart 1 -outfile o.jpg SRC", false},
      {"cjpeg 2x1 restart every 3 MCUs", "cjpeg -sample 2x1,1x1,1x1 -baseline -restart 3B -outfile o.jpg SRC", false},
      {"cjpeg 2x1 optimized tables, restart every MCU",
       "cjpeg -sample 2x1,1x1,1x1 -baseline -optimize -restart 1B -outfile o.jpg SRC", false},
      {"cjpeg greyscale", "cjpeg -grayscale -baseline -outfile o.jpg SRC", true},
      {"cjpeg greyscale optimized, restart every 2 MCUs", "cjpeg -grayscale -baseline -optimize -restart 2B -outfile o.jpg SRC", true},
      {"cjpeg greyscale quality 100", "cjpeg -grayscale -baseline -quality 100 -outfile o.jpg SRC", true},
      {"ImageMagick 2x1", "convert-im6.q16 SRC -sampling-factor 2x1 -quality 85 o.jpg", false},
      {"ImageMagick grey", "convert-im6.q16 SRC -colorspace gray -quality 85 o.jpg", true},
      {"GraphicsMagick 2x1", "gm convert SRC -sampling-factor 2x1 -quality 85 o.jpg", false},
  };
  for (const char* source : {"scene.ppm", "photo.ppm"}) {
    for (const auto& k : cases) {
      std::string command = k.command;
      // Each command must contain SRC: without it find() returns npos and replace() throws.
      command.replace(command.find("SRC"), 3, source);
      // Removing the old output first keeps a failed encoder from having the previous case's file
      // compared.
      shell("rm -f o.jpg && " + command);
      compareWithDjpeg(dir.file("o.jpg"), std::string(k.what) + " of " + source, k.grey ? 3 : 5, k.grey ? 0.2 : 0.7);
    }
  }
}

// Restart markers change the coding, not the picture.
TEST_F(JpegReaderInterop, RestartIntervalsGiveTheSamePixels) {
  REQUIRE_PEER("cjpeg");
  makeSources();
  std::string error;
  for (const char* sampling : {"-sample 2x1,1x1,1x1", "-grayscale"}) {
    shell(std::string("cjpeg -baseline ") + sampling + " -outfile plain.jpg photo.ppm");
    const Picture plain = decode(dir.file("plain.jpg"), error);
    // Fatal, because this picture is the yardstick for the restart variants below.
    ASSERT_EQ(error, "");
    // A bare number counts MCU rows, a B suffix single MCUs. A row has 13 MCUs in colour and 26 in
    // grey, so 5B also puts markers in mid-row.
    for (const char* restart : {"1", "1B", "5B", "2"}) {
      shell(std::string("cjpeg -baseline ") + sampling + " -restart " + restart + " -outfile r.jpg photo.ppm");
      const Picture r = decode(dir.file("r.jpg"), error);
      EXPECT_EQ(error, "") << sampling << " restart " << restart;
      EXPECT_EQ(r.rgb, plain.rgb) << sampling << " restart " << restart;
    }
  }
}

TEST_F(JpegReaderInterop, CorpusFiles) {
  REQUIRE_PEER("djpeg");
  compareWithDjpeg(testData("iptc.jpg"), "iptc.jpg (2x1, APP segments)", 5, 0.7);
  const Picture grey = compareWithDjpeg(testData("hopper_gray.jpg"), "hopper_gray.jpg", 3, 0.2);
  EXPECT_EQ(grey.width, 128);
  std::string error;
  // Only the message matters here; the returned picture is dropped.
  decode(testData("hopper.jpg"), error);
  EXPECT_EQ(error, "unsupported component interleave\n");
}

TEST_F(JpegReaderInterop, FilesOutsideTheSubsetAreRefused) {
  REQUIRE_PEER("cjpeg");
  makeSources();
  const struct {
    const char* what;
    const char* options;
    // Compared whole, line end included.
    std::string message;
  } cases[] = {
      {"progressive", "-progressive", "not baseline DCT frame\n"},
      {"progressive greyscale", "-progressive -grayscale", "not baseline DCT frame\n"},
      {"arithmetic coding", "-arithmetic -sample 2x1,1x1,1x1", "not baseline DCT frame\n"},
      {"the usual 2x2 sampling", "-baseline", "unsupported component interleave\n"},
      {"1x2 sampling", "-baseline -sample 1x2,1x1,1x1", "unsupported component interleave\n"},
      {"no subsampling", "-baseline -sample 1x1,1x1,1x1", "unsupported component interleave\n"},
      {"Cr with the luminance table", "-baseline -sample 2x1,1x1,1x1 -qslots 0,1,0", "unsupported quantization table specified\n"},
      {"every component with table 1", "-baseline -sample 2x1,1x1,1x1 -qslots 1,1,1", "unsupported quantization table specified\n"},
  };
  for (const auto& k : cases) {
    shell(std::string("rm -f o.jpg && cjpeg ") + k.options + " -outfile o.jpg photo.ppm");
    std::string error;
    decode(dir.file("o.jpg"), error);
    EXPECT_EQ(error, k.message) << k.what;
  }
}

TEST_F(JpegReaderInterop, CommandLineReadsJpeg) {
  REQUIRE_PEER("cjpeg");
  REQUIRE_PEER("djpeg");
  makeSources();
  shell("cjpeg -sample 2x1,1x1,1x1 -baseline -restart 1 -outfile photo.jpg photo.ppm");
  shell("cjpeg -grayscale -baseline -outfile grey.jpg photo.ppm");
  shell("cp '" + testData("hopper.jpg") + "' hopper.jpg");

  const auto x = testsupport::runChromav({"-x", "photo.jpg"}, dir.path());
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.out, "File Name: photo.jpg\n  Width x Height:  203 x 77\n  Number of Colours: True Colour\n");
  const auto gx = testsupport::runChromav({"-x", "grey.jpg"}, dir.path());
  EXPECT_EQ(gx.out, "File Name: grey.jpg\n  Width x Height:  203 x 77\n  Number of Colours: 256\n");

  // To KVX raw: the same pixels as in process, and close to the reference.
  for (const char* name : {"photo", "grey"}) {
    const std::string jpg = std::string(name) + ".jpg";
    const auto r = testsupport::runChromav({"-r", jpg, std::string(name) + ".raw"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Reading JPEG file " + jpg + "\n"), std::string::npos) << r.err;
    const Picture raw = testsupport::parseRaw(testsupport::readFile(dir.file(std::string(name) + ".raw")));
    std::string error;
    const Picture inProcess = decode(dir.file(jpg), error);
    // Equality is exact because both sides use the same decoder; only the comparison with djpeg
    // needs a tolerance.
    EXPECT_EQ(raw.rgb, inProcess.rgb) << name;
    EXPECT_LE(jpegtest::maxDifference(raw.rgb, djpeg(dir.file(jpg)).rgb), 5) << name;
  }

  // JPEG to JPEG: grey stays one component.
  const auto j = testsupport::runChromav({"-j", "grey.jpg", "again.jpg"}, dir.path());
  EXPECT_EQ(j.status, 0) << j.err;
  const Bytes again = testsupport::readFile(dir.file("again.jpg"));
  bool oneComponent = false;
  for (const auto& s : jpegtest::headerSegments(again)) {
    // In a baseline frame header the component count follows one byte of precision and two each of
    // height and width, hence index 5. Without such a segment the flag stays false.
    if (s.marker == 0xC0) oneComponent = s.body.size() > 5 && s.body[5] == 1;
  }
  EXPECT_TRUE(oneComponent);
  // djpeg decodes both files, so the figure measures the loss from coding again, apart from our
  // own reader's rounding.
  EXPECT_GE(jpegtest::psnr(djpeg(dir.file("again.jpg")).rgb, djpeg(dir.file("grey.jpg")).rgb), 35);

  // A refused file: the message and the failure status.
  const auto h = testsupport::runChromav({"-r", "hopper.jpg", "h.raw"}, dir.path());
  EXPECT_EQ(h.status, 255);
  EXPECT_NE(h.err.find("unsupported component interleave\n"), std::string::npos) << h.err;
}

}  // namespace
