/*
 * Pins the exact layout of error reports: no cause, one cause, several, and more than ten, then
 * the exit report with and without a stack.
 */
#include "common/error_report.hpp"

#include <gtest/gtest.h>

namespace zx {
namespace {

TEST(FullErrorText, MessageAloneWhenNoCause) { EXPECT_EQ(full_error_text(Error("boom")), "boom"); }

TEST(FullErrorText, OneCauseIsIndentedWithoutNumber) {
  Error e = Error("expected value at line 1 column 1").wrap_as("failed deserialize history from store");
  EXPECT_EQ(full_error_text(e),
            "failed deserialize history from store\n\nCaused by:\n    expected value at line 1 column 1");
}

TEST(FullErrorText, SeveralCausesAreNumberedOutermostFirst) {
  Error e = Error("inner").wrap_as("middle").wrap_as("outer");
  EXPECT_EQ(full_error_text(e), "outer\n\nCaused by:\n    0: middle\n    1: inner");
}

TEST(FullErrorText, NumbersStayRightAlignedPastNineCauses) {
  Error e("cause 11");
  // Wraps "cause 11" eleven times, ending with "cause 0" as the message. The causes are then 1 to
  // 11, numbered 0 to 10, so each number is one below its name.
  for (int i = 10; i >= 0; --i) e = e.wrap_as("cause " + std::to_string(i));
  const std::string text = full_error_text(e);
  EXPECT_NE(text.find("\n    0: cause 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    9: cause 10\n   10: cause 11"), std::string::npos) << text;
}

TEST(ErrorExitReport, StartsWithErrorAndAddsTheInnermostStackOnlyWhenAsked) {
  Error e = Error("environment variable not found").wrap_as("LocalAppData environment variable is not defined");
  EXPECT_EQ(error_exit_report(e, false),
            "Error: LocalAppData environment variable is not defined\n\nCaused by:\n    environment variable not found");
  const std::string full = error_exit_report(e, true);
  ASSERT_TRUE(full.starts_with(error_exit_report(e, false) + "\n\nStack backtrace:\n")) << full;
  // The heading with its line breaks takes 19 characters, so more than 20 extra means some stack
  // text follows it.
  EXPECT_GT(full.size(), error_exit_report(e, false).size() + 20);
}

}  // namespace
}  // namespace zx
