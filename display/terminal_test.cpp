// The terminal view through the built program: chromav -v under a pseudo-terminal of a given
// size with no display server. The escape stream is played on a small model of a terminal, and
// each cell's colours must be the averages of the screen pixels that fall into its halves; the
// terminal must be put back (colours, cursor, the normal screen) however the run ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "display/display_testing.h"
#include "display/monitor/terminal.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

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

// A terminal just good enough for the view's output: cursor moves, colours, clearing, the
// alternate screen and the cursor's visibility. Cells hold the colour settings as written,
// "2;r;g;b" or "5;n".
struct Cell {
  bool drawn = false;
  std::string upper, lower;
};

class TerminalModel {
 public:
  TerminalModel(int columns, int rows) : columns_(columns), rows_(rows), alternate_(Size()) {}

  void feed(const std::string& bytes) {
    pending_ += bytes;
    size_t i = 0;
    while (i < pending_.size()) {
      const unsigned char c = static_cast<unsigned char>(pending_[i]);
      if (c == 0x1B) {
        const size_t used = escape(i);
        if (used == 0) break;  // incomplete: wait for more
        i += used;
      } else if (c == 0xE2) {
        if (i + 3 > pending_.size()) break;
        if (pending_.compare(i, 3, "\xe2\x96\x80") == 0) {
          halfBlock();
        } else {
          text_ += pending_.substr(i, 3);
        }
        i += 3;
      } else {
        if (!inAlternate_) normalCharacter(static_cast<char>(c));
        ++i;
      }
    }
    pending_.erase(0, i);
  }

  // The alternate screen as it was last left (or as it is, while in it).
  const std::vector<Cell>& alternateScreen() const { return inAlternate_ ? alternate_ : leftBehind_; }
  bool inAlternate() const { return inAlternate_; }
  bool cursorHidden() const { return cursorHidden_; }
  bool coloursSet() const { return !foreground_.empty() || !background_.empty(); }
  int timesEntered() const { return entered_; }
  const std::string& normalText() const { return text_; }
  // `wide` x `high` cells of the normal screen from the first row with a drawn cell.
  std::vector<Cell> normalPicture(size_t wide, size_t high) const {
    std::vector<Cell> cells(wide * high);
    size_t first = 0;
    while (first < normal_.size() &&
           std::none_of(normal_[first].begin(), normal_[first].end(), [](const Cell& c) { return c.drawn; })) {
      ++first;
    }
    for (size_t r = 0; r < high && first + r < normal_.size(); ++r) {
      for (size_t k = 0; k < wide && k < normal_[first + r].size(); ++k) cells[r * wide + k] = normal_[first + r][k];
    }
    return cells;
  }
  bool normalCellBeyond(size_t wide, size_t high) const {
    size_t drawnRows = 0;
    for (const auto& line : normal_) {
      bool any = false;
      for (size_t k = 0; k < line.size(); ++k) {
        if (!line[k].drawn) continue;
        any = true;
        if (k >= wide) return true;
      }
      drawnRows += any ? 1 : 0;
    }
    return drawnRows > high;
  }

 private:
  size_t Size() const { return static_cast<size_t>(columns_) * rows_; }

  // The normal screen as rows that grow without scrolling; a cell there is drawn only by a
  // half block.
  void normalCharacter(char c) {
    text_ += c;
    if (c == '\r') {
      normalColumn_ = 0;
    } else if (c == '\n') {
      ++normalRow_;
    } else {
      normalCell({});
    }
  }
  void normalCell(const Cell& cell) {
    if (normal_.size() <= normalRow_) normal_.resize(normalRow_ + 1);
    std::vector<Cell>& line = normal_[normalRow_];
    if (line.size() <= normalColumn_) line.resize(normalColumn_ + 1);
    line[normalColumn_++] = cell;
  }

