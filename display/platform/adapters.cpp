/*
 * Emulates the registers, BIOS calls and memory paging of a range of VGA cards. Port accesses and
 * BIOS calls act on the register copy in ScreenState, and cardFamily decides which extensions
 * answer. A page switch just stores register values; cardWindowBase and cardTextBase work out the
 * offset from them whenever they are asked, so no separate bank value has to be kept in step.
 * Setting a mode through cardBios puts the paging registers back to the first page, and a program
 * must first pass a card's unlocking steps where the family has them.
 */
#include "display/platform/adapters.h"

#include <cstring>

// Every card is a VGA: the sequencer (indices 0-4), the graphics controller (0-8), the CRT
// controller (0-18h) and the miscellaneous output register keep what is written to them. An index
// a card does not have reads 0 and ignores writes; a port nothing answers reads FFh.
// On top of that each family has its own extensions, below.

namespace {

constexpr uint8_t TRIDENT_VERSION = 0x04;        // sequencer 0Bh of a Trident chip
constexpr uint16_t EVEREX_BOARD = 0x0621;        // DX of the Everex query, plain board
constexpr uint16_t EVEREX_TRIDENT_BOARD = 0x6784;  // DX of the Everex query, Trident-based board
constexpr uint16_t VIDEO7_SIGNATURE = 0x5637;
constexpr uint8_t CIRRUS_KEY = 0xB6;             // CRTC 1Fh reads this XOR CRTC 0Ch

// EverexTrident belongs to both groups: it pages through the Trident registers but answers the
// Everex BIOS calls.
bool isTrident(AdapterFamily f) { return f == AdapterFamily::Trident || f == AdapterFamily::EverexTrident; }
bool isEverex(AdapterFamily f) { return f == AdapterFamily::Everex || f == AdapterFamily::EverexTrident; }
bool isAhead(AdapterFamily f) { return f == AdapterFamily::AheadA || f == AdapterFamily::AheadB; }

// Both values must stand at the same time, in whichever order they were written. They gate port
// 3CDh alone; CRTC 33h needs no key.
bool et4000KeyOn(const AdapterRegisters& r) { return r.port3BF == 0x03 && r.port3D8 == 0xA0; }

// ---- sequencer ----

uint8_t readSequencer(ScreenState& s, uint8_t index) {
  AdapterRegisters& r = s.regs;
  const AdapterFamily f = cardFamily(s);
  if (index <= 4) return r.seq[index];
  if (isTrident(f)) {
    if (index == 0x0B) {
      // Reading the version has a side effect: it selects the new register set, without which
      // writes to 0Eh are ignored. A program therefore reads 0Bh before it pages.
      r.tridentNewMode = 1;
      return TRIDENT_VERSION;
    }
    // Gives back the value as written, not the page derived from it.
    if (index == 0x0E) return r.seq[0x0E];
    return 0;
  }
  if (f == AdapterFamily::Everex && index == 0x08) return r.seq[0x08];
  if (f == AdapterFamily::Video7) {
    if (index == 0x06) return r.extensionsOn;
    if (index >= 0x80) return r.extensionsOn != 0 ? r.seq[index] : 0;
    return 0;
  }
  if (f == AdapterFamily::Cirrus && index == 0x06) return r.extensionsOn;
  return 0;
}

void writeSequencer(ScreenState& s, uint8_t index, uint8_t value) {
  AdapterRegisters& r = s.regs;
  const AdapterFamily f = cardFamily(s);
  if (index <= 4) {
    r.seq[index] = value;
    return;
  }
  if (isTrident(f)) {
    if (index == 0x0B) r.tridentNewMode = 0;  // writing the version register selects the old set
    if (index == 0x0E && r.tridentNewMode != 0) {
      // The new register set inverts bit 1 of the page on the way in.
      r.seq[0x0E] = value;
      // Writing 05h selects page 7 and 02h selects page 0.
      r.tridentPage = static_cast<uint8_t>((value ^ 0x02) & 0x0F);
    }
    return;
  }
  if (f == AdapterFamily::Everex && index == 0x08) {
    r.seq[0x08] = value;
    return;
  }
  if (f == AdapterFamily::Video7) {
    if (index == 0x06) {
      // Values other than these two leave the lock as it was.
      if (value == 0xEA) r.extensionsOn = 1;
      if (value == 0xAE) r.extensionsOn = 0;
    } else if (index >= 0x80 && r.extensionsOn != 0) {
      r.seq[index] = value;
    }
    return;
  }
  if (f == AdapterFamily::Cirrus && index == 0x06) {
    // Unlike the Video7 lock, any value but the key closes this one. The register reads back as 1
    // or 0, not as the key.
    r.extensionsOn = value == CIRRUS_KEY ? 1 : 0;
  }
}

// ---- graphics controller ----

uint8_t readGraphics(ScreenState& s, uint8_t index) {
  const AdapterRegisters& r = s.regs;
  const AdapterFamily f = cardFamily(s);
  if (index <= 8) return r.gc[index];
  // The lock in 0Fh holds back writes; these registers can be read at any time.
  if (f == AdapterFamily::Paradise && index >= 0x09 && index <= 0x0F) return r.gc[index];
  if (isAhead(f)) {
    if (index == 0x0F) {
      const bool enabled = r.gc[0x0F] == 0x20;
      // With 20h written, the B chip reads back 21h and the A chip 20h, which tells them apart.
      return static_cast<uint8_t>(r.gc[0x0F] | (f == AdapterFamily::AheadB && enabled ? 0x01 : 0x00));
    }
    if (f == AdapterFamily::AheadB && index == 0x0D) return r.gc[0x0D];
  }
  return 0;
}

void writeGraphics(ScreenState& s, uint8_t index, uint8_t value) {
  AdapterRegisters& r = s.regs;
  const AdapterFamily f = cardFamily(s);
  if (index <= 8) {
    r.gc[index] = value;
    return;
  }
  if (f == AdapterFamily::Paradise) {
    if (index == 0x0F) {
      r.gc[0x0F] = value;
    } else if (index >= 0x09 && index <= 0x0E && (r.gc[0x0F] & 0x07) == 0x05) {
      r.gc[index] = value;  // the paging registers answer only while unlocked
    }
    return;
  }
  if (isAhead(f)) {
    if (index == 0x0F) r.gc[0x0F] = value;
    // 0Dh is the page register of the B chip. It takes a value only while 0Fh holds exactly 20h,
    // and keeps it after the lock closes.
    if (f == AdapterFamily::AheadB && index == 0x0D && r.gc[0x0F] == 0x20) r.gc[0x0D] = value;
  }
}

// ---- CRT controller ----

uint8_t readCrtc(ScreenState& s, uint8_t index) {
  const AdapterRegisters& r = s.regs;
  const AdapterFamily f = cardFamily(s);
  if (index <= 0x18) return r.crtc[index];
  if (f == AdapterFamily::TsengEt4000 && index == 0x33) return r.crtc[0x33];
  // Computed at each read: with 12h in 0Ch it gives B6h XOR 12h = A4h. Nothing is stored for 1Fh,
  // so writes to it have no effect.
  if (f == AdapterFamily::Cirrus && index == 0x1F) return static_cast<uint8_t>(CIRRUS_KEY ^ r.crtc[0x0C]);
  return 0;
}

void writeCrtc(ScreenState& s, uint8_t index, uint8_t value) {
  AdapterRegisters& r = s.regs;
  if (index <= 0x18) {
    r.crtc[index] = value;
    return;
  }
  if (cardFamily(s) == AdapterFamily::TsengEt4000 && index == 0x33) r.crtc[0x33] = value;
}

// A mode set by the BIOS leaves the card at its first page.
void resetPaging(AdapterRegisters& r, AdapterFamily f) {
  // The paging registers of all families are reset, whichever card is present. The masks below
  // clear page bits and keep the others; locks and keys are left as they are.
  r.port3CD = 0;
  // This value and tridentPage belong together: 02h with bit 1 inverted is page 0.
  r.seq[0x0E] = 0x02;
  r.tridentPage = 0;
  r.seq[0x08] &= 0x7F;
  r.seq[0xF9] = 0;
  r.seq[0xF6] &= 0xF0;
  r.gc[0x09] = 0;
  r.gc[0x0D] = 0;
  // Clears bits 1 to 4, where cardWindowBase finds the ATI page.
  r.ext[0xB2] &= 0xE1;
  r.chipsExt[0x10] = 0;
  r.port3D0 &= 0xF8;
  r.port3DF = 0;
  // Bit 5 of this register is a page bit on Video7, Everex and Ahead A cards, so it has to be
  // reset with the rest.
  r.misc = startingMisc(f);
}

void setMode(ScreenState& s, VgaMode mode, bool clear) {
  resetPaging(s.regs, cardFamily(s));
  s.vgaMode = mode;
  // `clear` matters for the 256-colour mode alone; going to text mode leaves the picture memory
  // and the DAC untouched. Clearing the DAC makes every colour black until the program loads its
  // own.
  if (clear && mode == VGA_640X400X256) {
    std::memset(s.vram, 0, sizeof(s.vram));
    std::memset(s.dac, 0, sizeof(s.dac));
  }
}

// The 256-colour mode's number on cards that take it directly in AL. 0 means there is none, and
// cardBios rejects it before comparing, so a request for mode 0 does not match such a card.
uint8_t familyModeNumber(AdapterFamily f) {
  switch (f) {
    case AdapterFamily::Oak: return 0x53;
    case AdapterFamily::AheadA:
    case AdapterFamily::AheadB: return 0x60;
    case AdapterFamily::Ati: return 0x61;
    case AdapterFamily::Trident: return 0x5C;
    case AdapterFamily::Chips: return 0x78;
    case AdapterFamily::Paradise: return 0x5E;
    case AdapterFamily::TsengEt3000:
    case AdapterFamily::TsengEt4000: return 0x2E;
    default: return 0;  // Everex (70h with BL = 14h) and Video7 (6F05h) are handled apart
  }
}

}  // namespace

