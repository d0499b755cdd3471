/*
 * Draws a ScreenPicture as coloured half-block characters and keeps the terminal in step with it.
 * startTerminalView must come first; each showOnTerminal then measures the terminal, has
 * fitToTerminal average the picture into cells, and lets appendCells build one string of escapes
 * that writeAll sends. The cells last drawn are kept in `view`, so a later picture of the same
 * layout costs just its differences. Signal handlers share three sig_atomic_t variables with this
 * path and stay away from `view`, whose vectors they could catch half changed. endTerminalView
 * restores the terminal and clears the state for another start.
 */
#include "display/monitor/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Alternate screen, cursor hidden, colours reset, screen cleared; and back.
constexpr char ENTER_VIEW[] = "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[2J";
// Undoes ENTER_VIEW in reverse order: the colours are reset and the cursor shown before the normal
// screen comes back.
constexpr char LEAVE_VIEW[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
constexpr char UPPER_HALF_BLOCK[] = "\xe2\x96\x80";  // U+2580 in UTF-8
constexpr uint32_t FALLBACK_COLUMNS = 80, FALLBACK_ROWS = 24;

// What a signal handler may look at.
volatile std::sig_atomic_t viewFd = -1;
volatile std::sig_atomic_t viewOn = 0;
volatile std::sig_atomic_t drawEverything = 0;

// State for ordinary code alone. Once `broken` is set nothing more is drawn, but endTerminalView
// still has to run to close an owned descriptor.
struct View {
  bool ownFd = false;
  bool broken = false;  // a write failed: the terminal is gone
  TerminalColours colours = TerminalColours::TrueColour;
  uint32_t columns = 0, rows = 0;  // the terminal's size when last drawn
  TerminalCells drawn;              // what is on the terminal
};
View view;

// Writes all of `text` (only async-signal-safe calls: the signal handlers use it too).
bool writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n > 0) {
      text += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A non-blocking terminal whose buffer is full gets up to a second to take more. If poll does
    // not report it ready, the write counts as failed.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) > 0) continue;
    }
    return false;
  }
  return true;
}

// Neither result is ever 0: a failed query or a reported size of 0 gives 80 x 24.
void terminalSize(int fd, uint32_t& columns, uint32_t& rows) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    columns = size.ws_col;
    rows = size.ws_row;
  } else {
    columns = FALLBACK_COLUMNS;
    rows = FALLBACK_ROWS;
  }
}

// The SGR parameters choosing `rgb` as the foreground (`layer` 38) or background (48).
void appendColour(std::string& out, int layer, const uint8_t* rgb, TerminalColours colours) {
  // The longest sequence, ESC[38;2;255;255;255m, is 19 characters and a terminating zero.
  char text[32];
  if (colours == TerminalColours::TrueColour) {
    std::snprintf(text, sizeof(text), "\x1b[%d;2;%u;%u;%um", layer, rgb[0], rgb[1], rgb[2]);
  } else {
    std::snprintf(text, sizeof(text), "\x1b[%d;5;%um", layer, cubeIndex(rgb[0], rgb[1], rgb[2]));
  }
  out += text;
}

// Appends the cells for which `changed` holds, moving the cursor only where a cell does not
// follow the one before and changing a colour only where it differs from the last one set.
// With a `rowEnd`, every cell is written where the cursor stands and each row ends with it.
template <typename Changed>
void appendCells(std::string& out, const TerminalCells& cells, TerminalColours colours, Changed changed,
                 const char* rowEnd = nullptr) {
  // The escapes themselves are compared, not the pixels, so two colours that share a cube entry
  // count as one and are not sent twice.
  std::string foreground, background, colour;
  // No cell has this position, so the first cell written is preceded by a move. If (0,0), (0,1)
  // and (2,5) changed, the moves are ESC[1;1H and ESC[3;6H, and the second cell needs none.
  uint32_t cursorRow = UINT32_MAX, cursorColumn = UINT32_MAX;
  for (uint32_t row = 0; row < cells.rows; ++row) {
    for (uint32_t column = 0; column < cells.columns; ++column) {
      const size_t at = (static_cast<size_t>(row) * cells.columns + column) * 3;
      if (!changed(at)) continue;
      if (rowEnd == nullptr && (row != cursorRow || column != cursorColumn)) {
        char move[32];
        std::snprintf(move, sizeof(move), "\x1b[%u;%uH", row + 1, column + 1);
        out += move;
      }
      colour.clear();
      appendColour(colour, 38, cells.upper.data() + at, colours);
      if (colour != foreground) {
        out += colour;
        foreground = colour;
      }
      colour.clear();
      appendColour(colour, 48, cells.lower.data() + at, colours);
      if (colour != background) {
        out += colour;
        background = colour;
      }
      out += UPPER_HALF_BLOCK;
      cursorRow = row;
      // After the last column this equals cells.columns, which no cell has, so the next row starts
      // with a move and does not depend on the terminal wrapping.
      cursorColumn = column + 1;
    }
    if (rowEnd != nullptr) {
      out += rowEnd;
      // The row end resets the terminal's colours, so the remembered ones no longer hold and the
      // next row must set both again.
      foreground.clear();
      background.clear();
    }
  }
}

}  // namespace

