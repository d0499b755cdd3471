// The 8514/A back end: in process against the emulated adapter (the recording of the library
// calls, the adapter's DAC and video memory), and through the built program, headless (the
// trace file, the PNG capture and the screen-state file).
#include "display/d8514.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "display/platform/emulator.h"
#include "display/platform/lib8514.h"
#include "display/platform/screenstate.h"
#include "image/errorlatch.h"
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
using Trace = std::vector<std::string>;

// ---- in process ----

void powerOn(uint16_t largest, bool eightBit = true) {
  // The settings must be complete before openEmulator receives them. The latch is reset because an
  // error left by an earlier case would satisfy a later check, and recording starts last so that a
  // test's trace begins with its own calls.
  EmulatorSettings settings;
  settings.largest8514 = largest;  // no screen file, no monitor: a private screen for this test
  settings.grantEightBitDac = eightBit;
  openEmulator(settings);
  resetErrorLatch();
  startRecording();
}

// A reference to the live state, so each check sees what the latest library call left there.
Adapter8514State& adapter() { return emulatedScreen().a8514; }
// Rows lie MAX_8514_WIDTH bytes apart whatever mode is set: on a 640 screen, pixel (0, 1) is at
// offset MAX_8514_WIDTH, not 640. That lets the tests look at memory beside and below the visible
// part.
uint8_t pixelAt(uint32_t x, uint32_t y) { return emulatedScreen().vram8514[y * MAX_8514_WIDTH + x]; }

// Entries not listed stay black through the value initialisation. The index is not checked, so the
// list must not be longer than a Palette.
Palette paletteOf(std::initializer_list<PaletteEntry> entries) {
  Palette p{};
  size_t i = 0;
  for (const auto& e : entries) p[i++] = e;
  return p;
}

TEST(Detect8514, AbsentAdapterIsNotQueried) {
  powerOn(0);
  EXPECT_EQ(detect8514(), 0);
  EXPECT_EQ(takeRecording(), (Trace{"8514 probe -> 0"}));
}

TEST(Detect8514, GivesTheBoardsLargestResolution) {
  const struct {
    uint16_t largest;
    const char* query;
  } cases[] = {
      {640, "8514 query -> 1 300 8 8 480 640"},
      {1024, "8514 query -> 1 768 8 8 768 1024"},
      {1280, "8514 query -> 1 1280 8 8 1024 1280"},
  };
  // The last figure of each query line is the width detect8514 hands on. Comparing the whole trace
  // also proves that one probe and one query are enough, with no mode opened on the way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.largest);
    powerOn(c.largest);
    EXPECT_EQ(detect8514(), static_cast<int16_t>(c.largest));
    EXPECT_EQ(takeRecording(), (Trace{"8514 probe -> 1", c.query}));
  }
}

TEST(Choose8514Resolution, TableOfBoardsImagesAndRequests) {
  const struct {
    const char* what;
    int16_t available, requested;
    uint16_t width, height;
    bool accepted;
    int16_t chosen;
  } cases[] = {
      {"1280 board, 600 x 400 fits 640", 1280, 0, 600, 400, true, 640},
      {"1280 board, 640 x 480 just fits 640", 1280, 0, 640, 480, true, 640},
      {"1280 board, 800 x 600 fits 1024", 1280, 0, 800, 600, true, 1024},
      {"1280 board, one row too many for 640", 1280, 0, 640, 481, true, 1024},
      {"1280 board, one column too many for 640", 1280, 0, 641, 480, true, 1024},
      {"1280 board, 1024 x 768 just fits 1024", 1280, 0, 1024, 768, true, 1024},
      {"1280 board, one row too many for 1024", 1280, 0, 1024, 769, true, 1280},
      {"1280 board, wider than the screen", 1280, 0, 2000, 300, true, 1280},
      {"1024 board, 600 x 400 fits 640", 1024, 0, 600, 400, true, 640},
      {"1024 board, larger than its screen", 1024, 0, 1280, 1024, true, 1024},
      {"640 board, anything", 640, 0, 2000, 2000, true, 640},
      {"request replaces the choice downwards", 1280, 640, 1280, 1024, true, 640},
      {"request replaces the choice upwards", 1280, 1280, 10, 10, true, 1280},
      {"request of the board's largest", 1024, 1024, 10, 10, true, 1024},
      {"1024 board with -v1280", 1024, 1280, 10, 10, false, 0},
      {"640 board with -v1024", 640, 1024, 10, 10, false, 0},
  };
  // The rows around each limit show that both dimensions must fit: 640 x 481 on a 1280 board fails
  // the 640 test by its height, so chosen is still 1280 when the 1024 test lowers it to 1024.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No resolution is -1, so an accepted case that left chosen unwritten would fail.
    int16_t chosen = -1;
    EXPECT_EQ(choose8514Resolution(c.available, c.requested, c.width, c.height, chosen), c.accepted);
    // A refused request still writes the board's largest into chosen before returning false, so
    // the 0 in those rows is only a filler and is not compared.
    if (c.accepted) {
      EXPECT_EQ(chosen, c.chosen);
    }
  }
}

