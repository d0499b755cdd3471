/*
 * Recognises which SuperVGA family is installed by trying hardware and BIOS probes in a fixed
 * order, then uses the answer to set a mode and to draw through a 64 KB window. The family, its
 * bank routine and the last bank live in one file-level state that mode setting and drawing share.
 * Detection has to run first: until then no mode is set and no bank is switched. An image row
 * becomes a screen row, then a linear address, then a bank number and a window offset.
 */
#include "display/svga.h"

#include <algorithm>

#include "display/platform/pcvideo.h"

namespace {

constexpr uint16_t SEQUENCER = 0x3C4;  // index port; data at 3C5h
constexpr uint16_t GRAPHICS = 0x3CE;   // index port; data at 3CFh
constexpr uint16_t CRTC = 0x3D4;       // index port; data at 3D5h
constexpr uint16_t MISC_READ = 0x3CC;
constexpr uint16_t MISC_WRITE = 0x3C2;

constexpr uint32_t SCREEN_WIDTH = 640;
constexpr uint32_t SCREEN_HEIGHT = 400;
constexpr uint32_t SCREEN_BYTES = SCREEN_WIDTH * SCREEN_HEIGHT;
constexpr uint32_t WINDOW_BYTES = 0x10000;

using BankRoutine = void (*)(uint8_t bank);

struct SvgaState {
  bool detectionDone = false;
  int16_t detectionResult = 0;
  SvgaChipset chipset = SvgaChipset::None;
  bool everexBoard = false;  // an Everex card: its mode, whatever bank routine it uses
  BankRoutine bankRoutine = nullptr;
  int32_t currentBank = -1;
};
SvgaState svga;

// A register of a group: its number into the group's index port, the value through the data port.
void writeRegister(uint16_t indexPort, uint8_t index, uint8_t value) {
  // The index goes out first because it decides which register the data port reaches. It stays
  // latched, so several probes read the register again straight from the data port.
  outPortByte(indexPort, index);
  outPortByte(static_cast<uint16_t>(indexPort + 1), value);
}

uint8_t readRegister(uint16_t indexPort, uint8_t index) {
  outPortByte(indexPort, index);
  return inPortByte(static_cast<uint16_t>(indexPort + 1));
}

// Bit 5 of the miscellaneous output register.
void setMiscBit5(bool on) {
  const uint8_t misc = inPortByte(MISC_READ);
  outPortByte(MISC_WRITE, static_cast<uint8_t>(on ? (misc | 0x20) : (misc & ~0x20)));
}

uint16_t callBios(uint16_t ax, uint16_t bx, BiosRegisters* out = nullptr) {
  BiosRegisters regs;
  regs.ax = ax;
  regs.bx = bx;
  videoBios(regs);
  if (out != nullptr) *out = regs;
  return regs.ax;
}

// ---- bank routines: each writes the family's bank registers, then enables interrupts ----

void bankEt3000(uint8_t b) {
  outPortByte(0x3CD, static_cast<uint8_t>((b & 7) | ((b & 7) << 3) | 0x40));
  enableInterrupts();
}

void bankEt4000(uint8_t b) {
  outPortByte(0x3BF, 0x03);
  outPortByte(0x3D8, 0xA0);
  outPortByte(0x3CD, static_cast<uint8_t>((b & 0x0F) | ((b & 0x0F) << 4)));
  enableInterrupts();
}

void bankTrident(uint8_t b) {
  writeRegister(GRAPHICS, 0x06, static_cast<uint8_t>(readRegister(GRAPHICS, 0x06) | 0x04));
  (void)readRegister(SEQUENCER, 0x0B);  // selects the new register set
  // Bit 1 of the bank number is inverted in this register: bank 3 is written as 1, bank 0 as 2.
  writeRegister(SEQUENCER, 0x0E, static_cast<uint8_t>(b ^ 0x02));
  enableInterrupts();
}

// The bank number is spread over three places: bit 0 to register F9h, bit 1 to the miscellaneous
// output, bits 2 and 3 to F6h, twice in its low half. Bank 6 writes 0 to F9h, sets the
// miscellaneous bit and puts 4 | 1 = 5 in F6h.
void bankVideo7(uint8_t b) {
  writeRegister(SEQUENCER, 0x06, 0xEA);
  writeRegister(SEQUENCER, 0xF9, static_cast<uint8_t>(b & 1));
  const uint8_t f6 = readRegister(SEQUENCER, 0xF6);
  writeRegister(SEQUENCER, 0xF6, static_cast<uint8_t>((f6 & 0xF0) | (b & 0x0C) | ((b & 0x0C) >> 2)));
  setMiscBit5((b & 0x02) != 0);
  enableInterrupts();
}

void bankParadise(uint8_t b) {
  writeRegister(GRAPHICS, 0x0F, 0x05);
  // Bank 3 is written as 30h; paradiseBankTest skips this shift and uses raw register values.
  writeRegister(GRAPHICS, 0x09, static_cast<uint8_t>(b << 4));
  enableInterrupts();
}

void bankChips(uint8_t b) {
  outPortByte(0x46E8, 0x1E);
  outPortByte(0x103, 0x80);
  outPortByte(0x46E8, 0x0E);
  writeRegister(0x3D6, 0x10, static_cast<uint8_t>(b << 2));
  enableInterrupts();
}

void bankAti(uint8_t b) {
  const uint8_t value = readRegister(0x1CE, 0xB2);
  writeRegister(0x1CE, 0xB2, static_cast<uint8_t>((value & 0xE1) | (b << 1)));
  enableInterrupts();
}

void bankEverex(uint8_t b) {
  const uint8_t value = readRegister(SEQUENCER, 0x08);
  writeRegister(SEQUENCER, 0x08, static_cast<uint8_t>((value & 0x7F) | ((b & 1) << 7)));
  // The sense is opposite to Video7: banks 2 and 3 clear the miscellaneous bit, banks 0 and 1 set
  // it.
  setMiscBit5((b & 0x02) == 0);
  enableInterrupts();
}

void bankAheadA(uint8_t b) {
  writeRegister(GRAPHICS, 0x0F, 0x20);
  setMiscBit5((b & 0x01) != 0);
  // The graphics index still stands at 0Fh, since setMiscBit5 uses other ports, so this stores 0
  // in that register.
  outPortByte(0x3CF, 0x00);
  const uint8_t value = inPortByte(0x3D0);
  outPortByte(0x3D0, static_cast<uint8_t>((value & 0xF8) | (b >> 1)));
  enableInterrupts();
}

void bankAheadB(uint8_t b) {
  writeRegister(GRAPHICS, 0x0F, 0x20);
  writeRegister(GRAPHICS, 0x0D, static_cast<uint8_t>((b << 4) | b));
  enableInterrupts();
}

void bankOak(uint8_t b) {
  outPortByte(0x3DF, static_cast<uint8_t>((b & 0x0F) | ((b & 0x0F) << 4)));
  enableInterrupts();
}

// The null test comes before interrupts are disabled because the bank routine is what enables them
// again. A new routine has to end with enableInterrupts, or they stay off after the switch.
void selectBank(uint8_t bank) {
  if (svga.bankRoutine == nullptr) return;  // no family: no bank switching
  disableInterrupts();
  svga.currentBank = bank;
  svga.bankRoutine(bank);
}

// ---- probes ----

void found(SvgaChipset chipset, BankRoutine routine) {
  svga.chipset = chipset;
  svga.bankRoutine = routine;
}

bool probeAti() { return readMemoryWord(VIDEO_ROM_SEGMENT, 0x0040) == 0x3133; }

// AL = 70h marks an Everex card whatever chip it carries, so the flag is set before the chip is
// decided. The low four bits of DX are ignored: 6784h becomes 6780h and gives Trident banks, 0621h
// becomes 0620h and gives the Everex routine.
bool probeEverex() {
  BiosRegisters regs;
  if ((callBios(0x7000, 0x0000, &regs) & 0xFF) != 0x70) return false;
  svga.everexBoard = true;
  const uint16_t board = regs.dx & 0xFFF0;
  if (board == 0x6780 || board == 0x2360) {
    found(SvgaChipset::Trident, bankTrident);
  } else {
    found(SvgaChipset::Everex, bankEverex);
  }
  return true;
}

bool probeTrident() {
  const uint8_t version = readRegister(SEQUENCER, 0x0B);
  return version >= 0x02 && version <= 0x0F;
}

bool probeVideo7() {
  BiosRegisters regs;
  callBios(0x6F00, 0x0000, &regs);
  return regs.bx == 0x5637;
}

// The key from register 1Fh with its halves swapped must make sequencer register 6 read 0, and the
// plain key must make it read 1; key B6h is first written as 6Bh. A plain VGA with key 0 passes
// the first step and fails the second.
bool probeCirrus() {
  const uint8_t savedStart = readRegister(CRTC, 0x0C);
  writeRegister(CRTC, 0x0C, 0x00);
  const uint8_t key = readRegister(CRTC, 0x1F);
  const uint8_t rotated = static_cast<uint8_t>((key << 4) | (key >> 4));
  writeRegister(SEQUENCER, 0x06, rotated);
  bool cirrus = inPortByte(0x3C5) == 0;
  if (cirrus) {
    writeRegister(SEQUENCER, 0x06, key);
    cirrus = inPortByte(0x3C5) == 1;
  }
  writeRegister(CRTC, 0x0C, savedStart);
  return cirrus;
}

// Two bank values reach different memory: a two-byte pattern is exchanged with the byte at
// B800:0000 in bank a (low byte) and bank b (high byte), read back in both, and the saved
// bytes are put back. The bank values go straight into graphics-controller register 9.
bool paradiseBankTest(uint8_t a, uint8_t b) {
  for (const uint16_t pattern : {uint16_t{0x1234}, uint16_t{0x4321}}) {
    const auto low = static_cast<uint8_t>(pattern);
    const auto high = static_cast<uint8_t>(pattern >> 8);
    writeRegister(GRAPHICS, 0x09, a);
    const uint8_t savedA = readMemoryByte(TEXT_SEGMENT, 0);
    writeMemoryByte(TEXT_SEGMENT, 0, low);
    writeRegister(GRAPHICS, 0x09, b);
    const uint8_t savedB = readMemoryByte(TEXT_SEGMENT, 0);
    writeMemoryByte(TEXT_SEGMENT, 0, high);
    writeRegister(GRAPHICS, 0x09, a);
    const bool lowKept = readMemoryByte(TEXT_SEGMENT, 0) == low;
    writeRegister(GRAPHICS, 0x09, b);
    const bool highKept = readMemoryByte(TEXT_SEGMENT, 0) == high;
    // Bank a has to be restored last. When both values reach the same byte, savedB already holds
    // the test pattern (34h on the first pass) and only savedA has the original.
    writeMemoryByte(TEXT_SEGMENT, 0, savedB);
    writeRegister(GRAPHICS, 0x09, a);
    writeMemoryByte(TEXT_SEGMENT, 0, savedA);
    // Register 9 returns to 0 on either outcome, as probeParadise requires when it runs again.
    writeRegister(GRAPHICS, 0x09, 0);
    if (!lowKept || !highKept) return false;
  }
  return true;
}

bool probeParadise() {
  if (readRegister(GRAPHICS, 0x09) != 0) return false;
  writeRegister(GRAPHICS, 0x0F, 0x05);
  return paradiseBankTest(1, 0);
}

bool probeChips() { return (callBios(0x5F00, 0x0000) & 0xFF) == 0x5F; }

// CRTC register 33h keeping 0Ah and then 05h tells ET4000 from ET3000; port 3CDh keeping AAh and
// then 55h tells whether this is a Tseng card at all. The paired values are complements, so each
// tested bit is seen both set and clear.
bool probeTseng() {
  bool et4000 = false;
  const uint8_t saved33 = readRegister(CRTC, 0x33);
  writeRegister(CRTC, 0x33, 0x0A);
  if ((inPortByte(0x3D5) & 0x0F) == 0x0A) {
    writeRegister(CRTC, 0x33, 0x05);
    if ((inPortByte(0x3D5) & 0x0F) == 0x05) {
      et4000 = true;
      writeRegister(CRTC, 0x33, saved33);
      outPortByte(0x3BF, 0x03);  // extensions on
      outPortByte(0x3D8, 0xA0);
    }
  }
  const uint8_t saved = inPortByte(0x3CD);
  outPortByte(0x3CD, 0xAA);
  if (inPortByte(0x3CD) != 0xAA) return false;
  outPortByte(0x3CD, 0x55);
  if (inPortByte(0x3CD) != 0x55) return false;
  outPortByte(0x3CD, saved);
  if (et4000) {
    found(SvgaChipset::TsengEt4000, bankEt4000);
  } else {
    found(SvgaChipset::TsengEt3000, bankEt3000);
  }
  return true;
}

bool probeAhead() {
  writeRegister(GRAPHICS, 0x0F, 0x20);
  const uint8_t answer = inPortByte(0x3CF);
  if (answer == 0x21) {
    found(SvgaChipset::AheadB, bankAheadB);
    return true;
  }
  if (answer == 0x20) {
    found(SvgaChipset::AheadA, bankAheadA);
    return true;
  }
  return false;
}

bool probeOak() { return (inPortByte(0x3DE) & 0xE0) == 0x60; }

// The first match wins, so order matters: Everex precedes Trident because an Everex board with a
// Trident chip would otherwise get the Trident mode number. Probes that can lead to more than one
// family call found themselves.
int16_t runProbes() {
  if (probeAti()) {
    found(SvgaChipset::Ati, bankAti);
    return 1;
  }
  if (probeEverex()) return 1;
  if (probeTrident()) {
    found(SvgaChipset::Trident, bankTrident);
    return 1;
  }
  if (probeVideo7()) {
    found(SvgaChipset::Video7, bankVideo7);
    return 1;
  }
  if (probeCirrus()) {
    found(SvgaChipset::Cirrus, nullptr);  // recognised, but neither a bank routine nor a mode
    return 1;
  }
  if (probeParadise()) {
    found(SvgaChipset::Paradise, bankParadise);
    return 1;
  }
  if (probeChips()) {
    found(SvgaChipset::Chips, bankChips);
    return 1;
  }
  if (probeTseng()) return 1;
  if (probeAhead()) return 1;
  if (probeOak()) {
    found(SvgaChipset::Oak, bankOak);
    return 1;
  }
  found(SvgaChipset::None, nullptr);
  return 0;
}

void setMode(uint16_t ax, uint16_t bx = 0) { callBios(ax, bx); }

}  // namespace

