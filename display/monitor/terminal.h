// The terminal view: the emulated screen drawn in a text terminal, for when no window can be
// opened. Each character cell shows two screen pixels stacked, an upper-half block in the upper
// pixel's colour on the lower pixel's colour; the screen is scaled down to fit the terminal, each
// half-cell taking the average of the screen pixels that fall into it.
//
// chromav draws it itself, on its standard error stream or /dev/tty, in the alternate screen with
// the cursor hidden; the terminal is put back when the view ends, and from the signal handlers
// through the async-signal-safe routines at the end.
#pragma once

#include <cstdint>
#include <vector>

#include "display/platform/screenstate.h"

// 24-bit colour (ESC[38;2;r;g;bm) or the 6 x 6 x 6 cube of a 256-colour terminal (ESC[38;5;nm).
enum class TerminalColours { TrueColour, Cube256 };

// The colours a terminal takes from COLORTERM and TERM (either may be null): the cube when
// COLORTERM is not "truecolor" or "24bit" and TERM names 256 colours, else 24-bit colour.
TerminalColours terminalColoursFrom(const char* colorTerm, const char* term);

// The cube entry (16 to 231) nearest to a colour, channel by channel, on the cube's levels
// 0, 95, 135, 175, 215, 255.
uint8_t cubeIndex(uint8_t red, uint8_t green, uint8_t blue);

// The screen fitted into a terminal of `columns` x `rows` cells: `columns` x `rows` of the cells
// used (at the top-left), and per cell the upper and lower half's red, green, blue. The picture
// keeps its proportions (a half-cell counts as square), is never enlarged, and its height in
// half-cells is even.
struct TerminalCells {
  uint32_t columns = 0, rows = 0;
  std::vector<uint8_t> upper, lower;  // columns * rows * 3 each
};
TerminalCells fitToTerminal(const ScreenPicture& picture, uint32_t columns, uint32_t rows);

// The one terminal view of the process.
// Starts it on `fd` (closed at the end when `ownFd`): alternate screen, cursor hidden.
bool startTerminalView(int fd, bool ownFd, TerminalColours colours);
bool terminalViewActive();
// Draws the cells that differ from what is on the terminal (everything after a resize or a
// stop). Nothing is drawn while the process is not in the terminal's foreground.
void showOnTerminal(const ScreenPicture& picture);
// True when the terminal's size changed or a stop ended since the last drawing.
bool terminalViewNeedsDrawing();
// Puts the terminal back: colours, cursor, the normal screen. With `leave`, the picture is then
// printed on the normal screen, row by row, to stay there when the run ends with it up.
void endTerminalView(const ScreenPicture* leave = nullptr);

// For signal handlers (async-signal-safe): put the terminal back for a stop or an ending, and
// take it again after a stop (the next showOnTerminal draws everything).
void leaveTerminalViewFromSignal();
void returnToTerminalViewFromSignal();
