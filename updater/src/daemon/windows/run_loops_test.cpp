#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"

#include "updater/src/daemon/windows/run_loops.hpp"

namespace zx::updater::daemon::windows {
namespace {

using namespace std::chrono_literals;

TEST(CheckDue, IsStrictlyMoreThanTheFrequencyOnTheWallClock) {
  const Clock::time_point start{std::chrono::seconds(1'700'000'000)};
  struct Case {
    Clock::duration elapsed;
    std::uint16_t frequency;
    bool due;
  };
  for (const Case& c : {Case{0s, 0, false}, Case{1ns, 0, true}, Case{60s, 60, false}, Case{60s + 1ms, 60, true},
                        Case{59s + 999ms, 60, false}, Case{61s, 60, true}}) {
    auto due = check_due(start, start + c.elapsed, c.frequency);
    ASSERT_TRUE(due) << c.elapsed.count();
    EXPECT_EQ(*due, c.due) << c.elapsed.count() << "ns against " << c.frequency << "s";
  }
}

TEST(CheckDue, AClockBeforeTheLastCheckIsAnError) {
  const Clock::time_point start{std::chrono::seconds(1'700'000'000)};
  auto due = check_due(start, start - 2s, 0);
  ASSERT_FALSE(due);
  EXPECT_FALSE(due.error().message().empty());
}

TEST(RunNonDaemon, ReturnsTheErrorOfPreferencesThatDoNotParse) {
  zx::testing::TestDir dir{"zx-updater-foreground"};
  auto ctx = context::UpdaterContext::with_data_dir(dir.path());
  std::filesystem::create_directories(ctx.store_dir);
  std::ofstream(ctx.preferences_path) << "[1, 2";
  Error error = run_non_daemon(ctx);
  EXPECT_FALSE(error.message().empty());
}

}  // namespace
}  // namespace zx::updater::daemon::windows
