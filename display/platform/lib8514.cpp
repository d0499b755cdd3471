#include "display/platform/lib8514.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "display/platform/capture.h"
#include "display/platform/emulator.h"

// The emulated adapter keeps its registers and video memory in the screen state
// (Adapter8514State, vram8514); the calls of an absent adapter are recorded and do nothing.

namespace {

constexpr uint32_t CONTEXT_TAG = 0x38353134;  // marks a context block made by lib8514OpenMode

struct LibraryState {
  // Settings with no effect on what is drawn.
  uint16_t linePattern = 0;
  uint16_t colourCompare = 0;
  // The picture as it was before the DAC width changed under it: closing narrows the DAC just
  // before it hands the screen back, and the capture is to show what was seen, not that moment.
  ScreenPicture beforeDacChange;
  // Set by lib8514SetDacWidth and cleared by changed(), so beforeDacChange counts only while
  // nothing visible has changed since the DAC switch.
  bool haveBeforeDacChange = false;
};
LibraryState library;

Adapter8514State& adapter() { return emulatedScreen().a8514; }
bool present() { return adapter().present != 0; }

std::string hexByte(uint8_t value) {
  char text[4];
  std::snprintf(text, sizeof(text), "%02X", value);
  return text;
}

void record(const std::string& event) {
  if (recordingOn()) recordEvent("8514 " + event);
}

// Called on every change to what the adapter shows.
void changed() {
  library.haveBeforeDacChange = false;
  screenChanged();
}

void writeCapture(const ScreenPicture& picture) {
  const std::string& path = emulatorSettings().capturePath;
  if (!writePictureAsPng(path, picture)) {
    std::fprintf(stderr, "chromav: cannot write the screen capture %s\n", path.c_str());
  }
}

// The height of a standard mode of `width`, 0 for any other width.
uint16_t modeHeight(uint16_t width) {
  // Query, open and activate all rely on this table, so a new mode is added here. visibleSize in
  // screenstate.cpp holds its own list of accepted sizes and must agree, or the new mode shows no
  // picture.
  switch (width) {
    case 640: return 480;
    case 1024: return 768;
    case 1280: return 1024;
    default: return 0;
  }
}

// The 8514/A mix functions: S is the source (the new pixel), D the destination (the pixel there).
uint8_t mix(uint8_t function, uint8_t s, uint8_t d) {
  // Only the low four bits select, so the default case is function 15. The ~ operators work on int
  // and the casts cut the result back to a byte: with s = 0x0F, function 4 gives 0xF0.
  switch (function & 0x0F) {
    case 0: return static_cast<uint8_t>(~d);
    case 1: return 0x00;
    case 2: return 0xFF;
    case 3: return d;
    case 4: return static_cast<uint8_t>(~s);
    case 5: return static_cast<uint8_t>(s ^ d);
    case 6: return static_cast<uint8_t>(~(s ^ d));
    case 7: return s;
    case 8: return static_cast<uint8_t>(~s | ~d);
    case 9: return static_cast<uint8_t>(d | ~s);
    case 10: return static_cast<uint8_t>(~d | s);
    case 11: return static_cast<uint8_t>(s | d);
    case 12: return static_cast<uint8_t>(s & d);
    case 13: return static_cast<uint8_t>(~d & s);
    case 14: return static_cast<uint8_t>(d & ~s);
    default: return static_cast<uint8_t>(~s & ~d);
  }
}

// The rectangle that drawing at (x, y), w x h may touch: inside the scissor and inside video
// memory. Empty when right < left or bottom < top.
struct Clip {
  int64_t left, top, right, bottom;
};

// 64-bit arithmetic keeps x + w - 1 from overflowing for corners near the int32_t limits. With the
// scissor at columns 0 to 1023, x = -10 and w = 100 give left 0 and right 89; x = 1100 gives left
// 1100 and right 1023, which is empty.
Clip clipFor(const Adapter8514State& a, int64_t x, int64_t y, int64_t w, int64_t h) {
  Clip c;
  c.left = std::max<int64_t>({x, a.scissorLeft, 0});
  c.top = std::max<int64_t>({y, a.scissorTop, 0});
  c.right = std::min<int64_t>({x + w - 1, a.scissorRight, MAX_8514_WIDTH - 1});
  c.bottom = std::min<int64_t>({y + h - 1, a.scissorBottom, MAX_8514_HEIGHT - 1});
  return c;
}

// Writes one pixel through the foreground mix and the write mask.
void plot(ScreenState& s, int64_t x, int64_t y, uint8_t source) {
  // There is no bounds check here: x and y must come from a Clip. A row takes MAX_8514_WIDTH bytes
  // whatever the mode's width, so pixel (5, 2) is at 2 * 1280 + 5 = 2565 even in 640 x 480.
  uint8_t& d = s.vram8514[static_cast<size_t>(y) * MAX_8514_WIDTH + static_cast<size_t>(x)];
  const uint8_t mask = s.a8514.writeMask;
  // Bits outside the mask keep their old value. With mask 0x0F, mix 7, source 0x3C and 0xA5 in
  // memory, the result is 0x0C | 0xA0 = 0xAC.
  d = static_cast<uint8_t>((mix(s.a8514.foregroundMix, source, d) & mask) | (d & ~mask));
}

}  // namespace