AdapterFamily cardFamily(const ScreenState& state) {
  // The adapter is kept as a plain number, so one outside the enumeration is treated as no card
  // before it is cast.
  if (state.adapter >= ADAPTER_FAMILY_COUNT) return AdapterFamily::None;
  return static_cast<AdapterFamily>(state.adapter);
}

// Takes a changeable state because a read can alter it (Trident's 0Bh). A port that belongs to
// another family, or is still locked, leaves the switch and reads FFh.
uint8_t cardReadPort(ScreenState& s, uint16_t port) {
  AdapterRegisters& r = s.regs;
  const AdapterFamily f = cardFamily(s);
  switch (port) {
    case 0x3C4: return r.seqIndex;
    case 0x3C5: return readSequencer(s, r.seqIndex);
    case 0x3CE: return r.gcIndex;
    case 0x3CF: return readGraphics(s, r.gcIndex);
    case 0x3D4: return r.crtcIndex;
    case 0x3D5: return readCrtc(s, r.crtcIndex);
    // The miscellaneous output register is read here but written at 3C2h.
    case 0x3CC: return r.misc;
    case 0x3CD:
      if (f == AdapterFamily::TsengEt3000 || (f == AdapterFamily::TsengEt4000 && et4000KeyOn(r))) return r.port3CD;
      break;
    case 0x1CE:
      if (f == AdapterFamily::Ati) return r.extIndex;
      break;
    case 0x1CF:
      if (f == AdapterFamily::Ati) return r.ext[r.extIndex];
      break;
    case 0x3D0:
      if (f == AdapterFamily::AheadA) return r.port3D0;
      break;
    case 0x3DE:
      // The top three bits are fixed at 011, so a write of FFh reads back as 7Fh.
      if (f == AdapterFamily::Oak) return static_cast<uint8_t>(0x60 | (r.port3DE & 0x1F));
      break;
    case 0x3DF:
      if (f == AdapterFamily::Oak) return r.port3DF;
      break;
    case 0x3D6:
      if (f == AdapterFamily::Chips && (r.port103 & 0x80) != 0) return r.chipsIndex;
      break;
    case 0x3D7:
      if (f == AdapterFamily::Chips && (r.port103 & 0x80) != 0) return r.chipsExt[r.chipsIndex];
      break;
    default: break;
  }
  return 0xFF;
}

