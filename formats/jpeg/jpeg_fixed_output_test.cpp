// The codec's outputs stay put: files written from fixed pixels and pixels decoded from fixed
// files equal, byte for byte, what the codec produced when the fixtures were made. The other
// suites show that those outputs follow the codec's arithmetic; these catch any later change to
// the arithmetic (a faster inverse transform rounding differently, a colour conversion that
// clamps one step too early), however small, on the whole program's path.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

std::string testData(const std::string& name) { return testsupport::sourceDir() + "/formats/jpeg/testdata/" + name; }

uint64_t fnv1a(const Bytes& bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}

class JpegFixedOutput : public ::testing::Test {
 protected:
  // chromav OPTION in out in the temporary directory; the output file's bytes.
  Bytes convert(const std::string& option, const std::string& in, const std::string& out) {
    const auto r = testsupport::runChromav({"-o", option, in, out}, dir.path());
    EXPECT_EQ(r.status, 0) << option << " " << in << ": " << r.err;
    return testsupport::readFile(dir.file(out));
  }
  void copyIn(const std::string& name) { testsupport::writeFile(dir.file(name), testsupport::readFile(testData(name))); }
  TempDir dir;
};

// 75 x 21 pixels of noise and edges (padding on the right and at the bottom), at factor 75 and
// at factor 5, where most coefficients reach the clamps.
TEST_F(JpegFixedOutput, WrittenFilesAndDecodedPixels) {
  testsupport::writeFile(dir.file("photo.raw"), testsupport::makeRaw(75, 21, testsupport::photoPixels(75, 21, 3)));
  for (const char* factor : {"75", "5"}) {
    const std::string jpg = std::string("photo") + factor + ".jpg", raw = std::string("photo") + factor + ".raw";
    EXPECT_EQ(convert(std::string("-j") + factor, "photo.raw", "out.jpg"), testsupport::readFile(testData(jpg)))
        << "written at factor " << factor;
    copyIn(jpg);
    EXPECT_EQ(convert("-r", jpg, "out.raw"), testsupport::readFile(testData(raw))) << "decoded " << jpg;
  }
}

// Files of other encoders (2x1 colour with their own tables; grey) decode to the same pixels as
// before; the whole decoded KVX raw file is compared through its FNV-1a hash.
TEST_F(JpegFixedOutput, FilesOfOtherEncodersDecodeToTheSamePixels) {
  const struct {
    const char* name;
    uint64_t hash;
  } cases[] = {{"iptc.jpg", 0x0e20eaad59b60c3bULL}, {"hopper_gray.jpg", 0xbc6845d51a9205d0ULL}};
  for (const auto& k : cases) {
    copyIn(k.name);
    const Bytes raw = convert("-r", k.name, "out.raw");
    EXPECT_FALSE(raw.empty()) << k.name;
    EXPECT_EQ(fnv1a(raw), k.hash) << k.name;
  }
}

}  // namespace
