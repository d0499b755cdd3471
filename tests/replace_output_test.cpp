// Outputs are replaced whole or not at all: for every writer, a run that fails (a cut input, a
// full disk, a directory that became read-only, SIGINT, SIGTERM, SIGKILL while a tall picture is
// written) leaves a file that was there byte for byte as it was and no temporary file behind
// (SIGKILL: the temporary is the only extra file); without a previous file the rows written stay
// under the output name. Then the places written in place or replaced through a link.
//
// The full disk and the read-only directory are small tmpfs mounts made by the test (root, or
// CAP_SYS_ADMIN): in CI a refused mount is a failure, elsewhere a skip.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "driver/formattable.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

struct Writer {
  const char* option;
  FileType type;
  const char* extension;
};
const Writer kWriters[] = {
    {"-r", FT_RAW, "raw"},  {"-g", FT_GIF, "gif"},  {"-j", FT_JPEG, "jpg"},
    {"-t", FT_TIFF, "tif"}, {"-a", FT_TARGA, "tga"}, {"-i", FT_ILBM, "lbm"},
    {"-s", FT_SUN, "ras"},  {"-p", FT_PCX, "pcx"},  {"-m", FT_PICT, "pic"},
};
void PrintTo(const Writer& w, std::ostream* os) { *os << w.option << " (" << formatModule(w.type)->name << ")"; }

