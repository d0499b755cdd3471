// The SuperVGA back end against the emulated adapters, in process, with the recording of the
// video traffic: detection, mode numbers, bank routines, row output and placement, the palette,
// text mode, and the PNG capture of what is on the screen.
#include "display/svga.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/platform/emulator.h"
#include "display/platform/pcvideo.h"
#include "display/display_testing.h"
#include "tests/support/testsupport.h"

namespace {

using displaytesting::readPng;

using Trace = std::vector<std::string>;

// The detection result lasts for the whole process, so it is forgotten here; otherwise a test
// would see the card of the one before. Recording starts last, so a test's first trace begins with
// its own traffic.
void powerOn(AdapterFamily family) {
  EmulatorSettings settings;
  settings.adapter = family;  // no screen file, no monitor: a private screen for this test
  openEmulator(settings);
  forgetSvgaDetection();
  startRecording();
}

// Joins traces in the order the probes run. A braced list can't be an operand by itself, hence the
// Trace{...} spelling in the tables.
Trace operator+(Trace a, const Trace& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A BIOS call that comes back with its registers unchanged and only AX set on entry. It serves for
// a probe the card doesn't know and for mode sets, which the emulator answers with the same
// registers.
std::string noBios(const char* ax) {
  return std::string("int10 AX=") + ax + " BX=0000 CX=0000 DX=0000 -> AX=" + ax + " BX=0000 CX=0000 DX=0000";
}

// What each probe does on a card that is not of its family (plain VGA registers, absent ports
// read FFh).
const Trace kAtiNo = {"peekw C000:0040 0000"};
// AX comes back as 7000h, so AL is 0 and not the 70h the probe looks for.
const Trace kEverexNo = {noBios("7000")};
const Trace kTridentNo = {"out 3C4 0B", "in 3C5 00"};
const Trace kVideo7No = {noBios("6F00")};
const Trace kCirrusNo = {"out 3D4 0C", "in 3D5 00", "out 3D4 0C", "out 3D5 00", "out 3D4 1F", "in 3D5 00",
                         "out 3C4 06", "out 3C5 00", "in 3C5 00",  // rotated key reads back 0 ...
                         "out 3C4 06", "out 3C5 00", "in 3C5 00",  // ... but the key does not read 1
                         "out 3D4 0C", "out 3D5 00"};
// Bank values 1 and 0 reach the same byte: the high byte overwrites the low one.
const Trace kParadiseNo = {"out 3CE 09", "in 3CF 00", "out 3CE 0F", "out 3CF 05",
                           "out 3CE 09", "out 3CF 01", "peek B800:0000 00", "poke B800:0000 34",
                           "out 3CE 09", "out 3CF 00", "peek B800:0000 34", "poke B800:0000 12",
                           "out 3CE 09", "out 3CF 01", "peek B800:0000 12",
                           "out 3CE 09", "out 3CF 00", "peek B800:0000 12",
                           "poke B800:0000 34", "out 3CE 09", "out 3CF 01", "poke B800:0000 00",
                           "out 3CE 09", "out 3CF 00"};
const Trace kChipsNo = {noBios("5F00")};
// 0Ah doesn't stay in the register, so probeTseng skips 05h and goes on to port 3CDh with ET3000
// as the candidate.
const Trace kEt4000No = {"out 3D4 33", "in 3D5 00", "out 3D4 33", "out 3D5 0A", "in 3D5 00"};
// Continues kEt4000No within the same probe. The first read is the value to be saved; reading FFh
// instead of AAh ends the probe before 55h is tried.
const Trace kTsengNo = {"in 3CD FF", "out 3CD AA", "in 3CD FF"};
const Trace kAheadNo = {"out 3CE 0F", "out 3CF 20", "in 3CF 00"};
// FFh AND E0h is E0h, not 60h.
const Trace kOakNo = {"in 3DE FF"};

// These prefixes repeat the order of runProbes, so moving a probe there means changing these sums
// and the cases built from them.
const Trace kUpToParadise = kAtiNo + kEverexNo + kTridentNo + kVideo7No + kCirrusNo;
const Trace kUpToTseng = kUpToParadise + kParadiseNo + kChipsNo;

// One emulated card with the complete traffic expected from it. Traces are compared whole, so an
// extra, missing or reordered port access fails the case.
struct DetectionCase {
  const char* what;
  AdapterFamily card;
  SvgaChipset chipset;
  int16_t result;
  Trace traffic;   // detection
  // Empty for a card without a mode; the test then also expects that no graphics picture is
  // visible.
  Trace mode;      // setSvgaMode
};

// A case's traffic is the refusal of each probe that runs before its own, followed by the lines of
// the one that matches. In the Cirrus case the key B6h is written first with its halves swapped,
// as 6Bh. The local static is built on the first call, when the trace constants it copies are
// already initialised.
const std::vector<DetectionCase>& detectionCases() {
  static const std::vector<DetectionCase> cases = {
      {"ATI: the ROM word at C000:0040", AdapterFamily::Ati, SvgaChipset::Ati, 1, {"peekw C000:0040 3133"},
       {noBios("0061")}},
      {"Everex: BIOS 7000h answers AL = 70h", AdapterFamily::Everex, SvgaChipset::Everex, 1,
       kAtiNo + Trace{"int10 AX=7000 BX=0000 CX=0000 DX=0000 -> AX=7070 BX=0000 CX=0000 DX=0621"},
       {"int10 AX=0070 BX=0014 CX=0000 DX=0000 -> AX=0070 BX=0014 CX=0000 DX=0000"}},
      {"Everex board on a Trident chip: Trident banks, Everex mode", AdapterFamily::EverexTrident,
       SvgaChipset::Trident, 1,
       kAtiNo + Trace{"int10 AX=7000 BX=0000 CX=0000 DX=0000 -> AX=7070 BX=0000 CX=0000 DX=6784"},
       {"int10 AX=0070 BX=0014 CX=0000 DX=0000 -> AX=0070 BX=0014 CX=0000 DX=0000"}},
      {"Trident: sequencer 0Bh reads 2 to 0Fh", AdapterFamily::Trident, SvgaChipset::Trident, 1,
       kAtiNo + kEverexNo + Trace{"out 3C4 0B", "in 3C5 04"}, {noBios("005C")}},
      {"Video7: BIOS 6F00h answers BX = 5637h", AdapterFamily::Video7, SvgaChipset::Video7, 1,
       kAtiNo + kEverexNo + kTridentNo +
           Trace{"int10 AX=6F00 BX=0000 CX=0000 DX=0000 -> AX=6F00 BX=5637 CX=0000 DX=0000"},
       {"int10 AX=6F05 BX=0066 CX=0000 DX=0000 -> AX=6F05 BX=0066 CX=0000 DX=0000"}},
      {"Cirrus: recognised, no mode", AdapterFamily::Cirrus, SvgaChipset::Cirrus, 1,
       kAtiNo + kEverexNo + kTridentNo + kVideo7No +
           Trace{"out 3D4 0C", "in 3D5 00", "out 3D4 0C", "out 3D5 00", "out 3D4 1F", "in 3D5 B6",
                 "out 3C4 06", "out 3C5 6B", "in 3C5 00", "out 3C4 06", "out 3C5 B6", "in 3C5 01",
                 "out 3D4 0C", "out 3D5 00"},
       {}},
      {"Paradise: two bank values reach different memory", AdapterFamily::Paradise, SvgaChipset::Paradise, 1,
       kUpToParadise +
           Trace{"out 3CE 09", "in 3CF 00", "out 3CE 0F", "out 3CF 05",
                 // pattern 1234h
                 "out 3CE 09", "out 3CF 01", "peek B800:0000 00", "poke B800:0000 34",
                 "out 3CE 09", "out 3CF 00", "peek B800:0000 00", "poke B800:0000 12",
                 "out 3CE 09", "out 3CF 01", "peek B800:0000 34", "out 3CE 09", "out 3CF 00",
                 "peek B800:0000 12", "poke B800:0000 00", "out 3CE 09", "out 3CF 01",
                 "poke B800:0000 00", "out 3CE 09", "out 3CF 00",
                 // pattern 4321h
                 "out 3CE 09", "out 3CF 01", "peek B800:0000 00", "poke B800:0000 21",
                 "out 3CE 09", "out 3CF 00", "peek B800:0000 00", "poke B800:0000 43",
                 "out 3CE 09", "out 3CF 01", "peek B800:0000 21", "out 3CE 09", "out 3CF 00",
                 "peek B800:0000 43", "poke B800:0000 00", "out 3CE 09", "out 3CF 01",
                 "poke B800:0000 00", "out 3CE 09", "out 3CF 00"},
       {noBios("005E")}},
      {"Chips and Technologies: BIOS 5F00h answers AL = 5Fh", AdapterFamily::Chips, SvgaChipset::Chips, 1,
       kUpToParadise + kParadiseNo +
           Trace{"int10 AX=5F00 BX=0000 CX=0000 DX=0000 -> AX=5F5F BX=0000 CX=0000 DX=0000"},
       {noBios("0078")}},
      {"Tseng ET3000: 3CDh keeps AAh and 55h, CRTC 33h does not", AdapterFamily::TsengEt3000,
       SvgaChipset::TsengEt3000, 1,
       kUpToTseng + kEt4000No +
           Trace{"in 3CD 00", "out 3CD AA", "in 3CD AA", "out 3CD 55", "in 3CD 55", "out 3CD 00"},
       {noBios("002E")}},
      {"Tseng ET4000: CRTC 33h keeps 0Ah and 05h, extensions on", AdapterFamily::TsengEt4000,
       SvgaChipset::TsengEt4000, 1,
       kUpToTseng + Trace{"out 3D4 33", "in 3D5 00", "out 3D4 33", "out 3D5 0A", "in 3D5 0A", "out 3D4 33",
                          "out 3D5 05", "in 3D5 05", "out 3D4 33", "out 3D5 00", "out 3BF 03", "out 3D8 A0",
                          "in 3CD 00", "out 3CD AA", "in 3CD AA", "out 3CD 55", "in 3CD 55", "out 3CD 00"},
       {noBios("002E")}},
      {"Ahead A: 3CFh reads 20h", AdapterFamily::AheadA, SvgaChipset::AheadA, 1,
       kUpToTseng + kEt4000No + kTsengNo + Trace{"out 3CE 0F", "out 3CF 20", "in 3CF 20"}, {noBios("0060")}},
      {"Ahead B: 3CFh reads 21h", AdapterFamily::AheadB, SvgaChipset::AheadB, 1,
       kUpToTseng + kEt4000No + kTsengNo + Trace{"out 3CE 0F", "out 3CF 20", "in 3CF 21"}, {noBios("0060")}},
      {"Oak: 3DEh AND E0h is 60h", AdapterFamily::Oak, SvgaChipset::Oak, 1,
       kUpToTseng + kEt4000No + kTsengNo + kAheadNo + Trace{"in 3DE 60"}, {noBios("0053")}},
      {"no recognised card: result 0, no mode", AdapterFamily::None, SvgaChipset::None, 0,
       kUpToTseng + kEt4000No + kTsengNo + kAheadNo + kOakNo, {}},
  };
  return cases;
}

TEST(SvgaDetection, EachFamilyFromItsCardWithTheExactTraffic) {
  for (const auto& c : detectionCases()) {
    SCOPED_TRACE(c.what);
    powerOn(c.card);
    EXPECT_EQ(detectSvgaChipset(), c.result);
    EXPECT_EQ(svgaChipset(), c.chipset);
    // Taking a recording empties it, so the next one holds only what setSvgaMode did.
    EXPECT_EQ(takeRecording(), c.traffic);
    setSvgaMode();
    EXPECT_EQ(takeRecording(), c.mode);
    EXPECT_EQ(currentSvgaBank(), -1);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(visibleSize(emulatedScreen(), w, h), !c.mode.empty()) << "graphics mode after setSvgaMode";
  }
}

TEST(SvgaDetection, RunsOncePerProgram) {
  powerOn(AdapterFamily::Oak);
  EXPECT_EQ(detectSvgaChipset(), 1);
  // Discards the probe traffic of the first call, so that the check below sees the second call
  // alone.
  takeRecording();
  EXPECT_EQ(detectSvgaChipset(), 1);
  EXPECT_TRUE(takeRecording().empty()) << "a second call must not probe again";
  EXPECT_EQ(svgaChipset(), SvgaChipset::Oak);
}

// ---- bank routines ----

struct BankCase {
  const char* what;
  AdapterFamily card;
  Trace bank3;  // the register traffic selecting bank 3, between cli and sti
};

// Bank 3 run through each routine. ET3000: 3 | 18h | 40h = 5Bh. Trident: 3 XOR 2 = 1. Paradise: 3
// << 4 = 30h. ATI: 3 << 1 = 6. Miscellaneous bit 5 is set by Video7 (43h to 63h) and cleared by
// Everex (63h to 43h). Values after `in` are what the emulated card holds at that moment, so they
// depend on the mode set before.
const std::vector<BankCase>& bankCases() {
  static const std::vector<BankCase> cases = {
      {"Tseng ET3000", AdapterFamily::TsengEt3000, {"out 3CD 5B"}},
      {"Tseng ET4000", AdapterFamily::TsengEt4000, {"out 3BF 03", "out 3D8 A0", "out 3CD 33"}},
      {"Trident", AdapterFamily::Trident,
       {"out 3CE 06", "in 3CF 00", "out 3CE 06", "out 3CF 04", "out 3C4 0B", "in 3C5 04", "out 3C4 0E",
        "out 3C5 01"}},
      {"Everex with Trident", AdapterFamily::EverexTrident,
       {"out 3CE 06", "in 3CF 00", "out 3CE 06", "out 3CF 04", "out 3C4 0B", "in 3C5 04", "out 3C4 0E",
        "out 3C5 01"}},
      {"Video7", AdapterFamily::Video7,
       {"out 3C4 06", "out 3C5 EA", "out 3C4 F9", "out 3C5 01", "out 3C4 F6", "in 3C5 00", "out 3C4 F6",
        "out 3C5 00", "in 3CC 43", "out 3C2 63"}},
      {"Paradise", AdapterFamily::Paradise, {"out 3CE 0F", "out 3CF 05", "out 3CE 09", "out 3CF 30"}},
      {"Chips and Technologies", AdapterFamily::Chips,
       {"out 46E8 1E", "out 103 80", "out 46E8 0E", "out 3D6 10", "out 3D7 0C"}},
      {"ATI", AdapterFamily::Ati, {"out 1CE B2", "in 1CF 00", "out 1CE B2", "out 1CF 06"}},
      {"Everex", AdapterFamily::Everex,
       {"out 3C4 08", "in 3C5 00", "out 3C4 08", "out 3C5 80", "in 3CC 63", "out 3C2 43"}},
      {"Ahead A", AdapterFamily::AheadA,
       {"out 3CE 0F", "out 3CF 20", "in 3CC 43", "out 3C2 63", "out 3CF 00", "in 3D0 00", "out 3D0 01"}},
      {"Ahead B", AdapterFamily::AheadB, {"out 3CE 0F", "out 3CF 20", "out 3CE 0D", "out 3CF 33"}},
      {"Oak", AdapterFamily::Oak, {"out 3DF 33"}},
  };
  return cases;
}

// Neighbouring bytes differ by 7 modulo 256, and the sequence repeats only after 256 bytes, so a
// row shifted by a few pixels doesn't compare equal.
std::vector<uint8_t> rowPattern(uint8_t seed, size_t n) {
  std::vector<uint8_t> row(n);
  for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(seed + i * 7);
  return row;
}

TEST(SvgaBanks, EachFamilyWritesExactlyItsRegistersAndReachesThePage) {
  for (const auto& c : bankCases()) {
    SCOPED_TRACE(c.what);
    powerOn(c.card);
    detectSvgaChipset();
    setSvgaMode();
    // Row 399 starts at 255360 = 3E580h: bank 3, window offset E580h.
    const auto row = rowPattern(5, 640);
    takeRecording();
    putDisplayRow(0, 399, 640, row.data());
    // cli and sti enclose only the bank registers: selectBank disables interrupts, the family's
    // routine enables them, and the copy follows.
    const Trace expected = Trace{"cli"} + c.bank3 + Trace{"sti", "copy A000:E580 640"};
    EXPECT_EQ(takeRecording(), expected);
    EXPECT_EQ(currentSvgaBank(), 3);
    // Rows in banks 1, 2 and 3 land at their linear addresses.
    for (const uint16_t y : {uint16_t{110}, uint16_t{210}, uint16_t{330}, uint16_t{399}}) {
      // The seed is the row number modulo 256, which differs for the four rows (330 gives 74, 399
      // gives 143). None of them crosses a bank boundary.
      const auto pixels = rowPattern(static_cast<uint8_t>(y), 640);
      putDisplayRow(0, y, 640, pixels.data());
      const uint8_t* vram = emulatedScreen().vram + static_cast<size_t>(y) * 640;
      EXPECT_EQ(std::vector<uint8_t>(vram, vram + 640), pixels) << "row " << y;
    }
  }
}

// Neither card has a bank routine, and selectBank returns before it touches the interrupts, so not
// even cli and sti are recorded. The pixels still go to the window.
TEST(SvgaBanks, CirrusAndNoCardSwitchNothing) {
  for (const AdapterFamily card : {AdapterFamily::Cirrus, AdapterFamily::None}) {
    powerOn(card);
    detectSvgaChipset();
    setSvgaMode();
    takeRecording();
    const auto row = rowPattern(1, 10);
    putDisplayRow(0, 0, 10, row.data());
    EXPECT_EQ(takeRecording(), (Trace{"copy A000:0000 10"})) << adapterFamilyName(card);
  }
}

// ---- rows ----

TEST(SvgaRows, RowAcrossABankBoundaryIsWrittenInTwoPieces) {
  powerOn(AdapterFamily::TsengEt4000);
  detectSvgaChipset();
  setSvgaMode();
  takeRecording();
  const auto row = rowPattern(9, 640);
  putDisplayRow(0, 102, 640, row.data());  // address 65280
  // 65280 + 640 is 384 past 65536, so 384 pixels belong to bank 1 and 256 to bank 0. Bank 1 is
  // written first, which leaves bank 0 selected at the end.
  const Trace expected = {"cli", "out 3BF 03", "out 3D8 A0", "out 3CD 11", "sti", "copy A000:0000 384",
                          "cli", "out 3BF 03", "out 3D8 A0", "out 3CD 00", "sti", "copy A000:FF00 256"};
  EXPECT_EQ(takeRecording(), expected);
  const uint8_t* vram = emulatedScreen().vram + 65280;
  // Comparing one continuous run also shows that the piece in bank 1 was taken from 256 pixels
  // into the source.
  EXPECT_EQ(std::vector<uint8_t>(vram, vram + 640), row);
}

TEST(SvgaRows, NothingIsWrittenBeyondTheScreen) {
  powerOn(AdapterFamily::TsengEt4000);
  detectSvgaChipset();
  setSvgaMode();
  const std::vector<uint8_t> row(2000, 0xEE);
  // The address is 399 * 640 + 600 = 255960, which leaves room for 40 of the 2000 pixels.
  putDisplayRow(600, 399, 2000, row.data());  // would run 1960 bytes past the last row
  const uint8_t* vram = emulatedScreen().vram;
  EXPECT_EQ(vram[640 * 400 - 1], 0xEE);
  for (size_t i = 640 * 400; i < 640 * 400 + 4096; ++i) ASSERT_EQ(vram[i], 0) << "byte " << i;
  // Row 400 starts at 256000, the first address past the screen, and is refused whole.
  putDisplayRow(0, 400, 10, row.data());
  EXPECT_EQ(vram[640 * 400], 0);
}

// An image whose row y has all pixels (y % 250) + 1, so every drawn row names its image row.
struct Placement {
  uint16_t width, height, offset;
};

// Feeds the image through putVgaBand band by band and returns the resulting video memory. One
// buffer is reused for each band, so `top` carries the position, and the last band may hold fewer
// than BAND_ROWS rows.
std::vector<uint8_t> placeImage(const Placement& p) {
  powerOn(AdapterFamily::TsengEt4000);
  detectSvgaChipset();
  setSvgaMode();
  std::vector<uint8_t> band(static_cast<size_t>(p.width) * BAND_ROWS);
  for (uint32_t top = 0; top < p.height; top += BAND_ROWS) {
    const auto n = static_cast<uint16_t>(std::min<uint32_t>(BAND_ROWS, p.height - top));
    for (uint32_t r = 0; r < n; ++r) {
      // The added 1 keeps pixel values in 1 to 250 and leaves 0 for places that were not drawn.
      for (uint32_t x = 0; x < p.width; ++x) band[r * p.width + x] = static_cast<uint8_t>((top + r) % 250 + 1);
    }
    putVgaBand(static_cast<uint16_t>(top), n, p.width, p.height, p.offset, band.data());
  }
  const uint8_t* vram = emulatedScreen().vram;
  return std::vector<uint8_t>(vram, vram + 640 * 400 + 640);  // one row more than the screen
}

int rowShown(const std::vector<uint8_t>& screen, int screenRow, int x = 0) {
  return screen[static_cast<size_t>(screenRow) * 640 + x] - 1;  // -1: nothing drawn
}

// At this height rows map one to one. The last row and column are checked with their neighbours
// outside, which finds a size wrong by one.
TEST(SvgaPlacement, ImageOf400RowsOrFewerAtItsSize) {
  const auto screen = placeImage({200, 100, 0});
  EXPECT_EQ(rowShown(screen, 0), 0);
  EXPECT_EQ(rowShown(screen, 99, 199), 99);
  EXPECT_EQ(rowShown(screen, 99, 200), -1);
  EXPECT_EQ(rowShown(screen, 100), -1);
}

TEST(SvgaPlacement, Image640x480DropsOneRowInSix) {
  const auto screen = placeImage({640, 480, 0});
  // Points around the dropped rows: screen row 4 shows image row 5, and screen row 5 shows row 7
  // because row 6 is dropped. Image rows here stay below 250, so the modulo doesn't change them.
  struct {
    int screenRow, imageRow;
  } rows[] = {{0, 1}, {1, 2}, {4, 5}, {5, 7}, {9, 11}, {10, 13}, {200, 241}};
  for (const auto& r : rows) EXPECT_EQ(rowShown(screen, r.screenRow), r.imageRow) << "screen row " << r.screenRow;
  // Every screen row: of each six image rows the first is dropped, so screen row s shows
  // image row (6s + 5) / 5 (rows are named modulo 250 in the pixels).
  for (int s = 0; s < 400; ++s) {
    // For s = 399 the formula gives 2399 / 5 = 479, which appears as 229 after the modulo.
    EXPECT_EQ(rowShown(screen, s), (6 * s + 5) / 5 % 250) << "screen row " << s;
  }
  EXPECT_EQ(rowShown(screen, 400), -1);
}

TEST(SvgaPlacement, RowsFrom480OnAreNotShown) {
  // Rows from 480 on would name themselves 230 and up (modulo 250) on screen rows below 400.
  const auto screen = placeImage({64, 1000, 0});
  // Image row 479 lands on the last screen row, 5 * 479 / 6 = 399; the 520 rows after it must not
  // overwrite anything.
  EXPECT_EQ(rowShown(screen, 399), 479 % 250);
  EXPECT_EQ(rowShown(screen, 398), 478 % 250);
  for (int s = 0; s < 400; ++s) EXPECT_EQ(rowShown(screen, s), (6 * s + 5) / 5 % 250) << "screen row " << s;
}

TEST(SvgaPlacement, OffsetShowsOnlyWhatFitsBesideIt) {
  // Offset 100, width 600: 540 pixels per row; nothing wraps into the next row.
  const auto screen = placeImage({600, 10, 100});
  EXPECT_EQ(rowShown(screen, 3, 99), -1);
  EXPECT_EQ(rowShown(screen, 3, 100), 3);
  EXPECT_EQ(rowShown(screen, 3, 639), 3);
  // Without clipping, each row would run 60 pixels past the right edge and appear at the start of
  // the next one.
  EXPECT_EQ(rowShown(screen, 4, 0), -1);
}

// 640 is the first refused offset. At 65531, adding the width 600 in 16 bits would wrap round to
// 595, which looks like a column on the screen.
TEST(SvgaPlacement, OffsetOf640OrMoreDrawsNothing) {
  for (const uint16_t offset : {uint16_t{640}, uint16_t{641}, uint16_t{65531}}) {
    const auto screen = placeImage({600, 20, offset});
    for (size_t i = 0; i < screen.size(); ++i) ASSERT_EQ(screen[i], 0) << "offset " << offset << " byte " << i;
  }
}

// ---- palette, text mode, capture ----

TEST(SvgaPalette, LoadedWithOneCallShiftedToSixBits) {
  // No detection is needed: the palette goes through a BIOS call that doesn't depend on the
  // family.
  powerOn(AdapterFamily::TsengEt4000);
  Palette palette{};
  palette[0] = {255, 128, 3};
  palette[1] = {4, 7, 252};
  palette[2] = {99, 100, 101};
  palette[3] = {200, 200, 200};  // beyond the count: not loaded
  loadVgaPalette(0, 3, palette);
  // The trace shows the first entry (BX) and the number of entries (CX) but not the table, so the
  // colours are checked in the emulated registers below.
  const Trace expected = {"int10 AX=1012 BX=0000 CX=0003 DX=0000 -> AX=1012 BX=0000 CX=0003 DX=0000"};
  EXPECT_EQ(takeRecording(), expected);
  const uint8_t* dac = emulatedScreen().dac;
  const std::vector<uint8_t> loaded(dac, dac + 12);
  // Shifting right by two turns 128 into 32, 3 into 0 and 99 into 24. The last three zeros are
  // entry 3, which was not loaded.
  EXPECT_EQ(loaded, (std::vector<uint8_t>{63, 32, 0, 1, 1, 63, 24, 25, 25, 0, 0, 0}));
}

TEST(SvgaTextMode, RestoreSetsMode3AndEndsThePicture) {
  powerOn(AdapterFamily::Paradise);
  detectSvgaChipset();
  setSvgaMode();
  takeRecording();
  restoreTextMode();
  EXPECT_EQ(takeRecording(), (Trace{noBios("0003")}));
  uint32_t w = 0, h = 0;
  EXPECT_FALSE(visibleSize(emulatedScreen(), w, h));
}

// The 8-bit value expected back from a 6-bit register: the low two bits are lost, then 0 to 63 is
// stretched to 0 to 255 with rounding. 255 stays 255, while 17 becomes 4 and then (1020 + 31) / 63
// = 16.
uint8_t sixBitShown(uint8_t v) { return static_cast<uint8_t>(((v >> 2) * 255 + 31) / 63); }

TEST(SvgaCapture, PaletteImageCapturedExactly) {
  // A 20 x 12 image of 5 colours placed at offset 600: 40 columns shown, the rest cut.
  testsupport::TempDir dir;
  powerOn(AdapterFamily::Video7);
  Palette palette{};
  // Entry 0 has to stay black: video memory that was not drawn holds 0, and the comparison expects
  // black outside the image.
  const PaletteEntry colours[5] = {{0, 0, 0}, {255, 0, 0}, {17, 200, 90}, {3, 3, 250}, {128, 129, 130}};
  for (size_t i = 0; i < 5; ++i) palette[i] = colours[i];
  detectSvgaChipset();
  setSvgaMode();
  loadVgaPalette(0, 5, palette);
  const uint16_t width = 60, height = 12, offset = 600;
  std::vector<uint8_t> band(static_cast<size_t>(width) * BAND_ROWS);
  for (uint16_t top = 0; top < height; top += BAND_ROWS) {
    const uint16_t n = std::min<uint16_t>(BAND_ROWS, static_cast<uint16_t>(height - top));
    for (uint16_t r = 0; r < n; ++r) {
      // Stripes three pixels wide that move on by one colour in each row, so a shift by one pixel
      // in either direction shows.
      for (uint16_t x = 0; x < width; ++x) band[r * width + x] = static_cast<uint8_t>((x / 3 + top + r) % 5);
    }
    putVgaBand(top, n, width, height, offset, band.data());
  }
  const std::string png = dir.file("screen.png");
  ASSERT_TRUE(writeScreenPng(png));
  const auto picture = readPng(png);
  ASSERT_EQ(picture.width, 640);
  ASSERT_EQ(picture.height, 400);
  for (int y = 0; y < 400; ++y) {
    for (int x = 0; x < 640; ++x) {
      PaletteEntry want = {0, 0, 0};
      if (y < height && x >= offset) {
        // Repeats the formula that filled the band, with the screen column turned back into an
        // image column.
        const PaletteEntry& c = colours[((x - offset) / 3 + y) % 5];
        want = {sixBitShown(c[0]), sixBitShown(c[1]), sixBitShown(c[2])};
      }
      const uint8_t* got = picture.rgb.data() + (static_cast<size_t>(y) * 640 + x) * 3;
      ASSERT_EQ((PaletteEntry{got[0], got[1], got[2]}), want) << "at " << x << "," << y;
    }
  }
  restoreTextMode();
  EXPECT_FALSE(writeScreenPng(dir.file("text.png"))) << "text mode has no picture";
}

}  // namespace
