// The terminal monitor through the built programs: chromav -v under a pseudo-terminal with no
// display server, played on a model of a terminal (terminal_testing.h) that answers the
// monitor's questions as each case scripts. Kitty and sixel pictures must be the screen pixel for
// pixel (or scaled to the window), symbol pictures must show each cell's colours at least as
// faithfully as two half-cell averages did; the terminal must be put back (colours, cursor, the
// normal screen, kitty images) however the run ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "display/display_testing.h"
#include "display/monitor/terminal.h"
#include "display/terminal_testing.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;
using terminaltesting::Answers;
using terminaltesting::Cell;
using terminaltesting::OnTerminal;
using terminaltesting::TerminalModel;

using displaytesting::kBlueLevels;
using displaytesting::kGreenLevels;
using displaytesting::kRedLevels;
using displaytesting::SH;
using displaytesting::SW;

// A full screen of colours of the uniform palette only, so that the screen shows them exactly;
// bands, stripes and a diagonal so that the cells average many different pixels.
Bytes levelScreenPixels() {
  Bytes p(static_cast<size_t>(SW) * SH * 3);
  for (int y = 0; y < SH; ++y) {
    for (int x = 0; x < SW; ++x) {
      uint8_t* c = p.data() + (static_cast<size_t>(y) * SW + x) * 3;
      c[0] = kRedLevels[(x / 23 + y / 50) % 7];
      c[1] = kGreenLevels[(y / 3) % 9];
      c[2] = kBlueLevels[((x + 2 * y) / 11) % 4];
    }
  }
  return p;
}

// What the 6-bit DAC shows for an 8-bit palette component.
uint8_t shown(uint8_t v) { return static_cast<uint8_t>(((v >> 2) * 255 + 31) / 63); }

Bytes screenOf(const Bytes& pixels) {
  Bytes screen(pixels.size());
  for (size_t i = 0; i < pixels.size(); ++i) screen[i] = shown(pixels[i]);
  return screen;
}

// Whether a block symbol covers the point (fx, fy) of its cell (0 <= fx, fy < 1) with its
// foreground; false in `known` for a symbol that is no block element.
bool covers(uint32_t symbol, double fx, double fy, bool& known) {
  known = true;
  const int quadrant = (fy < 0.5 ? 0 : 2) + (fx < 0.5 ? 0 : 1);  // upper left 0, upper right 1, ...
  static const int quadrants[10] = {4, 8, 1, 1 | 4 | 8, 1 | 8, 1 | 2 | 4, 1 | 2 | 8, 2, 2 | 4, 2 | 4 | 8};
  if (symbol == ' ') return false;
  if (symbol == 0x2580) return fy < 0.5;
  if (symbol >= 0x2581 && symbol <= 0x2588) return fy >= 1.0 - (symbol - 0x2580) / 8.0;
  if (symbol >= 0x2589 && symbol <= 0x258F) return fx < (0x2590 - symbol) / 8.0;
  if (symbol == 0x2590) return fx >= 0.5;
  if (symbol == 0x2594) return fy < 1.0 / 8;
  if (symbol == 0x2595) return fx >= 7.0 / 8;
  if (symbol >= 0x2596 && symbol <= 0x259F) return (quadrants[symbol - 0x2596] >> quadrant & 1) != 0;
  known = false;
  return false;
}

// The 256-colour palette entry nearest to a colour within the cube (what two half-cell averages
// were drawn with in 256 colours).
void cubeColour(const uint8_t* rgb, uint8_t* out) {
  static const int levels[6] = {0, 95, 135, 175, 215, 255};
  for (int c = 0; c < 3; ++c) {
    int best = 0;
    for (int l = 1; l < 6; ++l) {
      if (std::abs(rgb[c] - levels[l]) <= std::abs(rgb[c] - levels[best])) best = l;
    }
    out[c] = static_cast<uint8_t>(levels[best]);
  }
}

