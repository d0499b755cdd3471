#include "image/errorlatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ErrorLatch, FirstMessageWins) {
  resetErrorLatch();
  EXPECT_EQ(errorFlag, 0);
  EXPECT_EQ(setError("first\n"), 0);
  EXPECT_EQ(errorFlag, 1);
  setError("second\n");
  setErrorFormat("third %d\n", 3);
  EXPECT_STREQ(errorText, "first\n");
  EXPECT_EQ(errorFlag, 1);
}

TEST(ErrorLatch, FormatsIntoTheLatch) {
  resetErrorLatch();
  setErrorFormat("Can't open file\n");
  EXPECT_STREQ(errorText, "Can't open file\n");
  resetErrorLatch();
  setErrorFormat("value %d at %s\n", 42, "offset");
  EXPECT_STREQ(errorText, "value 42 at offset\n");
}

TEST(ErrorLatch, LongMessageIsCutToTheBuffer) {
  resetErrorLatch();
  const std::string longText(500, 'x');
  setError(longText.c_str());
  // Of the 500 characters 199 remain, as the last place holds the terminator.
  EXPECT_EQ(std::string(errorText).size(), static_cast<size_t>(ERROR_TEXT_SIZE - 1));
}

TEST(Warnings, EachTextIsHandedOutOncePerRunInTheOrderFirstSet) {
  resetErrorLatch();
  EXPECT_TRUE(takeWarnings().empty());
  setWarning("Warning: b\n");
  setWarning("Warning: a\n");
  setWarning("Warning: b\n");
  EXPECT_EQ(takeWarnings(), (std::vector<std::string>{"Warning: b\n", "Warning: a\n"}));
  EXPECT_TRUE(takeWarnings().empty());
  // Set again after being handed out: still once per run; a new text comes on its own.
  setWarning("Warning: a\n");
  setWarning("Warning: c\n");
  EXPECT_EQ(takeWarnings(), (std::vector<std::string>{"Warning: c\n"}));
  EXPECT_EQ(errorFlag, 0) << "a warning latches no failure";
}

TEST(Warnings, ResetForgetsThemWithTheLatch) {
  resetErrorLatch();
  setWarning("Warning: a\n");
  resetErrorLatch();
  EXPECT_TRUE(takeWarnings().empty());
  setWarning("Warning: a\n");
  EXPECT_EQ(takeWarnings(), (std::vector<std::string>{"Warning: a\n"}));
}

}  // namespace
