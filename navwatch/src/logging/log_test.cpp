#include "navwatch/src/logging/log.hpp"

#include <gtest/gtest.h>

#include "navwatch/src/logging/capture.hpp"

namespace zx::navwatch::logging {
namespace {

TEST(NavwatchLogging, RecordKeepsTargetLevelAndFieldOrder) {
  Capture capture;
  constexpr Target target("navwatch::watcher::windows::listener");
  std::int32_t idobject = -4;
  target.debug("Queued", {{"zeta", std::uint64_t{7}}, {"alpha", idobject}, {"flag", true}, {"text", "x"}});
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "navwatch::watcher::windows::listener");
  EXPECT_EQ(records[0].level, Level::debug);
  EXPECT_EQ(field_names(records[0]), (std::vector<std::string>{"zeta", "alpha", "flag", "text"}));
  EXPECT_EQ(std::get<std::uint64_t>(records[0].fields[0].second), 7u);
  EXPECT_EQ(std::get<std::int64_t>(records[0].fields[1].second), -4);
  EXPECT_EQ(level_name(Level::warn), "WARN");
}

TEST(NavwatchLogging, ErrorFieldCarriesTheChainOfCauses) {
  Capture capture;
  zx::Error err = zx::Error("E_FAIL").wrap_as("failed to create ShellWindows COM object");
  Target("navwatch").warn("failed", {{"error", err}});
  EXPECT_EQ(text_field(capture->records().at(0), "error"), "failed to create ShellWindows COM object: E_FAIL");
}

TEST(NavwatchLogging, CaptureRestoresThePreviousSink) {
  auto outer = std::make_shared<CapturingSink>();
  auto before = set_sink(outer);
  {
    Capture inner;
    log(Level::info, "navwatch", "inside");
    EXPECT_EQ(inner->count("inside"), 1u);
  }
  log(Level::info, "navwatch", "outside");
  EXPECT_EQ(outer->count("outside"), 1u);
  EXPECT_EQ(outer->count("inside"), 0u);
  set_sink(before);
}

}  // namespace
}  // namespace zx::navwatch::logging
