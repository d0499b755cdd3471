#include "display/platform/keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "display/platform/emulator.h"

namespace {

enum class Input { Unknown, Terminal, Stream, Unusable };

Input input = Input::Unknown;
bool endOfInput = false;
termios savedTerminal{};
termios keyTerminal{};
volatile std::sig_atomic_t terminalChanged = 0;

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP};
struct sigaction previousAction[NSIG];

void putTerminalBack() {
  if (terminalChanged != 0) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    terminalChanged = 0;
  }
}

void takeTerminal() {
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &keyTerminal) == 0) terminalChanged = 1;
}

void onSignal(int signalNumber);

void install(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(signalNumber, &action, &previousAction[signalNumber]);
}

// Only async-signal-safe calls here: tcsetattr, write, sigaction, sigprocmask, raise.
void onSignal(int signalNumber) {
  const int savedErrno = errno;
  const bool hadTerminal = terminalChanged != 0;
  putTerminalBack();
  if (signalNumber == SIGTSTP) {
    // Stop with the terminal as the shell expects it; take it again when continued.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGTSTP, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGTSTP);
    struct sigaction again {};
    again.sa_handler = onSignal;
    sigemptyset(&again.sa_mask);
    ::sigaction(SIGTSTP, &again, nullptr);
    if (hadTerminal) takeTerminal();
    errno = savedErrno;
    return;
  }
  const struct sigaction& previous = previousAction[signalNumber];
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) {
    if (hadTerminal) takeTerminal();
    errno = savedErrno;
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL) {
    previous.sa_handler(signalNumber);  // e.g. the removal of temporary files; it ends the process
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signalNumber, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signalNumber);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signalNumber);
  errno = savedErrno;
}

void classifyInput() {
  if (input != Input::Unknown) return;
  if (::fcntl(STDIN_FILENO, F_GETFL) < 0) {
    input = Input::Unusable;
    return;
  }
  if (::isatty(STDIN_FILENO) == 0) {
    input = Input::Stream;
    return;
  }
  // The terminal monitor reads this terminal: its keys come through the key ring. Asked again
  // on every use, since the monitor may end before the wait does.
  if (terminalMonitorReads(STDIN_FILENO)) return;
  // A program in the background must leave the terminal alone (changing it would stop us).
  if (::tcgetpgrp(STDIN_FILENO) != ::getpgrp() || ::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    input = Input::Unusable;
    return;
  }
  keyTerminal = savedTerminal;
  keyTerminal.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  keyTerminal.c_cc[VMIN] = 1;
  keyTerminal.c_cc[VTIME] = 0;
  watchTerminalSignals();
  std::atexit(restoreKeyboard);
  takeTerminal();
  input = Input::Terminal;
}

bool inputUsable() {
  // A terminal taken before the terminal monitor came is left to it for as long as it reads.
  if (input == Input::Terminal && terminalMonitorReads(STDIN_FILENO)) return false;
  return (input == Input::Terminal || input == Input::Stream) && !endOfInput;
}

// Reads one byte from standard input if one is there now, or waits up to `timeoutMs` for it.
bool keyFromInput(int timeoutMs) {
  if (!inputUsable()) return false;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeoutMs);
  if (ready <= 0) return false;
  if ((p.revents & POLLNVAL) != 0) {
    endOfInput = true;
    return false;
  }
  char byte = 0;
  const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
  if (n == 1) return true;
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) endOfInput = true;
  return false;
}

bool keyFromWindow() { return emulatorIsOpen() && takeKey(emulatedScreen()); }

}  // namespace

bool pollKey() {
  if (emulatorIsOpen()) tendMonitors(false);
  if (keyFromWindow()) return true;
  classifyInput();
  return keyFromInput(0);
}

void waitForKey() {
  classifyInput();
  if (emulatorIsOpen()) {
    tendMonitors(true);
    if (!pictureSeen()) {
      std::fprintf(stderr, "chromav: nothing shows the picture: no window, no terminal, no capture "
                           "(CHROMAV_CAPTURE=file.png saves it)\n");
    }
  }
  for (;;) {
    if (emulatorIsOpen()) tendMonitors(false);
    if (keyFromWindow()) break;
    if (endOfInput) break;  // input that has ended (even during the band loop) counts as a key
    const bool window = monitorRunning();
    if (!inputUsable()) {
      if (!window) break;  // nothing could ever bring a key
      ::usleep(20000);
      continue;
    }
    // With a window to watch as well, look at it between short waits on standard input.
    if (keyFromInput(window ? 20 : 200)) break;
    if (endOfInput) break;
  }
  restoreKeyboard();
}

void restoreKeyboard() { putTerminalBack(); }

void watchTerminalSignals() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  for (int s : kWatchedSignals) install(s);
}