// COLORTERM is looked at first: "truecolor" beats a TERM of "xterm-256color". A plain "xterm" with
// no COLORTERM also gets 24-bit colour.
TerminalColours terminalColoursFrom(const char* colorTerm, const char* term) {
  if (colorTerm != nullptr && (std::strcmp(colorTerm, "truecolor") == 0 || std::strcmp(colorTerm, "24bit") == 0)) {
    return TerminalColours::TrueColour;
  }
  if (term != nullptr && std::strstr(term, "256") != nullptr) return TerminalColours::Cube256;
  return TerminalColours::TrueColour;
}

uint8_t cubeIndex(uint8_t red, uint8_t green, uint8_t blue) {
  // The level nearest to v among 0, 95, 135, 175, 215, 255: the midpoints are 48, 115, 155,
  // 195 and 235.
  auto level = [](uint8_t v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  return static_cast<uint8_t>(16 + 36 * level(red) + 6 * level(green) + level(blue));
}

// Returns empty cells (0 x 0) for an empty picture or terminal, for pixel data of the wrong size,
// and for a picture that shrinks to nothing.
TerminalCells fitToTerminal(const ScreenPicture& picture, uint32_t columns, uint32_t rows) {
  TerminalCells cells;
  const uint64_t width = picture.width, height = picture.height;
  if (width == 0 || height == 0 || columns == 0 || rows == 0 ||
      picture.rgb.size() != static_cast<size_t>(width * height * 3)) {
    return cells;
  }
  const uint64_t halfRows = 2 * static_cast<uint64_t>(rows);
  uint64_t cellsWide = 0, halvesHigh = 0;
  // Compares columns / width with halfRows / height without dividing; the smaller ratio limits the
  // size. For 640 x 400 in 80 x 24, 32000 exceeds 30720, so the height decides: 48 half-cells high
  // and 48 * 640 / 400 = 76 cells wide.
  if (columns * height <= halfRows * width) {
    cellsWide = columns < width ? columns : width;
    halvesHigh = cellsWide * height / width;
  } else {
    halvesHigh = halfRows < height ? halfRows : height;
    cellsWide = halvesHigh * width / height;
  }
  // An odd count would leave the last row's lower halves without pixels.
  halvesHigh &= ~uint64_t{1};
  if (cellsWide == 0 || halvesHigh == 0) return cells;
  cells.columns = static_cast<uint32_t>(cellsWide);
  cells.rows = static_cast<uint32_t>(halvesHigh / 2);
  cells.upper.assign(static_cast<size_t>(cellsWide) * cells.rows * 3, 0);
  cells.lower.assign(cells.upper.size(), 0);

  // Pixel column x falls into cell column cellOf[x]: the cell's pixels are
  // [c * width / cellsWide, (c + 1) * width / cellsWide).
  std::vector<uint32_t> cellOf(width);
  // As cellsWide never exceeds width, each cell gets at least one pixel column. For 640 pixels in
  // 76 cells the first three get 8, 8 and 9.
  std::vector<uint32_t> pixelsAcross(cellsWide, 0);
  for (uint64_t c = 0; c < cellsWide; ++c) {
    for (uint64_t x = c * width / cellsWide; x < (c + 1) * width / cellsWide; ++x) {
      cellOf[x] = static_cast<uint32_t>(c);
      ++pixelsAcross[c];
    }
  }
  std::vector<uint64_t> sums(cellsWide * 3);
  for (uint64_t half = 0; half < halvesHigh; ++half) {
    const uint64_t top = half * height / halvesHigh, bottom = (half + 1) * height / halvesHigh;
    std::fill(sums.begin(), sums.end(), 0);
    for (uint64_t y = top; y < bottom; ++y) {
      const uint8_t* pixel = picture.rgb.data() + y * width * 3;
      for (uint64_t x = 0; x < width; ++x, pixel += 3) {
        uint64_t* sum = sums.data() + cellOf[x] * 3;
        sum[0] += pixel[0];
        sum[1] += pixel[1];
        sum[2] += pixel[2];
      }
    }
    std::vector<uint8_t>& layer = half % 2 == 0 ? cells.upper : cells.lower;
    uint8_t* out = layer.data() + (half / 2) * cellsWide * 3;
    for (uint64_t c = 0; c < cellsWide; ++c) {
      // Not zero, since halvesHigh is at most height and so each band has a pixel row. Adding half
      // of it below rounds the average to the nearest value.
      const uint64_t count = pixelsAcross[c] * (bottom - top);
      for (int k = 0; k < 3; ++k) *out++ = static_cast<uint8_t>((sums[c * 3 + k] + count / 2) / count);
    }
  }
  return cells;
}

// False means nothing was started and `fd` stays the caller's, even with `ownFd`. A failed first
// write still returns true, with the view marked broken.
bool startTerminalView(int fd, bool ownFd, TerminalColours colours) {
  if (viewOn != 0 || fd < 0) return false;
  view = View{};
  view.ownFd = ownFd;
  view.colours = colours;
  viewFd = fd;
  drawEverything = 1;
  // Set after viewFd, so a handler that sees the view on finds its descriptor, and before the
  // first write, so a signal during that write still puts the terminal back.
  viewOn = 1;
  if (!writeAll(fd, ENTER_VIEW, sizeof(ENTER_VIEW) - 1)) view.broken = true;
  return true;
}

bool terminalViewActive() { return viewOn != 0; }

void showOnTerminal(const ScreenPicture& picture) {
  if (viewOn == 0 || view.broken) return;
  const int fd = viewFd;
  if (::tcgetpgrp(fd) != ::getpgrp()) return;  // in the background: drawing would stop us
  uint32_t columns = 0, rows = 0;
  terminalSize(fd, columns, rows);
  TerminalCells cells = fitToTerminal(picture, columns, rows);
  std::string out;
  // Offsets into the old and new cells match only when both grids have the same size, so any
  // change of size forces a full drawing.
  const bool everything = drawEverything != 0 || columns != view.columns || rows != view.rows ||
                          cells.columns != view.drawn.columns || cells.rows != view.drawn.rows;
  if (everything) {
    // Cleared before the output is built and written, so a stop in the middle of the drawing sets
    // it again for the next one.
    drawEverything = 0;
    out = "\x1b[0m\x1b[2J";
    appendCells(out, cells, view.colours, [](size_t) { return true; });
  } else {
    const TerminalCells& old = view.drawn;
    appendCells(out, cells, view.colours, [&](size_t at) {
      return std::memcmp(cells.upper.data() + at, old.upper.data() + at, 3) != 0 ||
             std::memcmp(cells.lower.data() + at, old.lower.data() + at, 3) != 0;
    });
  }
  if (!out.empty() && !writeAll(fd, out.data(), out.size())) view.broken = true;
  view.columns = columns;
  view.rows = rows;
  view.drawn = std::move(cells);
}

// Leaves the request standing; a showOnTerminal that really draws is what clears it.
bool terminalViewNeedsDrawing() {
  if (viewOn == 0 || view.broken) return false;
  if (drawEverything != 0) return true;
  uint32_t columns = 0, rows = 0;
  terminalSize(viewFd, columns, rows);
  return columns != view.columns || rows != view.rows;
}

void endTerminalView(const ScreenPicture* leave) {
  if (viewOn == 0) return;
  const int fd = viewFd;
  viewOn = 0;
  if (!view.broken) {
    std::string out = LEAVE_VIEW;
    if (leave != nullptr && ::tcgetpgrp(fd) == ::getpgrp()) {
      uint32_t columns = 0, rows = 0;
      terminalSize(fd, columns, rows);
      // One row less, for the prompt that follows.
      const TerminalCells cells = fitToTerminal(*leave, columns, rows > 1 ? rows - 1 : 1);
      // The row end resets the colours before the line break, so the picture's background does not
      // run into the rest of the line.
      appendCells(out, cells, view.colours, [](size_t) { return true; }, "\x1b[0m\r\n");
    }
    writeAll(fd, out.data(), out.size());
  }
  if (view.ownFd) ::close(fd);
  viewFd = -1;
  view = View{};
}

// viewOn stays set, so that returnToTerminalViewFromSignal can take the terminal again after a
// stop.
void leaveTerminalViewFromSignal() {
  if (viewOn != 0) writeAll(viewFd, LEAVE_VIEW, sizeof(LEAVE_VIEW) - 1);
}

void returnToTerminalViewFromSignal() {
  if (viewOn == 0) return;
  writeAll(viewFd, ENTER_VIEW, sizeof(ENTER_VIEW) - 1);
  // Entering the view cleared the screen, so what `view.drawn` records is no longer there.
  drawEverything = 1;
}
