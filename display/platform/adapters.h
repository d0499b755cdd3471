// The emulated SuperVGA cards: how each family answers port accesses and video BIOS calls, and
// where its bank registers place the display window and the text page in video memory.
// Internal to the emulator; the state passed is the screen state of the machine.
#pragma once

#include <cstdint>

#include "display/platform/pcvideo.h"
#include "display/platform/screenstate.h"

AdapterFamily cardFamily(const ScreenState& state);

uint8_t cardReadPort(ScreenState& state, uint16_t port);
void cardWritePort(ScreenState& state, uint16_t port, uint8_t value);
void cardBios(ScreenState& state, BiosRegisters& regs);

// Linear video memory addresses of A000:0000 and B800:0000 as the bank registers stand now.
// Callers mask the sum with an offset by VRAM_SIZE - 1.
uint32_t cardWindowBase(const ScreenState& state);
uint32_t cardTextBase(const ScreenState& state);
