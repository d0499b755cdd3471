#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "chromav-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string and holds
  // the real path afterwards. Throwing on failure keeps a test from working with a path that was
  // never created.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, which a destructor
  // must not do. A directory that cannot be removed is left behind silently.
  fs::remove_all(path_, ec);
}

// Names only, without descending into subdirectories. Directory iteration has no fixed order, so
// the sort is what lets tests compare the result with a literal list, which must itself be sorted.
std::vector<std::string> TempDir::list() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A missing file gives the same empty result as an empty one; use fileExists where the difference
// matters.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool fileExists(const std::string& path) { return fs::exists(path); }

// An n beyond the end gives all the bytes instead of reading past them.
Bytes prefix(const Bytes& bytes, size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(n, bytes.size())));
}

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens it again. it's becomes 'it'\''s', and an empty
// string becomes '', which still counts as an argument.
std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// The command is shell text and is inserted as it stands, so callers quote their own arguments.
// The streams go to a separate directory, so capturing adds no file to the listing of dir.
RunResult runCaptured(const std::string& command, const std::string& dir, const std::string& input) {
  TempDir capture;
  const std::string outPath = capture.file("out"), errPath = capture.file("err");
  // Without input the command reads end of file at once instead of waiting on the terminal of the
  // test run.
  std::string stdinPath = "/dev/null";
  if (!input.empty()) {
    stdinPath = capture.file("in");
    writeFile(stdinPath, Bytes(input.begin(), input.end()));
  }
  // The braces make the redirections cover the whole command, and a failed cd skips it. The
  // command must not end in & or in a comment, since " ; }" follows on the same line.
  const std::string full = "cd " + shellQuote(dir) + " && { " + command + " ; } <" + shellQuote(stdinPath) +
                           " >" + shellQuote(outPath) + " 2>" + shellQuote(errPath);
  const int raw = std::system(full.c_str());
  RunResult r;
  // An exit status passes through unchanged, such as 255. If a signal ended the shell the result
  // is 128 plus its number, so signal 9 gives 137.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

}  // namespace

// An empty value in env means that the variable is removed: DISPLAY with "" becomes -u DISPLAY,
// while TMP with /t becomes 'TMP=/t'. Variables not named are inherited from the test run.
RunResult runChromav(const std::vector<std::string>& args, const std::string& dir,
                     const std::map<std::string, std::string>& env, const std::string& input) {
  // env takes its -u options only before the first setting.
  std::string command = "env";
  for (const auto& [name, value] : env) {
    if (value.empty()) command.append(" -u ").append(name);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) command.append(" ").append(shellQuote(name + "=" + value));
  }
  command.append(" ").append(shellQuote(CHROMAV_BINARY));
  for (const auto& a : args) command.append(" ").append(shellQuote(a));
  return runCaptured(command, dir, input);
}

RunResult runShell(const std::string& command, const std::string& dir) { return runCaptured(command, dir, ""); }

std::string defaultMonitorSetting() {
#if defined(CHROMAV_EMULATED)
  return CHROMAV_MONITOR_BINARY;
#else
  return "";
#endif
}

// Asks the shell to look the program up without running it.
bool havePeer(const std::string& program) {
  const std::string cmd = "command -v " + shellQuote(program) + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// An unset or empty CI, "false" and "0" mean no; any other value means yes.
bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && ci[0] != '\0' && std::string(ci) != "false" && std::string(ci) != "0";
}

Bytes photoTarga(uint16_t width, uint16_t height, uint32_t seed) {
  Bytes b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8),
             static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8), 24, 0x20};
  const Bytes rgb = photoPixels(width, height, seed);
  for (size_t i = 0; i < rgb.size(); i += 3) b.insert(b.end(), {rgb[i + 2], rgb[i + 1], rgb[i]});
  return b;
}

// The sizes are stored high byte first, so a width of 300 becomes 1, 44. The pixel count is not
// checked against them.
Bytes makeRaw(uint16_t width, uint16_t height, const Bytes& pixels) {
  Bytes b(12 + pixels.size());
  const uint8_t head[12] = {'k', 'v', 'x', 'r', 'a', 'w', 0, 2,
                            static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
                            static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height)};
  std::copy(head, head + 12, b.begin());
  std::copy(pixels.begin(), pixels.end(), b.begin() + 12);
  return b;
}

// The same size and seed give the same bytes on each call, so separate runs can be compared.
// Ramps, a flat block, inverted patches and noise together give smooth areas, hard edges and many
// colours.
Bytes photoPixels(uint16_t width, uint16_t height, uint32_t seed) {
  Bytes p(static_cast<size_t>(width) * height * 3);
  // Xorshift never leaves a state of zero; the added constant gives seed 0 a usable start.
  uint32_t state = seed * 2654435761u + 12345u;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t i = (static_cast<size_t>(y) * width + x) * 3;
      // A picture one pixel wide has no ramp, and width - 1 would divide by zero.
      int r = width > 1 ? x * 255 / (width - 1) : 128;
      int g = height > 1 ? y * 255 / (height - 1) : 128;
      int b = (x + y) * 255 / (width + height);
      if (x > width / 2 && y < height / 3) { r = 230; g = 40; b = 60; }  // a sharp-edged block
      if ((x / 7 + y / 5) % 11 == 0) { b = 255 - b; }
      // Noise runs from -8 to 8 and is drawn once per pixel, so another draw would change every
      // later pixel.
      const int noise = static_cast<int>(next() % 17) - 8;
      // Without the clamp, 255 + 8 would wrap round to 7.
      p[i] = static_cast<uint8_t>(std::clamp(r + noise, 0, 255));
      p[i + 1] = static_cast<uint8_t>(std::clamp(g - noise, 0, 255));
      p[i + 2] = static_cast<uint8_t>(std::clamp(b + noise / 2, 0, 255));
    }
  }
  return p;
}