int16_t detectSvgaChipset() {
  if (!svga.detectionDone) {
    svga.detectionResult = runProbes();
    svga.detectionDone = true;
  }
  return svga.detectionResult;
}

void setSvgaMode() {
  switch (svga.chipset) {
    case SvgaChipset::Oak: setMode(0x0053); break;
    case SvgaChipset::AheadA:
    case SvgaChipset::AheadB: setMode(0x0060); break;
    default:
      // This has to precede the chip cases: an Everex board on a Trident chip needs mode 70h, not
      // 5Ch. SvgaChipset::Everex has no case below because its probe sets this flag.
      if (svga.everexBoard) {
        setMode(0x0070, 0x0014);
        break;
      }
      switch (svga.chipset) {
        case SvgaChipset::Ati: setMode(0x0061); break;
        case SvgaChipset::Trident: setMode(0x005C); break;
        case SvgaChipset::Video7: setMode(0x6F05, 0x0066); break;
        case SvgaChipset::Chips: setMode(0x0078); break;
        case SvgaChipset::Paradise: setMode(0x005E); break;
        case SvgaChipset::TsengEt3000:
        case SvgaChipset::TsengEt4000: setMode(0x002E); break;
        default: break;  // Cirrus, none: no mode
      }
      break;
  }
  svga.currentBank = -1;
}

