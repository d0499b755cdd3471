// chromav-terminal SCREENFILE REPORTFD: shows the emulated screen kept in SCREENFILE on the text
// terminal that is its standard input and output.
//
// chromav starts it when a picture appears and no window shows it, with the terminal as
// descriptors 0 and 1 and one end of a socket as REPORTFD. Through the socket it says how it
// fares, one line each ("shown" once the picture is on the terminal, "drawn GENERATION" after
// each drawing, "error TEXT" when it cannot show it, "closed" when it ends on its own terms), and hears "leave" when the run ends with the
// picture up: the picture is then printed on the normal screen to stay there. The socket's end
// means chromav has gone. It finds out what the terminal speaks (terminal.h), draws the screen in
// the alternate screen, again wherever it changes, posts the keys typed on the terminal into the
// screen's key ring, and ends when the screen goes back to text mode. The terminal is put back
// (input settings, colours, cursor, the normal screen, kitty images deleted) on every way out,
// the terminating signals included, and around a stop.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display/monitor/terminal.h"
#include "display/platform/screenstate.h"

namespace {

constexpr int IN_FD = 0, OUT_FD = 1;
constexpr int POLL_MS = 20;
constexpr int64_t FRAME_MS = 40;     // at most one drawing this often while bands arrive
constexpr int64_t QUERY_MS = 500;    // how long the terminal has to answer the questions
// Alternate screen, cursor hidden, colours reset, screen cleared; and back.
constexpr char ENTER_VIEW[] = "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[2J";
constexpr char LEAVE_VIEW[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

// What a signal handler may look at.
volatile std::sig_atomic_t inView = 0;
volatile std::sig_atomic_t kittyPlaced = 0;
volatile std::sig_atomic_t inputTaken = 0;
volatile std::sig_atomic_t drawEverything = 0;
termios savedInput{};
termios rawInput{};
int reportFd = -1;

// Writes all of `text` (only async-signal-safe calls: the signal handlers use it too).
bool writeAll(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(OUT_FD, text, length);
    if (n > 0) {
      text += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{OUT_FD, POLLOUT, 0};
      if (::poll(&p, 1, 1000) > 0) continue;
    }
    return false;
  }
  return true;
}
bool writeAll(const std::string& text) { return writeAll(text.data(), text.size()); }

void report(const char* line) {
  if (reportFd < 0) return;
  std::string text = std::string(line) + "\n";
  if (::send(reportFd, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
    // chromav has gone: nobody is listening any more.
  }
}

// The input settings as they were found, unless someone else has set them since (chromav, which
// may have taken the terminal before this monitor came, puts back what it found itself).
void putInputBack() {
  termios now{};
  if (inputTaken == 0 || ::tcgetattr(IN_FD, &now) != 0) return;
  const tcflag_t mine = ICANON | ECHO;
  if ((now.c_lflag & mine) == (rawInput.c_lflag & mine) && now.c_cc[VMIN] == rawInput.c_cc[VMIN]) {
    ::tcsetattr(IN_FD, TCSANOW, &savedInput);
  }
}

// Async-signal-safe: the terminal as it was, but for what stays on the normal screen.
void leaveView() {
  if (inView != 0) {
    if (kittyPlaced != 0) writeAll(KITTY_DELETE_ALL, sizeof(KITTY_DELETE_ALL) - 1);
    writeAll(LEAVE_VIEW, sizeof(LEAVE_VIEW) - 1);
  }
  putInputBack();
}

void enterView() {
  if (inputTaken != 0) ::tcsetattr(IN_FD, TCSANOW, &rawInput);
  if (inView != 0) writeAll(ENTER_VIEW, sizeof(ENTER_VIEW) - 1);
  drawEverything = 1;
}

void onSignal(int signalNumber) {
  const int savedErrno = errno;
  leaveView();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signalNumber, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signalNumber);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signalNumber);
  if (signalNumber == SIGTSTP) {
    // Continued: take the terminal again.
    struct sigaction again {};
    again.sa_handler = onSignal;
    sigemptyset(&again.sa_mask);
    ::sigaction(SIGTSTP, &again, nullptr);
    if (inView != 0) kittyPlaced = 0;
    enterView();
  }
  errno = savedErrno;
}

// The window changed size: everything is drawn again at the new size.
void onResize(int) { drawEverything = 1; }

void watchSignals() {
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(s, &action, nullptr);
  }
  struct sigaction resize {};
  resize.sa_handler = onResize;
  sigemptyset(&resize.sa_mask);
  ::sigaction(SIGWINCH, &resize, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a terminal that went away shows as a failed write
}

