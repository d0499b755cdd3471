// The screen file is shared with other processes, so every value in it is untrusted: the emulated
// adapters, the picture and the key ring must stay inside their buffers whatever the registers,
// the mode, the counters and the DAC hold. The fuzzed bytes overwrite the state after its layout
// check, then the SuperVGA code and the monitor's reads run on it; the last bytes place a row.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "display/platform/emulator.h"
#include "display/platform/pcvideo.h"
#include "display/svga.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool opened = false;
  if (!opened) {
    EmulatorSettings settings;  // a private screen, no monitor, no capture
    openEmulator(settings);
    opened = true;
  }
  ScreenState& s = emulatedScreen();
  powerOnScreen(s, AdapterFamily::TsengEt4000);
  // The fields that steer indexing come first: the card, the mode, the key counters, the card's
  // registers, the 8514/A state, then the DAC.
  auto fill = [&](void* field, size_t bytes) {
    const size_t n = size < bytes ? size : bytes;
    std::memcpy(field, data, n);
    data += n;
    size -= n;
  };
  fill(&s.adapter, sizeof(s.adapter));
  fill(&s.vgaMode, sizeof(s.vgaMode));
  fill(&s.keyHead, sizeof(s.keyHead));
  fill(&s.keyTail, sizeof(s.keyTail));
  fill(&s.regs, sizeof(s.regs));
  fill(&s.a8514, sizeof(s.a8514));
  fill(s.dac, sizeof(s.dac));
  ScreenPicture picture;
  (void)visibleScreen(s, picture);
  for (int i = 0; i < 70; ++i) (void)takeKey(s);

  forgetSvgaDetection();
  detectSvgaChipset();
  setSvgaMode();
  std::vector<uint8_t> row(2100, 0x5A);
  uint16_t words[3] = {0, 0, 0};
  std::memcpy(words, data, size < sizeof(words) ? size : sizeof(words));
  putDisplayRow(words[0], words[1], static_cast<uint16_t>(words[2] % row.size()), row.data());
  putVgaBand(words[1], 8, static_cast<uint16_t>(words[2] % 260), 1000, words[0], row.data());
  for (const uint16_t segment : {DISPLAY_WINDOW_SEGMENT, TEXT_SEGMENT, VIDEO_ROM_SEGMENT, uint16_t{0xF000}}) {
    (void)readMemoryByte(segment, words[0]);
    (void)readMemoryWord(segment, 0xFFFF);
    writeMemoryByte(segment, words[1], 1);
  }
  Palette palette{};
  loadVgaPalette(static_cast<int16_t>(words[1]), static_cast<int16_t>(words[2]), palette);
  (void)visibleScreen(s, picture);
  restoreTextMode();
  return 0;
}
