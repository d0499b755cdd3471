// The emulated screen in a real window: under a virtual X server, the monitor program shows what
// chromav drew, exactly, keeps showing it after a -w run has ended, takes a key pressed in its
// window for a waiting chromav, and goes away when text mode is restored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "display/platform/screenstate.h"
#include "tests/support/testsupport.h"

// In window_keys.cpp, apart from Xlib's macros.
unsigned long windowByTitle(const std::string& display, const char* title);  // 0: none
bool pressKeyInWindow(const std::string& display, const char* title);

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

constexpr const char* WINDOW_TITLE = "chromav screen";

// A virtual X server of our own, on a display number it picks itself.
class VirtualServer {
 public:
  VirtualServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char text[32] = {};
    size_t got = 0;
    while (got < sizeof(text) - 1) {
      const ssize_t n = ::read(fds[0], text + got, sizeof(text) - 1 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (text[got - 1] == '\n') break;
    }
    ::close(fds[0]);
    if (got > 0) display_ = ":" + std::string(text, text[got - 1] == '\n' ? got - 1 : got);
  }
  ~VirtualServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

bool monitorHoldsLock(const std::string& screen) {
  const int fd = ::open(monitorLockPath(screen).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

template <typename Condition>
bool waitFor(Condition condition, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

uint8_t shown(uint8_t v) { return static_cast<uint8_t>(((v >> 2) * 255 + 31) / 63); }

TEST(ShowInWindow, WindowShowsTheScreenTakesAKeyAndEndsWithTextMode) {
  REQUIRE_PEER("Xvfb");
  REQUIRE_PEER("import");
  VirtualServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  TempDir dir;
  const std::string screen = dir.file("screen");
  // Colours of the uniform palette only, so the window must show them exactly.
  const uint16_t w = 200, h = 120;
  const uint8_t reds[7] = {0, 42, 85, 127, 170, 212, 255}, greens[9] = {0, 31, 63, 95, 127, 159, 191, 223, 255};
  Bytes pixels(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* c = pixels.data() + (static_cast<size_t>(y) * w + x) * 3;
      c[0] = reds[(x / 5) % 7];
      c[1] = greens[(y / 4) % 9];
      c[2] = static_cast<uint8_t>(85 * ((x + y) / 7 % 4));
    }
  }
  testsupport::writeFile(dir.file("a.raw"), testsupport::makeRaw(w, h, pixels));
  const std::map<std::string, std::string> env = {
      {"DISPLAY", server.display()}, {"WAYLAND_DISPLAY", ""}, {"CHROMAV_SCREEN", screen},
      {"CHROMAV_MONITOR", testsupport::defaultMonitorSetting()}, {"CHROMAV_CAPTURE", ""}, {"CHROMAV_ADAPTER", "paradise"}};

  // With -w chromav ends at once; the monitor it started keeps the picture up.
  const auto shownRun = testsupport::runChromav({"-v", "-w", "a.raw"}, dir.path(), env);
  ASSERT_EQ(shownRun.status, 0) << shownRun.err;
  ASSERT_TRUE(waitFor([&] { return monitorHoldsLock(screen); }, 30)) << "no monitor started";

  Bytes want(static_cast<size_t>(640) * 400 * 3, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        want[(static_cast<size_t>(y) * 640 + x) * 3 + c] = shown(pixels[(static_cast<size_t>(y) * w + x) * 3 + c]);
      }
    }
  }
  // The window may be mapped a moment before its first frame: look until it matches.
  unsigned long id = 0;
  ASSERT_TRUE(waitFor([&] { return (id = windowByTitle(server.display(), WINDOW_TITLE)) != 0; }, 30))
      << "no window";
  const std::string grab = "DISPLAY=" + server.display() + " timeout 20 import -window " + std::to_string(id) +
                           " -depth 8 window.ppm";
  testsupport::Picture window;
  const bool matched = waitFor(
      [&] {
        if (testsupport::runShell(grab, dir.path()).status != 0) return false;
        window = testsupport::parsePnm(testsupport::readFile(dir.file("window.ppm")));
        return window.width == 640 && window.height == 400 && window.rgb == want;
      },
      30);
  ASSERT_EQ(window.width, 640);
  ASSERT_EQ(window.height, 400);
  EXPECT_TRUE(matched) << "the window does not show the screen exactly";

  // A -z run draws beside the picture and waits; standard input is a pipe that stays silent, so
  // only the key pressed in the window can end the wait.
  std::string command = "{ sleep 60 & echo $! > sleep.pid; } | env -u WAYLAND_DISPLAY DISPLAY=" + server.display() +
                        " CHROMAV_SCREEN=" + screen + " CHROMAV_ADAPTER=paradise " + CHROMAV_BINARY + " -v -z300 a.raw";
  auto waiting = std::async(std::launch::async, [&] { return testsupport::runShell(command, dir.path()); });
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::timeout) << "chromav did not wait";
  EXPECT_TRUE(pressKeyInWindow(server.display(), WINDOW_TITLE));
  // Well before the silent pipe ends (60 s), so only the key can have ended the wait; generous
  // for a loaded machine.
  const bool ended = waiting.wait_for(std::chrono::seconds(45)) == std::future_status::ready;
  const Bytes sleepPid = testsupport::readFile(dir.file("sleep.pid"));
  if (!sleepPid.empty()) ::kill(std::stoi(std::string(sleepPid.begin(), sleepPid.end())), SIGTERM);
  ASSERT_TRUE(ended) << "the key in the window did not end the wait";
  const auto waited = waiting.get();
  EXPECT_EQ(waited.status, 0) << waited.err;

  // Text mode ends the picture, and with it the monitor.
  EXPECT_TRUE(waitFor([&] { return !monitorHoldsLock(screen); }, 30)) << "the monitor did not end";
}

}  // namespace
