// The PC video facilities the SuperVGA code is written against: the video BIOS (interrupt 10h),
// byte and word port input and output, the interrupt flag, and memory reads and writes by segment
// and offset (the video BIOS ROM at C000h, the display window at A000h, the text page at B800h).
//
// These are the only way the display code reaches the video hardware. What answers them is the
// adapter installed in the machine (display/platform/emulator.h chooses and inspects it); the
// display code knows nothing about that.
#pragma once

#include <cstddef>
#include <cstdint>

// The registers of a video BIOS call. `esdx` is the far pointer ES:DX that the DAC block call
// reads its table of red, green, blue triples from.
struct BiosRegisters {
  uint16_t ax = 0;
  uint16_t bx = 0;
  uint16_t cx = 0;
  uint16_t dx = 0;
  const uint8_t* esdx = nullptr;
};

// Interrupt 10h: the registers on return replace those passed.
void videoBios(BiosRegisters& regs);

uint8_t inPortByte(uint16_t port);
uint16_t inPortWord(uint16_t port);          // low byte from `port`, high byte from `port` + 1
void outPortByte(uint16_t port, uint8_t value);
void outPortWord(uint16_t port, uint16_t value);  // low byte to `port`, high byte to `port` + 1

void disableInterrupts();
void enableInterrupts();

uint8_t readMemoryByte(uint16_t segment, uint16_t offset);
uint16_t readMemoryWord(uint16_t segment, uint16_t offset);
void writeMemoryByte(uint16_t segment, uint16_t offset, uint8_t value);
// A block copy into memory at segment:offset; it does not run past the end of the segment.
void copyToMemory(uint16_t segment, uint16_t offset, const uint8_t* source, size_t count);

constexpr uint16_t DISPLAY_WINDOW_SEGMENT = 0xA000;
constexpr uint16_t TEXT_SEGMENT = 0xB800;
constexpr uint16_t VIDEO_ROM_SEGMENT = 0xC000;