  void halfBlock() {
    if (!inAlternate_) {
      text_ += "\xe2\x96\x80";
      normalCell({true, foreground_, background_});
      return;
    }
    if (row_ >= 0 && row_ < rows_ && column_ >= 0 && column_ < columns_) {
      alternate_[static_cast<size_t>(row_) * columns_ + column_] = {true, foreground_, background_};
    }
    ++column_;
  }

  // Returns the bytes the sequence at `at` takes, 0 when it is not complete yet.
  size_t escape(size_t at) {
    if (at + 1 >= pending_.size()) return 0;
    if (pending_[at + 1] != '[') return 2;
    size_t end = at + 2;
    while (end < pending_.size() && !(pending_[end] >= 0x40 && pending_[end] <= 0x7E)) ++end;
    if (end >= pending_.size()) return 0;
    const std::string params = pending_.substr(at + 2, end - at - 2);
    const char final = pending_[end];
    if (final == 'H') {
      const size_t semi = params.find(';');
      row_ = (params.empty() ? 1 : std::atoi(params.c_str())) - 1;
      column_ = (semi == std::string::npos ? 1 : std::atoi(params.c_str() + semi + 1)) - 1;
    } else if (final == 'J' && params == "2") {
      if (inAlternate_) alternate_.assign(Size(), Cell{});
    } else if (final == 'm') {
      colours(params);
    } else if ((final == 'h' || final == 'l') && params == "?1049") {
      if (final == 'h') {
        inAlternate_ = true;
        alternate_.assign(Size(), Cell{});
        ++entered_;
      } else if (inAlternate_) {
        leftBehind_ = alternate_;
        inAlternate_ = false;
      }
    } else if ((final == 'h' || final == 'l') && params == "?25") {
      cursorHidden_ = final == 'l';
    }
    return end - at + 1;
  }

  void colours(const std::string& params) {
    std::vector<std::string> p;
    size_t start = 0;
    for (size_t semi = params.find(';'); ; semi = params.find(';', start)) {
      p.push_back(params.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i].empty() || p[i] == "0") {
        foreground_.clear();
        background_.clear();
      } else if ((p[i] == "38" || p[i] == "48") && i + 1 < p.size()) {
        std::string& target = p[i] == "38" ? foreground_ : background_;
        const size_t count = p[i + 1] == "2" ? 4 : 2;
        target.clear();
        for (size_t k = 1; k <= count && i + k < p.size(); ++k) target += (k > 1 ? ";" : "") + p[i + k];
        i += count;
      } else if (p[i] == "39") {
        foreground_.clear();
      } else if (p[i] == "49") {
        background_.clear();
      }
    }
  }

  int columns_, rows_;
  std::vector<Cell> alternate_, leftBehind_;
  std::vector<std::vector<Cell>> normal_;
  size_t normalRow_ = 0, normalColumn_ = 0;
  std::string pending_, text_, foreground_, background_;
  bool inAlternate_ = false, cursorHidden_ = false;
  int entered_ = 0;
  int row_ = 0, column_ = 0;
};

// The cube entry of a colour: per channel the nearest of the cube's levels, ties to the brighter.
int cubeOf(const uint8_t* rgb) {
  const int levels[6] = {0, 95, 135, 175, 215, 255};
  int index = 0;
  for (int c = 0; c < 3; ++c) {
    int best = 0;
    for (int l = 1; l < 6; ++l) {
      if (std::abs(rgb[c] - levels[l]) <= std::abs(rgb[c] - levels[best])) best = l;
    }
    index = index * 6 + best;
  }
  return 16 + index;
}

