// The terminal view's drawing: what the program chromav-terminal (terminal_main.cpp) sends to a
// text terminal to show the emulated screen, and how it finds out what the terminal speaks.
//
// Three ways of drawing:
//   kitty    the kitty graphics protocol: RGB pixels, base64 in APC sequences, one image per row
//            of character cells, so that a band that changed replaces only its rows;
//   sixel    DEC sixel graphics: the screen's colours as colour registers, six pixel rows a line;
//   iterm2   iTerm2's inline images (OSC 1337 File=), an uncompressed TIFF made by libchafa, one
//            image per row of character cells;
//   symbols  character cells, each a block symbol in a foreground on a background colour chosen
//            by libchafa, in 24-bit colour or the 240 colours of a 256-colour terminal above the
//            16 the user may have changed.
// The pixels of kitty and sixel are the screen's own, scaled down only when the window's pixels
// are fewer; the encoders are written here because libchafa's quantizes a sixel picture's colours
// and cuts its height to a multiple of six rows, and its kitty transmission resamples the pixels
// (and sends neither an image number nor the request for silence that replacing a band needs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/platform/screenstate.h"

enum class TerminalProtocol { Symbols, Sixel, Kitty, Iterm2 };

// 24-bit colour (ESC[38;2;r;g;bm) or the 256-colour palette (ESC[38;5;nm).
enum class TerminalColours { TrueColour, Cube256 };

// The colours a terminal takes from COLORTERM and TERM (either may be null): the 256-colour
// palette when COLORTERM is not "truecolor" or "24bit" and TERM names 256 colours, else 24-bit.
TerminalColours terminalColoursFrom(const char* colorTerm, const char* term);

// "kitty", "sixel", "iterm2" or "symbols" (CHROMAV_TERMINAL); false for anything else.
bool terminalProtocolFromName(const char* name, TerminalProtocol& protocol);
const char* terminalProtocolName(TerminalProtocol protocol);

// The variables of the environment that tell a terminal speaking the kitty graphics protocol.
struct TerminalEnvironment {
  const char* term = nullptr;                 // TERM: "xterm-kitty"
  const char* termProgram = nullptr;          // TERM_PROGRAM: "WezTerm", "ghostty"
  const char* kittyWindowId = nullptr;        // KITTY_WINDOW_ID: set by kitty
  const char* ghosttyResourcesDir = nullptr;  // GHOSTTY_RESOURCES_DIR: set by Ghostty
  const char* konsoleVersion = nullptr;       // KONSOLE_VERSION: set by Konsole (22.04 and later draw kitty images)
  const char* lcTerminal = nullptr;           // LC_TERMINAL: "iTerm2" (carried over SSH as a locale variable)
};
TerminalEnvironment terminalEnvironmentFromProcess();
bool environmentSaysKitty(const TerminalEnvironment& environment);
// TERM_PROGRAM=iTerm.app or LC_TERMINAL=iTerm2.
bool environmentSaysIterm2(const TerminalEnvironment& environment);

// The questions asked of a terminal that the environment does not name, in one write: kitty's
// graphics query (a 1 x 1 image it must only check), the cell size in pixels (CSI 16 t), the
// window's size in pixels (CSI 14 t) and last the primary device attributes (CSI c), which every
// terminal answers, so that its answer ends the waiting.
inline constexpr char TERMINAL_QUERIES[] = "\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\\x1b[16t\x1b[14t\x1b[c";

// The answers read back. `take` consumes the complete answers at the start of `pending` and
// returns the bytes before them that are no answer (keys typed meanwhile); an incomplete answer
// stays in `pending` for the next read.
struct TerminalAnswers {
  bool kittyGraphics = false;     // ESC _ G i=31 ; OK ESC '\'
  bool deviceAttributes = false;  // ESC [ ? ... c came
  bool sixel = false;             // ... and listed 4
  uint32_t cellWidth = 0, cellHeight = 0;      // ESC [ 6 ; h ; w t
  uint32_t windowWidth = 0, windowHeight = 0;  // ESC [ 4 ; h ; w t
  std::string take(std::string& pending);
};