TEST(Find8514Background, FirstOfTheSmallestSums) {
  const struct {
    const char* what;
    int16_t count;
    Palette palette;
    int16_t index;
  } cases[] = {
      {"three entries tie at 60: the first of them", 4,
       paletteOf({{50, 50, 50}, {10, 20, 30}, {30, 20, 10}, {0, 0, 60}}), 1},
      {"darkest entry is not black", 4, paletteOf({{255, 255, 255}, {200, 0, 0}, {40, 40, 41}, {0, 130, 0}}), 2},
      {"later black wins over earlier dark", 3, paletteOf({{1, 0, 0}, {255, 0, 0}, {0, 0, 0}}), 2},
      {"first black ends the search", 3, paletteOf({{9, 9, 9}, {0, 0, 0}, {0, 0, 0}}), 1},
      {"only entries below the count", 2, paletteOf({{100, 100, 100}, {50, 50, 50}, {0, 0, 0}}), 1},
      {"all white: the first", 3, paletteOf({{255, 255, 255}, {255, 255, 255}, {255, 255, 255}}), 0},
      {"no entries", 0, paletteOf({{90, 90, 90}, {0, 0, 0}}), 0},
      {"256 entries, darkest last", 256,
       [] {
         // Each entry sums to 30 except the last, which sums to 9. Index 255 comes out only if the
         // search runs through the whole palette and is not ended by an earlier entry.
         Palette p{};
         for (auto& e : p) e = {10, 10, 10};
         p[255] = {3, 3, 3};
         return p;
       }(),
       255},
  };
  // In the first row the sums are 150, 60, 60 and 60: entry 1 lowers the bound to 60, and the
  // later ones are not below it, so the index stays 1. A comparison with <= would give 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find8514Background(c.count, c.palette), c.index);
  }
}

TEST(Init8514, SetsTheModeAndClearsToTheBackground) {
  powerOn(1280);
  // Memory starts as EEh, a value the clear to index 7 does not write, so the checks below can
  // tell filled pixels from untouched ones.
  std::memset(emulatedScreen().vram8514, 0xEE, sizeof(emulatedScreen().vram8514));
  init8514(1024, 7);
  EXPECT_EQ(errorFlag, 0);
  // The order matters as much as the values: the mode is opened and activated before the registers
  // are set, and the masks, mixes, scissor and foreground are in place before the fill that
  // depends on them.
  EXPECT_EQ(takeRecording(), (Trace{"8514 open 1024 768 8 -> 1", "8514 activate 1024 768", "8514 dacwidth 8 -> 1",
                                    "8514 dacwidth 8 -> 1", "8514 linepattern 0", "8514 colourcompare 0",
                                    "8514 palettemask FF", "8514 writemask FF", "8514 mix 7 7",
                                    "8514 scissor 0 767 0 1023", "8514 background 0", "8514 foreground 7",
                                    "8514 fill 0 0 1023 767", "8514 idle"}));
  EXPECT_EQ(adapter().active, 1);
  EXPECT_EQ(dac8514Bits(), 8);
  EXPECT_EQ(pixelAt(0, 0), 7);
  EXPECT_EQ(pixelAt(1023, 767), 7);
  // Video memory rows are longer than this screen, so column 1024 of row 0 is a byte of its own
  // and not the start of row 1.
  EXPECT_EQ(pixelAt(1024, 0), 0xEE) << "memory beside the screen is not filled";
  EXPECT_EQ(pixelAt(0, 768), 0xEE) << "memory below the screen is not filled";
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(visibleSize(emulatedScreen(), w, h));
  EXPECT_EQ(w, 1024u);
  EXPECT_EQ(h, 768u);
}

TEST(Init8514, FailuresAreLatchedAndStopTheSetUp) {
  const struct {
    const char* what;
    uint16_t largest;
    int16_t width;
    const char* message;
    Trace calls;
  } cases[] = {
      {"800 across", 1280, 800, "init8514:  width is non-standard\n", {}},
      {"zero across", 1280, 0, "init8514:  width is non-standard\n", {}},
      {"mode beyond the board", 1024, 1280, "Error initializing 8514 board\n", {"8514 open 1280 1024 8 -> 0"}},
  };
  // The cases stop at two different points. 800 and 0 are turned away by the width switch, so the
  // library is not called at all; 1280 passes the switch, and the 1024 board then refuses the
  // open, which leaves that one call in the trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Power is cycled for each case because this also resets the error latch; otherwise the flag
    // set by the case before would still be 1.
    powerOn(c.largest);
    init8514(c.width, 0);
    EXPECT_EQ(errorFlag, 1);
    EXPECT_STREQ(errorText, c.message);
    EXPECT_EQ(takeRecording(), c.calls);
    EXPECT_EQ(adapter().active, 0) << "no mode was set";
  }
}

