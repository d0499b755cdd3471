// The GIF module against other programs: the files we write decode in the peers to exactly our
// palette and pixels, and the GIF87a files the peers write (and real-world files) decode in our
// reader to the pixels the peer itself decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "formats/gif/gif.h"
#include "formats/gif/gif_testutil.h"
#include "image/errorlatch.h"
#include "tests/support/testsupport.h"

namespace {

using giftest::Bytes;
using testsupport::runShell;
using testsupport::TempDir;

class GifInterop : public ::testing::Test {
 protected:
  void SetUp() override { resetErrorLatch(); }
  void TearDown() override {
    gifCloseReader();
    gifCloseWriter();
    resetErrorLatch();
  }
  TempDir dir;
};

// The red, green, blue bytes of an image of indices through its palette.
Bytes expand(const Palette& palette, const Bytes& indices) {
  Bytes rgb;
  rgb.reserve(indices.size() * 3);
  for (uint8_t i : indices) rgb.insert(rgb.end(), palette[i].begin(), palette[i].end());
  return rgb;
}

// Decodes `gif` (a file in `dir`) with one peer to red, green, blue bytes; empty on failure.
Bytes decodeWithPeer(const std::string& peer, const TempDir& dir, const std::string& gif) {
  testsupport::RunResult r;
  if (peer == "giftopnm") {
    r = runShell("giftopnm " + gif + " | ppmtoppm > peer.ppm", dir.path());
    if (r.status != 0) return {};
    return testsupport::parsePnm(testsupport::readFile(dir.file("peer.ppm"))).rgb;
  }
  if (peer == "gif2rgb") {
    r = runShell("gif2rgb -1 -o peer.rgb " + gif, dir.path());
  } else if (peer == "convert-im6.q16") {
    r = runShell("convert-im6.q16 " + gif + " -depth 8 rgb:peer.rgb", dir.path());
  } else if (peer == "gm") {
    r = runShell("gm convert " + gif + " -depth 8 rgb:peer.rgb", dir.path());
  }
  if (r.status != 0) return {};
  return testsupport::readFile(dir.file("peer.rgb"));
}

// The global colour map as giftext lists it.
std::vector<PaletteEntry> giftextColourMap(const TempDir& dir, const std::string& gif) {
  const auto r = runShell("giftext -c " + gif, dir.path());
  std::vector<PaletteEntry> map;
  if (r.status != 0) return map;
  const std::regex entry("([0-9]+): ([0-9a-f]{2})h ([0-9a-f]{2})h ([0-9a-f]{2})h");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), entry), end; it != end; ++it) {
    const size_t index = std::stoul((*it)[1]);
    if (index != map.size()) break;  // a second map would start again at 0
    map.push_back({static_cast<uint8_t>(std::stoul((*it)[2], nullptr, 16)),
                   static_cast<uint8_t>(std::stoul((*it)[3], nullptr, 16)),
                   static_cast<uint8_t>(std::stoul((*it)[4], nullptr, 16))});
  }
  return map;
}

const char* const kPeers[] = {"giftopnm", "gif2rgb", "convert-im6.q16", "gm"};

TEST_F(GifInterop, OurFilesDecodeInThePeers) {
  for (const char* peer : kPeers) REQUIRE_PEER(peer);
  REQUIRE_PEER("giftext");
  struct Case {
    uint16_t width, height;
    int colours;
  } cases[] = {
      {1, 1, 1}, {5, 3, 2}, {7, 5, 3}, {33, 9, 16}, {31, 17, 17}, {127, 61, 256},
      // Over 130000 pixels of short runs: the string table fills and is cleared many times.
      {641, 203, 256},
  };
  for (const auto& c : cases) {
    resetErrorLatch();
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + ", " +
                             std::to_string(c.colours) + " colours";
    const Palette palette = giftest::distinctPalette(c.colours, c.colours + 3u);
    const Bytes indices = giftest::patternIndices(c.width, c.height, c.colours, c.height);
    giftest::writeWithModule(dir.file("ours.gif"), c.width, c.height, static_cast<int16_t>(c.colours), palette,
                             indices);
    ASSERT_EQ(errorFlag, 0) << what << ": " << errorText;
    if (c.width == 641) {
      // The premise of the large case: clear codes after the first, from a full table.
      const auto parsed = giftest::parseGif(testsupport::readFile(dir.file("ours.gif")));
      const auto trace = giftest::traceCodes(parsed.payload, parsed.minCodeSize, indices.size());
      ASSERT_EQ(trace.problem, "");
      const auto clears = std::count_if(trace.codes.begin() + 1, trace.codes.end(),
                                        [&](const giftest::Code& k) { return k.first == 1 << parsed.minCodeSize; });
      EXPECT_GE(clears, 3);
    }
    const Bytes expected = expand(palette, indices);
    for (const char* peer : kPeers) {
      const Bytes got = decodeWithPeer(peer, dir, "ours.gif");
      ASSERT_EQ(got.size(), expected.size()) << peer << " on " << what;
      EXPECT_TRUE(got == expected) << peer << " decodes other pixels on " << what;
    }
    const auto map = giftextColourMap(dir, "ours.gif");
    ASSERT_GE(map.size(), static_cast<size_t>(c.colours)) << what;
    for (int i = 0; i < c.colours; ++i) EXPECT_EQ(map[static_cast<size_t>(i)], palette[static_cast<size_t>(i)]) << what;
  }
}