void cardWritePort(ScreenState& s, uint16_t port, uint8_t value) {
  AdapterRegisters& r = s.regs;
  const AdapterFamily f = cardFamily(s);
  switch (port) {
    case 0x3C4: r.seqIndex = value; break;
    case 0x3C5: writeSequencer(s, r.seqIndex, value); break;
    case 0x3CE: r.gcIndex = value; break;
    case 0x3CF: writeGraphics(s, r.gcIndex, value); break;
    case 0x3D4: r.crtcIndex = value; break;
    case 0x3D5: writeCrtc(s, r.crtcIndex, value); break;
    case 0x3C2: r.misc = value; break;
    case 0x3CD:
      // A locked ET4000 drops the write and keeps its last page, which cardWindowBase goes on
      // using.
      if (f == AdapterFamily::TsengEt3000 || (f == AdapterFamily::TsengEt4000 && et4000KeyOn(r))) r.port3CD = value;
      break;
    case 0x3BF:
      if (f == AdapterFamily::TsengEt4000) r.port3BF = value;
      break;
    case 0x3D8:
      if (f == AdapterFamily::TsengEt4000) r.port3D8 = value;
      break;
    case 0x1CE:
      if (f == AdapterFamily::Ati) r.extIndex = value;
      break;
    case 0x1CF:
      if (f == AdapterFamily::Ati) r.ext[r.extIndex] = value;
      break;
    case 0x3D0:
      if (f == AdapterFamily::AheadA) r.port3D0 = value;
      break;
    case 0x3DE:
      if (f == AdapterFamily::Oak) r.port3DE = value;
      break;
    case 0x3DF:
      if (f == AdapterFamily::Oak) r.port3DF = value;
      break;
    case 0x46E8:
      if (f == AdapterFamily::Chips) r.port46E8 = value;
      break;
    case 0x103:
      // Reachable only while the adapter is in set-up mode (46E8h bit 4).
      if (f == AdapterFamily::Chips && (r.port46E8 & 0x10) != 0) r.port103 = value;
      break;
    case 0x3D6:
      // The way here is 46E8h with bit 4 set, then 103h with bit 7 set. After that set-up mode can
      // be left: port103 keeps its value and the extension registers stay open.
      if (f == AdapterFamily::Chips && (r.port103 & 0x80) != 0) r.chipsIndex = value;
      break;
    case 0x3D7:
      if (f == AdapterFamily::Chips && (r.port103 & 0x80) != 0) r.chipsExt[r.chipsIndex] = value;
      break;
    default: break;
  }
}

