// The terminal monitor in a real terminal: chromav -v in xterm emulating a VT340 (which answers
// the device attributes with sixel) under a virtual X server, and a screenshot of the server
// (xwd) in which the picture must be found at the screen's full size, pixel for pixel. The
// picture's colours survive the 6-bit DAC and sixel's percentages exactly, so exact comparison
// is possible.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "display/display_testing.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

// A process started by the test, ended (and reaped) on every path.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = ::open("/dev/null", O_RDONLY);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (null >= 0) ::dup2(null, 0);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
};

std::string fileText(const std::string& path) {
  const Bytes b = testsupport::readFile(path);
  return std::string(b.begin(), b.end());
}

bool exists(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0;
}

// A display number no X server uses.
int freeDisplay() {
  for (int n = 90 + static_cast<int>(::getpid() % 50); n < 400; ++n) {
    if (!exists("/tmp/.X11-unix/X" + std::to_string(n)) && !exists("/tmp/.X" + std::to_string(n) + "-lock")) return n;
  }
  return -1;
}

// An XWD screenshot (ZPixmap, 24 or 32 bits a pixel) as red, green, blue.
struct Shot {
  int width = 0, height = 0;
  Bytes rgb;
};
bool parseXwd(const Bytes& file, Shot& shot, std::string& problem) {
  auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(file[at]) << 24 | static_cast<uint32_t>(file[at + 1]) << 16 |
           static_cast<uint32_t>(file[at + 2]) << 8 | file[at + 3];
  };
  if (file.size() < 100) {
    problem = "short XWD file";
    return false;
  }
  const uint32_t headerSize = be32(0), format = be32(8), width = be32(16), height = be32(20), byteOrder = be32(28);
  const uint32_t bitsPerPixel = be32(44), bytesPerLine = be32(48), redMask = be32(56), greenMask = be32(60),
                 blueMask = be32(64), colours = be32(76);
  if (be32(4) != 7 || format != 2 || (bitsPerPixel != 32 && bitsPerPixel != 24) || width == 0 || height == 0 ||
      width > 10000 || height > 10000) {
    problem = "an XWD file this test does not read";
    return false;
  }
  const size_t start = static_cast<size_t>(headerSize) + static_cast<size_t>(colours) * 12;
  if (file.size() < start + static_cast<size_t>(bytesPerLine) * height) {
    problem = "XWD file cut short";
    return false;
  }
  auto shiftOf = [](uint32_t mask) {
    int s = 0;
    while (mask != 0 && (mask & 1) == 0) {
      mask >>= 1;
      ++s;
    }
    return s;
  };
  shot.width = static_cast<int>(width);
  shot.height = static_cast<int>(height);
  shot.rgb.resize(static_cast<size_t>(width) * height * 3);
  const size_t bytes = bitsPerPixel / 8;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = file.data() + start + static_cast<size_t>(y) * bytesPerLine + x * bytes;
      uint32_t v = 0;
      for (size_t k = 0; k < bytes; ++k) {
        v |= static_cast<uint32_t>(byteOrder == 0 ? p[k] : p[bytes - 1 - k]) << (8 * k);
      }
      uint8_t* o = shot.rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
      o[0] = static_cast<uint8_t>((v & redMask) >> shiftOf(redMask));
      o[1] = static_cast<uint8_t>((v & greenMask) >> shiftOf(greenMask));
      o[2] = static_cast<uint8_t>((v & blueMask) >> shiftOf(blueMask));
    }
  }
  return true;
}

// Where the whole `want` (w x h) stands in the screenshot pixel for pixel; false when nowhere.
// `best` tells how many pixels of the best place found agree.
bool findPicture(const Shot& shot, const Bytes& want, int w, int h, int& atX, int& atY, long& best) {
  best = 0;
  for (int y = 0; y + h <= shot.height; ++y) {
    for (int x = 0; x + w <= shot.width; ++x) {
      // The first row's first pixels pick the candidates.
      bool candidate = true;
      for (int k = 0; k < 16 && candidate; ++k) {
        candidate = std::equal(want.begin() + k * 3, want.begin() + k * 3 + 3,
                               shot.rgb.begin() + (static_cast<std::ptrdiff_t>(y) * shot.width + x + k) * 3);
      }
      if (!candidate) continue;
      long same = 0;
      for (int yy = 0; yy < h; ++yy) {
        for (int xx = 0; xx < w; ++xx) {
          const size_t s = (static_cast<size_t>(y + yy) * shot.width + x + xx) * 3;
          const size_t p = (static_cast<size_t>(yy) * w + xx) * 3;
          if (shot.rgb[s] == want[p] && shot.rgb[s + 1] == want[p + 1] && shot.rgb[s + 2] == want[p + 2]) ++same;
        }
      }
      if (same > best) {
        best = same;
        atX = x;
        atY = y;
      }
      if (same == static_cast<long>(w) * h) return true;
    }
  }
  return false;
}

