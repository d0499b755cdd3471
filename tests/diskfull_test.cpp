// Failing disks and unusable places: every writer reports a full disk with status 255, and no
// run leaves a temporary file behind in TMP or the current directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/formattable.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

const std::string kFull = "/dev/full";

struct Writer {
  const char* option;
  FileType type;
};
const Writer kWriters[] = {
    {"-r", FT_RAW}, {"-g", FT_GIF}, {"-j", FT_JPEG}, {"-t", FT_TIFF}, {"-a", FT_TARGA},
    {"-i", FT_ILBM}, {"-s", FT_SUN}, {"-p", FT_PCX}, {"-m", FT_PICT},
};

// How the test lists show a writer: its option and its format, not the bytes of the struct.
void PrintTo(const Writer& w, std::ostream* os) { *os << w.option << " (" << formatModule(w.type)->name << ")"; }

// The last non-empty line of the messages.
std::string lastLine(const std::string& text) {
  std::string last;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) last = text.substr(start, end - start);
    start = end + 1;
  }
  return last;
}

void expectNothingLeft(const TempDir& dir, const std::vector<std::string>& kept, const std::string& what) {
  EXPECT_EQ(dir.list(), kept) << what;
}

class DiskFull : public ::testing::TestWithParam<Writer> {};

TEST_P(DiskFull, IsAFailureWithAMessage) {
  const Writer w = GetParam();
  ASSERT_NE(formatModule(w.type)->writeHeader, nullptr) << "no writer for " << w.option;
  TempDir dir, tmp;
  // Tall enough that every writer's buffers spill before the close.
  testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(200, 300, testsupport::photoPixels(200, 300)));
  const std::vector<std::vector<std::string>> runs = {
      {"-o", w.option, "in.raw", kFull},
      {"-o", w.option, "-8", "-c", "16", "in.raw", kFull},
  };
  for (const auto& args : runs) {
    std::string what = w.option;
    for (const auto& a : args) what += " " + a;
    const auto r = testsupport::runChromav(args, dir.path(), {{"TMP", tmp.path()}});
    EXPECT_EQ(r.status, 255) << what << "\n" << r.err;
    const std::string last = lastLine(r.err);
    EXPECT_TRUE(last.find("Saving image") == std::string::npos && last.rfind("Writing ", 0) != 0 && !last.empty())
        << what << ": no reason given:\n" << r.err;
    expectNothingLeft(dir, {"in.raw"}, what);
    expectNothingLeft(tmp, {}, what);
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, DiskFull, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.option + 1); });

// Places that cannot be written or read, for every output format.
TEST(UnusablePlaces, AreRefusedWithAMessage) {
  TempDir dir, tmp;
  testsupport::writeFile(dir.file("in.raw"), testsupport::makeRaw(5, 4, testsupport::photoPixels(5, 4)));
  testsupport::writeFile(dir.file("locked.raw"), testsupport::makeRaw(5, 4, testsupport::photoPixels(5, 4)));
  ASSERT_EQ(::mkdir(dir.file("ro").c_str(), 0555), 0);
  ASSERT_EQ(::mkdir(dir.file("d.out").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.file("locked.raw").c_str(), 0), 0);
  const bool root = ::geteuid() == 0;  // root writes into read-only directories and reads anything
  for (const Writer& w : kWriters) {
    ASSERT_NE(formatModule(w.type)->writeHeader, nullptr) << "no writer for " << w.option;
    struct Case {
      std::string what;
      std::vector<std::string> args;
      bool applies;
    };
    const Case cases[] = {
        {"missing output directory", {"-o", w.option, "in.raw", "no/such/dir/out"}, true},
        {"read-only output directory", {"-o", w.option, "in.raw", "ro/out"}, !root},
        {"output is a directory", {"-o", w.option, "in.raw", "d.out"}, true},
        {"unreadable input", {"-o", w.option, "locked.raw", "out"}, !root},
    };
    for (const auto& c : cases) {
      if (!c.applies) continue;
      const std::string what = std::string(w.option) + " " + c.what;
      const auto r = testsupport::runChromav(c.args, dir.path(), {{"TMP", tmp.path()}});
      EXPECT_EQ(r.status, 255) << what << "\n" << r.err;
      EXPECT_FALSE(lastLine(r.err).empty()) << what;
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"d.out", "in.raw", "locked.raw", "ro"})) << what << "\n" << r.err;
      EXPECT_TRUE(tmp.list().empty()) << what;
    }
  }
  ::chmod(dir.file("locked.raw").c_str(), 0600);
  ::chmod(dir.file("ro").c_str(), 0755);
}

}  // namespace