TEST(Load8514Palette, UnshiftedIntoAnEightBitDacShiftedIntoASixBitOne) {
  const Palette palette = paletteOf({{255, 128, 3}, {64, 1, 254}, {7, 200, 100}});
  for (const bool eightBit : {true, false}) {
    SCOPED_TRACE(eightBit ? "8-bit DAC" : "6-bit DAC");
    powerOn(640, eightBit);
    init8514(640, 0);
    Trace calls = takeRecording();
    // The first two calls are the open and the activate. After them come two DAC calls when 8 bits
    // are granted, or three when they are refused and 6 bits are set, hence the end at 4 or 5.
    const Trace dacCalls(calls.begin() + 2, calls.begin() + (eightBit ? 4 : 5));
    EXPECT_EQ(dacCalls, eightBit ? Trace({"8514 dacwidth 8 -> 1", "8514 dacwidth 8 -> 1"})
                                 : Trace({"8514 dacwidth 8 -> 0", "8514 dacwidth 8 -> 0", "8514 dacwidth 6 -> 1"}));
    EXPECT_EQ(dac8514Bits(), eightBit ? 8 : 6);
    load8514Palette(0, 3, palette);
    // The first entry shows the scaling: 255, 128, 3 go out as FF 80 03 unshifted, and as 3F 20 00
    // after the shift by 2, since 255 >> 2 is 63, 128 >> 2 is 32 and 3 >> 2 is 0.
    EXPECT_EQ(takeRecording(), Trace{eightBit ? "8514 loaddac 0 3 FF80034001FE07C864" : "8514 loaddac 0 3 3F200010003F013219"});
    for (size_t i = 0; i < 3; ++i) {
      for (size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(adapter().dac[i * 3 + c], eightBit ? palette[i][c] : palette[i][c] >> 2) << i << "," << c;
      }
    }
    // The screen shows the palette's own colours (a 6-bit DAC widened again).
    const uint8_t band[4] = {0, 1, 2, 1};
    put8514Band(4, 1, 0, 0, band);
    ScreenPicture picture;
    ASSERT_TRUE(visibleScreen(emulatedScreen(), picture));
    for (size_t x = 0; x < 4; ++x) {
      for (size_t c = 0; c < 3; ++c) {
        const uint8_t v = palette[band[x]][c];
        // Widening rounds to the nearest value and cannot bring back the two lost bits: 128
        // becomes 32 in the DAC, and (32 * 255 + 31) / 63 gives 130 on the screen.
        const uint8_t want = eightBit ? v : static_cast<uint8_t>(((v >> 2) * 255 + 31) / 63);
        EXPECT_EQ(picture.rgb[x * 3 + c], want) << x << "," << c;
      }
    }
  }
}

TEST(Load8514Palette, EntriesFromFirstBelowCount) {
  powerOn(640);
  init8514(640, 0);
  // Empties the recording of the set-up calls, so the trace compared below holds palette loads
  // alone.
  takeRecording();
  const Palette palette = paletteOf({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}});
  load8514Palette(1, 3, palette);
  load8514Palette(0, 0, palette);  // nothing to load
  // Two entries of three bytes make the twelve digits. The call with count 0 returns before
  // reaching the library, so it adds no second line.
  EXPECT_EQ(takeRecording(), Trace{"8514 loaddac 1 2 040506070809"});
  // The DAC is indexed by entry * 3 + component: 3 is the red of entry 1, 8 the blue of entry 2
  // and 9 the red of entry 3.
  EXPECT_EQ(adapter().dac[3], 4);
  EXPECT_EQ(adapter().dac[8], 9);
  EXPECT_EQ(adapter().dac[9], 0) << "entry 3 is not loaded";
}

TEST(Close8514, SixBitDacThenVgaAgain) {
  powerOn(1280);
  init8514(1280, 0);
  takeRecording();
  close8514();
  EXPECT_EQ(takeRecording(), (Trace{"8514 dacwidth 6 -> 1", "8514 close"}));
  // This is the adapter's own width and the next check reads the copy kept by the back end. The
  // two have to agree, because load8514Palette picks its shift from the copy alone.
  EXPECT_EQ(adapter().dacBits, 6);
  EXPECT_EQ(dac8514Bits(), 6);
  EXPECT_EQ(adapter().active, 0);
  uint32_t w = 0, h = 0;
  EXPECT_FALSE(visibleSize(emulatedScreen(), w, h)) << "the VGA is in text mode";
}

// An image whose pixel (x, y) is (x + 3y) mod 251, band by band from the top.
uint8_t patternAt(uint32_t x, uint32_t y) { return static_cast<uint8_t>((x + 3 * y) % 251); }

void drawImage(uint16_t width, uint16_t height, int16_t x) {
  // One buffer serves all bands. Its rows are packed at the image's width, not the screen's, which
  // is the layout put8514Band hands to the transfer.
  std::vector<uint8_t> band(static_cast<size_t>(width) * BAND_ROWS);
  for (uint32_t top = 0; top < height; top += BAND_ROWS) {
    // The last band may be short: 20 rows go out as 8, 8 and 4. Passing a full band there would
    // draw rows left in the buffer from the band before.
    const auto n = static_cast<uint16_t>(std::min<uint32_t>(BAND_ROWS, height - top));
    for (uint32_t r = 0; r < n; ++r) {
      // The value depends on the row in the whole image, top + r, not on the row in the band.
      // Without top, each band would look alike and one drawn in the wrong place would go
      // unnoticed.
      for (uint32_t c = 0; c < width; ++c) band[r * width + c] = patternAt(c, top + r);
    }
    put8514Band(width, n, x, static_cast<uint16_t>(top), band.data());
  }
}