// The cells a screen shows in a grid of `wide` x `high` cells: each half-cell the rounded average
// of the pixels [i * SW / wide, (i + 1) * SW / wide) x [j * SH / (2 high), (j + 1) * SH / (2 high)).
std::vector<Cell> expectedCells(const Bytes& screen, int wide, int high, int columns, int rows, bool cube) {
  std::vector<Cell> cells(static_cast<size_t>(columns) * rows);
  const int halves = 2 * high;
  for (int j = 0; j < halves; ++j) {
    for (int i = 0; i < wide; ++i) {
      long sum[3] = {0, 0, 0};
      long n = 0;
      for (int y = j * SH / halves; y < (j + 1) * SH / halves; ++y) {
        for (int x = i * SW / wide; x < (i + 1) * SW / wide; ++x) {
          for (int c = 0; c < 3; ++c) sum[c] += screen[(static_cast<size_t>(y) * SW + x) * 3 + c];
          ++n;
        }
      }
      uint8_t rgb[3];
      for (int c = 0; c < 3; ++c) rgb[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
      const std::string colour = cube ? "5;" + std::to_string(cubeOf(rgb))
                                      : "2;" + std::to_string(rgb[0]) + ";" + std::to_string(rgb[1]) + ";" +
                                            std::to_string(rgb[2]);
      Cell& cell = cells[static_cast<size_t>(j / 2) * columns + i];
      cell.drawn = true;
      (j % 2 == 0 ? cell.upper : cell.lower) = colour;
    }
  }
  return cells;
}

// The first cell that differs, for a readable failure; empty when all agree.
std::string firstCellDifference(const std::vector<Cell>& got, const std::vector<Cell>& want, int columns) {
  if (got.size() != want.size()) return "no screen";
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].drawn != want[i].drawn || got[i].upper != want[i].upper || got[i].lower != want[i].lower) {
      return "cell (" + std::to_string(i % columns) + ", " + std::to_string(i / columns) + "): drawn " +
             std::to_string(got[i].drawn) + " " + got[i].upper + " / " + got[i].lower + ", want drawn " +
             std::to_string(want[i].drawn) + " " + want[i].upper + " / " + want[i].lower;
    }
  }
  return "";
}

// chromav -v IMAGE on a fresh pseudo-terminal of `columns` x `rows`; `env` values replace the
// child's, an empty value removes the variable.
class OnTerminal {
 public:
  OnTerminal(const TempDir& dir, int columns, int rows, const std::map<std::string, std::string>& env,
             bool inputFromNull, const std::vector<std::string>& args)
      : model(columns, rows) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      for (const auto& [name, value] : env) {
        if (value.empty()) {
          ::unsetenv(name.c_str());
        } else {
          ::setenv(name.c_str(), value.c_str(), 1);
        }
      }
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      if (inputFromNull) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(CHROMAV_BINARY));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(CHROMAV_BINARY, argv.data());
      ::_exit(127);
    }
    if (master_ >= 0) ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~OnTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0 && master_ >= 0; }

  void type(const char* bytes) {
    if (::write(master_, bytes, std::char_traits<char>::length(bytes)) < 0) ADD_FAILURE() << "cannot type";
  }

  // Reads what the program wrote so far into the model.
  void pump() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(master_, buffer, sizeof(buffer));
      if (n <= 0) break;
      model.feed(std::string(buffer, static_cast<size_t>(n)));
    }
  }

  template <typename Condition>
  bool waitFor(Condition condition, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      pump();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pump();
    return condition();
  }

  // The exit status, or 128 + the signal; -1 when it does not end within `seconds`. `nudge`
  // runs every quarter second meanwhile.
  template <typename Nudge>
  int finish(int seconds, Nudge nudge) {
    int status = -1;
    int tick = 0;
    waitFor(
        [&] {
          int raw = 0;
          if (::waitpid(pid_, &raw, WNOHANG) != pid_) {
            if (++tick % 12 == 0) nudge();
            return false;
          }
          pid_ = -1;
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          return true;
        },
        seconds);
    pump();
    return status;
  }

  TerminalModel model;

 private:
  pid_t pid_ = -1;
  int master_ = -1;
};

enum class Ending { Key, EndOfInput, Interrupt };

