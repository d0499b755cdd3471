// Helpers shared by the test suites: temporary directories, file contents, running the built
// binary the way a user would, and finding the peer programs used as references.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "image/imageinfo.h"

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> list() const;

 private:
  std::string path_;
};

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);
bool fileExists(const std::string& path);
// The first n bytes (all of them when there are fewer).
Bytes prefix(const Bytes& bytes, size_t n);
// `a` followed by `b`.
Bytes cat(Bytes a, const Bytes& b);
// A palette whose entries all differ: entry i is (i, 255 - i, 3i).
Palette distinctPalette();

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs build/chromav with `args` in `dir`, standard input from /dev/null (or `input`), and the
// environment plus `env` (an empty value removes the variable).
RunResult runChromav(const std::vector<std::string>& args, const std::string& dir,
                     const std::map<std::string, std::string>& env = {}, const std::string& input = "");
// What CHROMAV_MONITOR must be for chromav to start the window program it starts by default
// (chromav-monitor beside it): empty, that is unset; in a cross build the monitor's emulated
// command, since chromav running under the emulator cannot start a program of its own
// architecture itself.
std::string defaultMonitorSetting();
// Runs a shell command line in `dir`; standard output and error are captured.
RunResult runShell(const std::string& command, const std::string& dir);

// True when `program` is on PATH. requirePeer() fails the test in CI (CI set) and skips it elsewhere.
bool havePeer(const std::string& program);
#define REQUIRE_PEER(program)                                                        \
  do {                                                                               \
    if (!::testsupport::havePeer(program)) {                                         \
      if (::testsupport::inCi()) FAIL() << "peer program missing in CI: " << program; \
      GTEST_SKIP() << "peer program missing: " << program;                           \
    }                                                                                \
  } while (0)
bool inCi();

// A KVX raw file of the given pixels (red, green, blue per pixel, rows from the top).
Bytes makeRaw(uint16_t width, uint16_t height, const Bytes& pixels);
// Deterministic test pixels: smooth gradients, noise and a few sharp edges.
Bytes photoPixels(uint16_t width, uint16_t height, uint32_t seed = 1);
// A 24-bit uncompressed TARGA file of photoPixels, top row first.
Bytes photoTarga(uint16_t width, uint16_t height, uint32_t seed);

// A binary PPM (P6, maxval 255) and its pixels.
Bytes makePpm(uint16_t width, uint16_t height, const Bytes& pixels);
struct Picture {
  int width = 0;
  int height = 0;
  Bytes rgb;
};
// Reads P6 or P5 (grey expanded to red, green, blue) with maxval 255; empty picture on failure.
Picture parsePnm(const Bytes& file);
// Adds a test failure, naming `what` and the first differing row, unless the pictures are equal.
void expectSamePicture(const Picture& got, const Picture& want, const std::string& what);
// Palette indices below `colours` with long runs, isolated pixels and values at or above 0xC0:
// the patterns run-length coders have edge cases for.
Bytes testIndices(uint16_t width, uint16_t height, int colours);
// The pixels of a KVX raw file.
Picture parseRaw(const Bytes& file);

// The pixels the built binary decodes from `in` (a name inside `dir`), by a conversion to KVX raw
// ("chromav.raw" there). A failing run adds a test failure.
Picture chromavPixels(const TempDir& dir, const std::string& in);
// The pixels a peer decodes: runs the shell command `command` in `dir` with its standard output
// (a binary PNM) to "peer.ppm" there. A failing command adds a test failure.
Picture peerDecode(const std::string& command, const TempDir& dir);
// Decodes with each of `peers` (shell commands as for peerDecode) and adds a test failure,
// naming `what` and the peer, unless each gives `width` x `height` pixels equal to `expected`.
void expectPeersDecodeTo(const std::vector<std::string>& peers, const TempDir& dir, int width, int height,
                         const Bytes& expected, const std::string& what);

std::string sourceDir();
std::string corpusDir();  // the shared real-world files beside the repository, when present

}  // namespace testsupport
