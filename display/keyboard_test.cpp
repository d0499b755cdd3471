// The keyboard on a terminal: chromav switches it to non-canonical input without echo while it
// waits for a key, and puts it back when the wait ends, on a key and on a terminating signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/testsupport.h"

namespace {

using testsupport::TempDir;

// chromav -v on an image, with a fresh pseudo-terminal as its controlling terminal.
struct OnTerminal {
  pid_t pid = -1;
  int master = -1;
  termios before{};

  OnTerminal(const TempDir& dir, const std::string& image) {
    termios start{};
    ::cfmakeraw(&start);
    start.c_lflag |= ICANON | ECHO | ISIG;
    start.c_oflag |= OPOST;
    start.c_cc[VMIN] = 1;
    pid = ::forkpty(&master, nullptr, &start, nullptr);
    if (pid == 0) {
      ::setenv("CHROMAV_SCREEN", dir.file("screen").c_str(), 1);
      ::setenv("CHROMAV_MONITOR", "none", 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      ::execl(CHROMAV_BINARY, CHROMAV_BINARY, "-v", image.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::tcgetattr(master, &before);
  }
  ~OnTerminal() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }

  tcflag_t localFlags() {
    termios now{};
    ::tcgetattr(master, &now);
    return now.c_lflag;
  }

  // Waits until the terminal shows neither canonical input nor echo.
  bool keyModeTaken() {
    for (int i = 0; i < 200; ++i) {
      if ((localFlags() & (ICANON | ECHO)) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // The exit status, or 128 + the signal; -1 when it does not end within 10 seconds.
  int finish() {
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      char drain[256];
      while (::read(master, drain, sizeof(drain)) > 0) {
      }
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return -1;
  }
};

TEST(Keyboard, TerminalTakenForTheWaitAndPutBack) {
  TempDir dir;
  testsupport::writeFile(dir.file("a.raw"), testsupport::makeRaw(4, 4, testsupport::Bytes(48, 200)));
  struct Case {
    const char* what;
    int signal;     // 0: a key typed on the terminal ends the wait
    int wantStatus;
  } cases[] = {{"a key", 0, 0}, {"SIGTERM", SIGTERM, 128 + SIGTERM}, {"SIGINT", SIGINT, 128 + SIGINT},
               {"SIGHUP", SIGHUP, 128 + SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OnTerminal run(dir, "a.raw");
    ASSERT_GT(run.pid, 0);
    ASSERT_NE(run.before.c_lflag & ECHO, 0u);
    ASSERT_TRUE(run.keyModeTaken()) << "no key mode while waiting";
    if (c.signal == 0) {
      ASSERT_EQ(::write(run.master, "x", 1), 1);
    } else {
      ::kill(run.pid, c.signal);
    }
    ::fcntl(run.master, F_SETFL, O_NONBLOCK);
    EXPECT_EQ(run.finish(), c.wantStatus);
    const tcflag_t after = run.localFlags();
    EXPECT_EQ(after & (ICANON | ECHO), run.before.c_lflag & (ICANON | ECHO)) << "terminal not put back";
  }
}

}  // namespace