// The previous file: not a picture, only bytes that must survive.
Bytes previousBytes() {
  Bytes b(1000);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

bool isTemporaryName(const std::string& name) {
  return std::regex_match(name, std::regex("\\..+\\.chromav-[A-Za-z0-9]{6}"));
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A tmpfs mounted on a fresh directory for the test's lifetime.
class ScratchMount {
 public:
  explicit ScratchMount(const std::string& options) {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~ScratchMount() {
    if (mounted_ && ::umount2(dir_.path().c_str(), 0) != 0) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const TempDir& dir() const { return dir_; }
  bool makeReadOnly() {
    return ::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }

 private:
  TempDir dir_;  // outlives the mount
  bool mounted_ = false;
  std::string error_;
};

#define REQUIRE_MOUNTED(m)                                                                         \
  do {                                                                                             \
    if (!(m).mounted()) {                                                                          \
      if (::testsupport::inCi()) FAIL() << "cannot mount a tmpfs (root or CAP_SYS_ADMIN needed): " << (m).error(); \
      GTEST_SKIP() << "cannot mount a tmpfs: " << (m).error();                                     \
    }                                                                                              \
  } while (0)

// The inputs, made once per test program when first used: a palette picture and its first
// half, and a tall true-colour picture that takes long enough to write for a signal to arrive in
// the middle.
class Inputs {
 public:
  static const Inputs& get() {
    static const Inputs inputs;
    return inputs;
  }
  std::string pcx() const { return dir_.file("pic.pcx"); }
  std::string cutPcx() const { return dir_.file("cut.pcx"); }
  std::string tall() const {
    static const bool made = writeTall(dir_.file("tall.raw"), 2720, 30000);
    EXPECT_TRUE(made);
    return dir_.file("tall.raw");
  }

 private:
  Inputs() {
    testsupport::writeFile(dir_.file("photo.raw"),
                           testsupport::makeRaw(1000, 400, testsupport::photoPixels(1000, 400)));
    const auto r = testsupport::runChromav({"-p", "photo.raw", "pic.pcx"}, dir_.path());
    if (r.status != 0) ADD_FAILURE() << "making the PCX input failed:\n" << r.err;
    const Bytes whole = testsupport::readFile(pcx());
    testsupport::writeFile(cutPcx(), testsupport::prefix(whole, whole.size() / 2));
  }
  // Rows of gradients and noise, written as they are made.
  static bool writeTall(const std::string& path, uint16_t width, uint16_t height) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f) return false;
    const uint8_t head[12] = {'k', 'v', 'x', 'r', 'a', 'w', 0, 2, static_cast<uint8_t>(width >> 8),
                              static_cast<uint8_t>(width), static_cast<uint8_t>(height >> 8),
                              static_cast<uint8_t>(height)};
    bool ok = std::fwrite(head, 1, sizeof head, f.get()) == sizeof head;
    std::vector<uint8_t> row(3 * static_cast<size_t>(width));
    uint32_t state = 2463534242u;
    for (uint32_t y = 0; y < height && ok; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        row[3 * x] = static_cast<uint8_t>(x / 11 + (state & 15));
        row[3 * x + 1] = static_cast<uint8_t>(y / 118 + ((state >> 4) & 15));
        row[3 * x + 2] = static_cast<uint8_t>((x + y) / 128 + ((state >> 8) & 7));
      }
      ok = std::fwrite(row.data(), 1, row.size(), f.get()) == row.size();
    }
    return std::fclose(f.release()) == 0 && ok;
  }
  TempDir dir_;
};

// chromav started as its own process, so that a signal can be sent to it in the middle.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& dir, const std::string& tmp) {
    const std::string errPath = capture_.file("err");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(err, 1);
      ::dup2(err, 2);
      ::setenv("TMP", tmp.c_str(), 1);
      std::vector<char*> argv;
      std::string program = CHROMAV_BINARY;
      argv.push_back(program.data());
      std::vector<std::string> copies(args);
      for (auto& a : copies) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  void signal(int number) const { ::kill(pid_, number); }
  // The status as a shell reports it: 128 + the signal's number for a run ended by a signal.
  int wait() {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
  }
  bool running() const {
    int raw = 0;
    return ::waitpid(pid_, &raw, WNOHANG) == 0;
  }
  std::string err() const {
    const Bytes b = testsupport::readFile(capture_.file("err"));
    return std::string(b.begin(), b.end());
  }

 private:
  TempDir capture_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

// The temporary output in `dir` once it holds at least `bytes` (so bands have reached it), or
// empty when the run ends or a minute passes first.
std::string awaitTemporary(const Child& child, const TempDir& dir, uintmax_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (isTemporaryName(name) && std::filesystem::file_size(entry.path(), ec) >= bytes && !ec) return name;
    }
    if (!child.running()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

enum class Failure { CutInput, DiskFull, ReadOnlyDirectory, Sigint, Sigterm, Sigkill };

struct FailureCase {
  Failure failure;
  const char* what;
  int status;
  bool rowsStay;  // without a previous file, the rows written stay under the output name
};
const FailureCase kFailures[] = {
    {Failure::CutInput, "cut input", 255, true},
    {Failure::DiskFull, "full disk", 255, true},
    {Failure::ReadOnlyDirectory, "read-only directory", 255, false},
    {Failure::Sigint, "SIGINT", 128 + SIGINT, true},
    {Failure::Sigterm, "SIGTERM", 128 + SIGTERM, true},
    {Failure::Sigkill, "SIGKILL", 128 + SIGKILL, false},
};

class FailedRun : public ::testing::TestWithParam<Writer> {};

// One failure, with and without a previous file.
void checkFailure(const Writer& w, const FailureCase& c) {
  ASSERT_NE(formatModule(w.type)->writeHeader, nullptr) << "no writer for " << w.option;
  const Inputs& inputs = Inputs::get();
  const std::string output = std::string("out.") + w.extension;
  for (const bool previous : {false, true}) {
    SCOPED_TRACE(std::string(c.what) + (previous ? ", with a previous file" : ", no previous file"));
    // The output's directory: a tmpfs for the full disk and the read-only directory.
    std::unique_ptr<ScratchMount> mount;
    std::unique_ptr<TempDir> plain;
    if (c.failure == Failure::DiskFull || c.failure == Failure::ReadOnlyDirectory) {
      mount = std::make_unique<ScratchMount>("size=16k");
      REQUIRE_MOUNTED(*mount);
    } else {
      plain = std::make_unique<TempDir>();
    }
    const TempDir& dir = mount ? mount->dir() : *plain;
    TempDir tmp;
    if (previous) testsupport::writeFile(dir.file(output), previousBytes());
    if (c.failure == Failure::ReadOnlyDirectory) {
      ASSERT_TRUE(mount->makeReadOnly()) << std::strerror(errno);
    }

    const bool signalled = c.failure == Failure::Sigint || c.failure == Failure::Sigterm || c.failure == Failure::Sigkill;
    const std::string input = c.failure == Failure::CutInput ? inputs.cutPcx() : signalled ? inputs.tall() : inputs.pcx();
    Child child({"-o", w.option, input, output}, dir.path(), tmp.path());
    ASSERT_TRUE(child.started());
    std::string temporary;
    if (signalled) {
      temporary = awaitTemporary(child, dir, 64 * 1024);
      ASSERT_FALSE(temporary.empty()) << "the run ended before its output reached 64 KiB:\n" << child.err();
      child.signal(c.failure == Failure::Sigint ? SIGINT : c.failure == Failure::Sigterm ? SIGTERM : SIGKILL);
    }
    const int status = child.wait();
    const std::string err = child.err();
    EXPECT_EQ(status, c.status) << err;

    std::vector<std::string> expected;
    if (previous || c.rowsStay) expected.push_back(output);
    if (c.failure == Failure::Sigkill) expected.insert(expected.begin(), temporary);  // sorted: '.' first
    EXPECT_EQ(dir.list(), expected) << err;
    EXPECT_TRUE(tmp.list().empty()) << err;
    if (previous) {
      EXPECT_EQ(testsupport::readFile(dir.file(output)), previousBytes()) << "the previous file changed\n" << err;
    } else if (c.rowsStay) {
      EXPECT_FALSE(testsupport::readFile(dir.file(output)).empty()) << "no rows kept\n" << err;
    }
    // A failure with its message says that the previous file is still there; a signal ends silently.
    const std::string kept = "The existing file " + output + " was kept\n";
    const bool sayKept = previous && !signalled && c.failure != Failure::ReadOnlyDirectory;
    EXPECT_EQ(endsWith(err, "\n" + kept), sayKept) << err;
    if (sayKept) {
      EXPECT_EQ(err.find(kept), err.size() - kept.size()) << "said once";
    }
  }
}

TEST_P(FailedRun, CutInput) { checkFailure(GetParam(), kFailures[0]); }
TEST_P(FailedRun, FullDisk) { checkFailure(GetParam(), kFailures[1]); }
TEST_P(FailedRun, ReadOnlyDirectory) { checkFailure(GetParam(), kFailures[2]); }
TEST_P(FailedRun, Signals) {
  for (const FailureCase& c : {kFailures[3], kFailures[4], kFailures[5]}) checkFailure(GetParam(), c);
}

INSTANTIATE_TEST_SUITE_P(Writers, FailedRun, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.option + 1); });

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class Replacing : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::writeFile(dir.file("in.raw"), picture);
  }
  testsupport::RunResult convert(const std::string& output, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"-o", "-r"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("in.raw");
    args.push_back(output);
    return testsupport::runChromav(args, dir.path());
  }
  const Bytes picture = testsupport::makeRaw(30, 20, testsupport::photoPixels(30, 20));
  TempDir dir;
};