int64_t nowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool foreground() { return ::tcgetpgrp(OUT_FD) == ::getpgrp(); }

TerminalGeometry geometryNow(const TerminalAnswers& answers) {
  TerminalGeometry g;
  winsize size{};
  if (::ioctl(OUT_FD, TIOCGWINSZ, &size) == 0) {
    g.columns = size.ws_col;
    g.rows = size.ws_row;
    g.windowWidth = size.ws_xpixel;
    g.windowHeight = size.ws_ypixel;
  }
  if (g.windowWidth == 0 || g.windowHeight == 0) {
    g.windowWidth = answers.windowWidth;
    g.windowHeight = answers.windowHeight;
    g.cellWidth = answers.cellWidth;
    g.cellHeight = answers.cellHeight;
  }
  return completeGeometry(g);
}

class Terminal {
 public:
  explicit Terminal(ScreenState& state) : state_(state) {}

  // Keys typed on the terminal go into the key ring.
  void postKeys(const std::string& keys) {
    for (char c : keys) postKey(state_, static_cast<uint8_t>(c));
  }

  // Reads what the terminal sent; false when it has gone.
  bool readInput() {
    char buffer[512];
    const ssize_t n = ::read(IN_FD, buffer, sizeof(buffer));
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    pending_.append(buffer, static_cast<size_t>(n));
    postKeys(answers_.take(pending_));
    // A lone Escape is a key: there is nothing after it to wait for.
    if (pending_ == "\x1b") {
      postKeys(pending_);
      pending_.clear();
    }
    return true;
  }