int16_t lib8514Probe() {
  const int16_t answer = present() ? 1 : 0;
  record(answer != 0 ? "probe -> 1" : "probe -> 0");
  return answer;
}

void lib8514QueryBoard(BoardInfo8514& info) {
  // Cleared first, so that an absent adapter answers with zero in every field.
  info = BoardInfo8514{};
  if (present()) {
    const Adapter8514State& a = adapter();
    info.version = 1;
    info.largestWidth = a.largestWidth;
    info.largestHeight = modeHeight(a.largestWidth);
    // Rounded up to whole kilobytes: 640 x 480 is 307200 bytes and gives 300, 1280 x 1024 gives
    // 1280.
    info.memoryKb = static_cast<uint16_t>((static_cast<uint32_t>(info.largestWidth) * info.largestHeight + 1023) / 1024);
    info.largestBits = 8;
    info.dacBits = a.grantsEightBitDac != 0 ? 8 : 6;
  }
  record("query -> " + std::to_string(info.version) + " " + std::to_string(info.memoryKb) + " " +
         std::to_string(info.largestBits) + " " + std::to_string(info.dacBits) + " " +
         std::to_string(info.largestHeight) + " " + std::to_string(info.largestWidth));
}

int16_t lib8514OpenMode(uint16_t width, uint16_t height, uint16_t bitsPerPixel, Context8514& context) {
  context = Context8514{};
  // The test for 0 keeps an unknown width with height 0, such as 800 x 0, from passing as a match.
  // A refused mode leaves the context all zero, tag included.
  const bool can = present() && bitsPerPixel == 8 && modeHeight(width) != 0 && modeHeight(width) == height &&
                   width <= adapter().largestWidth;
  if (can) {
    context.tag = CONTEXT_TAG;
    context.width = width;
    context.height = height;
    context.bitsPerPixel = bitsPerPixel;
  }
  const int16_t answer = can ? 1 : 0;
  record("open " + std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(bitsPerPixel) +
         " -> " + std::to_string(answer));
  return answer;
}

void lib8514ActivateContext(const Context8514& context) {
  record("activate " + std::to_string(context.width) + " " + std::to_string(context.height));
  // A context from a refused open has width and height 0, which agree with modeHeight, so it is
  // the tag that stops it here.
  if (!present() || context.tag != CONTEXT_TAG || modeHeight(context.width) != context.height) return;
  Adapter8514State& a = adapter();
  a.width = context.width;
  a.height = context.height;
  a.active = 1;
  changed();
  ensureMonitor();
}

int16_t lib8514SetDacWidth(uint16_t bits) {
  int16_t answer = 0;
  if (present()) {
    Adapter8514State& a = adapter();
    if (bits == 6 || (bits == 8 && a.grantsEightBitDac != 0)) {
      ScreenPicture picture;
      // The picture is rendered before the registers are masked and dacBits is altered, because
      // visibleScreen reads both. That call stands last in the condition so that the work is done
      // only when the width really changes, the adapter is showing and a capture is wanted.
      const bool keep = a.dacBits != bits && a.active != 0 && !emulatorSettings().capturePath.empty() &&
                        visibleScreen(emulatedScreen(), picture);
      if (bits == 6 && a.dacBits != 6) {
        // The registers of a 6-bit DAC hold six bits.
        for (uint8_t& v : a.dac) v &= 0x3F;
      }
      // Stored components are not rescaled on a switch to 8 bits: a full 0x3F, shown as 255
      // before, now shows as 63.
      a.dacBits = static_cast<uint8_t>(bits);
      answer = 1;
      changed();
      // Must follow changed(), which would clear the flag again.
      if (keep) {
        library.beforeDacChange = std::move(picture);
        library.haveBeforeDacChange = true;
      }
    }
  }
  record("dacwidth " + std::to_string(bits) + " -> " + std::to_string(answer));
  return answer;
}

void lib8514SetLinePattern(uint16_t pattern) {
  record("linepattern " + std::to_string(pattern));
  library.linePattern = pattern;
}

void lib8514SetColourCompare(uint16_t compare) {
  record("colourcompare " + std::to_string(compare));
  library.colourCompare = compare;
}

void lib8514SetPaletteMask(uint8_t mask) {
  record("palettemask " + hexByte(mask));
  if (!present()) return;
  // Takes effect on pixels already in video memory, hence the changed() that the write mask, which
  // only steers later drawing, does without.
  adapter().paletteMask = mask;
  changed();
}

