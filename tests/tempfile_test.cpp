// Temporary names and MacBinary detection and unwrapping.
#include "driver/tempfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "image/errorlatch.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

// Sets TMP for one scope, or removes it when given nullptr, and puts the earlier state back at the
// end. Objects may overlap: each records what it found, and destruction in reverse order brings
// back the original value.
class TmpVariable {
 public:
  explicit TmpVariable(const char* value) {
    const char* old = std::getenv("TMP");
    had_ = old != nullptr;
    // The text is copied before setenv or unsetenv runs, because either may invalidate the pointer
    // getenv returned.
    if (had_) old_ = old;
    if (value != nullptr) ::setenv("TMP", value, 1);
    else ::unsetenv("TMP");
  }
  ~TmpVariable() {
    if (had_) ::setenv("TMP", old_.c_str(), 1);
    else ::unsetenv("TMP");
  }

 private:
  // Tells an unset variable from one set to empty text, which old_ alone could not.
  bool had_ = false;
  std::string old_;
};

TEST(TempName, IsCreatedExclusivelyInTheTmpDirectory) {
  TempDir dir;
  TmpVariable tmp(dir.path().c_str());
  std::set<std::string> names;
  for (int i = 0; i < 40; ++i) {
    const std::string name = makeTempName();
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(name.rfind(dir.path() + "/tmp", 0), 0u) << name;
    // One character for the slash and eight for the name, of which "tmp" takes three.
    EXPECT_EQ(name.size(), dir.path().size() + 1 + 8);
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0) << "the name's file is made at once";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    // The files stay in place while the loop runs, so later calls must avoid the earlier names;
    // insert reports false for a duplicate.
    EXPECT_TRUE(names.insert(name).second) << "a name was given twice: " << name;
  }
}

TEST(TempName, NeverReusesAnExistingFile) {
  TempDir dir;
  TmpVariable tmp(dir.path().c_str());
  // Every prefix drawn from a fixed seed is taken for all ten digits but one.
  std::srand(7);
  const std::string first = makeTempName();
  ASSERT_FALSE(first.empty());
  const std::string prefix = first.substr(0, first.size() - 1);
  // The loop also overwrites `first`, which was empty, with one byte, so the last check can tell
  // whether the second call truncated it.
  for (char d = '0'; d <= '9'; ++d) testsupport::writeFile(prefix + d, {'x'});
  // Restarting the random sequence leads the second call to the prefix that is now full.
  std::srand(7);
  const std::string again = makeTempName();
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again.substr(0, again.size() - 1), prefix) << "a taken prefix moves on to another";
  EXPECT_EQ(testsupport::readFile(first), Bytes{'x'}) << "an existing file is left as it was";
}

TEST(TempName, WithoutTmpUsesTheCurrentDirectory) {
  TmpVariable tmp(nullptr);
  const std::string name = makeTempName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.rfind("./tmp", 0), 0u) << name;
  // This file lies in the working directory, where no TempDir would remove it.
  deleteFile(name.c_str());
  TmpVariable missing("/no/such/directory");
  const std::string other = makeTempName();
  EXPECT_EQ(other.rfind("./tmp", 0), 0u) << other;
  deleteFile(other.c_str());
}

// Builds a 128-byte header with only the tested fields filled in. Both lengths are big-endian, the
// data fork's at offsets 83 to 86 and the resource fork's at 87 to 90: 1000 is stored as 00 00 03
// E8.
Bytes macHeader(uint8_t version, uint8_t nameLength, uint8_t zeroFill, uint32_t dataLength, uint32_t resourceLength) {
  Bytes b(128, 0);
  b[0] = version;
  b[1] = nameLength;
  b[74] = zeroFill;
  for (int i = 0; i < 4; ++i) {
    b[83 + static_cast<size_t>(i)] = static_cast<uint8_t>(dataLength >> (24 - 8 * i));
    b[87 + static_cast<size_t>(i)] = static_cast<uint8_t>(resourceLength >> (24 - 8 * i));
  }
  return b;
}

TEST(MacBinary, HeaderTests) {
  struct Case {
    const char* what;
    Bytes contents;
    int16_t expected;
  };
  // The limits are tried from both sides: 63 and 0x7FFFFF pass, 64 and 0x800000 do not. The
  // accepted files end after the header, so the lengths they claim need not match the file size.
  // Cutting to 90 bytes loses the last byte of the resource length.
  const Case cases[] = {
      {"a plain header", macHeader(0, 8, 0, 1000, 0), 1},
      {"longest name and fork lengths", macHeader(0, 63, 0, 0x7FFFFF, 0x7FFFFF), 1},
      {"version byte not 0", macHeader(1, 8, 0, 1000, 0), 0},
      {"name length 0", macHeader(0, 0, 0, 1000, 0), 0},
      {"name length 64", macHeader(0, 64, 0, 1000, 0), 0},
      {"zero fill not 0", macHeader(0, 8, 1, 1000, 0), 0},
      {"data fork too long", macHeader(0, 8, 0, 0x800000, 0), 0},
      {"resource fork too long", macHeader(0, 8, 0, 10, 0x800000), 0},
      {"shorter than 91 bytes", testsupport::prefix(macHeader(0, 8, 0, 10, 0), 90), 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testsupport::writeFile(dir.file("f"), c.contents);
    EXPECT_EQ(isMacBinary(dir.file("f").c_str()), c.expected) << c.what;
  }
  EXPECT_EQ(isMacBinary("/no/such/file"), 0);
}

TEST(MacBinary, UnwrapCopiesEverythingAfterTheHeader) {
  TempDir dir;
  // The fork lengths, 10 and 5, differ from the 70000 bytes that follow, which shows that the copy
  // runs to the end of the file and ignores them.
  Bytes file = macHeader(0, 3, 0, 10, 5);
  Bytes data;
  for (int i = 0; i < 70000; ++i) data.push_back(static_cast<uint8_t>(i * 7));  // over two copy blocks
  file.insert(file.end(), data.begin(), data.end());
  testsupport::writeFile(dir.file("in"), file);
  resetErrorLatch();
  EXPECT_EQ(unwrapMacBinary(128, dir.file("out").c_str(), dir.file("in").c_str()), 1);
  EXPECT_EQ(testsupport::readFile(dir.file("out")), data);

  EXPECT_EQ(unwrapMacBinary(128, dir.file("out2").c_str(), dir.file("missing").c_str()), 0);
  EXPECT_STREQ(errorText, "Can't open file\n");
  // Cleared so that the next check cannot pass on the message left by the missing input; there the
  // output's directory is what does not exist.
  resetErrorLatch();
  EXPECT_EQ(unwrapMacBinary(128, dir.file("no/dir/out").c_str(), dir.file("in").c_str()), 0);
  EXPECT_STREQ(errorText, "Can't open file\n");
  resetErrorLatch();
}

}  // namespace
