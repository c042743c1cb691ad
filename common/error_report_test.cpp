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

}  // namespace
}  // namespace zx