TEST_F(Replacing, ASymbolicLinkStaysALinkAndItsTargetIsReplaced) {
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  testsupport::writeFile(dir.file("sub/target.raw"), previousBytes());
  ASSERT_EQ(::symlink("sub/target.raw", dir.file("link.raw").c_str()), 0);
  const auto r = convert("link.raw");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISLNK(statOf(dir.file("link.raw")).st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(dir.file("link.raw")), "sub/target.raw");
  EXPECT_EQ(testsupport::readFile(dir.file("sub/target.raw")), picture);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.raw", "link.raw", "sub"}));
  std::vector<std::string> inSub;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("sub"))) inSub.push_back(e.path().filename());
  EXPECT_EQ(inSub, std::vector<std::string>{"target.raw"});
}

TEST_F(Replacing, AFileWithTwoNamesIsWrittenInPlace) {
  testsupport::writeFile(dir.file("a.raw"), previousBytes());
  ASSERT_EQ(::link(dir.file("a.raw").c_str(), dir.file("b.raw").c_str()), 0);
  const ino_t inode = statOf(dir.file("a.raw")).st_ino;
  const auto r = convert("a.raw");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(statOf(dir.file("a.raw")).st_ino, inode);
  EXPECT_EQ(testsupport::readFile(dir.file("b.raw")), picture) << "the other name sees the new picture";
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.raw", "b.raw", "in.raw"}));
}

