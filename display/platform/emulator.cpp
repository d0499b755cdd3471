#include "display/platform/emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "display/platform/adapters.h"
#include "display/platform/capture.h"
#include "display/platform/pcvideo.h"

namespace {

// None also covers a window that another run started, since only a program started here reports
// through the pipe. Starting lasts until a report line or the end of the pipe moves it on.
enum class WindowState { None, Starting, Shown, Closed, Failed };

constexpr int SETTLE_MS = 5000;         // how long a waiting run gives a monitor to appear
constexpr int TERMINAL_END_MS = 5000;   // how long the terminal monitor has to put the terminal back

struct Machine {
  EmulatorSettings settings;
  ScreenMapping mapping;
  std::unique_ptr<ScreenState> privateScreen;
  ScreenState* screen = nullptr;
  bool recording = false;
  std::vector<std::string> events;
  bool monitorStarted = false;
  bool exitHookInstalled = false;
  // The window program started by this run tells how it fares through a pipe, one line each:
  // "shown" once its window shows the screen, "error TEXT" when it cannot, "closed" when it ends
  // on its own terms. The pipe's end without "closed" means it is gone.
  int windowReport = -1;
  WindowState window = WindowState::None;
  std::string reportLines;
  std::string windowError;
  bool windowFailureSaid = false;
  // The terminal monitor, a child of this run drawing on its terminal: its process, its end of
  // the socket (reports as the window's, and "leave" from here), the terminal it draws on.
  pid_t terminalPid = -1;
  int terminalReport = -1;
  WindowState terminal = WindowState::None;
  std::string terminalLines;
  std::string terminalError;
  dev_t terminalDevice = 0;
  bool terminalFailureSaid = false;
  uint32_t terminalDrawn = 0;  // the screen generation it last said it drew
};

Machine& machineState() {
  static Machine* machine = new Machine();  // never destroyed: the exit hook may run late
  return *machine;
}

// The environment decides only if nobody has opened the emulator before the first access. Opening
// falls back to a private screen, so the pointer is set afterwards.
ScreenState& screen() {
  Machine& m = machineState();
  if (m.screen == nullptr) openEmulator(emulatorSettingsFromEnvironment());
  return *m.screen;
}

std::string hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof(text), "%0*X", digits, value);
  return text;
}

std::string address(uint16_t segment, uint16_t offset) { return hex(segment, 4) + ":" + hex(offset, 4); }

std::string registers(const BiosRegisters& r) {
  return "AX=" + hex(r.ax, 4) + " BX=" + hex(r.bx, 4) + " CX=" + hex(r.cx, 4) + " DX=" + hex(r.dx, 4);
}

// Where a real-mode address lands: the display window, the text page, the ROM, or nowhere.
enum class Region { Window, Text, Rom, None };

// Leaves index alone when the answer is None. B0000 to B7FFF belongs to no region; AFFFF gives
// Window with index FFFF, and B8000 gives Text with index 0.
Region regionOf(uint32_t physical, uint32_t& index) {
  if (physical >= 0xA0000 && physical < 0xB0000) {
    index = physical - 0xA0000;
    return Region::Window;
  }
  if (physical >= 0xB8000 && physical < 0xC0000) {
    index = physical - 0xB8000;
    return Region::Text;
  }
  if (physical >= 0xC0000 && physical < 0xC0000 + ROM_SIZE) {
    index = physical - 0xC0000;
    return Region::Rom;
  }
  return Region::None;
}

// The sum does not wrap at one megabyte: B800:0010 gives B8010, while FFFF:0010 gives 100000,
// which regionOf places nowhere.
uint32_t physicalOf(uint16_t segment, uint16_t offset) {
  return (static_cast<uint32_t>(segment) << 4) + offset;
}

// Asks for the bank base on each access, so a bank switch takes effect with the next byte. The
// mask wraps the sum round the end of video memory, which requires VRAM_SIZE to be a power of two.
// Addresses that nothing answers read as FF.
uint8_t loadByte(ScreenState& s, uint32_t physical) {
  uint32_t index = 0;
  switch (regionOf(physical, index)) {
    case Region::Window: return s.vram[(cardWindowBase(s) + index) & (VRAM_SIZE - 1)];
    case Region::Text: return s.vram[(cardTextBase(s) + index) & (VRAM_SIZE - 1)];
    case Region::Rom: return s.rom[index];
    case Region::None: break;
  }
  return 0xFF;
}