void loadVgaPalette(int16_t first, int16_t count, const Palette& palette) {
  const int start = std::clamp<int>(first, 0, 256);
  // `count` serves as an end index: first = 250 with count = 256 loads six entries. An empty or
  // reversed range makes no BIOS call.
  const int end = std::clamp<int>(count, 0, 256);
  if (end <= start) return;
  uint8_t table[256 * 3];
  int n = 0;
  for (int i = start; i < end; ++i, ++n) {
    for (int c = 0; c < 3; ++c) {
      table[3 * n + c] = static_cast<uint8_t>(palette[static_cast<size_t>(i)][static_cast<size_t>(c)] >> 2);
    }
  }
  BiosRegisters regs;
  regs.ax = 0x1012;
  regs.bx = static_cast<uint16_t>(start);
  regs.cx = static_cast<uint16_t>(n);
  regs.esdx = table;
  videoBios(regs);
}

// The count is cut at the end of the screen, not at the right edge: pixels past column 639 run on
// into the next row, so clipping a row is up to the caller.
void putDisplayRow(uint16_t x, uint16_t y, uint16_t count, const uint8_t* pixels) {
  const uint32_t address = static_cast<uint32_t>(y) * SCREEN_WIDTH + x;
  if (address >= SCREEN_BYTES) return;
  count = static_cast<uint16_t>(std::min<uint32_t>(count, SCREEN_BYTES - address));
  const uint32_t offset = address & (WINDOW_BYTES - 1);
  // Row 102 starts at 65280, so its 640 pixels split into 256 before the boundary and 384 beyond.
  // The recursion goes one level deep because the second piece starts at window offset 0. A row
  // ending exactly on the boundary also comes here, with an empty second piece.
  if (offset + count > WINDOW_BYTES - 1) {
    // The part beyond the bank boundary first, then the part before it.
    const auto beyond = static_cast<uint16_t>(offset + count - WINDOW_BYTES);
    const auto before = static_cast<uint16_t>(count - beyond);
    putDisplayRow(static_cast<uint16_t>(x + before), y, beyond, pixels + before);
    count = before;
  }
  selectBank(static_cast<uint8_t>(address >> 16));
  copyToMemory(DISPLAY_WINDOW_SEGMENT, static_cast<uint16_t>(offset), pixels, count);
}

