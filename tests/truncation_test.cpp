// Every prefix of small valid files, one byte length after another, converted in process: each
// run ends with a picture (status 0) or with a message and status 255, never a crash, a hang or
// an access outside a buffer (the sanitizer build checks the last).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/pipeline.h"
#include "image/errorlatch.h"
#include "image/imageinfo.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

// The smallest seeds of a format, up to this many bytes in all: every prefix of larger sets is
// left to the fuzzers, as it would take too long.
constexpr size_t kSeedBytes = 9000;

// Standard error of the runs goes to a file, so that the messages can be checked without
// flooding the test log.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::FILE* f = std::freopen(path.c_str(), "w", stderr);
    ok_ = f != nullptr && saved_ >= 0;
  }
  ~StderrToFile() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// Runs the program once in process, as a fresh process would start.
int runInProcess(const std::vector<const char*>& args) {
  resetErrorLatch();
  imageInfo = ImageInfo{};
  conversionSettings = ConversionSettings{};
  return chromavMain(static_cast<int>(args.size()), args.data());
}

std::vector<std::filesystem::path> seedsOf(const std::string& format) {
  std::vector<std::filesystem::path> seeds;
  const std::filesystem::path dir = testsupport::sourceDir() + "/fuzz/corpus/" + format;
  if (!std::filesystem::is_directory(dir)) return seeds;
  std::vector<std::pair<uintmax_t, std::filesystem::path>> all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) all.emplace_back(entry.file_size(), entry.path());
  }
  std::sort(all.begin(), all.end());
  uintmax_t total = 0;
  for (const auto& [size, path] : all) {
    if (total + size > kSeedBytes) break;
    total += size;
    seeds.push_back(path);
  }
  return seeds;
}

// The last line of a failed run's messages says why: it is not the banner or a progress line.
bool endsWithAReason(const std::string& text) {
  std::string last;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (!line.empty()) last = line;
    start = end + 1;
  }
  for (const char* progress : {"Chromavelline (", "Reading ", "Writing ", "Saving image", "MacBinary file"}) {
    if (last.rfind(progress, 0) == 0) return false;
  }
  return !last.empty();
}

class EveryPrefix : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryPrefix, EndsWithAPictureOrAMessage) {
  const std::vector<std::filesystem::path> seeds = seedsOf(GetParam());
  ASSERT_FALSE(seeds.empty()) << "no seed files for " << GetParam() << " in fuzz/corpus";
  TempDir dir;
  const std::filesystem::path before = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const auto& seed : seeds) {
    const Bytes whole = testsupport::readFile(seed.string());
    for (size_t n = 0; n <= whole.size(); ++n) {
      testsupport::writeFile("in", testsupport::prefix(whole, n));
      int status = 0;
      {
        StderrToFile redirect("messages");
        ASSERT_TRUE(redirect.ok());
        status = runInProcess({"chromav", "-o", "-r", "in", "out.raw"});
      }
      const Bytes messages = testsupport::readFile("messages");
      const std::string text(messages.begin(), messages.end());
      ASSERT_TRUE(status == 0 || status == 255) << seed.filename() << " cut to " << n << ": " << status;
      if (status == 255) {
        EXPECT_TRUE(endsWithAReason(text)) << seed.filename() << " cut to " << n << ":\n" << text;
      } else {
        EXPECT_TRUE(testsupport::fileExists("out.raw")) << seed.filename() << " cut to " << n;
      }
      std::remove("out.raw");
    }
  }
  std::filesystem::current_path(before);
  for (const auto& name : dir.list()) {
    if (name == "tiffwarn.log") {
      // The TIFF module's warning log stays when it holds warnings, never empty.
      EXPECT_FALSE(testsupport::readFile(dir.file(name)).empty()) << "empty warning log left behind";
      continue;
    }
    EXPECT_TRUE(name == "in" || name == "messages") << "left behind: " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryPrefix,
                         ::testing::Values("raw", "gif", "jpeg", "tiff", "targa", "ilbm", "sun", "pcx", "pict"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