// How faithfully `cells` (`wide` x `high` at the top-left of a grid `columns` wide) show the
// screen: the summed difference of every screen pixel from the colour its point of its cell
// shows, for the symbols drawn and for two half-cell averages (upper and lower half, the way the
// view drew before). Empty `problem` when every cell is drawn with a block symbol.
struct Faithfulness {
  double symbols = 0, halves = 0;
  std::string problem;
};
Faithfulness faithfulness(const std::vector<Cell>& cells, const Bytes& screen, int wide, int high, int columns,
                          bool cube) {
  Faithfulness f;
  for (int j = 0; j < high; ++j) {
    for (int i = 0; i < wide; ++i) {
      const Cell& cell = cells[static_cast<size_t>(j) * columns + i];
      if (!cell.drawn) {
        if (f.problem.empty()) f.problem = "cell " + std::to_string(i) + "," + std::to_string(j) + " not drawn";
        continue;
      }
      uint8_t fg[3], bg[3];
      terminaltesting::colourOf(cell.foreground, fg);
      terminaltesting::colourOf(cell.background, bg);
      const int x0 = i * SW / wide, x1 = (i + 1) * SW / wide;
      const int y0 = j * SH / high, y1 = (j + 1) * SH / high, ym = j * SH / high + (y1 - y0) / 2;
      long sums[2][3] = {{0, 0, 0}, {0, 0, 0}}, counts[2] = {0, 0};
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          const uint8_t* p = screen.data() + (static_cast<size_t>(y) * SW + x) * 3;
          const int half = (2 * static_cast<long>(y) * high) / SH % 2;
          for (int c = 0; c < 3; ++c) sums[half][c] += p[c];
          ++counts[half];
          bool known = true;
          const double fx = (x + 0.5) * wide / SW - i, fy = (y + 0.5) * high / SH - j;
          const uint8_t* s = covers(cell.symbol, fx, fy, known) ? fg : bg;
          if (!known && f.problem.empty()) f.problem = "symbol U+" + std::to_string(cell.symbol) + " is no block";
          for (int c = 0; c < 3; ++c) f.symbols += std::abs(p[c] - s[c]);
        }
      }
      (void)ym;
      for (int half = 0; half < 2; ++half) {
        if (counts[half] == 0) continue;
        uint8_t average[3], drawn[3];
        for (int c = 0; c < 3; ++c) {
          average[c] = static_cast<uint8_t>((sums[half][c] + counts[half] / 2) / counts[half]);
        }
        if (cube) {
          cubeColour(average, drawn);
        } else {
          std::copy(average, average + 3, drawn);
        }
        for (int y = y0; y < y1; ++y) {
          if ((2 * static_cast<long>(y) * high) / SH % 2 != half) continue;
          for (int x = x0; x < x1; ++x) {
            const uint8_t* p = screen.data() + (static_cast<size_t>(y) * SW + x) * 3;
            for (int c = 0; c < 3; ++c) f.halves += std::abs(p[c] - drawn[c]);
          }
        }
      }
    }
  }
  return f;
}