Bytes makePpm(uint16_t width, uint16_t height, const Bytes& pixels) {
  const std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  Bytes b(head.begin(), head.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

// Reads binary PPM (P6) and PGM (P5) with a maximum of 255. Anything else, or a file with too few
// pixel bytes, gives a default Picture; bytes after the pixels are ignored.
Picture parsePnm(const Bytes& file) {
  Picture pic;
  size_t pos = 0;
  auto skipSpace = [&]() {
    while (pos < file.size()) {
      if (file[pos] == '#') {
        while (pos < file.size() && file[pos] != '\n') ++pos;
      } else if (std::isspace(file[pos])) {
        ++pos;
      } else {
        break;
      }
    }
  };
  // Gives 0 where no digit follows, so a header that ends early fails the check of maxval.
  auto number = [&]() {
    skipSpace();
    int v = 0;
    while (pos < file.size() && std::isdigit(file[pos])) v = v * 10 + (file[pos++] - '0');
    return v;
  };
  if (file.size() < 2 || file[0] != 'P' || (file[1] != '6' && file[1] != '5')) return pic;
  const bool grey = file[1] == '5';
  pos = 2;
  const int w = number(), h = number(), maxval = number();
  // Exactly one whitespace byte ends the header. Skipping more would swallow leading pixels of
  // value 10 or 32.
  ++pos;
  if (maxval != 255) return pic;
  const size_t need = static_cast<size_t>(w) * h * (grey ? 1 : 3);
  if (file.size() < pos + need) return pic;
  pic.width = w;
  pic.height = h;
  if (grey) {
    for (size_t i = 0; i < need; ++i) {
      const uint8_t v = file[pos + i];
      // Grey is spread over three channels so that it compares with RGB pixels.
      pic.rgb.insert(pic.rgb.end(), {v, v, v});
    }
  } else {
    pic.rgb.assign(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos + need));
  }
  return pic;
}

// Reads the layout of makeRaw but does not check the signature. All bytes after the header are
// kept, so a wrong length shows up when the pixels are compared.
Picture parseRaw(const Bytes& file) {
  Picture pic;
  if (file.size() < 12) return pic;
  pic.width = file[8] << 8 | file[9];
  pic.height = file[10] << 8 | file[11];
  pic.rgb.assign(file.begin() + 12, file.end());
  return pic;
}

std::string sourceDir() { return CHROMAV_SOURCE_DIR; }
std::string corpusDir() { return std::string(CHROMAV_SOURCE_DIR) + "/../shared/corpus"; }

void expectSamePicture(const Picture& got, const Picture& want, const std::string& what) {
  // Stops here, because two failed decodes would otherwise compare as equal.
  ASSERT_GT(want.width, 0) << what << ": no reference picture";
  EXPECT_EQ(got.width, want.width) << what;
  EXPECT_EQ(got.height, want.height) << what;
  if (got.rgb != want.rgb) {
    // Finds the first difference, or the end of the shorter picture. At width 10, byte 95 is in
    // pixel 31, which is row 3.
    size_t i = 0;
    while (i < got.rgb.size() && i < want.rgb.size() && got.rgb[i] == want.rgb[i]) ++i;
    ADD_FAILURE() << what << ": pixels differ, first at byte " << i << " (row "
                  << (want.width > 0 ? i / 3 / static_cast<size_t>(want.width) : 0) << ")";
  }
}

// Leaves chromav.raw in dir, where a later listing will show it.
Picture chromavPixels(const TempDir& dir, const std::string& in) {
  const auto r = runChromav({"-o", "-r", in, "chromav.raw"}, dir.path());
  EXPECT_EQ(r.status, 0) << in << ": " << r.err;
  return parseRaw(readFile(dir.file("chromav.raw")));
}

// The command has to write a PNM file to its standard output. The redirection binds to the last
// command of a pipeline, which is the one that must produce the picture.
Picture peerDecode(const std::string& command, const TempDir& dir) {
  const auto r = runShell(command + " > peer.ppm", dir.path());
  EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  return parsePnm(readFile(dir.file("peer.ppm")));
}

void expectPeersDecodeTo(const std::vector<std::string>& peers, const TempDir& dir, int width, int height,
                         const Bytes& expected, const std::string& what) {
  for (const std::string& peer : peers) {
    const Picture pic = peerDecode(peer, dir);
    EXPECT_EQ(pic.width, width) << what << ", " << peer;
    EXPECT_EQ(pic.height, height) << what << ", " << peer;
    // Comparing inside EXPECT_TRUE keeps a failure from printing the pixel vectors.
    EXPECT_TRUE(pic.rgb == expected) << what << ", " << peer;
  }
}

Bytes testIndices(uint16_t width, uint16_t height, int colours) {
  Bytes px(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Every third row is one long run of the highest index up to its last two pixels; the other
      // rows vary. With 16 colours, x = 2 in row 1 gives 29 % 16 = 13. Colours must be from 1 to
      // 256 for the index to fit a byte.
      const int v = (y % 3 == 0 && x < width - 2) ? colours - 1 : (x * 7 + y * 13 + x * y) % colours;
      px[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(v);
    }
  }
  return px;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Palette distinctPalette() {
  Palette p{};
  for (int i = 0; i < 256; ++i) {
    // Red alone makes each entry unique. Blue wraps at 256, so entry 100 gets 300 - 256 = 44.
    p[static_cast<size_t>(i)] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(3 * i)};
  }
  return p;
}

}  // namespace testsupport
