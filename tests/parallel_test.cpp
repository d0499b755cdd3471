// Many runs at once in one directory with one TMP, the way a batch runs under a parallel runner:
// every output is exactly what the run gives alone, and no temporary file collides or remains.
#include <gtest/gtest.h>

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

}  // namespace
