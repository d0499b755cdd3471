// Files past the reach of 32-bit offsets: a picture followed by more than 4 GiB of other bytes
// (a sparse file, so that nothing large is written) reads as the picture alone does, on 32-bit
// systems too, where a size or an offset in a 32-bit long or off_t would fail or wrap.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

TEST(LargeFiles, APictureFollowedByMoreThanFourGibibytesReadsAsItself) {
  TempDir dir;
  const Bytes picture = testsupport::makeRaw(5, 3, testsupport::photoPixels(5, 3));
  testsupport::writeFile(dir.file("small.raw"), picture);
  testsupport::writeFile(dir.file("large.raw"), picture);
  const int64_t largeSize = (int64_t{5} << 30) + 7;
  ASSERT_EQ(::truncate(dir.file("large.raw").c_str(), static_cast<off_t>(largeSize)), 0)
      << "this file system cannot hold a sparse file of 5 GiB";

  const auto small = testsupport::runChromav({"-x", "small.raw"}, dir.path());
  const auto large = testsupport::runChromav({"-x", "large.raw"}, dir.path());
  ASSERT_EQ(small.status, 0) << small.err;
  EXPECT_EQ(large.status, 0) << large.err;
  std::string want = small.out;
  want.replace(want.find("small.raw"), 9, "large.raw");
  EXPECT_EQ(large.out, want);

  const auto copy = testsupport::runChromav({"-a", "large.raw", "large.tga"}, dir.path());
  ASSERT_EQ(copy.status, 0) << copy.err;
  ASSERT_EQ(testsupport::runChromav({"-a", "small.raw", "small.tga"}, dir.path()).status, 0);
  EXPECT_EQ(testsupport::readFile(dir.file("large.tga")), testsupport::readFile(dir.file("small.tga")));
}

}  // namespace