// Handles one BIOS call. Results go back through `regs`; what a call changes on the card goes into
// `s`.
void cardBios(ScreenState& s, BiosRegisters& regs) {
  const AdapterFamily f = cardFamily(s);
  const uint8_t ah = static_cast<uint8_t>(regs.ax >> 8);
  const uint8_t al = static_cast<uint8_t>(regs.ax);
  const uint8_t bl = static_cast<uint8_t>(regs.bx);
  if (ah == 0x00) {
    // Bit 7 of AL asks to keep the picture memory: on a Paradise card DEh sets mode 5Eh without
    // clearing. A mode the card does not have changes nothing.
    const uint8_t mode = al & 0x7F;
    const bool clear = (al & 0x80) == 0;
    if (mode == 0x03) {
      setMode(s, VGA_TEXT, clear);
    } else if (isEverex(f) && mode == 0x70) {
      if (bl == 0x14) setMode(s, VGA_640X400X256, clear);
    } else if (mode != 0 && mode == familyModeNumber(f)) {
      setMode(s, VGA_640X400X256, clear);
    }
    return;
  }
  if (regs.ax == 0x1012) {
    // Set a block of DAC registers: BX first, CX count, ES:DX the 6-bit triples.
    if (regs.esdx == nullptr) return;
    // The caller must supply three bytes for each register loaded. Registers past 255 are dropped:
    // BX = 250 with CX = 10 loads 250 to 255. BX + i is computed in 32 bits, so it does not wrap
    // back to register 0.
    for (uint32_t i = 0; i < regs.cx; ++i) {
      const uint32_t reg = regs.bx + i;
      if (reg >= 256) break;
      for (uint32_t c = 0; c < 3; ++c) s.dac[3 * reg + c] = regs.esdx[3 * i + c] & 0x3F;
    }
    return;
  }
  if (regs.ax == 0x7000 && isEverex(f)) {
    regs.ax = 0x7070;
    regs.dx = f == AdapterFamily::EverexTrident ? EVEREX_TRIDENT_BOARD : EVEREX_BOARD;
    return;
  }
  if (f == AdapterFamily::Video7) {
    if (regs.ax == 0x6F00) {
      regs.bx = VIDEO7_SIGNATURE;
      return;
    }
    if (regs.ax == 0x6F05) {
      // This call carries no keep flag, so the memory is cleared each time. Other values of BL are
      // accepted and ignored.
      if (bl == 0x66) setMode(s, VGA_640X400X256, true);
      return;
    }
  }
  if (regs.ax == 0x5F00 && f == AdapterFamily::Chips) {
    regs.ax = 0x5F5F;
    return;
  }
  // Anything else: a function this BIOS does not have returns with the registers unchanged.
}