std::map<std::string, std::string> baseEnvironment(const TempDir& dir) {
  return {{"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},
          {"CHROMAV_MONITOR", testsupport::defaultMonitorSetting()},
          {"CHROMAV_SCREEN", dir.file("screen")},
          {"CHROMAV_CAPTURE", ""},
          {"TERM", "xterm-256color"},
          {"COLORTERM", "truecolor"}};
}

enum class Ending { Key, EndOfInput, Interrupt, TerminateChromav, TerminateMonitor };

// Ends the run as `ending` says and returns its status.
int endRun(OnTerminal& run, Ending ending) {
  switch (ending) {
    case Ending::Key:
      // Typed until the run ends: a key that arrives before the wait only ends the band loop.
      return run.finish(30, [&] { run.type("x"); });
    case Ending::EndOfInput: return run.finish(30, [] {});
    case Ending::Interrupt: run.type("\x03"); return run.finish(30, [] {});
    case Ending::TerminateChromav: ::kill(run.pid(), SIGTERM); return run.finish(30, [] {});
    case Ending::TerminateMonitor: {
      const pid_t monitor = run.monitorPid();
      EXPECT_GT(monitor, 0) << "no terminal monitor runs";
      if (monitor > 0) ::kill(monitor, SIGTERM);
      // Its end leaves chromav waiting for a key from the terminal.
      return run.finish(30, [&] { run.type("x"); });
    }
  }
  return -1;
}

void expectPutBack(const TerminalModel& term) {
  EXPECT_EQ(term.timesEntered(), 1);
  EXPECT_FALSE(term.inAlternate()) << "the normal screen is back";
  EXPECT_FALSE(term.cursorHidden()) << "the cursor is back";
  EXPECT_FALSE(term.coloursSet()) << "the colours are reset";
  EXPECT_TRUE(term.kittyPlacements().empty()) << "kitty images are deleted";
}

TEST(TerminalView, SymbolsShowTheCellsAtLeastAsFaithfullyAsHalfCellsAndTheTerminalIsPutBack) {
  struct Case {
    const char* what;
    int columns, rows;
    const char* colorTerm;  // empty: unset, with TERM naming 256 colours
    int wide, high;         // the cells the 640 x 400 screen takes
    Ending ending;
    const char* display;    // a display server that is named but not there, or empty
  } cases[] = {
      {"80x24, 24-bit colour, a key", 80, 24, "truecolor", 76, 24, Ending::Key, ""},
      {"80x24, 256 colours, end of input", 80, 24, "", 76, 24, Ending::EndOfInput, ""},
      {"200x60, 256 colours, SIGINT", 200, 60, "", 192, 60, Ending::Interrupt, ""},
      {"200x60, COLORTERM=24bit, the window program finds no display server", 200, 60, "24bit", 192, 60,
       Ending::Key, ":12345"},
      {"a terminal wider than tall, 24-bit colour", 300, 20, "truecolor", 64, 20, Ending::EndOfInput, ""},
      {"80x24, SIGTERM to chromav", 80, 24, "truecolor", 76, 24, Ending::TerminateChromav, ""},
  };
  const Bytes pixels = levelScreenPixels();
  const Bytes screen = screenOf(pixels);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testsupport::writeFile(dir.file("full.raw"), testsupport::makeRaw(SW, SH, pixels));
    const bool cube = c.colorTerm[0] == '\0';
    std::map<std::string, std::string> env = baseEnvironment(dir);
    env["DISPLAY"] = c.display;
    env["CHROMAV_CAPTURE"] = dir.file("capture.png");
    env["COLORTERM"] = c.colorTerm;
    // A terminal that answers nothing: symbols after the questions' time.
    OnTerminal run(dir, c.columns, c.rows, 8, 16, false, Answers{}, env, c.ending == Ending::EndOfInput,
                   {"-v", "full.raw"});
    ASSERT_TRUE(run.started());
    TerminalModel& term = run.model;
    // The whole picture on the terminal (the last band's cells drawn): the band loop is over.
    Faithfulness f;
    const bool whole = run.waitFor(
        [&] {
          if (term.timesEntered() == 0) return false;
          f = faithfulness(term.alternateCells(), screen, c.wide, c.high, c.columns, cube);
          return f.problem.empty() && term.alternateCells()[static_cast<size_t>(c.high - 1) * c.columns].drawn;
        },
        60);
    EXPECT_TRUE(whole) << f.problem;
    // Let the last drawing land.
    run.waitFor([] { return false; }, 1);
    const int status = endRun(run, c.ending);
    EXPECT_EQ(status, c.ending == Ending::Interrupt          ? 128 + SIGINT
                      : c.ending == Ending::TerminateChromav ? 128 + SIGTERM
                                                             : 0);
    f = faithfulness(term.alternateCells(), screen, c.wide, c.high, c.columns, cube);
    EXPECT_EQ(f.problem, "") << "the view as it was left";
    EXPECT_LE(f.symbols, f.halves) << "the symbols show the screen less faithfully than half-cell averages";
    // Nothing drawn beyond the picture's cells.
    for (int j = 0; j < c.rows; ++j) {
      for (int i = 0; i < c.columns; ++i) {
        if (i < c.wide && j < c.high) continue;
        const Cell& cell = term.alternateCells()[static_cast<size_t>(j) * c.columns + i];
        EXPECT_FALSE(cell.drawn) << i << "," << j << " U+" << std::hex << cell.symbol;
      }
    }
    if (c.ending == Ending::Key || c.ending == Ending::EndOfInput) {
      const testsupport::Picture capture = displaytesting::readPng(dir.file("capture.png"));
      EXPECT_EQ(displaytesting::firstDifference(capture.rgb, screen, SW), "") << "the capture is the screen";
    }
    expectPutBack(term);
    EXPECT_EQ(term.sixelImages() + term.kittyTransmissions(), 0);
    if (c.display[0] != '\0') {
      EXPECT_NE(term.normalText().find("chromav: no window: "), std::string::npos) << term.normalText();
      EXPECT_NE(term.normalText().find(": no display server answers (DISPLAY=:12345); "
                                       "CHROMAV_CAPTURE=file.png saves the picture"),
                std::string::npos)
          << term.normalText();
    } else {
      EXPECT_EQ(term.normalText().find("chromav: "), std::string::npos) << term.normalText();
    }
  }
}

