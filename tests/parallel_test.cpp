// Many runs at once in one directory with one TMP, the way a batch runs under a parallel runner:
// every output is exactly what the run gives alone, and no temporary file collides or remains.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <string>
#include <vector>

#include "driver/formattable.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

// A MacBinary header in front of `data`, so that each run also makes a temporary copy.
Bytes wrapped(const Bytes& data) {
  Bytes b(128, 0);
  const std::string name = "pic";
  b[1] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), b.begin() + 2);
  const auto len = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) b[83 + static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (24 - 8 * i));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(ManyRunsAtOnce, GiveTheOutputsOfRunsAlone) {
  constexpr int kRuns = 32;
  // Output options that make temporary files: the unwrapped copy always, and the spool file of
  // a quantization pass where a palette writer exists.
  std::vector<std::string> options;
  for (const auto& [option, type] : std::vector<std::pair<std::string, FileType>>{
           {"-a", FT_TARGA}, {"-g", FT_GIF}, {"-s", FT_SUN}, {"-p", FT_PCX}, {"-i", FT_ILBM}, {"-r", FT_RAW}}) {
    if (formatModule(type)->writeHeader != nullptr) options.push_back(option);
  }
  ASSERT_FALSE(options.empty());
  TempDir dir, tmp, alone;
  std::string batch;
  for (int i = 0; i < kRuns; ++i) {
    const std::string in = "in" + std::to_string(i) + ".bin";
    const std::string out = "out" + std::to_string(i) + ".img";
    const auto w = static_cast<uint16_t>(40 + i), h = static_cast<uint16_t>(30 + 3 * i);
    const Bytes file = wrapped(testsupport::makeRaw(w, h, testsupport::photoPixels(w, h, 7u + static_cast<uint32_t>(i))));
    testsupport::writeFile(dir.file(in), file);
    testsupport::writeFile(alone.file(in), file);
    const std::string option = options[static_cast<size_t>(i) % options.size()];
    const auto r = testsupport::runChromav({option, in, out}, alone.path(), {{"TMP", alone.path()}});
    ASSERT_EQ(r.status, 0) << option << " " << in << "\n" << r.err;
    batch += "'" + std::string(CHROMAV_BINARY) + "' " + option + " " + in + " " + out + " 2>/dev/null </dev/null & ";
  }
  batch = "TMP='" + tmp.path() + "'; export TMP; " + batch + "wait";
  const auto r = testsupport::runShell(batch, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < kRuns; ++i) {
    const std::string out = "out" + std::to_string(i) + ".img";
    ASSERT_TRUE(testsupport::fileExists(dir.file(out))) << out;
    EXPECT_EQ(testsupport::readFile(dir.file(out)), testsupport::readFile(alone.file(out))) << out;
  }
  EXPECT_TRUE(tmp.list().empty());
  EXPECT_EQ(dir.list().size(), 2u * kRuns);
}

// The shell blocks of the README's "### Batches" section, in their order.
std::vector<std::string> batchRecipes() {
  const Bytes bytes = testsupport::readFile(testsupport::sourceDir() + "/README.md");
  const std::string readme(bytes.begin(), bytes.end());
  std::vector<std::string> recipes;
  size_t at = readme.find("\n### Batches\n");
  if (at == std::string::npos) return recipes;
  const size_t end = std::min(readme.find("\n#", at + 1), readme.size());
  while ((at = readme.find("```sh\n", at)) < end) {
    at += 6;
    const size_t close = readme.find("```", at);
    if (close == std::string::npos || close > end) break;
    recipes.push_back(readme.substr(at, close - at));
    at = close + 3;
  }
  return recipes;
}

TEST(BatchRecipes, ConvertEveryGoodFileOfAFolderAndNameTheBadOne) {
  REQUIRE_PEER("parallel");
  const std::vector<std::string> recipes = batchRecipes();
  ASSERT_EQ(recipes.size(), 2u) << "the README's batch section has a GNU parallel and an xargs recipe";
  const struct {
    const char* what;
    int status;                // of the recipe's last command: the job log's listing; xargs's 123
    std::string out, errHas;   // how the bad file is named
  } cases[] = {
      {"GNU parallel with its job log", 0, "chromav -o -g photos/p3b.tga 2>/dev/null\n", ""},
      {"xargs -P", 123, "", "failed: photos/p3b.tga\n"},
  };
  constexpr int kGood = 24;  // more than the runs started at once on most machines
  const std::string bin = std::string(CHROMAV_BINARY);
  const std::string path = bin.substr(0, bin.rfind('/'));
  TempDir alone;
  for (int i = 0; i < kGood; ++i) {
    testsupport::writeFile(alone.file("p" + std::to_string(i) + ".tga"), testsupport::photoTarga(30, 20, 40u + static_cast<uint32_t>(i)));
    ASSERT_EQ(testsupport::runChromav({"-g", "p" + std::to_string(i) + ".tga"}, alone.path()).status, 0);
  }
  for (size_t k = 0; k < recipes.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("photos").c_str(), 0700), 0);
    for (int i = 0; i < kGood; ++i) {
      testsupport::writeFile(dir.file("photos/p" + std::to_string(i) + ".tga"), testsupport::readFile(alone.file("p" + std::to_string(i) + ".tga")));
    }
    // Sorted between the good ones, so that runs remain to be started after it fails.
    testsupport::writeFile(dir.file("photos/p3b.tga"), Bytes(300, 0x55));
    // Run as a script of its own, as typed: its lines may end in comments.
    TempDir scripts;
    const std::string script = scripts.file("recipe.sh");
    testsupport::writeFile(script, Bytes(recipes[k].begin(), recipes[k].end()));
    const auto r = testsupport::runShell("PATH='" + path + "':\"$PATH\" sh '" + script + "'", dir.path());
    EXPECT_EQ(r.status, c.status) << recipes[k] << r.err;
    EXPECT_EQ(r.out, c.out);
    if (!c.errHas.empty()) {
      EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
    for (int i = 0; i < kGood; ++i) {
      const std::string gif = "p" + std::to_string(i) + ".gif";
      ASSERT_TRUE(testsupport::fileExists(dir.file("photos/" + gif))) << gif << " not converted";
      EXPECT_EQ(testsupport::readFile(dir.file("photos/" + gif)), testsupport::readFile(alone.file(gif))) << gif;
    }
    EXPECT_FALSE(testsupport::fileExists(dir.file("photos/p3b.gif")));
  }
}

}  // namespace
