// Showing while writing: a key that ends the band loop leaves an output file holding the bands
// written so far, exactly as a whole run writes them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "formats/gif/gif.h"
#include "image/errorlatch.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

// The emulated screen in the test's directory, no window, no display server.
std::map<std::string, std::string> headless(const TempDir& dir) {
  return {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"CHROMAV_MONITOR", "none"},
          {"CHROMAV_SCREEN", dir.file("screen")}, {"CHROMAV_CAPTURE", ""}, {"CHROMAV_VIDEO_TRACE", ""}};
}

// The indices of the first band of a GIF file, and whether a second band could be read.
struct FirstBand {
  Bytes indices;
  bool secondBandRead = false;
};
FirstBand readFirstBand(const std::string& path) {
  resetErrorLatch();
  uint16_t width = 0, height = 0;
  int16_t colours = 0;
  Palette palette{};
  FirstBand b;
  if (gifReadHeader(path.c_str(), width, height, colours, palette) == 0) return b;
  b.indices.assign(static_cast<size_t>(width) * BAND_ROWS, 0);
  gifReadBand(width, BAND_ROWS, width, b.indices.data());
  if (errorFlag != 0) b.indices.clear();
  Bytes more(static_cast<size_t>(width) * BAND_ROWS, 0);
  gifReadBand(width, BAND_ROWS, width, more.data());
  b.secondBandRead = errorFlag == 0;
  gifCloseReader();
  resetErrorLatch();
  return b;
}

TEST(ShowAndWrite, AKeyLeavesTheBandsWrittenSoFar) {
  const uint16_t w = 48, h = 64;
  TempDir whole, keyed;
  const Bytes raw = testsupport::makeRaw(w, h, testsupport::photoPixels(w, h, 5));
  testsupport::writeFile(whole.file("in.raw"), raw);
  testsupport::writeFile(keyed.file("in.raw"), raw);

  // No key: the input's end counts as the final key, after every band.
  auto r = testsupport::runChromav({"-v", "-g", "in.raw", "out.gif"}, whole.path(), headless(whole));
  ASSERT_EQ(r.status, 0) << r.err;
  // A key waiting from the start ends the loop after the first band.
  r = testsupport::runChromav({"-v", "-g", "in.raw", "out.gif"}, keyed.path(), headless(keyed), "k");
  ASSERT_EQ(r.status, 0) << r.err;

  const FirstBand all = readFirstBand(whole.file("out.gif"));
  const FirstBand first = readFirstBand(keyed.file("out.gif"));
  ASSERT_FALSE(all.indices.empty());
  EXPECT_TRUE(all.secondBandRead);
  EXPECT_EQ(first.indices, all.indices) << "the first band is written as a whole run writes it";
  EXPECT_LT(testsupport::readFile(keyed.file("out.gif")).size(), testsupport::readFile(whole.file("out.gif")).size());

  // A file of that name is replaced by the bands written, and nothing else is left beside it.
  TempDir again;
  testsupport::writeFile(again.file("in.raw"), raw);
  testsupport::writeFile(again.file("out.gif"), Bytes(100, 7));
  r = testsupport::runChromav({"-o", "-v", "-g", "in.raw", "out.gif"}, again.path(), headless(again), "k");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::readFile(again.file("out.gif")), testsupport::readFile(keyed.file("out.gif")));
  for (const std::string& name : again.list()) EXPECT_EQ(name.find(".chromav-"), std::string::npos) << name;
}

}  // namespace