TEST(TerminalView, MinusWLeavesThePicturePrintedOnTheNormalScreen) {
  // 640 x 400 in 80 columns and the 23 rows above the prompt: 73 x 23 cells.
  const int wide = 73, high = 23;
  const Bytes pixels = levelScreenPixels();
  TempDir dir;
  testsupport::writeFile(dir.file("full.raw"), testsupport::makeRaw(SW, SH, pixels));
  OnTerminal run(dir, 80, 24, 8, 16, false, Answers{false, "?62;1c"}, baseEnvironment(dir), true,
                 {"-v", "-w", "full.raw"});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.finish(60, [] {}), 0);
  const TerminalModel& term = run.model;
  EXPECT_FALSE(term.inAlternate());
  EXPECT_FALSE(term.cursorHidden());
  EXPECT_FALSE(term.coloursSet());
  const std::vector<std::vector<Cell>> rows = term.normalRows();
  ASSERT_EQ(rows.size(), static_cast<size_t>(high));
  std::vector<Cell> cells(static_cast<size_t>(wide) * high);
  for (int j = 0; j < high; ++j) {
    ASSERT_EQ(rows[static_cast<size_t>(j)].size(), static_cast<size_t>(wide)) << "row " << j;
    std::copy(rows[static_cast<size_t>(j)].begin(), rows[static_cast<size_t>(j)].end(),
              cells.begin() + static_cast<std::ptrdiff_t>(j) * wide);
  }
  const Faithfulness f = faithfulness(cells, screenOf(pixels), wide, high, wide, false);
  EXPECT_EQ(f.problem, "");
  EXPECT_LE(f.symbols, f.halves);
}

TEST(TerminalView, ColoursFromTheEnvironment) {
  struct Case {
    const char* colorTerm;
    const char* term;
    TerminalColours want;
  } cases[] = {
      {"truecolor", "xterm-256color", TerminalColours::TrueColour},
      {"24bit", "screen-256color", TerminalColours::TrueColour},
      {nullptr, "xterm-256color", TerminalColours::Cube256},
      {"", "tmux-256color", TerminalColours::Cube256},
      {"yes", "xterm-256color", TerminalColours::Cube256},
      {nullptr, "xterm", TerminalColours::TrueColour},
      {nullptr, nullptr, TerminalColours::TrueColour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.colorTerm ? c.colorTerm : "(unset)") + " " + (c.term ? c.term : "(unset)"));
    EXPECT_EQ(terminalColoursFrom(c.colorTerm, c.term), c.want);
  }
}

TEST(TerminalView, TurnedOffOrForced) {
  // CHROMAV_MONITOR=none: nothing is drawn on the terminal; "terminal": drawn even with a
  // display server named.
  struct Case {
    const char* monitor;
    const char* display;
    bool drawn;
  } cases[] = {{"none", "", false}, {"terminal", ":12345", true}};
  const Bytes pixels = levelScreenPixels();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.monitor);
    TempDir dir;
    testsupport::writeFile(dir.file("full.raw"), testsupport::makeRaw(SW, SH, pixels));
    std::map<std::string, std::string> env = baseEnvironment(dir);
    env["DISPLAY"] = c.display;
    env["CHROMAV_MONITOR"] = c.monitor;
    env["CHROMAV_CAPTURE"] = dir.file("capture.png");
    OnTerminal run(dir, 80, 24, 8, 16, false, Answers{false, "?62c"}, env, true, {"-v", "full.raw"});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(60, [] {}), 0);
    EXPECT_EQ(run.model.timesEntered(), c.drawn ? 1 : 0);
    EXPECT_FALSE(run.model.inAlternate());
    EXPECT_EQ(run.model.normalText().find("no window"), std::string::npos) << run.model.normalText();
  }
}

// The first pixel of the window's top-left `width` x `height` that differs from `want`, or
// one painted outside it; empty when they agree.
std::string pictureDifference(const TerminalModel& term, const Bytes& want, int width, int height) {
  std::vector<bool> painted;
  const Bytes got = term.alternatePixels(&painted);
  const int pw = term.pixelWidth();
  for (int y = 0; y < term.pixelHeight(); ++y) {
    for (int x = 0; x < pw; ++x) {
      const size_t at = static_cast<size_t>(y) * pw + x;
      if (x >= width || y >= height) {
        if (painted[at]) return "painted outside the picture at " + std::to_string(x) + "," + std::to_string(y);
        continue;
      }
      const uint8_t* w = want.data() + (static_cast<size_t>(y) * width + x) * 3;
      if (!painted[at] || got[at * 3] != w[0] || got[at * 3 + 1] != w[1] || got[at * 3 + 2] != w[2]) {
        return "at " + std::to_string(x) + "," + std::to_string(y) + ": painted " + std::to_string(painted[at]) + " " +
               std::to_string(got[at * 3]) + " " + std::to_string(got[at * 3 + 1]) + " " +
               std::to_string(got[at * 3 + 2]) + ", want " + std::to_string(w[0]) + " " + std::to_string(w[1]) + " " +
               std::to_string(w[2]);
      }
    }
  }
  return "";
}