TEST_F(Replacing, TheNewFileGetsTheOldModeOrTheUsualOne) {
  testsupport::writeFile(dir.file("old.raw"), previousBytes());
  ASSERT_EQ(::chmod(dir.file("old.raw").c_str(), 0640), 0);
  const ino_t inode = statOf(dir.file("old.raw")).st_ino;
  auto r = convert("old.raw");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(statOf(dir.file("old.raw")).st_mode & 07777, 0640u);
  EXPECT_NE(statOf(dir.file("old.raw")).st_ino, inode) << "replaced, not rewritten";
  EXPECT_EQ(testsupport::readFile(dir.file("old.raw")), picture);

  // A new file, complete or only the rows of a failed run, gets 0666 less the umask.
  Bytes cut = picture;
  cut.resize(cut.size() - 100);
  testsupport::writeFile(dir.file("cut.raw"), cut);
  const mode_t saved = ::umask(027);
  r = convert("new.raw");
  const auto failed = testsupport::runChromav({"-r", "cut.raw", "part.raw"}, dir.path());
  ::umask(saved);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(statOf(dir.file("new.raw")).st_mode & 07777, 0640u);
  EXPECT_EQ(failed.status, 255) << failed.err;
  EXPECT_EQ(statOf(dir.file("part.raw")).st_mode & 07777, 0640u);
  EXPECT_EQ(testsupport::readFile(dir.file("part.raw")), testsupport::prefix(cut, 12 + 30 * 3 * 16)) << "two bands";
}

TEST_F(Replacing, ADeviceIsWrittenInPlace) {
  const auto r = convert("/dev/null", {"-g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISCHR(statOf("/dev/null").st_mode));
  for (const auto& e : std::filesystem::directory_iterator("/dev")) {
    EXPECT_FALSE(isTemporaryName(e.path().filename())) << e.path();
  }
  EXPECT_EQ(r.err.find("temporary"), std::string::npos) << r.err;
}

// A directory that can hold no new file (here: a tmpfs without a free inode) while its file can
// be written: the file is written in place after one warning.
TEST_F(Replacing, ADirectoryWithoutRoomForANewFileIsWrittenInPlaceAfterAWarning) {
  ScratchMount full("size=1m,nr_inodes=2");  // the directory and one file
  REQUIRE_MOUNTED(full);
  const std::string out = full.dir().file("out.raw");
  testsupport::writeFile(out, previousBytes());
  ASSERT_EQ(testsupport::readFile(out), previousBytes());
  const ino_t inode = statOf(out).st_ino;
  const auto r = convert(out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::readFile(out), picture);
  EXPECT_EQ(statOf(out).st_ino, inode);
  const std::string warning = "Can't create a temporary file beside " + out + " (No space left on device): writing it in place\n";
  EXPECT_EQ(r.err, "Chromavelline (v1.1)\nReading Raw file in.raw\nWriting Raw file " + out + "\n" + warning +
                       "Saving image...\n");
  EXPECT_EQ(full.dir().list(), std::vector<std::string>{"out.raw"});
}

// A run that fails after the writer made its file but before any band: nothing new is left, and
// the previous file is kept.
TEST_F(Replacing, AFailureBeforeTheFirstBandLeavesThePreviousFile) {
  const Bytes cutTiff = {'I', 'I', 42, 0, 0x00, 0x10, 0x00, 0x00};  // its directory lies past the end
  testsupport::writeFile(dir.file("cut.tif"), cutTiff);
  testsupport::writeFile(dir.file("old.gif"), previousBytes());
  const auto r = testsupport::runChromav({"-o", "-g", "cut.tif", "old.gif"}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(endsWith(r.err, "\nTIFFFetchDirectory: Can not read TIFF directory count.\n"
                              "The existing file old.gif was kept\n"))
      << r.err;
  EXPECT_EQ(testsupport::readFile(dir.file("old.gif")), previousBytes());
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"cut.tif", "in.raw", "old.gif"}));
}

}  // namespace
