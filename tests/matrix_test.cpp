// Every format into every other: a palette picture keeps exactly its colours through any chain of
// the lossless formats, and a true-colour picture keeps its pixels through every format that
// stores true colour (JPEG within its loss).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/formattable.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

struct Format {
  std::string option;
  std::string extension;
};

// The formats that keep pixels exactly and can hold the kind asked for, from the format table.
std::vector<Format> exactFormats(OutputDepth excluded) {
  std::vector<Format> formats;
  for (const FormatModule* m : formatModules()) {
    if (m->writeHeader == nullptr || m->lossy || m->outputDepth == excluded) continue;
    formats.push_back({std::string("-") + m->optionLetter, m->extensions[0]});
  }
  return formats;
}
const std::vector<Format> kPaletteFormats = exactFormats(OutputDepth::TrueColourOnly);
const std::vector<Format> kTrueColourFormats = exactFormats(OutputDepth::PaletteOnly);

void run(const TempDir& dir, const std::vector<std::string>& args) {
  const auto r = testsupport::runChromav(args, dir.path());
  ASSERT_EQ(r.status, 0) << args[1] << " " << args[2] << " " << args[3] << "\n" << r.err;
}

Bytes asRaw(const TempDir& dir, const std::string& name) {
  std::remove(dir.file("back.raw").c_str());
  const auto r = testsupport::runChromav({"-o", "-r", name, "back.raw"}, dir.path());
  EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
  return testsupport::readFile(dir.file("back.raw"));
}

// A 37 x 21 picture of 14 colours: the GIF made from it by median cut is the palette source.
TEST(EveryFormatIntoEveryOther, PaletteColoursSurviveEveryChain) {
  TempDir dir;
  const uint16_t w = 37, h = 21;
  Bytes pixels;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int k = (x / 5 + y / 4 * 3) % 14;
      pixels.push_back(static_cast<uint8_t>(k * 18));
      pixels.push_back(static_cast<uint8_t>(255 - k * 11));
      pixels.push_back(static_cast<uint8_t>((k * 73) % 256));
    }
  }
  testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(w, h, pixels));
  run(dir, {"-o", "-g", "-d", "-c14", "in.raw", "source.gif"});
  const Bytes expected = asRaw(dir, "source.gif");
  ASSERT_FALSE(expected.empty());
  for (const Format& a : kPaletteFormats) {
    const std::string first = std::string("a") + a.extension;
    run(dir, {"-o", a.option, "source.gif", first});
    EXPECT_EQ(asRaw(dir, first), expected) << "gif -> " << a.option;
    for (const Format& b : kPaletteFormats) {
      const std::string second = std::string("b") + b.extension;
      run(dir, {"-o", b.option, first, second});
      EXPECT_EQ(asRaw(dir, second), expected) << "gif -> " << a.option << " -> " << b.option;
    }
  }
}

TEST(EveryFormatIntoEveryOther, TrueColourSurvivesEveryTrueColourFormat) {
  TempDir dir;
  const uint16_t w = 45, h = 19;
  const Bytes raw = testsupport::makeRaw(w, h, testsupport::photoPixels(w, h, 3));
  testsupport::writeFile(dir.file("in.raw"), raw);
  for (const Format& a : kTrueColourFormats) {
    const std::string first = std::string("a") + a.extension;
    run(dir, {"-o", a.option, "in.raw", first});
    EXPECT_EQ(asRaw(dir, first), raw) << "raw -> " << a.option;
    for (const Format& b : kTrueColourFormats) {
      const std::string second = std::string("b") + b.extension;
      run(dir, {"-o", b.option, first, second});
      EXPECT_EQ(asRaw(dir, second), raw) << "raw -> " << a.option << " -> " << b.option;
    }
    // JPEG of the true-colour file: close to the picture, not exact (the noisy test picture at
    // factor 75 decodes about 4.9 levels from it on average, as close as a reference encoder
    // at its quality 90 gets).
    run(dir, {"-o", "-j75", first, "c.jpg"});
    const Bytes jpeg = asRaw(dir, "c.jpg");
    ASSERT_EQ(jpeg.size(), raw.size()) << a.option;
    EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 12, jpeg.begin())) << a.option << " -> jpeg: header";
    long total = 0;
    for (size_t i = 12; i < raw.size(); ++i) total += std::labs(long{raw[i]} - long{jpeg[i]});
    const double mean = static_cast<double>(total) / static_cast<double>(raw.size() - 12);
    EXPECT_LE(mean, 6.0) << a.option << " -> jpeg: mean difference";
  }
}

}  // namespace