enum class Drawn { Sixel, Kitty, Iterm2 };

TEST(TerminalView, PixelsAreTheScreenAtItsSize) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    Answers answers;
    bool tellPixels;  // the window's pixels through the terminal's size, else only by the answer
    Drawn drawn;
    Ending ending;
  } cases[] = {
      {"sixel in the device attributes, a key", {}, {false, "?63;1;2;4;6;9;15;22c"}, true, Drawn::Sixel, Ending::Key},
      {"sixel, the cell size only answered, SIGINT", {}, {false, "?62;4c", 10, 20}, false, Drawn::Sixel,
       Ending::Interrupt},
      {"kitty answers its query, SIGTERM to the monitor", {}, {true, "?62;c"}, true, Drawn::Kitty,
       Ending::TerminateMonitor},
      {"TERM=xterm-kitty, a key", {{"TERM", "xterm-kitty"}}, {}, true, Drawn::Kitty, Ending::Key},
      {"KITTY_WINDOW_ID, SIGTERM to chromav", {{"KITTY_WINDOW_ID", "3"}}, {}, true, Drawn::Kitty,
       Ending::TerminateChromav},
      {"TERM_PROGRAM=WezTerm, end of input", {{"TERM_PROGRAM", "WezTerm"}}, {}, true, Drawn::Kitty,
       Ending::EndOfInput},
      {"CHROMAV_TERMINAL=sixel on a terminal that answers nothing", {{"CHROMAV_TERMINAL", "sixel"}}, {}, true,
       Drawn::Sixel, Ending::Key},
      {"CHROMAV_TERMINAL=kitty over sixel answers", {{"CHROMAV_TERMINAL", "kitty"}}, {false, "?62;4c"}, true,
       Drawn::Kitty, Ending::Key},
      {"TERM_PROGRAM=iTerm.app, a key", {{"TERM_PROGRAM", "iTerm.app"}}, {}, true, Drawn::Iterm2, Ending::Key},
      {"LC_TERMINAL=iTerm2 over sixel answers, SIGINT", {{"LC_TERMINAL", "iTerm2"}}, {false, "?62;4c"}, true,
       Drawn::Iterm2, Ending::Interrupt},
  };
  const Palette palette = displaytesting::exactPalette();
  const Bytes indices = displaytesting::exactIndices();
  const Bytes screen = displaytesting::shownPixels(indices, palette);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testsupport::writeFile(dir.file("exact.ras"), displaytesting::makeSun8(SW, SH, indices, palette));
    std::map<std::string, std::string> env = baseEnvironment(dir);
    for (const auto& [k, v] : c.env) env[k] = v;
    // 100 x 30 cells of 10 x 20 pixels: 1000 x 600, room for the screen above the last row.
    OnTerminal run(dir, 100, 30, 10, 20, c.tellPixels, c.answers, env, c.ending == Ending::EndOfInput,
                   {"-v", "exact.ras"});
    ASSERT_TRUE(run.started());
    TerminalModel& term = run.model;
    const bool whole = run.waitFor([&] { return pictureDifference(term, screen, SW, SH).empty(); }, 60);
    EXPECT_TRUE(whole) << pictureDifference(term, screen, SW, SH);
    EXPECT_EQ(term.sixelImages() > 0, c.drawn == Drawn::Sixel);
    EXPECT_EQ(term.kittyTransmissions() > 0, c.drawn == Drawn::Kitty);
    EXPECT_EQ(term.iterm2Images() > 0, c.drawn == Drawn::Iterm2);
    const int status = endRun(run, c.ending);
    EXPECT_EQ(status, c.ending == Ending::Interrupt          ? 128 + SIGINT
                      : c.ending == Ending::TerminateChromav ? 128 + SIGTERM
                                                             : 0);
    EXPECT_EQ(pictureDifference(term, screen, SW, SH), "") << "the view as it was left";
    expectPutBack(term);
    // The answers were read, not echoed (an echo would come back through the program's output).
    EXPECT_EQ(term.everything().find("\x1b[?6"), std::string::npos);
    EXPECT_EQ(term.everything().find("i=31;OK"), std::string::npos);
    if (c.ending == Ending::TerminateMonitor) {
      EXPECT_NE(term.normalText().find("chromav: no terminal view: "), std::string::npos) << term.normalText();
    } else {
      EXPECT_EQ(term.normalText().find("chromav"), std::string::npos) << term.normalText();
    }
  }
}

