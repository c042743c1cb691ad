#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "updater/src/context/log_testing.hpp"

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

// Reads `start` once, then a time before it: the wall clock set back after the loop began.
class SetBackClock final : public Clock {
 public:
  explicit SetBackClock(time_point start) : start_(start) {}
  time_point now() const override { return read_++ == 0 ? start_ : start_ - std::chrono::seconds(2); }

 protected:
  std::uint64_t schedule(time_point, std::function<void()>) override { return 0; }
  void unschedule(std::uint64_t) override {}

 private:
  time_point start_;
  mutable std::atomic<int> read_{0};
};

TEST(RunNonDaemon, ASetBackClockIsLoggedAtItsOwnStatementAndTheLoopGoesOn) {
  zx::testing::TestDir dir{"zx-updater-clock"};
  auto ctx = context::UpdaterContext::with_data_dir(dir.path());
  std::filesystem::create_directories(ctx.store_dir);
  std::ofstream(ctx.preferences_path)
      << R"({"channel":"stable","registry":"https://updates.zembrix.com","update":{"frequency":60,"max_attempts":3}})";
  std::mutex mu;
  std::vector<context::LogRecord> records;
  auto previous = context::set_log_sink([&](const context::LogRecord& r) {
    std::lock_guard lock(mu);
    records.push_back(r);
  });
  auto seen = [&](std::string_view text) {
    std::lock_guard lock(mu);
    return std::ranges::count_if(records, [&](const auto& r) { return r.text == text; });
  };
  SetBackClock clock(Clock::time_point(std::chrono::seconds(1'700'000'000)));
  std::thread loop([&] { (void)run_non_daemon(ctx, clock); });
  const std::string_view kLine = "system time error: second time provided was later than self";
  EXPECT_TRUE(zx::testing::WaitFor([&] { return seen(kLine) >= 2; }, 30s)) << "once a pass, and the loop goes on";
  std::ofstream(ctx.preferences_path, std::ios::trunc) << "[1, 2";
  loop.join();
  context::set_log_sink(std::move(previous));

  std::lock_guard lock(mu);
  auto record = std::ranges::find_if(records, [&](const auto& r) { return r.text == kLine; });
  ASSERT_NE(record, records.end());
  EXPECT_EQ(record->level, context::LogLevel::Debug);
  EXPECT_EQ(record->target, "updater::daemon::windows");
  EXPECT_TRUE(std::string_view(record->location.file_name()).ends_with("run_non_daemon.cpp"))
      << record->location.file_name();
  EXPECT_NE(context::testing::source_line(record->location, ZX_SOURCE_ROOT).find("\"system time error: {}\""),
            std::string::npos)
      << record->location.file_name() << ":" << record->location.line();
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