// Mirrors loadByte, except that writes to the ROM and to unmapped addresses are dropped without a
// word.
void storeByte(ScreenState& s, uint32_t physical, uint8_t value) {
  uint32_t index = 0;
  switch (regionOf(physical, index)) {
    case Region::Window: s.vram[(cardWindowBase(s) + index) & (VRAM_SIZE - 1)] = value; break;
    case Region::Text: s.vram[(cardTextBase(s) + index) & (VRAM_SIZE - 1)] = value; break;
    case Region::Rom:
    case Region::None: break;
  }
}

bool hasDisplayServer() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && x[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

// An empty result leaves the settings without a window program. The buffer keeps one byte back
// because readlink does not terminate the string.
std::string besideThisProgram(const char* name) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string path(self);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  path.resize(slash + 1);
  path += name;
  return path;  // a missing program is said when it is needed
}

// Replaces the file with the events still held; those already handed out by takeRecording are not
// among them.
void writeTrace(const Machine& m) {
  if (m.settings.tracePath.empty()) return;
  std::FILE* f = std::fopen(m.settings.tracePath.c_str(), "w");
  if (f == nullptr) {
    std::fprintf(stderr, "chromav: cannot write the video trace %s\n", m.settings.tracePath.c_str());
    return;
  }
  for (const auto& e : m.events) std::fprintf(f, "%s\n", e.c_str());
  std::fclose(f);
}

void closeAtExit() { closeEmulator(); }

// Monotonic, so setting the system clock neither freezes the terminal drawing nor stretches the
// wait for a window.
int64_t nowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The process group test keeps a background run from drawing over whatever is in front.
bool foregroundTerminal(int fd) { return ::isatty(fd) != 0 && ::tcgetpgrp(fd) == ::getpgrp(); }

bool terminalMonitorAlive() {
  const Machine& m = machineState();
  return m.terminalPid > 0 && (m.terminal == WindowState::Starting || m.terminal == WindowState::Shown);
}

// Says once why the terminal shows nothing.
void terminalFailed(const std::string& reason) {
  Machine& m = machineState();
  m.terminal = WindowState::Failed;
  if (!m.terminalFailureSaid) {
    std::fprintf(stderr, "chromav: no terminal view: %s\n", reason.c_str());
    m.terminalFailureSaid = true;
  }
}

// In the child that becomes a monitor, its report channel on descriptor 3: runs `program` on the
// screen file, or says on the channel why it cannot and ends.
[[noreturn]] void execMonitor(const std::string& program, const std::string& screenPath) {
  ::execl(program.c_str(), program.c_str(), screenPath.c_str(), "3", static_cast<char*>(nullptr));
  char text[256];
  const int length = std::snprintf(text, sizeof(text), "error cannot be run (%s)\n", std::strerror(errno));
  if (length > 0) {
    const size_t count = static_cast<size_t>(length) < sizeof(text) ? static_cast<size_t>(length) : sizeof(text) - 1;
    const ssize_t written = ::write(3, text, count);
    (void)written;
  }
  ::_exit(127);
}

// The text of a monitor's "error TEXT" report, at most 200 characters. It is said on our error
// stream, so no control character of the program's reaches it.
std::string reportedError(const std::string& line) {
  std::string text = line.substr(6, 200);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

void takeTerminalLines() {
  Machine& m = machineState();
  for (size_t end = m.terminalLines.find('\n'); end != std::string::npos; end = m.terminalLines.find('\n')) {
    const std::string line = m.terminalLines.substr(0, end);
    m.terminalLines.erase(0, end + 1);
    if (line == "shown") {
      if (m.terminal == WindowState::Starting) m.terminal = WindowState::Shown;
    } else if (line.rfind("drawn ", 0) == 0) {
      m.terminalDrawn = static_cast<uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 10));
    } else if (line == "closed") {
      m.terminal = WindowState::Closed;
    } else if (line.rfind("error ", 0) == 0 && m.terminalError.empty()) {
      m.terminalError = reportedError(line);
    }
  }
  if (m.terminalLines.size() > 1024) m.terminalLines.clear();
}