TEST(TerminalView, PixelsScaledDownToASmallerWindow) {
  // 48 x 15 cells of 10 x 20 pixels: 480 x 300, of which the rows above the last (280 pixels)
  // take the picture: 640 x 400 becomes 448 x 280.
  const int width = 448, height = 280;
  struct Case {
    const char* what;
    const char* protocol;
  } cases[] = {{"sixel: the pixel at the centre of each box", "sixel"},
               {"kitty: each box's average", "kitty"},
               {"iterm2: each box's average", "iterm2"}};
  const Palette palette = displaytesting::exactPalette();
  const Bytes indices = displaytesting::exactIndices();
  const Bytes screen = displaytesting::shownPixels(indices, palette);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool sample = std::string(c.protocol) == "sixel";
    Bytes want(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
      const int top = y * SH / height, bottom = (y + 1) * SH / height;
      for (int x = 0; x < width; ++x) {
        const int left = x * SW / width, right = (x + 1) * SW / width;
        uint8_t* w = want.data() + (static_cast<size_t>(y) * width + x) * 3;
        if (sample) {
          std::copy_n(screen.data() + (static_cast<size_t>((top + bottom) / 2) * SW + (left + right) / 2) * 3, 3, w);
          continue;
        }
        long sum[3] = {0, 0, 0};
        for (int yy = top; yy < bottom; ++yy) {
          for (int xx = left; xx < right; ++xx) {
            for (int k = 0; k < 3; ++k) sum[k] += screen[(static_cast<size_t>(yy) * SW + xx) * 3 + k];
          }
        }
        const long n = static_cast<long>(bottom - top) * (right - left);
        for (int k = 0; k < 3; ++k) w[k] = static_cast<uint8_t>((sum[k] + n / 2) / n);
      }
    }
    TempDir dir;
    testsupport::writeFile(dir.file("exact.ras"), displaytesting::makeSun8(SW, SH, indices, palette));
    std::map<std::string, std::string> env = baseEnvironment(dir);
    env["CHROMAV_TERMINAL"] = c.protocol;
    OnTerminal run(dir, 48, 15, 10, 20, true, Answers{}, env, true, {"-v", "exact.ras"});
    ASSERT_TRUE(run.started());
    const bool whole = run.waitFor([&] { return pictureDifference(run.model, want, width, height).empty(); }, 60);
    EXPECT_TRUE(whole) << pictureDifference(run.model, want, width, height);
    EXPECT_EQ(run.finish(30, [] {}), 0);
    expectPutBack(run.model);
  }
}

TEST(TerminalView, AWindowMadeLargerGetsThePictureAtItsFullSize) {
  const Palette palette = displaytesting::exactPalette();
  const Bytes indices = displaytesting::exactIndices();
  const Bytes screen = displaytesting::shownPixels(indices, palette);
  for (const char* protocol : {"kitty", "sixel", "iterm2"}) {
    SCOPED_TRACE(protocol);
    TempDir dir;
    testsupport::writeFile(dir.file("exact.ras"), displaytesting::makeSun8(SW, SH, indices, palette));
    std::map<std::string, std::string> env = baseEnvironment(dir);
    env["CHROMAV_TERMINAL"] = protocol;
    OnTerminal run(dir, 48, 15, 10, 20, true, Answers{}, env, false, {"-v", "exact.ras"});
    ASSERT_TRUE(run.started());
    // Scaled to the small window first (448 pixels across: the 449th column stays empty) ...
    EXPECT_TRUE(run.waitFor(
        [&] {
          std::vector<bool> painted;
          run.model.alternatePixels(&painted);
          return painted[447] && !painted[448] && painted[static_cast<size_t>(279) * 480];
        },
        60));
    // ... then 100 x 30 cells of 10 x 20: the screen's own size.
    run.resize(100, 30);
    const bool whole = run.waitFor([&] { return pictureDifference(run.model, screen, SW, SH).empty(); }, 30);
    EXPECT_TRUE(whole) << pictureDifference(run.model, screen, SW, SH);
    EXPECT_EQ(endRun(run, Ending::Key), 0);
    expectPutBack(run.model);
  }
}