TEST(RealTerminal, XtermAsVt340ShowsTheScreenPixelForPixel) {
  for (const char* program : {"Xvfb", "xterm", "xwd"}) {
    if (!testsupport::havePeer(program)) {
      FAIL() << program << " cannot start: it is not installed (scripts/setup test installs it)";
    }
  }
  const int display = freeDisplay();
  ASSERT_GT(display, 0) << "Xvfb cannot start: no free display number";
  const std::string name = ":" + std::to_string(display);
  TempDir dir;
  const Palette palette = displaytesting::exactPalette();
  const Bytes indices = displaytesting::exactIndices();
  const Bytes screen = displaytesting::shownPixels(indices, palette);
  testsupport::writeFile(dir.file("exact.ras"), displaytesting::makeSun8(640, 400, indices, palette));

  Process server({"Xvfb", name, "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, dir.file("xvfb.log"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!exists("/tmp/.X11-unix/X" + std::to_string(display)) && std::chrono::steady_clock::now() < deadline &&
         server.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(server.running() && exists("/tmp/.X11-unix/X" + std::to_string(display)))
      << "Xvfb cannot start on " << name << ": " << fileText(dir.file("xvfb.log"));

  // The run inside the terminal: the terminal view forced over the display server xterm names,
  // the terminal's own answers deciding the protocol.
  std::ofstream script(dir.file("run.sh"));
  script << "unset KITTY_WINDOW_ID TERM_PROGRAM GHOSTTY_RESOURCES_DIR KONSOLE_VERSION CHROMAV_TERMINAL "
            "CHROMAV_CAPTURE CHROMAV_ADAPTER CHROMAV_8514 CHROMAV_VIDEO_TRACE COLORTERM\n"
         << "export CHROMAV_MONITOR=terminal CHROMAV_SCREEN='" << dir.file("screen") << "' CHROMAV_TERMINAL_MONITOR='"
         << CHROMAV_TERMINAL_BINARY << "'\n"
         << "cd '" << dir.path() << "'\n"
         << "'" << CHROMAV_BINARY << "' -v exact.ras 2>>chromav.log\n"
         << "echo status $? >>chromav.log\n"
         << "sleep 60\n";
  script.close();
  Process terminal({"xterm", "-display", name, "-ti", "vt340", "-geometry", "120x40+0+0", "-b", "0", "-xrm",
                    "XTerm*decTerminalID: vt340", "-xrm", "XTerm*numColorRegisters: 256", "-xrm",
                    "XTerm*maxGraphicSize: 1024x768", "-xrm", "XTerm*allowWindowOps: true", "-e", "sh",
                    dir.file("run.sh")},
                   dir.file("xterm.log"));
  // Screenshots until the picture is there (or the time is up).
  Shot shot;
  std::string problem;
  bool found = false;
  int atX = -1, atY = -1;
  long best = 0;
  for (int attempt = 0; attempt < 60 && !found; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!terminal.running()) break;
    const testsupport::RunResult r =
        testsupport::runShell("xwd -root -silent -display " + name + " > shot.xwd", dir.path());
    if (r.status != 0) {
      problem = "xwd: " + r.err;
      continue;
    }
    if (!parseXwd(testsupport::readFile(dir.file("shot.xwd")), shot, problem)) continue;
    found = findPicture(shot, screen, 640, 400, atX, atY, best);
  }
  ASSERT_TRUE(terminal.running() || found) << "xterm cannot start or ended: " << fileText(dir.file("xterm.log"))
                                           << fileText(dir.file("chromav.log"));
  EXPECT_TRUE(found) << problem << "; the best place (" << atX << ", " << atY << ") of the " << shot.width << " x "
                     << shot.height << " screenshot has " << best << " of 256000 pixels right; chromav said: "
                     << fileText(dir.file("chromav.log"));
  // The picture sits in the terminal's text area: the top-left corner of the window's cells.
  if (found) {
    EXPECT_LT(atX, 16);
    EXPECT_LT(atY, 16);
  }
}

}  // namespace
