// Showing images with the built program on the emulated screen, headless: the picture is read
// back from the PNG capture and from the screen-state file, the traffic from the trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "display/platform/screenstate.h"
#include "display/display_testing.h"
#include "tests/support/testsupport.h"

namespace {

using displaytesting::readPng;
using displaytesting::firstDifference;
using displaytesting::traceLines;
using displaytesting::screenLeft;

using testsupport::Bytes;
using testsupport::Picture;
using testsupport::TempDir;

using displaytesting::kBlueLevels;
using displaytesting::kGreenLevels;
using displaytesting::kRedLevels;
using displaytesting::SH;
using displaytesting::SW;

// A true-colour image made only of colours of the uniform palette, so that dithering it leaves
// no error and the screen must show exactly these colours.
Bytes levelPixels(uint16_t width, uint16_t height, int seed) {
  Bytes p(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* c = p.data() + (static_cast<size_t>(y) * width + x) * 3;
      c[0] = kRedLevels[(x / 3 + seed) % 7];
      c[1] = kGreenLevels[(y + seed) % 9];
      c[2] = kBlueLevels[(x + y) % 4];
    }
  }
  return p;
}

// What the 6-bit DAC shows for an 8-bit palette component.
uint8_t shown(uint8_t v) { return static_cast<uint8_t>(((v >> 2) * 255 + 31) / 63); }

// The expected screen: black, with `pixels` (width x height) at column x0 as the DAC shows them.
Bytes blackScreen() { return Bytes(static_cast<size_t>(SW) * SH * 3, 0); }
// Rows of `pixels` are `width` wide; what lies beyond the screen's right edge is cut.
void paint(Bytes& screen, const Bytes& pixels, int width, int height, int x0) {
  for (int y = 0; y < height && y < SH; ++y) {
    for (int x = 0; x < width && x0 + x < SW; ++x) {
      for (int c = 0; c < 3; ++c) {
        screen[(static_cast<size_t>(y) * SW + x0 + x) * 3 + c] = shown(pixels[(static_cast<size_t>(y) * width + x) * 3 + c]);
      }
    }
  }
}