TEST(TerminalView, MinusWLeavesPixelsAboveThePrompt) {
  struct Case {
    const char* protocol;
  } cases[] = {{"sixel"}, {"kitty"}, {"iterm2"}};
  const Palette palette = displaytesting::exactPalette();
  const Bytes indices = displaytesting::exactIndices();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    TempDir dir;
    testsupport::writeFile(dir.file("exact.ras"), displaytesting::makeSun8(SW, SH, indices, palette));
    std::map<std::string, std::string> env = baseEnvironment(dir);
    env["CHROMAV_TERMINAL"] = c.protocol;
    OnTerminal run(dir, 100, 30, 10, 20, true, Answers{}, env, true, {"-v", "-w", "exact.ras"});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(60, [] {}), 0);
    const TerminalModel& term = run.model;
    EXPECT_FALSE(term.inAlternate());
    EXPECT_FALSE(term.cursorHidden());
    // The picture at full size on the normal screen, the cursor (and so the prompt) on the row
    // below its last: 400 pixels are 20 rows of 20.
    EXPECT_EQ(term.normalImageHeight(), static_cast<uint32_t>(SH));
    ASSERT_GE(term.normalImageRow(), 0);
    EXPECT_EQ(term.normalCursorRow(), term.normalImageRow() + 20);
  }
}