// Takes what the terminal monitor has sent (its report lines); false when its socket has ended.
bool receiveTerminalReport() {
  Machine& m = machineState();
  char text[512];
  const ssize_t n = ::recv(m.terminalReport, text, sizeof(text), MSG_DONTWAIT);
  if (n > 0) {
    m.terminalLines.append(text, static_cast<size_t>(n));
    takeTerminalLines();
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Waits up to `timeoutMs` for the terminal monitor's process to end (and reaps it); true when it
// has.
bool reapTerminalMonitor(int timeoutMs) {
  Machine& m = machineState();
  if (m.terminalPid <= 0) return true;
  const int64_t until = nowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(m.terminalPid, &status, WNOHANG);
    if (done == m.terminalPid || (done < 0 && errno != EINTR)) {
      m.terminalPid = -1;
      return true;
    }
    if (nowMs() >= until) return false;
    ::usleep(5000);
  }
}

// The monitor's report socket has ended: it is gone, by its own end or not.
void terminalMonitorEnded() {
  Machine& m = machineState();
  if (m.terminalReport >= 0) ::close(m.terminalReport);
  m.terminalReport = -1;
  reapTerminalMonitor(TERMINAL_END_MS);
  const std::string& program = m.settings.terminalProgram;
  if (m.terminal == WindowState::Closed) return;
  if (!m.terminalError.empty()) {
    terminalFailed(program + ": " + m.terminalError);
  } else if (m.terminal == WindowState::Starting) {
    terminalFailed(program + ": ended without showing the screen");
  } else {
    terminalFailed(program + ": ended while the screen was up");
  }
}

// Reads the terminal monitor's report; with `settle`, waits up to SETTLE_MS until it has drawn
// the screen as it is now.
void followTerminal(bool settle) {
  Machine& m = machineState();
  if (m.terminalReport < 0) return;
  const int64_t until = nowMs() + (settle ? SETTLE_MS : 0);
  for (int reads = 0; reads < 256; ++reads) {
    const int64_t left = until - nowMs();
    const bool behind = m.terminal == WindowState::Starting ||
                        (m.terminal == WindowState::Shown && m.screen != nullptr &&
                         m.terminalDrawn != loadGeneration(*m.screen));
    const bool waiting = behind && left > 0;
    pollfd p{m.terminalReport, POLLIN, 0};
    if (::poll(&p, 1, waiting ? static_cast<int>(left) : 0) <= 0) {
      if (!waiting) return;
      continue;
    }
    if (receiveTerminalReport()) continue;
    terminalMonitorEnded();
    return;
  }
}

// Lets the terminal monitor finish: with `leave`, asks it to print the picture on the normal
// screen; then closes the socket (its end ends the monitor) and waits until the terminal is back.
void finishTerminalMonitor(bool leave) {
  Machine& m = machineState();
  if (m.terminalReport >= 0) {
    if (leave && terminalMonitorAlive()) {
      static const char LEAVE[] = "leave\n";
      ::send(m.terminalReport, LEAVE, sizeof(LEAVE) - 1, MSG_NOSIGNAL);
    }
    ::shutdown(m.terminalReport, SHUT_WR);
    // Its last words ("closed") and the end of its socket.
    const int64_t until = nowMs() + TERMINAL_END_MS;
    for (;;) {
      const int64_t left = until - nowMs();
      if (left <= 0) break;
      pollfd p{m.terminalReport, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      if (!receiveTerminalReport()) break;
    }
    ::close(m.terminalReport);
    m.terminalReport = -1;
  }
  if (m.terminalPid > 0 && !reapTerminalMonitor(TERMINAL_END_MS)) {
    ::kill(m.terminalPid, SIGTERM);  // it puts the terminal back on its way out
    if (!reapTerminalMonitor(TERMINAL_END_MS)) {
      ::kill(m.terminalPid, SIGKILL);
      reapTerminalMonitor(TERMINAL_END_MS);
    }
  }
  if (m.terminal == WindowState::Starting || m.terminal == WindowState::Shown) m.terminal = WindowState::Closed;
}

// When the picture has left the screen, the terminal monitor puts the terminal back: wait for it,
// so that what this run writes next comes after.
void endTerminalMonitorIfPictureGone(const ScreenState& s) {
  uint32_t w = 0, h = 0;
  if (machineState().terminalReport >= 0 && !visibleSize(s, w, h)) finishTerminalMonitor(false);
}

// The terminal monitor on the standard error stream's terminal, else on the controlling
// terminal, when the settings allow it, this run is in the terminal's foreground and the screen
// is a file the monitor can open. It runs in this run's process group, so that the terminal's
// Ctrl-C and Ctrl-Z reach it too.
void startTerminalMonitorIfPossible() {
  Machine& m = machineState();
  if (!m.settings.terminalView || m.terminal != WindowState::None || m.privateScreen != nullptr ||
      m.settings.terminalProgram.empty()) {
    return;
  }
  int fd = STDERR_FILENO;
  if (!foregroundTerminal(fd)) {
    fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    if (!foregroundTerminal(fd)) {
      ::close(fd);
      return;
    }
  } else {
    fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    if (fd < 0) return;
  }
  struct stat device {};
  int sockets[2];
  if (::fstat(fd, &device) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    ::close(fd);
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const int report = ::fcntl(sockets[1], F_DUPFD, 10);
    const int terminal = ::fcntl(fd, F_DUPFD, 10);
    if (report < 0 || terminal < 0) ::_exit(127);
    ::dup2(terminal, 0);
    ::dup2(terminal, 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::dup2(report, 3);
    ::closefrom(4);
    execMonitor(m.settings.terminalProgram, m.settings.screenPath);
  }
  ::close(sockets[1]);
  ::close(fd);
  if (child < 0) {
    ::close(sockets[0]);
    terminalFailed(m.settings.terminalProgram + ": cannot be started (" + std::strerror(errno) + ")");
    return;
  }
  m.terminalPid = child;
  m.terminalReport = sockets[0];
  m.terminal = WindowState::Starting;
  m.terminalLines.clear();
  m.terminalError.clear();
  m.terminalDevice = device.st_rdev;
  m.terminalDrawn = loadGeneration(*m.screen) - 1;
}

// The -1 makes a second call harmless and tells followWindow that there is nothing to read.
void closeWindowReport() {
  Machine& m = machineState();
  if (m.windowReport >= 0) ::close(m.windowReport);
  m.windowReport = -1;
}

// Says once why no window shows the screen, and lets the terminal view show it instead.
void windowFailed(const std::string& reason) {
  Machine& m = machineState();
  m.window = WindowState::Failed;
  closeWindowReport();
  if (!m.windowFailureSaid) {
    std::fprintf(stderr, "chromav: no window: %s; CHROMAV_CAPTURE=file.png saves the picture\n", reason.c_str());
    m.windowFailureSaid = true;
  }
  uint32_t w = 0, h = 0;
  if (m.screen != nullptr && visibleSize(*m.screen, w, h)) startTerminalMonitorIfPossible();
}

void takeReportLines() {
  Machine& m = machineState();
  for (size_t end = m.reportLines.find('\n'); end != std::string::npos; end = m.reportLines.find('\n')) {
    const std::string line = m.reportLines.substr(0, end);
    m.reportLines.erase(0, end + 1);
    if (line == "shown") {
      if (m.window == WindowState::Starting) m.window = WindowState::Shown;
    } else if (line == "closed") {
      m.window = WindowState::Closed;
    } else if (line.rfind("error ", 0) == 0 && m.windowError.empty()) {
      m.windowError = reportedError(line);
    }
  }
  // A line that never ends is not let grow.
  if (m.reportLines.size() > 1024) m.reportLines.clear();
}

enum class ReportRead { Nothing, Lines, End };

// Nothing means try again later: a timeout, a failed poll or an interrupted read. When the writers
// are gone, poll wakes at once and read returns 0, which gives End; other read errors are treated
// the same way.
ReportRead readWindowReport(int timeoutMs) {
  Machine& m = machineState();
  pollfd p{m.windowReport, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return ReportRead::Nothing;
  char text[512];
  const ssize_t n = ::read(m.windowReport, text, sizeof(text));
  if (n > 0) {
    m.reportLines.append(text, static_cast<size_t>(n));
    takeReportLines();
    return ReportRead::Lines;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return ReportRead::Nothing;
  return ReportRead::End;
}

// Reads the window program's report; with `settle`, waits up to SETTLE_MS for its first word.
void followWindow(bool settle) {
  Machine& m = machineState();
  if (m.windowReport < 0) return;
  // Fixed once, so the limit covers the whole wait and not each read: after a line at 1200 ms, the
  // next poll waits at most 3800 ms.
  const int64_t until = nowMs() + (settle ? SETTLE_MS : 0);
  // A program that never stops talking is heard out in slices, between bands.
  for (int reads = 0; reads < 64; ++reads) {
    const int64_t left = until - nowMs();
    // An error line leaves the state at Starting, so the wait goes on to the end of the pipe,
    // where the failure is announced.
    const bool waiting = m.window == WindowState::Starting && left > 0;
    const ReportRead got = readWindowReport(waiting ? static_cast<int>(left) : 0);
    if (got == ReportRead::End) {
      const std::string& program = m.settings.monitorProgram;
      // The order matters: a program that said "closed" has not failed, whatever came before, and
      // its own error text tells more than the two general reasons below.
      if (m.window == WindowState::Closed) {
        closeWindowReport();
      } else if (!m.windowError.empty()) {
        windowFailed(program + ": " + m.windowError);
      } else if (m.window == WindowState::Starting) {
        windowFailed(program + ": ended without showing the screen");
      } else {
        windowFailed(program + ": ended while the screen was up");
      }
      return;
    }
    // During a settling wait, Nothing may just be an interrupted poll, so the loop goes round
    // until the time is used up.
    if (got == ReportRead::Nothing && !waiting) return;
  }
}

// Starts the window program, detached twice over so that it outlives this run and leaves no
// zombie behind, with its standard streams on /dev/null so that whoever reads ours is not kept
// waiting, and its report pipe as descriptor 3.
void startWindow() {
  Machine& m = machineState();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    windowFailed(m.settings.monitorProgram + ": cannot be started (" + std::strerror(errno) + ")");
    return;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    windowFailed(m.settings.monitorProgram + ": cannot be started (" + std::strerror(error) + ")");
    return;
  }
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int out = ::fcntl(report[1], F_DUPFD, 10);
    if (out < 0) ::_exit(127);  // the pipe's end tells that it did not start
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::dup2(out, 3);
    ::closefrom(4);
    execMonitor(m.settings.monitorProgram, m.settings.screenPath);
  }
  ::close(report[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::fcntl(report[0], F_SETFL, O_NONBLOCK);
  m.windowReport = report[0];
  m.window = WindowState::Starting;
  m.reportLines.clear();
  m.windowError.clear();
}

// Runs `change`; when it takes the picture off the screen, the capture receives the picture as it
// was just before.
template <typename Change>
void captureIfPictureEnds(ScreenState& s, Change change) {
  Machine& m = machineState();
  ScreenPicture before;
  const bool wasShowing = !m.settings.capturePath.empty() && visibleScreen(s, before);
  change();
  endTerminalMonitorIfPictureGone(s);
  uint32_t w = 0, h = 0;
  if (wasShowing && !visibleSize(s, w, h)) {
    if (!writePictureAsPng(m.settings.capturePath, before)) {
      std::fprintf(stderr, "chromav: cannot write the screen capture %s\n", m.settings.capturePath.c_str());
    }
  }
}

}  // namespace

EmulatorSettings emulatorSettingsFromEnvironment() {
  EmulatorSettings settings;
  const char* adapter = std::getenv("CHROMAV_ADAPTER");
  if (adapter != nullptr && adapter[0] != '\0' && !adapterFamilyFromName(adapter, settings.adapter)) {
    std::fprintf(stderr, "chromav: unknown emulated adapter \"%s\", using %s\n", adapter,
                 adapterFamilyName(settings.adapter));
  }
  settings.screenPath = defaultScreenPath();
  if (const char* capture = std::getenv("CHROMAV_CAPTURE")) settings.capturePath = capture;
  const char* monitor = std::getenv("CHROMAV_MONITOR");
  if (monitor == nullptr || monitor[0] == '\0') {
    settings.monitorProgram = besideThisProgram("chromav-monitor");
    settings.terminalView = true;
  } else if (std::strcmp(monitor, "terminal") == 0) {
    settings.terminalView = true;
  } else if (std::strcmp(monitor, "none") != 0) {
    settings.monitorProgram = monitor;
    settings.terminalView = true;
  }
  const char* terminalMonitor = std::getenv("CHROMAV_TERMINAL_MONITOR");
  settings.terminalProgram = terminalMonitor != nullptr && terminalMonitor[0] != '\0'
                                 ? std::string(terminalMonitor)
                                 : besideThisProgram("chromav-terminal");
  const char* a8514 = std::getenv("CHROMAV_8514");
  if (a8514 != nullptr && a8514[0] != '\0' && std::strcmp(a8514, "none") != 0) {
    const long largest = std::strtol(a8514, nullptr, 10);
    if (largest == 640 || largest == 1024 || largest == 1280) {
      settings.largest8514 = static_cast<uint16_t>(largest);
    } else {
      std::fprintf(stderr, "chromav: CHROMAV_8514 must be 640, 1024, 1280 or none, not \"%s\"\n", a8514);
    }
  }
  const char* dac = std::getenv("CHROMAV_8514_DAC");
  if (dac != nullptr && std::strcmp(dac, "6") == 0) settings.grantEightBitDac = false;
  if (const char* trace = std::getenv("CHROMAV_VIDEO_TRACE")) settings.tracePath = trace;
  return settings;
}

void openEmulator(const EmulatorSettings& settings) {
  // Comes before the settings are replaced, so the old machine writes its capture and trace to its
  // own files.
  closeEmulator();
  Machine& m = machineState();
  m.settings = settings;
  m.events.clear();
  m.recording = !settings.tracePath.empty();
  m.monitorStarted = false;
  m.windowFailureSaid = false;
  ScreenState* s = nullptr;
  bool madeNew = false;
  if (!settings.screenPath.empty()) {
    s = m.mapping.open(settings.screenPath, true, settings.adapter, madeNew);
    if (s == nullptr) {
      std::fprintf(stderr, "chromav: cannot use the screen file %s; the screen ends with this run\n",
                   settings.screenPath.c_str());
    }
  }
  // Without a usable file the run gets a state of its own, which has to be powered on here.
  if (s == nullptr) {
    m.privateScreen = std::make_unique<ScreenState>();
    s = m.privateScreen.get();
    powerOnScreen(*s, settings.adapter);
    madeNew = true;
  }
  const bool present = settings.largest8514 != 0;
  // The width and DAC choices count only when an 8514/A is asked for. A file last used with 1024
  // and now opened with 1280 is powered on afresh; with equal settings it keeps the picture an
  // earlier run left.
  const bool sameCard = s->adapter == static_cast<uint8_t>(settings.adapter) &&
                        (s->a8514.present != 0) == present &&
                        (!present || (s->a8514.largestWidth == settings.largest8514 &&
                                      (s->a8514.grantsEightBitDac != 0) == settings.grantEightBitDac));
  if (!madeNew && !sameCard) powerOnScreen(*s, settings.adapter);
  // Set on every path and after any power-on, since powerOnScreen is told only the family.
  s->a8514.present = present ? 1 : 0;
  if (present) s->a8514.largestWidth = settings.largest8514;
  s->a8514.grantsEightBitDac = settings.grantEightBitDac ? 1 : 0;
  // Keys pressed while no program was reading them are not meant for this one.
  dropPendingKeys(*s);
  m.screen = s;
  // The emulator may be opened many times in a run, but one registration is enough.
  if (!m.exitHookInstalled) {
    std::atexit(closeAtExit);
    m.exitHookInstalled = true;
  }
  // A screen file can already hold a picture, so a viewer may be needed before the first mode set.
  ensureMonitor();
}

void closeEmulator() {
  Machine& m = machineState();
  if (m.screen == nullptr) return;
  uint32_t w = 0, h = 0;
  // A run that ends with the picture up (-w) still hears whether the window came.
  if (m.window == WindowState::Starting && visibleSize(*m.screen, w, h)) followWindow(true);
  closeWindowReport();
  m.window = WindowState::None;
  // Left with the picture up (-w): it stays on the terminal, printed on the normal screen.
  if (m.terminalReport >= 0 || m.terminalPid > 0) finishTerminalMonitor(visibleSize(*m.screen, w, h));
  m.terminal = WindowState::None;
  captureScreen();
  writeTrace(m);
  m.screen = nullptr;
  m.mapping.close();
  m.privateScreen.reset();
}

bool emulatorIsOpen() { return machineState().screen != nullptr; }
ScreenState& emulatedScreen() { return screen(); }
const EmulatorSettings& emulatorSettings() {
  screen();
  return machineState().settings;
}

// Also discards what has been recorded so far.
void startRecording() {
  Machine& m = machineState();
  m.events.clear();
  m.recording = true;
}

// The swap empties the list but leaves recording on, so successive calls return successive
// stretches of traffic.
std::vector<std::string> takeRecording() {
  Machine& m = machineState();
  std::vector<std::string> events;
  events.swap(m.events);
  return events;
}

bool recordingOn() { return machineState().recording; }

void recordEvent(std::string event) {
  Machine& m = machineState();
  if (m.recording) m.events.push_back(std::move(event));
}

void screenChanged() {
  ScreenState& s = screen();
  bumpGeneration(s);
  endTerminalMonitorIfPictureGone(s);
}

bool writeScreenPng(const std::string& path) {
  ScreenPicture picture;
  if (!visibleScreen(screen(), picture)) return false;
  return writePictureAsPng(path, picture);
}

void captureScreen() {
  Machine& m = machineState();
  if (m.screen == nullptr || m.settings.capturePath.empty()) return;
  ScreenPicture picture;
  // Text mode leaves the file untouched, which preserves a capture written when the picture ended.
  if (!visibleScreen(*m.screen, picture)) return;
  if (!writePictureAsPng(m.settings.capturePath, picture)) {
    std::fprintf(stderr, "chromav: cannot write the screen capture %s\n", m.settings.capturePath.c_str());
  }
}

bool terminalMonitorReads(int fd) {
  struct stat device {};
  return terminalMonitorAlive() && ::isatty(fd) != 0 && ::fstat(fd, &device) == 0 &&
         device.st_rdev == machineState().terminalDevice;
}

bool monitorRunning() {
  Machine& m = machineState();
  if (terminalMonitorAlive()) return true;
  if (m.screen == nullptr || m.privateScreen != nullptr || m.settings.screenPath.empty()) return false;
  const std::string lock = monitorLockPath(m.settings.screenPath);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also lets go of the lock if it was free
  return held;
}

void ensureMonitor() {
  Machine& m = machineState();
  if (m.screen == nullptr || m.monitorStarted) return;
  const bool windowWanted = !m.settings.monitorProgram.empty() && hasDisplayServer();
  if (!windowWanted && !m.settings.terminalView) return;
  uint32_t w = 0, h = 0;
  if (!visibleSize(*m.screen, w, h)) return;
  m.monitorStarted = true;
  // A window follows the screen file; a screen private to this run can only be drawn here.
  if (windowWanted && m.privateScreen == nullptr) {
    if (!monitorRunning()) startWindow();
    return;
  }
  startTerminalMonitorIfPossible();
}

void tendMonitors(bool settle) {
  followWindow(settle);
  followTerminal(settle);
}

bool pictureSeen() {
  Machine& m = machineState();
  uint32_t w = 0, h = 0;
  if (m.screen == nullptr || !visibleSize(*m.screen, w, h)) return true;
  if (!m.settings.capturePath.empty() || terminalMonitorAlive() || m.windowFailureSaid) return true;
  if (m.window == WindowState::Starting || m.window == WindowState::Shown) return true;
  return monitorRunning();
}

// ---- the PC facilities ----

void videoBios(BiosRegisters& regs) {
  ScreenState& s = screen();
  // Taken now because the call puts its answers into the same registers.
  const std::string before = registers(regs);
  // AH=00 is the standard mode set, so AX=0003 and AX=0013 both match; 6F05 is handled as a mode
  // set as well.
  const bool modeSet = (regs.ax >> 8) == 0x00 || regs.ax == 0x6F05;
  if (modeSet) {
    captureIfPictureEnds(s, [&] { cardBios(s, regs); });
  } else {
    cardBios(s, regs);
  }
  recordEvent("int10 " + before + " -> " + registers(regs));
  // AX=1012 loads a block of DAC colours, which alters the picture without a memory write, so the
  // viewers must hear of it too.
  if (modeSet || regs.ax == 0x1012) {
    screenChanged();
    ensureMonitor();
  }
}

uint8_t inPortByte(uint16_t port) {
  const uint8_t value = cardReadPort(screen(), port);
  recordEvent("in " + hex(port, 3) + " " + hex(value, 2));
  return value;
}

// Reads the port and then the one above it, and joins them with the second as the high byte,
// recorded as one event.
uint16_t inPortWord(uint16_t port) {
  ScreenState& s = screen();
  const uint8_t low = cardReadPort(s, port);
  const uint8_t high = cardReadPort(s, static_cast<uint16_t>(port + 1));
  const uint16_t value = static_cast<uint16_t>(low | (high << 8));
  recordEvent("inw " + hex(port, 3) + " " + hex(value, 4));
  return value;
}

void outPortByte(uint16_t port, uint8_t value) {
  recordEvent("out " + hex(port, 3) + " " + hex(value, 2));
  cardWritePort(screen(), port, value);
}

// The low byte goes first, as an index and data pair needs: 0204 to port 3C4 writes 04 to 3C4 and
// then 02 to 3C5.
void outPortWord(uint16_t port, uint16_t value) {
  recordEvent("outw " + hex(port, 3) + " " + hex(value, 4));
  ScreenState& s = screen();
  cardWritePort(s, port, static_cast<uint8_t>(value));
  cardWritePort(s, static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
}

// Changes nothing on the card. The machine is opened first, so a trace asked for by the
// environment catches the event.
void disableInterrupts() {
  screen();
  recordEvent("cli");
}

void enableInterrupts() {
  screen();
  recordEvent("sti");
}

uint8_t readMemoryByte(uint16_t segment, uint16_t offset) {
  const uint8_t value = loadByte(screen(), physicalOf(segment, offset));
  recordEvent("peek " + address(segment, offset) + " " + hex(value, 2));
  return value;
}

// The second offset wraps within the segment: a word at offset FFFF takes its high byte from
// offset 0000.
uint16_t readMemoryWord(uint16_t segment, uint16_t offset) {
  ScreenState& s = screen();
  const uint8_t low = loadByte(s, physicalOf(segment, offset));
  const uint8_t high = loadByte(s, physicalOf(segment, static_cast<uint16_t>(offset + 1)));
  const uint16_t value = static_cast<uint16_t>(low | (high << 8));
  recordEvent("peekw " + address(segment, offset) + " " + hex(value, 4));
  return value;
}

void writeMemoryByte(uint16_t segment, uint16_t offset, uint8_t value) {
  recordEvent("poke " + address(segment, offset) + " " + hex(value, 2));
  storeByte(screen(), physicalOf(segment, offset), value);
  screenChanged();
}

void copyToMemory(uint16_t segment, uint16_t offset, const uint8_t* source, size_t count) {
  ScreenState& s = screen();
  // The copy stops at the end of the segment instead of wrapping: from offset FF00 there is room
  // for 256 bytes, and a larger count is cut to that. The recording shows the cut count.
  const size_t room = 0x10000u - offset;
  if (count > room) count = room;
  recordEvent("copy " + address(segment, offset) + " " + std::to_string(count));
  for (size_t i = 0; i < count; ++i) {
    storeByte(s, physicalOf(segment, static_cast<uint16_t>(offset + i)), source[i]);
  }
  // Once for the whole block, so the generation rises by one call and not for each byte.
  screenChanged();
}
