#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

namespace {

using testsupport::runChromav;
using testsupport::TempDir;

const std::string kBanner = "Chromavelline (v1.1)\n";
const std::string kUsage = "usage:  chromav [-h28acdgijmopstuvwxz?] inFile [outFile] (-h for help)\n";

TEST(CommandLine, NoArgumentsPrintsBannerAndUsage) {
  TempDir dir;
  const auto r = runChromav({}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kBanner + kUsage);
  EXPECT_EQ(r.out, "");
}

}  // namespace
