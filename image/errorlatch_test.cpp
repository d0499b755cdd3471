/*
 * Drives the latch through its global flag and text. That state outlives a test case, so each one
 * resets it first; otherwise a message latched earlier would win.
 */
#include "image/errorlatch.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