TEST(Put8514Band, OneTransferPerBandClippedToTheScreen) {
  const struct {
    const char* what;
    int16_t screen;
    uint16_t width, height;
    int16_t x;
  } cases[] = {
      {"tall image on 640 x 480", 640, 100, 1000, 0},
      {"tall image on 1024 x 768", 1024, 50, 800, 0},
      {"wide image on 640 x 480", 640, 700, 20, 0},
      {"offset beyond the right edge", 1024, 300, 30, 900},
      {"offset past the screen", 640, 40, 16, 700},
      {"negative offset", 640, 40, 16, -10},
      {"whole memory on 1280 x 1024", 1280, 1280, 1030, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    powerOn(1280);
    init8514(c.screen, 0);
    // Done after init8514, whose clear would otherwise wipe the marker. From here on, a pixel that
    // no transfer touches keeps EEh.
    std::memset(emulatedScreen().vram8514, 0xEE, sizeof(emulatedScreen().vram8514));
    takeRecording();
    drawImage(c.width, c.height, c.x);
    const Trace calls = takeRecording();
    // The count is rounded up, so 20 rows need 3 transfers. It does not depend on the screen: 1000
    // rows on a 480-row screen still give 125, since bands below the last visible row are sent
    // too.
    ASSERT_EQ(calls.size(), (c.height + 7u) / 8u);
    // The second band is full in every case because no image has fewer than 16 rows. Its extents
    // are sent less one, so 8 rows appear as 7, and its top row is 8.
    EXPECT_EQ(calls[1], "8514 transfer " + std::to_string(c.width - 1) + " 7 " + std::to_string(c.x) + " 8");
    const int32_t sw = c.screen;
    const int32_t sh = c.screen == 640 ? 480 : c.screen == 1024 ? 768 : 1024;
    int wrong = 0;
    // The scan covers all of video memory rather than the visible screen, so a transfer that
    // spilled past the scissor would be found as well.
    for (int32_t y = 0; y < static_cast<int32_t>(MAX_8514_HEIGHT); ++y) {
      for (int32_t x = 0; x < static_cast<int32_t>(MAX_8514_WIDTH); ++x) {
        // The image column under a screen column, kept signed for offsets left of the screen: with
        // x at -10, screen column 0 shows image column 10, and image columns 0 to 9 are cut off.
        const int32_t ix = x - c.x;
        const bool drawn = x < sw && y < sh && ix >= 0 && ix < c.width && y < c.height;
        const uint8_t want = drawn ? patternAt(static_cast<uint32_t>(ix), static_cast<uint32_t>(y)) : 0xEE;
        // The counter is raised only when the pixel differs, because && stops at the first false
        // operand. All wrong pixels are counted, but only the first three are printed.
        if (pixelAt(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) != want && wrong++ < 3) {
          ADD_FAILURE() << "at " << x << "," << y << ": " << int(pixelAt(x, y)) << ", want " << int(want);
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(Put8514Band, ScissorCutsABandThatCrossesTheBottomRow) {
  powerOn(640);
  init8514(640, 0);
  std::memset(emulatedScreen().vram8514, 0xEE, sizeof(emulatedScreen().vram8514));
  std::vector<uint8_t> band(10 * 8);
  // The values run from 0 to 79, so none can be mistaken for the EEh marker.
  for (size_t i = 0; i < band.size(); ++i) band[i] = static_cast<uint8_t>(i);
  // Rows 476 to 479 are the last four of the screen, so the first four band rows appear and the
  // other four are cut. Across, ten pixels from column 3 end at 12, which makes 2 and 13 the
  // neighbours that must stay untouched.
  put8514Band(10, 8, 3, 476, band.data());
  for (uint32_t r = 0; r < 8; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(pixelAt(3, 476 + r), r < 4 ? band[r * 10] : 0xEE);
    EXPECT_EQ(pixelAt(12, 476 + r), r < 4 ? band[r * 10 + 9] : 0xEE);
  }
  EXPECT_EQ(pixelAt(2, 476), 0xEE);
  EXPECT_EQ(pixelAt(13, 476), 0xEE);
}

TEST(Lib8514, MasksAndMixesTakeEffect) {
  powerOn(640);
  // The clear gives every visible pixel the known old value 30h that the masked and mixed results
  // below are computed from.
  init8514(640, 0x30);
  const uint8_t source[2] = {0x5A, 0x5A};
  lib8514SetWriteMask(0x0F);  // only the low four bits change
  lib8514ImageTransfer(1, 0, 0, 0, source);
  // The old 30h keeps its high four bits and 5Ah supplies the low four: 30h | 0Ah = 3Ah.
  EXPECT_EQ(pixelAt(0, 0), 0x3A);
  lib8514SetWriteMask(0xFF);
  lib8514SetMixes(3, 3);  // leave the pixel as it is
  lib8514ImageTransfer(1, 0, 0, 1, source);
  EXPECT_EQ(pixelAt(0, 1), 0x30);
  lib8514SetMixes(5, 5);  // exclusive or
  lib8514ImageTransfer(1, 0, 0, 2, source);
  // 30h ^ 5Ah = 6Ah. Each transfer uses a row of its own, so it meets the background and not the
  // result of the one before.
  EXPECT_EQ(pixelAt(0, 2), 0x6A);
  // Back to the mix init8514 sets, so that the next transfer stores its source value unchanged.
  lib8514SetMixes(7, 7);
  // The palette mask decides which DAC entry a pixel shows.
  const Palette palette = paletteOf({{1, 2, 3}, {0, 0, 0}, {200, 100, 50}});
  load8514Palette(0, 3, palette);
  const uint8_t pixel[1] = {0x82};
  lib8514ImageTransfer(0, 0, 5, 5, pixel);
  ScreenPicture picture;
  ASSERT_TRUE(visibleScreen(emulatedScreen(), picture));
  // The picture has three bytes per pixel and rows of the visible 640, unlike video memory with
  // its fixed row length.
  const size_t at = (5 * 640 + 5) * 3;
  EXPECT_EQ(picture.rgb[at], 0) << "entry 82h is black while the mask passes every bit";
  // The pixel at (5, 5) is not written again and keeps 82h. Only the lookup changes: 82h & 0Fh =
  // 2, so the same byte now shows entry 2.
  lib8514SetPaletteMask(0x0F);
  ASSERT_TRUE(visibleScreen(emulatedScreen(), picture));
  EXPECT_EQ(picture.rgb[at], 200) << "entry 2 through mask 0Fh";
}

// ---- the built program ----

constexpr char kBanner[] = "Chromavelline (v1.1)\n";

// The environment for one run of the program. All its files lie in the test's own directory, so
// two runs given the same directory share the screen-state file, which is how a later run can add
// to an earlier picture. An empty or "none" `largest` means no adapter; an empty `dac` grants 8
// bits and "6" refuses them.
std::map<std::string, std::string> headless(const TempDir& dir, const std::string& largest,
                                            const std::string& dac = "") {
  return {{"CHROMAV_SCREEN", dir.file("screen")}, {"CHROMAV_MONITOR", "none"},
          {"CHROMAV_CAPTURE", dir.file("capture.png")}, {"CHROMAV_VIDEO_TRACE", dir.file("trace")},
          {"CHROMAV_ADAPTER", ""}, {"CHROMAV_8514", largest}, {"CHROMAV_8514_DAC", dac},
          {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
}

// The levels are the truncated steps that uniformTable computes: red i * 255 / 6, green i * 255 /
// 8, blue i * 85. They must stay equal to it, and 7 * 9 * 4 combinations give the 252 entries seen
// in the traces.
const uint8_t kRedLevels[7] = {0, 42, 85, 127, 170, 212, 255};
const uint8_t kGreenLevels[9] = {0, 31, 63, 95, 127, 159, 191, 223, 255};
const uint8_t kBlueLevels[4] = {0, 85, 170, 255};

// A true-colour image made only of colours of the uniform palette, so that dithering leaves no
// error and the screen shows exactly these colours.
Bytes levelPixels(uint16_t width, uint16_t height) {
  Bytes p(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* c = p.data() + (static_cast<size_t>(y) * width + x) * 3;
      // The three indices move at different rates along rows and columns, so a shifted picture
      // shows. Pixel (5, 2) has red index 6, green 3 and blue 3, which is the colour 255, 95, 255.
      c[0] = kRedLevels[(x + y / 2) % 7];
      c[1] = kGreenLevels[(y + x / 5) % 9];
      c[2] = kBlueLevels[(x + y) % 4];
    }
  }
  return p;
}

// The uniform palette's DAC table as the trace shows it, shifted for a 6-bit DAC.
std::string uniformTable(int shift) {
  std::string hex;
  // Six digits and the terminating zero fit in eight bytes, as no component is above FFh.
  char text[8];
  // The nesting sets the order of the entries: blue runs fastest and red slowest, so levels (r, g,
  // b) are entry r * 36 + g * 4 + b. Another order would give the same colours but a different
  // trace.
  for (int r = 0; r < 7; ++r) {
    for (int g = 0; g < 9; ++g) {
      for (int b = 0; b < 4; ++b) {
        std::snprintf(text, sizeof(text), "%02X%02X%02X", (r * 255 / 6) >> shift, (g * 255 / 8) >> shift,
                      (85 * b) >> shift);
        hex += text;
      }
    }
  }
  return hex;
}

// What the screen of `width` x `height` should show: black with `pixels` at (x0, 0), cut at the
// screen's edges; `eightBit` tells how the DAC shows the colours.
Bytes expectedScreen(int sw, int sh, const Bytes& pixels, int width, int height, int x0, bool eightBit) {
  Bytes screen(static_cast<size_t>(sw) * sh * 3, 0);
  for (int y = 0; y < height && y < sh; ++y) {
    for (int x = 0; x < width; ++x) {
      // An offset can push columns off either side, while rows start at 0 and need only the bottom
      // limit. A 500-wide image at 480 on a 640 screen keeps its columns 0 to 159.
      if (x0 + x < 0 || x0 + x >= sw) continue;
      for (int c = 0; c < 3; ++c) {
        const uint8_t v = pixels[(static_cast<size_t>(y) * width + x) * 3 + c];
        screen[(static_cast<size_t>(y) * sw + x0 + x) * 3 + c] =
            eightBit ? v : static_cast<uint8_t>(((v >> 2) * 255 + 31) / 63);
      }
    }
  }
  return screen;
}

TEST(Show8514, ExactLibraryCallsOfARun) {
  const std::string set8 = "8514 dacwidth 8 -> 1";
  const struct {
    const char* what;
    const char* largest;
    const char* dac;
    std::vector<std::string> args;
    Trace calls;
  } cases[] = {
      {"1280 board, small image, 8-bit DAC", "1280", "", {"-v", "in.raw"},
       {"8514 probe -> 1", "8514 query -> 1 1280 8 8 1024 1280", "8514 open 640 480 8 -> 1",
        "8514 activate 640 480", set8, set8, "8514 linepattern 0", "8514 colourcompare 0", "8514 palettemask FF",
        "8514 writemask FF", "8514 mix 7 7", "8514 scissor 0 479 0 639", "8514 background 0",
        "8514 foreground 0", "8514 fill 0 0 639 479", "8514 idle", "8514 loaddac 0 252 " + uniformTable(0),
        "8514 transfer 19 7 0 0", "8514 transfer 19 3 0 8", "8514 dacwidth 6 -> 1", "8514 close"}},
      {"1024 board asked for 1024, 6-bit DAC", "1024", "6", {"-v1024", "in.raw"},
       {"8514 probe -> 1", "8514 query -> 1 768 8 6 768 1024", "8514 open 1024 768 8 -> 1",
        "8514 activate 1024 768", "8514 dacwidth 8 -> 0", "8514 dacwidth 8 -> 0", "8514 dacwidth 6 -> 1",
        "8514 linepattern 0", "8514 colourcompare 0", "8514 palettemask FF", "8514 writemask FF", "8514 mix 7 7",
        "8514 scissor 0 767 0 1023", "8514 background 0", "8514 foreground 0", "8514 fill 0 0 1023 767",
        "8514 idle", "8514 loaddac 0 252 " + uniformTable(2), "8514 transfer 19 7 0 0",
        "8514 transfer 19 3 0 8", "8514 dacwidth 6 -> 1", "8514 close"}},
      {"offset: no mode is set, the DAC asked for, the palette loaded", "640", "", {"-v", "-z30", "in.raw"},
       {"8514 probe -> 1", "8514 query -> 1 300 8 8 480 640", set8, set8, "8514 loaddac 0 252 " + uniformTable(0),
        "8514 transfer 19 7 30 0", "8514 transfer 19 3 30 8", "8514 dacwidth 6 -> 1", "8514 close"}},
      {"offset on a 6-bit DAC: refused twice, 6 bits set", "640", "6", {"-v", "-z30", "in.raw"},
       {"8514 probe -> 1", "8514 query -> 1 300 8 6 480 640", "8514 dacwidth 8 -> 0", "8514 dacwidth 8 -> 0",
        "8514 dacwidth 6 -> 1", "8514 loaddac 0 252 " + uniformTable(2), "8514 transfer 19 7 30 0",
        "8514 transfer 19 3 30 8", "8514 dacwidth 6 -> 1", "8514 close"}},
  };
  // Twelve rows make one full band and one of four, hence the two transfers in each trace, with 7
  // and 3 as their row extents.
  const Bytes pixels = levelPixels(20, 12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(20, 12, pixels));
    const auto r = testsupport::runChromav(c.args, dir.path(), headless(dir, c.largest, c.dac));
    EXPECT_EQ(r.status, 0) << r.err;
    const Trace calls = traceLines(dir);
    // Fatal on purpose: the loop indexes both lists by the same i and would run past the shorter
    // one if their lengths differed.
    ASSERT_EQ(calls.size(), c.calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      // A palette line carries 252 * 6 = 1512 digits. Comparing the first 200 characters reports
      // an early difference in a short text; the full comparison after it covers the rest.
      EXPECT_EQ(calls[i].substr(0, 200), c.calls[i].substr(0, 200)) << "call " << i;
      EXPECT_EQ(calls[i], c.calls[i]) << "call " << i;
    }
  }
}

TEST(Show8514, CaptureOfASmallImageAtEachResolution) {
  const struct {
    const char* what;
    const char* largest;
    const char* dac;
    const char* option;
    int width, height;
  } cases[] = {
      {"640 chosen by size", "1280", "", "-v", 640, 480},
      {"1024 asked for", "1280", "", "-v1024", 1024, 768},
      {"1280 asked for", "1280", "", "-v1280", 1280, 1024},
      {"640 board, 6-bit DAC", "640", "6", "-v", 640, 480},
      {"1280 board, 6-bit DAC, 1280 asked for", "1280", "6", "-v1280", 1280, 1024},
  };
  // Neither side is a multiple of 8, so the last band has 5 rows and the row length is odd. A
  // mistake in either would shift or cut the picture.
  const uint16_t w = 37, h = 21;
  const Bytes pixels = levelPixels(w, h);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testsupport::writeFile(dir.file("small.raw"), testsupport::makeRaw(w, h, pixels));
    const auto r = testsupport::runChromav({c.option, "small.raw"}, dir.path(), headless(dir, c.largest, c.dac));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string(kBanner) + "Reading Raw file small.raw\n");
    const Picture capture = readPng(dir.file("capture.png"));
    ASSERT_EQ(capture.width, c.width);
    ASSERT_EQ(capture.height, c.height);
    // An empty setting grants 8 bits. With "6", the expected colours go through the loss and
    // widening of a 6-bit DAC.
    const bool eightBit = c.dac[0] == '\0';
    EXPECT_EQ(firstDifference(capture.rgb, expectedScreen(c.width, c.height, pixels, w, h, 0, eightBit), c.width),
              "");
    ScreenPicture left;
    EXPECT_FALSE(screenLeft(dir, left)) << "after the key the VGA shows text again";
  }
}

TEST(Show8514, TallAndWideImageIsCutAtTheScreensEdges) {
  TempDir dir;
  const uint16_t w = 700, h = 600;
  const Bytes pixels = levelPixels(w, h);
  testsupport::writeFile(dir.file("big.raw"), testsupport::makeRaw(w, h, pixels));
  const auto r = testsupport::runChromav({"-v", "big.raw"}, dir.path(), headless(dir, "640"));
  EXPECT_EQ(r.status, 0) << r.err;
  const Picture capture = readPng(dir.file("capture.png"));
  ASSERT_EQ(capture.width, 640);
  ASSERT_EQ(capture.height, 480);
  EXPECT_EQ(firstDifference(capture.rgb, expectedScreen(640, 480, pixels, w, h, 0, true), 640), "");
  const Trace calls = traceLines(dir);
  int transfers = 0;
  // rfind with position 0 matches only at the start of the line, so this counts full-width bands
  // at x 0 whatever their row.
  for (const auto& l : calls) transfers += l.rfind("8514 transfer 699 7 0 ", 0) == 0 ? 1 : 0;
  // 600 / 8 is exactly 75. The first 60 bands fill the 480 rows of the screen and the last 15 lie
  // wholly below it, yet they are sent as well.
  EXPECT_EQ(transfers, h / 8) << "every band is handed over; the scissor cuts";
}

TEST(Show8514, ResolutionBeyondTheBoardIsRefused) {
  TempDir dir;
  testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(8, 8, levelPixels(8, 8)));
  const auto r = testsupport::runChromav({"-v1280", "in.raw"}, dir.path(), headless(dir, "1024"));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, std::string(kBanner) + "Reading Raw file in.raw\nDesired resolution is larger than available\n");
  // The trace ends with the query: the request is refused before any mode is opened, so the screen
  // is left alone and there is no picture to capture.
  EXPECT_EQ(traceLines(dir), (Trace{"8514 probe -> 1", "8514 query -> 1 768 8 8 768 1024"}));
  EXPECT_FALSE(testsupport::fileExists(dir.file("capture.png")));
}

TEST(Show8514, ClearedToTheDarkestEntryOfTheImagesOwnPalette) {
  // Two colours reduced to two: neither palette entry is black.
  TempDir dir;
  const uint16_t w = 16, h = 16;
  Bytes pixels(static_cast<size_t>(w) * h * 3);
  for (size_t p = 0; p < static_cast<size_t>(w) * h; ++p) {
    // Pixels 0, 3, 6 and so on are dark, 86 of the 256. The dark colour sums to 120 and the light
    // one to 600, so which is darker is not in doubt.
    const bool dark = p % 3 == 0;
    pixels[p * 3] = dark ? 30 : 200;
    pixels[p * 3 + 1] = dark ? 40 : 200;
    pixels[p * 3 + 2] = dark ? 50 : 200;
  }
  testsupport::writeFile(dir.file("two.raw"), testsupport::makeRaw(w, h, pixels));
  const auto r = testsupport::runChromav({"-8", "-c", "2", "-v", "two.raw"}, dir.path(), headless(dir, "1280"));
  EXPECT_EQ(r.status, 0) << r.err;
  const Trace calls = traceLines(dir);
  // The palette and the clear index are taken from the trace, so the test does not depend on the
  // order in which the colour reduction stores the two entries.
  std::string table, foreground;
  for (const auto& l : calls) {
    if (l.rfind("8514 loaddac 0 2 ", 0) == 0) table = l.substr(17);
    if (l.rfind("8514 foreground ", 0) == 0) foreground = l.substr(16);
  }
  // Two entries of three components at two digits each. The check is fatal because the substr and
  // stoi calls below need all twelve digits.
  ASSERT_EQ(table.size(), 12u);
  int colour[2][3];
  for (int i = 0; i < 2; ++i) {
    for (int c = 0; c < 3; ++c) colour[i][c] = std::stoi(table.substr(static_cast<size_t>(i * 6 + c * 2), 2), nullptr, 16);
  }
  const int sums[2] = {colour[0][0] + colour[0][1] + colour[0][2], colour[1][0] + colour[1][1] + colour[1][2]};
  // A tie goes to entry 0, the same rule as in find8514Background.
  const int darkest = sums[1] < sums[0] ? 1 : 0;
  // With a black entry, a screen that was merely cleared to zero could pass the colour checks
  // below.
  ASSERT_GT(sums[darkest], 0) << "the darkest entry is not black";
  EXPECT_EQ(foreground, std::to_string(darkest));
  const Picture capture = readPng(dir.file("capture.png"));
  ASSERT_EQ(capture.width, 640);
  // Three points just outside the 16 x 16 image or far from it: the bottom right corner of the
  // screen, the first pixel to the right of the top row and the first below the left column. All
  // must show the background.
  for (const auto& [x, y] : {std::pair{639, 479}, std::pair{int{w}, 0}, std::pair{0, int{h}}}) {
    const uint8_t* p = capture.rgb.data() + (static_cast<size_t>(y) * 640 + static_cast<size_t>(x)) * 3;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(p[c], colour[darkest][c]) << x << "," << y;
  }
}

TEST(Show8514, MinusWLeavesThePictureAndMinusZAddsBesideIt) {
  // The second run sets no mode; it loads its palette for the DAC the adapter runs with, so the
  // added picture and the colours it shares with the first are shown as bright as the first.
  const struct {
    const char* what;
    const char* dac;
    bool eightBit;
  } cases[] = {{"8-bit DAC granted", "", true}, {"6-bit DAC", "6", false}};
  const Bytes left = levelPixels(300, 60), right = levelPixels(500, 90);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both runs of a case use this directory and so the same screen-state file. A new one for each
    // case keeps the second from starting with the picture of the first.
    TempDir dir;
    testsupport::writeFile(dir.file("left.raw"), testsupport::makeRaw(300, 60, left));
    testsupport::writeFile(dir.file("right.raw"), testsupport::makeRaw(500, 90, right));

    auto first = testsupport::runChromav({"-v", "-w", "left.raw"}, dir.path(), headless(dir, "1024", c.dac));
    EXPECT_EQ(first.status, 0) << first.err;
    // The last of 60 rows' bands starts at 56 and has four rows, hence 3 and 56. Being the final
    // call, it shows that neither the DAC reset nor the close followed.
    EXPECT_EQ(traceLines(dir).back(), "8514 transfer 299 3 0 56") << "not closed with -w";
    Bytes want = expectedScreen(640, 480, left, 300, 60, 0, c.eightBit);
    ScreenPicture still;
    ASSERT_TRUE(screenLeft(dir, still)) << "with -w the picture stays on the screen";
    EXPECT_EQ(firstDifference(still.rgb, want, 640), "");
    EXPECT_EQ(firstDifference(readPng(dir.file("capture.png")).rgb, want, 640), "") << "captured as the run ended";

    // 500 - 160 columns fit at 480.
    auto second = testsupport::runChromav({"-v", "-z480", "right.raw"}, dir.path(), headless(dir, "1024", c.dac));
    EXPECT_EQ(second.status, 0);
    // Even the banner is absent on a run with -z, unlike the first run of the other tests.
    EXPECT_EQ(second.err, "");
    const Trace calls = traceLines(dir);
    for (const auto& l : calls) EXPECT_NE(l.rfind("8514 open", 0), 0u) << "no mode set with -z";
    // The second image alone on black. Only its visible part, columns 480 to 639 of rows 0 to 89,
    // is copied into `want`; everything else still comes from the first picture, so a clear or a
    // stray write in the second run would show as a difference.
    const Bytes added = expectedScreen(640, 480, right, 500, 90, 480, c.eightBit);
    for (int y = 0; y < 90; ++y) {
      for (int x = 480; x < 640; ++x) {
        for (int k = 0; k < 3; ++k) {
          const size_t i = (static_cast<size_t>(y) * 640 + static_cast<size_t>(x)) * 3 + static_cast<size_t>(k);
          want[i] = added[i];
        }
      }
    }
    EXPECT_EQ(firstDifference(readPng(dir.file("capture.png")).rgb, want, 640), "");
    EXPECT_EQ(calls.back(), "8514 close");
    EXPECT_FALSE(screenLeft(dir, still)) << "VGA text again after the key";
  }
}

TEST(Show8514, ReadFailureClosesTheAdapterBeforeItsMessage) {
  TempDir dir;
  const uint16_t w = 32, h = 40;
  const Bytes pixels = levelPixels(w, h);
  Bytes file = testsupport::makeRaw(w, h, pixels);
  // Keeps the 12 bytes ahead of the pixels and 20 rows of 96 bytes, 1932 in all. That is two full
  // bands and half of a third, so reading fails after two transfers.
  file.resize(12 + static_cast<size_t>(w) * 3 * 20);  // 20 of 40 rows
  testsupport::writeFile(dir.file("short.raw"), file);
  const auto r = testsupport::runChromav({"-v", "-w", "short.raw"}, dir.path(), headless(dir, "640"));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, std::string(kBanner) + "Reading Raw file short.raw\n\nError reading Raw file\n");
  const Trace calls = traceLines(dir);
  // Four calls must exist before the iterator steps back by four from the end.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(Trace(calls.end() - 4, calls.end()),
            (Trace{"8514 transfer 31 7 0 0", "8514 transfer 31 7 0 8", "8514 dacwidth 6 -> 1", "8514 close"}))
      << "closed even with -w";
  ScreenPicture left;
  EXPECT_FALSE(screenLeft(dir, left));
  // Height 16, not 20: the four rows read for the incomplete third band are not drawn, while the
  // two bands before it are in the capture although the adapter was closed.
  EXPECT_EQ(firstDifference(readPng(dir.file("capture.png")).rgb, expectedScreen(640, 480, pixels, w, 16, 0, true), 640),
            "");
}

