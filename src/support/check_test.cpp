/*
 * Death tests of the check macros' message format, and a test that a holding check passes.
 */
#include "support/check.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(CheckDeathTest, AFailedCheckNamesTheConditionAndTheMessage) {
  const int labels = 0;
  // The regex escapes the parentheses, matches the file name by its ending and the line by its
  // digits.
  EXPECT_DEATH(VZ_CHECK(labels > 0, "a window has at least one label"),
               "fatal: check failed: labels > 0: a window has at least one label "
               "\\(.*check_test.cpp:[0-9]+\\)");
  EXPECT_DEATH(VZ_FATAL("the loop ran twice"),
               "fatal: the loop ran twice \\(.*check_test.cpp:[0-9]+\\)");
}

TEST(CheckDeathTest, AHoldingCheckDoesNothing) {
  int evaluated = 0;
  // The increment shows that the condition is evaluated exactly once and that a holding check does
  // not abort.
  VZ_CHECK(++evaluated == 1, "evaluated once");
  EXPECT_EQ(evaluated, 1);
}

}  // namespace
}  // namespace support