void lib8514SetWriteMask(uint8_t mask) {
  record("writemask " + hexByte(mask));
  if (present()) adapter().writeMask = mask;
}

void lib8514SetMixes(uint8_t foregroundMix, uint8_t backgroundMix) {
  record("mix " + std::to_string(foregroundMix) + " " + std::to_string(backgroundMix));
  if (!present()) return;
  // Stored whole; mix() ignores the high four bits when it draws.
  adapter().foregroundMix = foregroundMix;
  adapter().backgroundMix = backgroundMix;
}

void lib8514SetScissor(int16_t top, int16_t bottom, int16_t left, int16_t right) {
  record("scissor " + std::to_string(top) + " " + std::to_string(bottom) + " " + std::to_string(left) + " " +
         std::to_string(right));
  if (!present()) return;
  Adapter8514State& a = adapter();
  // Edges are taken as given, even negative or inverted: clipFor bounds them to video memory, and
  // top > bottom leaves nothing to draw.
  a.scissorTop = top;
  a.scissorBottom = bottom;
  a.scissorLeft = left;
  a.scissorRight = right;
}

void lib8514SetBackgroundColour(uint8_t colour) {
  record("background " + std::to_string(colour));
  if (present()) adapter().background = colour;
}

void lib8514SetForegroundColour(uint8_t colour) {
  record("foreground " + std::to_string(colour));
  if (present()) adapter().foreground = colour;
}

void lib8514FillRectangle(int32_t x, int32_t y, uint16_t widthLess1, uint16_t heightLess1) {
  record("fill " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(widthLess1) + " " +
         std::to_string(heightLess1));
  if (!present()) return;
  ScreenState& s = emulatedScreen();
  const Clip c = clipFor(s.a8514, x, y, int64_t{widthLess1} + 1, int64_t{heightLess1} + 1);
  for (int64_t row = c.top; row <= c.bottom; ++row) {
    for (int64_t col = c.left; col <= c.right; ++col) plot(s, col, row, s.a8514.foreground);
  }
  changed();
}

// Fills and transfers are complete when they return, so there is nothing to wait for.
void lib8514WaitIdle() { record("idle"); }

void lib8514LoadDac(uint16_t first, uint16_t count, const uint8_t* table) {
  // Tested here as well as in record(), to avoid formatting the whole table for nothing. The text
  // covers all `count` entries, so `table` must hold count * 3 bytes even where the load below
  // stops early.
  if (recordingOn()) {
    std::string bytes;
    bytes.reserve(static_cast<size_t>(count) * 6);
    for (size_t i = 0; i < static_cast<size_t>(count) * 3; ++i) bytes += hexByte(table[i]);
    record("loaddac " + std::to_string(first) + " " + std::to_string(count) + (count != 0 ? " " : "") + bytes);
  }
  if (!present()) return;
  Adapter8514State& a = adapter();
  const uint8_t keep = a.dacBits == 8 ? 0xFF : 0x3F;
  // With first = 254 and count = 4, entries 254 and 255 are loaded and the last two triples are
  // ignored.
  for (uint32_t i = 0; i < count && first + i < 256; ++i) {
    for (uint32_t c = 0; c < 3; ++c) a.dac[(first + i) * 3 + c] = static_cast<uint8_t>(table[i * 3 + c] & keep);
  }
  changed();
}

void lib8514ImageTransfer(uint16_t widthLess1, uint16_t rowsLess1, int32_t x, int32_t y, const uint8_t* pixels) {
  record("transfer " + std::to_string(widthLess1) + " " + std::to_string(rowsLess1) + " " + std::to_string(x) +
         " " + std::to_string(y));
  if (!present()) return;
  ScreenState& s = emulatedScreen();
  const int64_t width = int64_t{widthLess1} + 1;
  const Clip c = clipFor(s.a8514, x, y, width, int64_t{rowsLess1} + 1);
  for (int64_t row = c.top; row <= c.bottom; ++row) {
    // What is clipped off at the top is skipped in the source too: with y = -2 the first row drawn
    // is 0, read from pixels + 2 * width. The stride is the full width of the block, not the
    // clipped one.
    const uint8_t* source = pixels + (row - y) * width;
    for (int64_t col = c.left; col <= c.right; ++col) plot(s, col, row, source[col - x]);
  }
  changed();
}

void lib8514Close() {
  record("close");
  if (!present()) return;
  Adapter8514State& a = adapter();
  if (a.active != 0) {
    // The picture as it was, before the VGA takes over.
    if (library.haveBeforeDacChange) {
      // The flag is set only when a capture path is configured, so the path is not tested again.
      writeCapture(library.beforeDacChange);
    } else {
      captureScreen();
    }
  }
  // Releases the kept pixels; the flag itself is cleared by changed() below.
  library.beforeDacChange = ScreenPicture{};
  a.active = 0;
  changed();
}