TEST(Show8514, AbsentByDefaultSoTheSuperVgaPathIsUsed) {
  // An empty setting and "none" must act alike: the probe answers 0 and the run goes on without
  // the adapter.
  for (const char* setting : {"", "none"}) {
    SCOPED_TRACE(setting);
    TempDir dir;
    testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(8, 8, levelPixels(8, 8)));
    const auto r = testsupport::runChromav({"-v", "in.raw"}, dir.path(), headless(dir, setting));
    EXPECT_EQ(r.status, 0);
    const Trace calls = traceLines(dir);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "8514 probe -> 0");
    // Only the first 13 characters are compared, which leaves the rest of the line open.
    EXPECT_EQ(calls.back().substr(0, 13), "int10 AX=0003") << "text mode on the SuperVGA path";
    EXPECT_EQ(readPng(dir.file("capture.png")).width, 640);
    // 400 rows cannot come from the 8514/A, whose 640 mode has 480, so the height confirms which
    // path drew the picture.
    EXPECT_EQ(readPng(dir.file("capture.png")).height, 400);
  }
}

TEST(Show8514, UnusableSettingIsReportedAndLeavesTheAdapterOut) {
  TempDir dir;
  testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(8, 8, levelPixels(8, 8)));
  // A width outside the accepted three is not rounded to a neighbour. The run reports it, carries
  // on as if there were no adapter and still ends with status 0.
  const auto r = testsupport::runChromav({"-v", "in.raw"}, dir.path(), headless(dir, "800"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string(kBanner) + "Reading Raw file in.raw\n"
                   "chromav: CHROMAV_8514 must be 640, 1024, 1280 or none, not \"800\"\n");
  EXPECT_EQ(traceLines(dir).front(), "8514 probe -> 0");
}

}  // namespace