// What detection decided: the protocol, from CHROMAV_TERMINAL (`forced`, may be null), else the
// environment, else the answers (none: symbols).
TerminalProtocol chooseTerminalProtocol(const char* forced, const TerminalEnvironment& environment,
                                        const TerminalAnswers& answers);

// The terminal's geometry: character cells, and the pixels of the window and of one cell as far
// as they are known (0 when not).
struct TerminalGeometry {
  uint32_t columns = 0, rows = 0;
  uint32_t windowWidth = 0, windowHeight = 0;
  uint32_t cellWidth = 0, cellHeight = 0;
};
// Fills in the cell size from the window's and the window's from the cell's where one is known;
// without either, cells of 8 x 16 pixels are assumed for placing a picture, and the window's size
// stays unknown (so that a picture is not scaled).
TerminalGeometry completeGeometry(TerminalGeometry geometry);

// The largest size, at most `width` x `height`, that a picture of `width` x `height` keeps its
// proportions in inside `maxWidth` x `maxHeight` (0: no limit); at least 1 x 1.
void fitPixels(uint32_t width, uint32_t height, uint32_t maxWidth, uint32_t maxHeight, uint32_t& fitWidth,
               uint32_t& fitHeight);
// The picture at `width` x `height`: the same picture when the size is its own; else each pixel
// the average of the pixels that fall into it (kitty) or, with `sample`, the pixel at its centre,
// so that no colour the screen does not have appears (sixel: the colours are its registers).
ScreenPicture scalePicture(const ScreenPicture& picture, uint32_t width, uint32_t height, bool sample);

// Rows [top, top + count) of `picture` as one sixel image, drawn from the cursor's cell. Pixels
// keep their colours exactly as far as sixel's percentages carry them (each component sent as
// (v * 100 + 127) / 255). A picture with more than 256 colours is reduced to 3-3-2 bits.
std::string sixelImage(const ScreenPicture& picture, uint32_t top, uint32_t count);

// Rows [top, top + count) of `picture` as kitty image number `id` (1 and up), placed at the
// cursor without moving it and without an answer; an image of that number shown before is
// deleted first.
std::string kittyImage(const ScreenPicture& picture, uint32_t top, uint32_t count, uint32_t id);
// Rows [top, top + count) of `picture` as one iTerm2 inline image through libchafa, `columns`
// x `rows` cells of `cellWidth` x `cellHeight` pixels from the cursor; what the cells hold beyond
// the picture is transparent. Empty when libchafa cannot make it.
std::string iterm2Image(const ScreenPicture& picture, uint32_t top, uint32_t count, uint32_t cellWidth,
                        uint32_t cellHeight);
// Deletes every image placed by the kitty protocol (and frees their pixels).
inline constexpr char KITTY_DELETE_ALL[] = "\x1b_Ga=d,d=A,q=2\x1b\\";

// The screen as character cells chosen by libchafa: `columns` x `rows` cells, each a symbol
// (a Unicode code point) in a foreground on a background colour (0xRRGGBB, or a palette index 16
// to 255 with Cube256). The picture keeps its proportions with a cell counted as two square
// pixels stacked, is never enlarged, and fits `maxColumns` x `maxRows`.
struct TerminalCells {
  uint32_t columns = 0, rows = 0;
  std::vector<uint32_t> symbol, foreground, background;  // columns * rows each
};
TerminalCells symbolCells(const ScreenPicture& picture, uint32_t maxColumns, uint32_t maxRows,
                          TerminalColours colours);
// Appends the escape sequences and UTF-8 text drawing the cells for which `changed(i)` holds
// (i the cell's index), moving the cursor only where a cell does not follow the one before. With
// `lines`, every cell is written where the cursor stands and each row ends with a colour reset
// and a new line (a picture to stay on the normal screen).
void appendSymbolCells(std::string& out, const TerminalCells& cells, TerminalColours colours,
                       const std::vector<bool>* changed, bool lines);