void selectFirstBank() { selectBank(0); }

void restoreTextMode() { callBios(0x0003, 0x0000); }

// The image height, not the band, decides whether rows are dropped, so all bands of one image need
// the same `height`.
void putVgaBand(uint16_t top, uint16_t rows, uint16_t width, uint16_t height, uint16_t offset,
                const uint8_t* band) {
  if (offset >= SCREEN_WIDTH) return;  // nothing of the image would be on the screen
  const auto count = static_cast<uint16_t>(std::min<uint32_t>(SCREEN_WIDTH - offset, width));
  for (uint32_t r = 0; r < rows; ++r) {
    const uint32_t y = top + r;
    uint32_t screenRow = y;
    if (height > SCREEN_HEIGHT) {
      if (y >= 480) continue;
      // Scaling by 5/6 maps 480 rows to 400, and a row is dropped when its successor lands on the
      // same screen row. Rows 6 and 7 both give 5 (30 / 6 and 35 / 6), so row 7 is shown. A
      // 420-row image shrinks to 350 in the same way.
      screenRow = 5 * y / 6;
      if (5 * (y + 1) / 6 == screenRow) continue;  // one row in six is dropped
    }
    if (screenRow >= SCREEN_HEIGHT) continue;
    putDisplayRow(offset, static_cast<uint16_t>(screenRow), count, band + r * width);
  }
}

SvgaChipset svgaChipset() { return svga.chipset; }
int32_t currentSvgaBank() { return svga.currentBank; }
// The bank routine goes too, so no bank is switched until detection runs again.
void forgetSvgaDetection() { svga = SvgaState{}; }