TEST(TerminalView, CellsAverageTheScreenAndTheTerminalIsPutBack) {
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
  };
  const Bytes pixels = levelScreenPixels();
  const Bytes screen = screenOf(pixels);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testsupport::writeFile(dir.file("full.raw"), testsupport::makeRaw(SW, SH, pixels));
    const bool cube = c.colorTerm[0] == '\0';
    const std::vector<Cell> want = expectedCells(screen, c.wide, c.high, c.columns, c.rows, cube);
    OnTerminal run(dir, c.columns, c.rows,
                   {{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", ""}, {"CHROMAV_MONITOR", testsupport::defaultMonitorSetting()},
                    {"CHROMAV_SCREEN", dir.file("screen")}, {"CHROMAV_CAPTURE", dir.file("capture.png")},
                    {"CHROMAV_VIDEO_TRACE", ""}, {"TERM", "xterm-256color"}, {"COLORTERM", c.colorTerm}},
                   c.ending == Ending::EndOfInput, {"-v", "full.raw"});
    ASSERT_TRUE(run.started());
    TerminalModel& term = run.model;
    // The whole picture on the terminal: the band loop is over.
    const bool whole = run.waitFor([&] { return firstCellDifference(term.alternateScreen(), want, c.columns).empty(); }, 60);
    EXPECT_TRUE(whole) << firstCellDifference(term.alternateScreen(), want, c.columns);
    int status = -1;
    switch (c.ending) {
      case Ending::Key:
        // Typed until the run ends: a key that arrives before the wait only ends the band loop.
        status = run.finish(30, [&] { run.type("x"); });
        EXPECT_EQ(status, 0);
        break;
      case Ending::EndOfInput:
        status = run.finish(30, [] {});
        EXPECT_EQ(status, 0);
        break;
      case Ending::Interrupt:
        run.type("\x03");
        status = run.finish(30, [] {});
        EXPECT_EQ(status, 128 + SIGINT);
        break;
    }
    EXPECT_EQ(firstCellDifference(term.alternateScreen(), want, c.columns), "") << "the view as it was left";
    if (c.ending != Ending::Interrupt) {
      const testsupport::Picture capture = displaytesting::readPng(dir.file("capture.png"));
      EXPECT_EQ(displaytesting::firstDifference(capture.rgb, screen, SW), "") << "the cells average the capture";
    }
    EXPECT_EQ(term.timesEntered(), 1);
    EXPECT_FALSE(term.inAlternate()) << "the normal screen is back";
    EXPECT_FALSE(term.cursorHidden()) << "the cursor is back";
    EXPECT_FALSE(term.coloursSet()) << "the colours are reset";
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
  OnTerminal run(dir, 80, 24,
                 {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"CHROMAV_MONITOR", testsupport::defaultMonitorSetting()},
                  {"CHROMAV_SCREEN", dir.file("screen")}, {"CHROMAV_CAPTURE", ""}, {"TERM", "xterm-256color"},
                  {"COLORTERM", "truecolor"}},
                 true, {"-v", "-w", "full.raw"});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.finish(60, [] {}), 0);
  const TerminalModel& term = run.model;
  EXPECT_FALSE(term.inAlternate());
  EXPECT_FALSE(term.cursorHidden());
  EXPECT_FALSE(term.coloursSet());
  EXPECT_EQ(firstCellDifference(term.normalPicture(wide, high), expectedCells(screenOf(pixels), wide, high, wide, high, false),
                                wide),
            "");
  EXPECT_FALSE(term.normalCellBeyond(wide, high));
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
    OnTerminal run(dir, 80, 24,
                   {{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", ""}, {"CHROMAV_MONITOR", c.monitor},
                    {"CHROMAV_SCREEN", dir.file("screen")}, {"CHROMAV_CAPTURE", dir.file("capture.png")},
                    {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}},
                   true, {"-v", "full.raw"});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(60, [] {}), 0);
    EXPECT_EQ(run.model.timesEntered(), c.drawn ? 1 : 0);
    EXPECT_FALSE(run.model.inAlternate());
    EXPECT_EQ(run.model.normalText().find("no window"), std::string::npos) << run.model.normalText();
  }
}

}  // namespace