  // Asks the terminal what it speaks, unless the environment says it.
  void detect() {
    const char* forced = std::getenv("CHROMAV_TERMINAL");
    const TerminalEnvironment environment = terminalEnvironmentFromProcess();
    TerminalProtocol fromEnvironment = TerminalProtocol::Symbols;
    const bool decided = terminalProtocolFromName(forced, fromEnvironment) || environmentSaysKitty(environment) ||
                         environmentSaysIterm2(environment);
    winsize size{};
    const bool pixelsKnown = ::ioctl(OUT_FD, TIOCGWINSZ, &size) == 0 && size.ws_xpixel != 0 && size.ws_ypixel != 0;
    if (!decided || !pixelsKnown) {
      // Only the size questions when the protocol is known; the device attributes end either.
      const std::string questions = decided ? std::string("\x1b[16t\x1b[14t\x1b[c") : std::string(TERMINAL_QUERIES);
      writeAll(questions);
      const int64_t until = nowMs() + QUERY_MS;
      while (!answers_.deviceAttributes) {
        const int64_t left = until - nowMs();
        if (left <= 0) break;
        pollfd p{IN_FD, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        if (!readInput()) break;
      }
    }
    protocol_ = chooseTerminalProtocol(forced, environment, answers_);
    colours_ = terminalColoursFrom(std::getenv("COLORTERM"), std::getenv("TERM"));
  }

  TerminalProtocol protocol() const { return protocol_; }

  // Draws what changed since the last drawing (everything after a resize or a stop).
  bool draw(const ScreenPicture& picture) {
    if (!foreground()) return true;  // in the background: drawing would stop us
    const TerminalGeometry g = geometryNow(answers_);
    const bool everything = drawEverything != 0 || g.columns != geometry_.columns || g.rows != geometry_.rows ||
                            g.windowWidth != geometry_.windowWidth || g.windowHeight != geometry_.windowHeight;
    drawEverything = 0;
    geometry_ = g;
    std::string out;
    if (everything) {
      out = "\x1b[0m\x1b[2J";
      if (kittyPlaced != 0) out += KITTY_DELETE_ALL;
    }
    if (protocol_ == TerminalProtocol::Symbols) {
      drawSymbols(out, picture, everything);
    } else {
      drawPixels(out, picture, everything);
    }
    return out.empty() || writeAll(out);
  }

  // Puts the terminal back; with `leave`, prints the picture on the normal screen after it.
  void end(const ScreenPicture* leave) {
    leaveView();
    inView = 0;
    if (leave != nullptr && foreground()) {
      std::string out;
      const TerminalGeometry g = geometryNow(answers_);
      const uint32_t rows = g.rows > 1 ? g.rows - 1 : 1;  // one row less, for the prompt that follows
      if (protocol_ == TerminalProtocol::Symbols) {
        appendSymbolCells(out, symbolCells(*leave, g.columns, rows, colours_), colours_, nullptr, true);
      } else {
        const ScreenPicture fitted = fitted_(*leave, g, rows);
        const uint32_t cellRows = (fitted.height + g.cellHeight - 1) / g.cellHeight;
        // Room first (the terminal scrolls while the cursor goes down), then the picture at its
        // top, then the cursor below it.
        out.append(cellRows, '\n');
        out += "\r\x1b[" + std::to_string(cellRows) + "A\x1b" "7";
        if (protocol_ == TerminalProtocol::Sixel) {
          out += sixelImage(fitted, 0, fitted.height);
        } else if (protocol_ == TerminalProtocol::Iterm2) {
          out += iterm2Image(fitted, 0, fitted.height, g.cellWidth, g.cellHeight);
        } else {
          out += kittyImage(fitted, 0, fitted.height, 1);
        }
        out += "\x1b" "8\x1b[" + std::to_string(cellRows) + "B\r";
      }
      writeAll(out);
    }
    inputTaken = 0;
  }

 private:
  ScreenPicture fitted_(const ScreenPicture& picture, const TerminalGeometry& g, uint32_t rows) const {
    uint32_t w = 0, h = 0;
    const uint32_t maxHeight = g.windowHeight == 0 ? 0 : rows * g.cellHeight;
    fitPixels(picture.width, picture.height, g.windowWidth, maxHeight, w, h);
    return scalePicture(picture, w, h, protocol_ == TerminalProtocol::Sixel);
  }

  void drawSymbols(std::string& out, const ScreenPicture& picture, bool everything) {
    TerminalCells cells = symbolCells(picture, geometry_.columns, geometry_.rows, colours_);
    if (everything || cells.columns != cells_.columns || cells.rows != cells_.rows) {
      if (!everything) out += "\x1b[0m\x1b[2J";
      appendSymbolCells(out, cells, colours_, nullptr, false);
    } else {
      std::vector<bool> changed(cells.symbol.size());
      for (size_t i = 0; i < changed.size(); ++i) {
        changed[i] = cells.symbol[i] != cells_.symbol[i] || cells.foreground[i] != cells_.foreground[i] ||
                     cells.background[i] != cells_.background[i];
      }
      appendSymbolCells(out, cells, colours_, &changed, false);
    }
    cells_ = std::move(cells);
  }

  // The rows of cells whose pixels changed, each its own image (kitty: image number row + 1).
  void drawPixels(std::string& out, const ScreenPicture& picture, bool everything) {
    // The last row stays free: a picture that reaches it would scroll the screen.
    ScreenPicture fitted = fitted_(picture, geometry_, geometry_.rows > 1 ? geometry_.rows - 1 : 1);
    const uint32_t cellHeight = geometry_.cellHeight;
    const bool same = !everything && fitted.width == drawn_.width && fitted.height == drawn_.height;
    const size_t rowBytes = static_cast<size_t>(fitted.width) * 3;
    uint32_t first = 0, last = fitted.height;  // the pixel rows that changed: [first, last)
    if (same) {
      while (first < fitted.height &&
             std::memcmp(fitted.rgb.data() + first * rowBytes, drawn_.rgb.data() + first * rowBytes, rowBytes) == 0) {
        ++first;
      }
      while (last > first && std::memcmp(fitted.rgb.data() + (last - 1) * rowBytes,
                                         drawn_.rgb.data() + (last - 1) * rowBytes, rowBytes) == 0) {
        --last;
      }
    }
    // Without the cell's true height a band cannot be placed on its row: the picture is drawn
    // again from the top.
    if (geometry_.windowWidth == 0 && first < last) first = 0;
    if (first < last) {
      const uint32_t firstCell = first / cellHeight, endCell = (last + cellHeight - 1) / cellHeight;
      if (protocol_ == TerminalProtocol::Sixel) {
        out += "\x1b[" + std::to_string(firstCell + 1) + ";1H";
        out += sixelImage(fitted, firstCell * cellHeight, (endCell - firstCell) * cellHeight);
      } else {
        for (uint32_t cell = firstCell; cell < endCell; ++cell) {
          out += "\x1b[" + std::to_string(cell + 1) + ";1H";
          if (protocol_ == TerminalProtocol::Iterm2) {
            out += iterm2Image(fitted, cell * cellHeight, cellHeight, geometry_.cellWidth, cellHeight);
          } else {
            out += kittyImage(fitted, cell * cellHeight, cellHeight, cell + 1);
            kittyPlaced = 1;
          }
        }
      }
    }
    drawn_ = std::move(fitted);
  }

  ScreenState& state_;
  TerminalAnswers answers_;
  std::string pending_;
  TerminalProtocol protocol_ = TerminalProtocol::Symbols;
  TerminalColours colours_ = TerminalColours::TrueColour;
  TerminalGeometry geometry_;
  TerminalCells cells_;
  ScreenPicture drawn_;
};

int failed(const std::string& text) {
  report(("error " + text).c_str());
  return 1;
}

bool sameFileStill(const std::string& path, const struct stat& first) {
  struct stat now {};
  return ::stat(path.c_str(), &now) == 0 && now.st_dev == first.st_dev && now.st_ino == first.st_ino;
}

// What chromav said: "leave" sets `leave`; false when the socket ended.
bool readReport(bool& leave) {
  char buffer[64];
  const ssize_t n = ::recv(reportFd, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (std::string(buffer, static_cast<size_t>(n)).find("leave") != std::string::npos) leave = true;
  return true;
}

int showScreen(const std::string& screenPath, const struct stat& identity, ScreenState& state) {
  Terminal terminal(state);
  if (::tcgetattr(IN_FD, &savedInput) == 0) {
    rawInput = savedInput;
    // Keys one by one and unechoed (answers to the questions too); Ctrl-C still interrupts.
    rawInput.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    rawInput.c_cc[VMIN] = 1;
    rawInput.c_cc[VTIME] = 0;
    inputTaken = 1;
  }
  watchSignals();
  if (inputTaken != 0) ::tcsetattr(IN_FD, TCSANOW, &rawInput);
  inView = 1;
  if (!writeAll(ENTER_VIEW, sizeof(ENTER_VIEW) - 1)) {
    terminal.end(nullptr);
    return failed("cannot write to the terminal");
  }
  terminal.detect();
  drawEverything = 1;
  bool shown = false, leave = false;
  uint32_t drawnGeneration = loadGeneration(state) - 1;
  int64_t drawnAt = 0;
  ScreenPicture picture;
  for (;;) {
    const uint32_t generation = loadGeneration(state);
    const int64_t now = nowMs();
    if ((generation != drawnGeneration || drawEverything != 0) && now - drawnAt >= FRAME_MS) {
      if (!screenLayoutValid(state) || !visibleScreen(state, picture)) break;  // text mode
      drawnGeneration = generation;
      drawnAt = now;
      if (!terminal.draw(picture)) {
        terminal.end(nullptr);
        return failed("cannot write to the terminal");
      }
      if (!shown) report("shown");
      shown = true;
      report(("drawn " + std::to_string(generation)).c_str());
    }
    pollfd p[2] = {{IN_FD, POLLIN, 0}, {reportFd, POLLIN, 0}};
    ::poll(p, 2, POLL_MS);
    if ((p[0].revents & (POLLIN | POLLHUP)) != 0 && !terminal.readInput()) {
      // The terminal is gone: nothing more can be shown or typed.
      break;
    }
    if ((p[1].revents & (POLLIN | POLLHUP)) != 0 && (!readReport(leave) || leave)) break;
    if (!sameFileStill(screenPath, identity)) break;
  }
  // The picture as it is now, when chromav leaves it up.
  const bool keep = leave && screenLayoutValid(state) && visibleScreen(state, picture);
  terminal.end(keep ? &picture : nullptr);
  report("closed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: chromav-terminal SCREENFILE REPORTFD\n");
    return 2;
  }
  char* end = nullptr;
  const long fd = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || fd < 0 || fd > 1024 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) {
    std::fprintf(stderr, "chromav-terminal: no report descriptor %s\n", argv[2]);
    return 2;
  }
  reportFd = static_cast<int>(fd);
  ::fcntl(reportFd, F_SETFD, FD_CLOEXEC);
  if (::isatty(IN_FD) == 0 || ::isatty(OUT_FD) == 0) return failed("no terminal to draw on");
  const std::string screenPath = argv[1];
  struct stat identity {};
  if (::stat(screenPath.c_str(), &identity) != 0) return failed("cannot find the screen " + screenPath);
  ScreenMapping mapping;
  bool madeNew = false;
  ScreenState* state = mapping.open(screenPath, false, AdapterFamily::None, madeNew);
  if (state == nullptr) return failed("cannot open the screen " + screenPath);
  return showScreen(screenPath, identity, *state);
}
