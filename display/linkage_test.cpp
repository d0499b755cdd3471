// Which libraries each program loads: chromav itself neither a window system nor the terminal
// graphics library (a conversion loads neither), the window program SDL, the terminal monitor
// libchafa. Read from the programs' dynamic sections (readelf -d, which reads a program of any
// architecture), or from ldd where readelf is missing and the program is of this machine.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/testsupport.h"

namespace {

// The NEEDED entries of `program`'s dynamic section, one a line.
std::string neededLibraries(const std::string& program) {
  testsupport::TempDir dir;
  if (testsupport::havePeer("readelf")) {
    const testsupport::RunResult r = testsupport::runShell("readelf -d '" + program + "' | grep NEEDED", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
#ifdef CHROMAV_EMULATED
  ADD_FAILURE() << "readelf is needed to read a program of another architecture";
  return "";
#else
  const testsupport::RunResult r = testsupport::runShell("ldd '" + program + "'", dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
#endif
}

TEST(Linkage, OnlyTheMonitorsLoadWindowAndTerminalGraphicsLibraries) {
  struct Case {
    const char* what;
    const char* program;
    bool sdl, chafa;
  } cases[] = {
      {"chromav", CHROMAV_BINARY_FILE, false, false},
      {"chromav-monitor", CHROMAV_MONITOR_FILE, true, false},
      {"chromav-terminal", CHROMAV_TERMINAL_FILE, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string needed = neededLibraries(c.program);
    ASSERT_NE(needed.find("libc.so"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libSDL2") != std::string::npos, c.sdl) << needed;
    EXPECT_EQ(needed.find("libchafa") != std::string::npos, c.chafa) << needed;
    EXPECT_EQ(needed.find("libX11") != std::string::npos, false) << needed;
  }
}

}  // namespace