// The pixels our reader delivers for a file, through its palette.
Bytes ourPixels(const std::string& path, int bandRows, std::string& error, uint16_t& width, uint16_t& height) {
  const auto d = giftest::readWithModule(path, bandRows);
  error = d.error;
  width = d.width;
  height = d.height;
  return expand(d.palette, d.indices);
}

TEST_F(GifInterop, PeersFilesDecodeToThePeersPixels) {
  REQUIRE_PEER("convert-im6.q16");
  REQUIRE_PEER("gm");
  REQUIRE_PEER("pnmquant");
  REQUIRE_PEER("ppmtogif");
  REQUIRE_PEER("giftopnm");
  struct Case {
    const char* what;
    uint16_t width, height;
    std::string make;     // shell command from in.ppm to peer.gif
    std::string decoder;  // the peer whose decoding is the reference
  } cases[] = {
      {"ImageMagick 200 colours", 333, 251, "convert-im6.q16 in.ppm -colors 200 GIF87:peer.gif", "convert-im6.q16"},
      {"ImageMagick 5 colours", 17, 9, "convert-im6.q16 in.ppm -colors 5 GIF87:peer.gif", "convert-im6.q16"},
      {"GraphicsMagick 64 colours", 129, 66, "gm convert in.ppm -colors 64 GIF87:peer.gif", "gm"},
      {"netpbm 256 colours", 401, 157, "pnmquant 256 in.ppm | ppmtogif > peer.gif", "giftopnm"},
      {"netpbm 7 colours", 3, 250, "pnmquant 7 in.ppm | ppmtogif > peer.gif", "giftopnm"},
  };
  for (const auto& c : cases) {
    resetErrorLatch();
    testsupport::writeFile(dir.file("in.ppm"),
                           testsupport::makePpm(c.width, c.height, testsupport::photoPixels(c.width, c.height, 5)));
    const auto made = runShell(c.make + " 2>/dev/null", dir.path());
    ASSERT_EQ(made.status, 0) << c.what << ": " << made.err;
    const Bytes file = testsupport::readFile(dir.file("peer.gif"));
    ASSERT_TRUE(testsupport::prefix(file, 6) == Bytes({'G', 'I', 'F', '8', '7', 'a'})) << c.what;
    const Bytes reference = decodeWithPeer(c.decoder, dir, "peer.gif");
    ASSERT_EQ(reference.size(), static_cast<size_t>(c.width) * c.height * 3) << c.what;
    for (int bandRows : {8, 3}) {
      std::string error;
      uint16_t w = 0, h = 0;
      const Bytes ours = ourPixels(dir.file("peer.gif"), bandRows, error, w, h);
      EXPECT_EQ(error, "") << c.what;
      EXPECT_EQ(w, c.width) << c.what;
      EXPECT_EQ(h, c.height) << c.what;
      EXPECT_TRUE(ours == reference) << c.what << ", bands of " << bandRows;
    }
  }
}

// Real-world files (see testdata/README.md), giftopnm's decoding as the reference.
TEST_F(GifInterop, RealWorldFiles) {
  REQUIRE_PEER("giftopnm");
  const std::string data = testsupport::sourceDir() + "/formats/gif/testdata/";
  struct Case {
    const char* name;
    uint16_t width, height;
    int16_t colours;
  } cases[] = {
      {"test.colors.gif", 807, 606, 16},
  };
  for (const auto& c : cases) {
    resetErrorLatch();
    const auto d = giftest::readWithModule(data + c.name);
    EXPECT_EQ(d.result, 1) << c.name;
    EXPECT_EQ(d.error, "") << c.name;
    EXPECT_EQ(d.width, c.width) << c.name;
    EXPECT_EQ(d.height, c.height) << c.name;
    EXPECT_EQ(d.colours, c.colours) << c.name;
    const auto r = runShell("giftopnm " + data + c.name + " | ppmtoppm > ref.ppm", dir.path());
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    const auto reference = testsupport::parsePnm(testsupport::readFile(dir.file("ref.ppm")));
    ASSERT_EQ(reference.width, c.width) << c.name;
    EXPECT_TRUE(expand(d.palette, d.indices) == reference.rgb) << c.name;
  }
  // The other real-world files are refused, each for what it holds.
  const std::pair<const char*, const char*> refusals[] = {
      {"no_palette.gif", "Input Gif file does not have a palette\n"},
      {"hopper_resized.gif", "Can't handle interleaved gifs\n"},
      {"text_mono.gif", "Can't handle interleaved gifs\n"},
  };
  for (const auto& [name, message] : refusals) {
    resetErrorLatch();
    const auto refused = giftest::readWithModule(data + name);
    EXPECT_EQ(refused.result, 0) << name;
    EXPECT_EQ(refused.error, message) << name;
  }
}

}  // namespace