TEST(TerminalDetection, AnswersAreReadAndKeysKept) {
  struct Case {
    const char* what;
    std::string bytes;
    bool kitty, attributes, sixel;
    uint32_t cellWidth, cellHeight, windowWidth, windowHeight;
    std::string keys, left;  // the keys typed meanwhile, what waits for more
  } cases[] = {
      {"xterm as a VT340", "\x1b[6;13;7t\x1b[4;520;840t\x1b[?63;1;2;4;6;9;15;22;29c", false, true, true, 7, 13, 840,
       520, "", ""},
      {"kitty", "\x1b_Gi=31;OK\x1b\\\x1b[6;20;10t\x1b[?62;c", true, true, false, 10, 20, 0, 0, "", ""},
      {"kitty refusing the format", "\x1b_Gi=31;EINVAL:bad\x1b\\\x1b[?62c", false, true, false, 0, 0, 0, 0, "", ""},
      {"a plain VT220 and a key before", "q\x1b[?62;1;6c", false, true, false, 0, 0, 0, 0, "q", ""},
      {"4 not as the class", "\x1b[?4;6c", false, true, false, 0, 0, 0, 0, "", ""},
      {"an arrow key is a key", "\x1b[A\x1b[?64;4c", false, true, true, 0, 0, 0, 0, "\x1b[A", ""},
      {"half an answer waits", "\x1b[6;1", false, false, false, 0, 0, 0, 0, "", "\x1b[6;1"},
      {"half an APC waits", "\x1b_Gi=3", false, false, false, 0, 0, 0, 0, "", "\x1b_Gi=3"},
      {"Escape then a key", "\x1bx", false, false, false, 0, 0, 0, 0, "\x1bx", ""},
      {"a window op answer of another kind is a key", "\x1b[8;24;80t", false, false, false, 0, 0, 0, 0,
       "\x1b[8;24;80t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TerminalAnswers answers;
    std::string pending = c.bytes;
    EXPECT_EQ(answers.take(pending), c.keys);
    EXPECT_EQ(pending, c.left);
    EXPECT_EQ(answers.kittyGraphics, c.kitty);
    EXPECT_EQ(answers.deviceAttributes, c.attributes);
    EXPECT_EQ(answers.sixel, c.sixel);
    EXPECT_EQ(answers.cellWidth, c.cellWidth);
    EXPECT_EQ(answers.cellHeight, c.cellHeight);
    EXPECT_EQ(answers.windowWidth, c.windowWidth);
    EXPECT_EQ(answers.windowHeight, c.windowHeight);
  }
}

TEST(TerminalDetection, ProtocolFromTheEnvironmentTheAnswersOrTheSetting) {
  struct Case {
    const char* what;
    const char* forced;
    TerminalEnvironment environment;
    bool kittyAnswer, sixelAnswer;
    TerminalProtocol want;
  } cases[] = {
      {"nothing at all", nullptr, {}, false, false, TerminalProtocol::Symbols},
      {"sixel answered", nullptr, {}, false, true, TerminalProtocol::Sixel},
      {"kitty answered (over sixel)", nullptr, {}, true, true, TerminalProtocol::Kitty},
      {"TERM=xterm-kitty", nullptr, {"xterm-kitty"}, false, false, TerminalProtocol::Kitty},
      {"TERM=xterm-ghostty", nullptr, {"xterm-ghostty"}, false, false, TerminalProtocol::Kitty},
      {"TERM_PROGRAM=WezTerm", nullptr, {"xterm-256color", "WezTerm"}, false, true, TerminalProtocol::Kitty},
      {"TERM_PROGRAM=ghostty", nullptr, {"xterm-256color", "ghostty"}, false, false, TerminalProtocol::Kitty},
      {"KITTY_WINDOW_ID", nullptr, {"xterm-256color", nullptr, "1"}, false, false, TerminalProtocol::Kitty},
      {"GHOSTTY_RESOURCES_DIR", nullptr, {nullptr, nullptr, nullptr, "/usr/share/ghostty"}, false, false,
       TerminalProtocol::Kitty},
      {"Konsole 23.08", nullptr, {"xterm-256color", nullptr, nullptr, nullptr, "230805"}, false, true,
       TerminalProtocol::Kitty},
      {"Konsole 21.12 draws no kitty images", nullptr, {"xterm-256color", nullptr, nullptr, nullptr, "211201"},
       false, true, TerminalProtocol::Sixel},
      {"TERM_PROGRAM=vscode", nullptr, {"xterm-256color", "vscode"}, false, false, TerminalProtocol::Symbols},
      {"TERM_PROGRAM=iTerm.app (over sixel)", nullptr, {"xterm-256color", "iTerm.app"}, false, true,
       TerminalProtocol::Iterm2},
      {"LC_TERMINAL=iTerm2", nullptr, {"xterm-256color", nullptr, nullptr, nullptr, nullptr, "iTerm2"}, false, false,
       TerminalProtocol::Iterm2},
      {"forced iterm2", "iterm2", {}, false, true, TerminalProtocol::Iterm2},
      {"forced symbols in kitty", "symbols", {"xterm-kitty"}, true, false, TerminalProtocol::Symbols},
      {"forced sixel", "sixel", {}, false, false, TerminalProtocol::Sixel},
      {"forced kitty", "kitty", {}, false, true, TerminalProtocol::Kitty},
      {"an unknown setting is no setting", "iterm", {}, false, true, TerminalProtocol::Sixel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TerminalAnswers answers;
    answers.kittyGraphics = c.kittyAnswer;
    answers.sixel = c.sixelAnswer;
    EXPECT_EQ(chooseTerminalProtocol(c.forced, c.environment, answers), c.want);
  }
}

TEST(TerminalDetection, GeometryAndFitting) {
  struct Case {
    const char* what;
    TerminalGeometry given, want;
  } cases[] = {
      {"the window's pixels give the cell", {80, 24, 800, 480, 0, 0}, {80, 24, 800, 480, 10, 20}},
      {"the cell gives the window", {80, 24, 0, 0, 9, 18}, {80, 24, 720, 432, 9, 18}},
      {"nothing known: cells assumed, window unknown", {100, 30, 0, 0, 0, 0}, {100, 30, 0, 0, 8, 16}},
      {"no size at all", {0, 0, 0, 0, 0, 0}, {80, 24, 0, 0, 8, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TerminalGeometry g = completeGeometry(c.given);
    EXPECT_EQ(g.columns, c.want.columns);
    EXPECT_EQ(g.rows, c.want.rows);
    EXPECT_EQ(g.windowWidth, c.want.windowWidth);
    EXPECT_EQ(g.windowHeight, c.want.windowHeight);
    EXPECT_EQ(g.cellWidth, c.want.cellWidth);
    EXPECT_EQ(g.cellHeight, c.want.cellHeight);
  }
  struct Fit {
    uint32_t maxWidth, maxHeight, width, height;
  } fits[] = {{0, 0, 640, 400}, {1000, 580, 640, 400}, {640, 400, 640, 400}, {480, 280, 448, 280},
              {320, 1000, 320, 200}, {1, 1, 1, 1}};
  for (const auto& f : fits) {
    uint32_t w = 0, h = 0;
    fitPixels(640, 400, f.maxWidth, f.maxHeight, w, h);
    EXPECT_EQ(w, f.width) << f.maxWidth << "x" << f.maxHeight;
    EXPECT_EQ(h, f.height) << f.maxWidth << "x" << f.maxHeight;
  }
}

}  // namespace