// A headless machine whose screen lives in the test's directory.
std::map<std::string, std::string> headless(const TempDir& dir, const std::string& capture = "capture.png",
                                            const std::string& adapter = "") {
  return {{"CHROMAV_SCREEN", dir.file("screen")}, {"CHROMAV_MONITOR", "none"},
          {"CHROMAV_CAPTURE", capture.empty() ? "" : dir.file(capture)},
          {"CHROMAV_VIDEO_TRACE", dir.file("trace")}, {"CHROMAV_ADAPTER", adapter},
          {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
}

bool traceHas(const std::vector<std::string>& lines, const std::string& start) {
  for (const auto& l : lines) {
    if (l.rfind(start, 0) == 0) return true;
  }
  return false;
}

TEST(ShowImage, TrueColourShownThroughTheUniformPaletteExactly) {
  TempDir dir;
  const Bytes pixels = levelPixels(64, 48, 0);
  testsupport::writeFile(dir.file("levels.raw"), testsupport::makeRaw(64, 48, pixels));
  const auto r = testsupport::runChromav({"-v", "levels.raw"}, dir.path(), headless(dir));
  EXPECT_EQ(r.status, 0);
  // Neither "Saving image" nor progress dots while showing.
  EXPECT_EQ(r.err, "Chromavelline (v1.1)\nReading Raw file levels.raw\n");
  const Picture capture = readPng(dir.file("capture.png"));
  ASSERT_EQ(capture.width, SW);
  ASSERT_EQ(capture.height, SH);
  Bytes want = blackScreen();
  paint(want, pixels, 64, 48, 0);
  EXPECT_EQ(firstDifference(capture.rgb, want, SW), "");
  const auto trace = traceLines(dir);
  EXPECT_TRUE(traceHas(trace, "int10 AX=1012 BX=0000 CX=00FC")) << "252 colours loaded";
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back().substr(0, 13), "int10 AX=0003") << "text mode at the end";
  ScreenPicture left;
  EXPECT_FALSE(screenLeft(dir, left)) << "the key wait is over: the picture has ended";
}

TEST(ShowImage, TrueColourIsDitheredEvenWithMinusD) {
  // A flat red of 21, halfway between the uniform levels 0 and 42: only dithering mixes both.
  for (const bool noDither : {false, true}) {
    SCOPED_TRACE(noDither ? "-d" : "no -d");
    TempDir dir;
    const uint16_t w = 40, h = 32;
    Bytes pixels(static_cast<size_t>(w) * h * 3, 0);
    for (size_t i = 0; i < pixels.size(); i += 3) pixels[i] = 21;
    testsupport::writeFile(dir.file("flat.raw"), testsupport::makeRaw(w, h, pixels));
    std::vector<std::string> args = {"-v", "flat.raw"};
    if (noDither) args.insert(args.begin(), "-d");
    const auto r = testsupport::runChromav(args, dir.path(), headless(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    const Picture capture = readPng(dir.file("capture.png"));
    ASSERT_EQ(capture.width, SW);
    int dark = 0, light = 0;
    long sum = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* c = capture.rgb.data() + (static_cast<size_t>(y) * SW + x) * 3;
        EXPECT_EQ(c[1], 0);
        EXPECT_EQ(c[2], 0);
        if (c[0] == shown(0)) ++dark;
        else if (c[0] == shown(42)) ++light;
        else ADD_FAILURE() << "red " << int(c[0]) << " is not a uniform level";
        sum += c[0];
      }
    }
    EXPECT_GT(dark, 0);
    EXPECT_GT(light, 0);
    const double mean = static_cast<double>(sum) / (w * h);
    EXPECT_NEAR(mean, 20.0, 3.0) << "the mixture keeps the average colour";
  }
}

struct AdapterCase {
  const char* name;
  const char* modeCall;  // the start of the mode set's trace line; empty: no mode
};

TEST(ShowImage, EveryEmulatedAdapterShowsTheSamePicture) {
  // 640 x 400 fills all four banks, and row 102 straddles the first boundary.
  const AdapterCase cases[] = {
      {"et4000", "int10 AX=002E"}, {"et3000", "int10 AX=002E"},         {"ati", "int10 AX=0061"},
      {"everex", "int10 AX=0070 BX=0014"}, {"everex-trident", "int10 AX=0070 BX=0014"},
      {"trident", "int10 AX=005C"}, {"video7", "int10 AX=6F05 BX=0066"}, {"paradise", "int10 AX=005E"},
      {"chips", "int10 AX=0078"},  {"ahead-a", "int10 AX=0060"},         {"ahead-b", "int10 AX=0060"},
      {"oak", "int10 AX=0053"},    {"cirrus", ""},                       {"none", ""},
  };
  const Bytes pixels = levelPixels(SW, SH, 3);
  Bytes want = blackScreen();
  paint(want, pixels, SW, SH, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::writeFile(dir.file("full.raw"), testsupport::makeRaw(SW, SH, pixels));
    const auto r = testsupport::runChromav({"-v", "full.raw"}, dir.path(), headless(dir, "capture.png", c.name));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Chromavelline (v1.1)\nReading Raw file full.raw\n");
    const auto trace = traceLines(dir);
    if (c.modeCall[0] == '\0') {
      // No mode was set, so there never was a picture to capture.
      EXPECT_FALSE(testsupport::fileExists(dir.file("capture.png")));
      EXPECT_FALSE(traceHas(trace, "cli")) << "no bank switching";
      continue;
    }
    EXPECT_TRUE(traceHas(trace, c.modeCall));
    const Picture capture = readPng(dir.file("capture.png"));
    EXPECT_EQ(firstDifference(capture.rgb, want, SW), "");
  }
}

TEST(ShowImage, UnknownAdapterNameFallsBackToTheDefault) {
  TempDir dir;
  testsupport::writeFile(dir.file("a.raw"), testsupport::makeRaw(8, 8, levelPixels(8, 8, 1)));
  const auto r = testsupport::runChromav({"-v", "a.raw"}, dir.path(), headless(dir, "capture.png", "vga9000"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Chromavelline (v1.1)\nReading Raw file a.raw\n"
                   "chromav: unknown emulated adapter \"vga9000\", using et4000\n");
  EXPECT_TRUE(traceHas(traceLines(dir), "int10 AX=002E"));
}

TEST(ShowImage, MinusWLeavesThePictureAndMinusZAddsBesideIt) {
  TempDir dir;
  const Bytes left = levelPixels(300, 60, 0), right = levelPixels(400, 90, 5);
  testsupport::writeFile(dir.file("left.raw"), testsupport::makeRaw(300, 60, left));
  testsupport::writeFile(dir.file("right.raw"), testsupport::makeRaw(400, 90, right));

  auto first = testsupport::runChromav({"-v", "-w", "left.raw"}, dir.path(), headless(dir, "first.png"));
  EXPECT_EQ(first.status, 0);
  Bytes want = blackScreen();
  paint(want, left, 300, 60, 0);
  ScreenPicture still;
  ASSERT_TRUE(screenLeft(dir, still)) << "with -w the picture stays on the screen";
  EXPECT_EQ(firstDifference(still.rgb, want, SW), "");
  EXPECT_EQ(firstDifference(readPng(dir.file("first.png")).rgb, want, SW), "") << "captured as the run ended";
  EXPECT_FALSE(traceHas(traceLines(dir), "int10 AX=0003")) << "no text mode at the end";

  // -z sets no mode and prints neither banner nor file messages; 400 - 80 columns fit at 320.
  auto second = testsupport::runChromav({"-v", "-z320", "right.raw"}, dir.path(), headless(dir, "second.png"));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
  const auto trace = traceLines(dir);
  EXPECT_FALSE(traceHas(trace, "int10 AX=002E")) << "no mode set with -z";
  paint(want, right, 400, 90, 320);
  EXPECT_EQ(firstDifference(readPng(dir.file("second.png")).rgb, want, SW), "");
  EXPECT_EQ(trace.back().substr(0, 13), "int10 AX=0003");
  EXPECT_FALSE(screenLeft(dir, still)) << "text mode restored after the key";
}

TEST(ShowImage, MinusWLeavesBankZeroSoTheNextRunFindsTheSameCard) {
  // The first picture fills all four banks, so its last band leaves bank 3 selected unless the
  // run selects bank 0 again; a Paradise card read with bank 3 selected is taken for another
  // family by the next run's detection, which then draws with the wrong bank registers.
  const char* adapters[] = {"et4000", "et3000", "ati",   "everex",  "everex-trident", "trident",
                            "video7", "paradise", "chips", "ahead-a", "ahead-b",        "oak"};
  const Bytes full = levelPixels(SW, SH, 1), right = levelPixels(320, 300, 4);
  Bytes want = blackScreen();
  paint(want, full, SW, SH, 0);
  paint(want, right, 320, 300, 320);
  for (const char* adapter : adapters) {
    SCOPED_TRACE(adapter);
    TempDir dir;
    testsupport::writeFile(dir.file("full.raw"), testsupport::makeRaw(SW, SH, full));
    testsupport::writeFile(dir.file("right.raw"), testsupport::makeRaw(320, 300, right));
    auto first = testsupport::runChromav({"-v", "-w", "full.raw"}, dir.path(), headless(dir, "first.png", adapter));
    EXPECT_EQ(first.status, 0) << first.err;
    auto second =
        testsupport::runChromav({"-v", "-z320", "right.raw"}, dir.path(), headless(dir, "second.png", adapter));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(firstDifference(readPng(dir.file("second.png")).rgb, want, SW), "");
  }
}

int rowsCopied(const std::vector<std::string>& trace) {
  int n = 0;
  for (const auto& l : trace) n += l.rfind("copy A000:", 0) == 0 ? 1 : 0;
  return n;
}

TEST(ShowImage, KeyPressEndsTheBandLoop) {
  const uint16_t w = 16, h = 64;
  const Bytes pixels = levelPixels(w, h, 2);
  {
    // A key waiting from the start: the loop ends after the first band.
    TempDir dir;
    testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(w, h, pixels));
    const auto r = testsupport::runChromav({"-v", "in.raw"}, dir.path(), headless(dir), "k");
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes want = blackScreen();
    paint(want, pixels, w, BAND_ROWS, 0);
    EXPECT_EQ(firstDifference(readPng(dir.file("capture.png")).rgb, want, SW), "") << "only the first band drawn";
    EXPECT_EQ(rowsCopied(traceLines(dir)), BAND_ROWS);
  }
  {
    // A key through a pipe ends a long display early; the end of the pipe ends the final wait.
    TempDir dir;
    const uint16_t tall = 400;
    testsupport::writeFile(dir.file("tall.raw"), testsupport::makeRaw(640, tall, levelPixels(640, tall, 0)));
    std::string command = "printf k | env -u DISPLAY -u WAYLAND_DISPLAY CHROMAV_SCREEN=screen CHROMAV_MONITOR=none "
                          "CHROMAV_VIDEO_TRACE=trace ";
    command += std::string(CHROMAV_BINARY) + " -v tall.raw";
    const auto r = testsupport::runShell(command, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const int copied = rowsCopied(traceLines(dir));
    EXPECT_GT(copied, 0);
    EXPECT_LT(copied, tall) << "the piped key stopped the loop";
  }
}

TEST(ShowImage, ReadFailureRestoresTextModeBeforeItsMessage) {
  TempDir dir;
  const uint16_t w = 32, h = 40;
  Bytes file = testsupport::makeRaw(w, h, levelPixels(w, h, 0));
  file.resize(12 + static_cast<size_t>(w) * 3 * 20);  // 20 of 40 rows
  testsupport::writeFile(dir.file("short.raw"), file);
  const auto r = testsupport::runChromav({"-v", "-w", "short.raw"}, dir.path(), headless(dir));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Chromavelline (v1.1)\nReading Raw file short.raw\n\nError reading Raw file\n");
  const auto trace = traceLines(dir);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back().substr(0, 13), "int10 AX=0003") << "text mode even with -w";
  ScreenPicture left;
  EXPECT_FALSE(screenLeft(dir, left));
  // The capture holds what was shown up to the failure: the two whole bands before it.
  const Picture capture = readPng(dir.file("capture.png"));
  ASSERT_EQ(capture.width, SW);
  Bytes want = blackScreen();
  paint(want, levelPixels(w, h, 0), w, 16, 0);
  EXPECT_EQ(firstDifference(capture.rgb, want, SW), "");
}

TEST(ShowImage, ConversionsLeaveTheScreenAndTheWindowSystemAlone) {
  // The libraries the program itself names (readelf reads the program of any architecture).
  const auto linked = testsupport::runShell(std::string("readelf -d ") + CHROMAV_PROGRAM_FILE + " | grep NEEDED", ".");
  ASSERT_EQ(linked.status, 0);
  EXPECT_NE(linked.out.find("libpng"), std::string::npos) << linked.out;
  EXPECT_EQ(linked.out.find("libSDL"), std::string::npos) << linked.out;
  EXPECT_EQ(linked.out.find("libX"), std::string::npos) << linked.out;
  TempDir dir;
  testsupport::writeFile(dir.file("a.raw"), testsupport::makeRaw(8, 8, levelPixels(8, 8, 0)));
  const auto r = testsupport::runChromav({"-r", "a.raw", "b.raw"}, dir.path(), headless(dir));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(testsupport::fileExists(dir.file("screen"))) << "no screen is opened for a conversion";
}

// When the window cannot show the picture, or nothing shows it, the run says so once and goes
// on. Each run has no controlling terminal (setsid), so that no terminal view stands in.
TEST(ShowImage, SaysWhenNothingShowsThePicture) {
  const std::string banner = "Chromavelline (v1.1)\nReading Raw file a.raw\n";
  const std::string hint = "; CHROMAV_CAPTURE=file.png saves the picture\n";
  const std::string binary = CHROMAV_BINARY;
  const std::string monitor = CHROMAV_MONITOR_BINARY;  // chromav-monitor beside chromav
  struct Case {
    const char* what;
    const char* monitor;  // CHROMAV_MONITOR; "STUB" for the stub below
    const char* stub;     // the stub window program's script
    const char* display;
    bool capture;
    const char* options;
    const char* input;    // the shell command feeding standard input; empty: /dev/null
    std::string want;     // after the banner; DIR stands for the test's directory
  } cases[] = {
      {"a window program that is not there", "/nonexistent/chromav-monitor", "", ":12345", true, "-v", "",
       "chromav: no window: /nonexistent/chromav-monitor: cannot be run (No such file or directory)" + hint},
      {"no display server answers", "", "", ":12345", true, "-v", "",
       "chromav: no window: " + monitor + ": no display server answers (DISPLAY=:12345)" + hint},
      {"no display server answers, -w", "", "", ":12345", true, "-v -w", "",
       "chromav: no window: " + monitor + ": no display server answers (DISPLAY=:12345)" + hint},
      {"the program says why", "STUB", "echo 'error the stub cannot draw' >&3", ":12345", false, "-v", "",
       "chromav: no window: DIR/stub: the stub cannot draw" + hint},
      {"the program ends without a word", "STUB", "exit 3", ":12345", true, "-v", "",
       "chromav: no window: DIR/stub: ended without showing the screen" + hint},
      {"the program dies while the screen is up", "STUB", "echo shown >&3; kill -KILL $$", ":12345", true, "-v",
       "{ sleep 3; printf k; }", "chromav: no window: DIR/stub: ended while the screen was up" + hint},
      {"no window and no capture", "none", "", "", false, "-v", "",
       "chromav: nothing shows the picture: no window, no terminal, no capture "
       "(CHROMAV_CAPTURE=file.png saves it)\n"},
      {"no window and no capture, but no wait either", "none", "", "", false, "-v -w", "", ""},
      {"a capture", "none", "", "", true, "-v", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testsupport::writeFile(dir.file("a.raw"), testsupport::makeRaw(16, 16, levelPixels(16, 16, 0)));
    std::string chosen = c.monitor;
    if (chosen == "STUB") {
      const std::string script = "#!/bin/sh\n" + std::string(c.stub) + "\n";
      testsupport::writeFile(dir.file("stub"), Bytes(script.begin(), script.end()));
      ASSERT_EQ(::chmod(dir.file("stub").c_str(), 0755), 0);
      chosen = dir.file("stub");
    }
    if (chosen.empty()) chosen = testsupport::defaultMonitorSetting();
    std::string command = c.input[0] == '\0' ? "" : std::string(c.input) + " | ";
    command += "setsid -w env -u WAYLAND_DISPLAY -u CHROMAV_VIDEO_TRACE CHROMAV_SCREEN=screen";
    command += std::string(" DISPLAY=") + c.display + " CHROMAV_MONITOR=" + chosen;
    command += c.capture ? " CHROMAV_CAPTURE=capture.png" : " CHROMAV_CAPTURE=";
    command += " " + binary + " " + c.options + " a.raw";
    const auto r = testsupport::runShell(command, dir.path());
    EXPECT_EQ(r.status, 0);
    std::string want = c.want;
    for (size_t at = want.find("DIR"); at != std::string::npos; at = want.find("DIR")) want.replace(at, 3, dir.path());
    EXPECT_EQ(r.err, banner + want);
    EXPECT_EQ(testsupport::fileExists(dir.file("capture.png")), c.capture) << "and the run goes on as before";
  }
}

}  // namespace