// Offset into the picture memory at which the card's window begins, in steps of 64 KB except for
// Paradise (4 KB) and Chips (16 KB). The locks are not consulted, since they act when a register
// is written. A family without a case here stays at 0.
uint32_t cardWindowBase(const ScreenState& s) {
  const AdapterRegisters& r = s.regs;
  constexpr uint32_t PAGE = 0x10000;
  switch (cardFamily(s)) {
    case AdapterFamily::TsengEt3000: return (r.port3CD & 0x07u) * PAGE;
    case AdapterFamily::TsengEt4000: return (r.port3CD & 0x0Fu) * PAGE;
    case AdapterFamily::Trident:
    case AdapterFamily::EverexTrident: return (r.tridentPage & 0x0Fu) * PAGE;
    case AdapterFamily::Video7: {
      // Page bit 0 comes from F9h, bit 1 from bit 5 of the miscellaneous register, and bits 2 and
      // 3 from F6h in place. F9h = 01h, misc = 20h and F6h = 04h give page 7, offset 70000h.
      const uint32_t page = (r.seq[0xF9] & 0x01u) | (((r.misc >> 5) & 0x01u) << 1) | (r.seq[0xF6] & 0x0Cu);
      return page * PAGE;
    }
    // 10h gives 10000h, the second 64 KB.
    case AdapterFamily::Paradise: return (r.gc[0x09] & 0x7Fu) * 0x1000;
    case AdapterFamily::Chips: return r.chipsExt[0x10] * 0x4000u;
    case AdapterFamily::Ati: return ((r.ext[0xB2] >> 1) & 0x0Fu) * PAGE;
    case AdapterFamily::Everex: {
      // The miscellaneous bit counts inverted here: with it clear and bit 7 of 08h set, the page
      // is 1 + 2 = 3.
      const uint32_t page = ((r.seq[0x08] >> 7) & 0x01u) | ((((r.misc >> 5) & 0x01u) ^ 0x01u) << 1);
      return page * PAGE;
    }
    // The miscellaneous bit is the lowest page bit and 3D0h supplies the three above it: misc =
    // 20h with 3D0h = 02h gives page 5.
    case AdapterFamily::AheadA: return (((r.misc >> 5) & 0x01u) | ((r.port3D0 & 0x07u) << 1)) * PAGE;
    case AdapterFamily::AheadB: return (r.gc[0x0D] & 0x0Fu) * PAGE;
    case AdapterFamily::Oak: return (r.port3DF & 0x0Fu) * PAGE;
    default: return 0;
  }
}

// On a Paradise card the paging register moves the text page as well, so 09h = 01h puts it 1000h
// further on. For the other families it is fixed.
uint32_t cardTextBase(const ScreenState& s) {
  if (cardFamily(s) == AdapterFamily::Paradise) return TEXT_PAGE_BASE + (s.regs.gc[0x09] & 0x7Fu) * 0x1000;
  return TEXT_PAGE_BASE;
}
