#include "provider/logging/trace.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "common/duration.hpp"

namespace zx::skyfold::logging {
namespace {

using namespace std::chrono_literals;

// Keeps the records of a logger of the test's own.
class Keep final : public zx::log::HookI {
 public:
  std::vector<zx::log::Level> Levels() const override { return zx::log::AllLevels(); }
  zx::Status Fire(zx::log::Record& record) override {
    records.push_back(record);
    return {};
  }
  std::vector<zx::log::Record> records;
};

TEST(ProviderTrace, RandomTracesAndStrings) {
  std::set<std::string> seen;
  for (TracePrefix prefix : {TracePrefixBoot, TracePrefixCallback, TracePrefixNotification, TracePrefixHTTP}) {
    auto trace = RandomTrace(prefix);
    ASSERT_TRUE(trace);
    EXPECT_TRUE(RE2::FullMatch(*trace, std::string(prefix) + "-[0-9a-f]{6}")) << *trace;
    seen.insert(trace->substr(trace->size() - 6));
  }
  EXPECT_GT(seen.size(), 1u);
  auto s = RandomString();
  ASSERT_TRUE(s);
  EXPECT_TRUE(RE2::FullMatch(*s, "[0-9a-f]{5}")) << *s;
}

TEST(ProviderTrace, ChainTraceAddsAnEventOnce) {
  struct Case {
    std::string_view trace, event, want;
  };
  const Case cases[] = {
      {"callback-3f9a0c", TraceEventUserInitiatedPin, "callback-3f9a0c-UserInitiatedPin"},
      {"callback-3f9a0c-UserInitiatedPin", TraceEventUserInitiatedPin, "callback-3f9a0c-UserInitiatedPin"},
      {"boot-000000-stale_lock_check", TraceEventStaleLockCheck, "boot-000000-stale_lock_check"},
      {"callback-3f9a0c", "", "callback-3f9a0c"},
      {"callback-3f9a0c-userinitiatedpin", TraceEventUserInitiatedPin,
       "callback-3f9a0c-userinitiatedpin-UserInitiatedPin"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChainTrace(c.trace, c.event), c.want) << c.trace << " + " << c.event;
}

TEST(ProviderTrace, MillisecondsRoundHalvesAwayFromZero) {
  struct Case {
    std::chrono::nanoseconds in;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {0ns, 0ms},       {499'999ns, 0ms},    {500'000ns, 1ms},     {1'499'999ns, 1ms},
      {2'500'000ns, 3ms}, {-500'000ns, -1ms}, {-1'499'999ns, -1ms}, {-2'500'000ns, -3ms},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundToMillisecond(c.in), c.want) << c.in.count();
  EXPECT_GE(SinceMs(std::chrono::steady_clock::now() - 5s), 5000ms);
}

TEST(ProviderTrace, TraceStepAndLogReason) {
  zx::log::Logger logger;
  logger.SetOutput(nullptr);
  logger.SetLevel(zx::log::Level::Trace);
  auto keep = std::make_shared<Keep>();
  logger.AddHook(keep);
  zx::log::Entry entry = zx::log::Entry(logger).WithField("trace", "callback-3f9a0c");

  auto elapsed = TraceStep(entry, std::chrono::steady_clock::now() - 1500ms, "fetched ", 3, 4, " blocks");
  EXPECT_GE(elapsed, 1500ms);
  ASSERT_EQ(keep->records.size(), 1u);
  const auto& step = keep->records[0];
  EXPECT_EQ(step.level, zx::log::Level::Trace);
  EXPECT_EQ(step.message, "fetched 3 4 blocks");
  EXPECT_EQ(*step.TextField("elapsed"), zx::duration::format(elapsed));
  EXPECT_EQ(std::string_view(step.location.file_name()).substr(std::string_view(step.location.file_name()).rfind('/') + 1),
            "trace_test.cpp");

  zx::Context live;
  LogReason(live, entry, "still running");
  auto [ctx, cancel] = zx::with_cancel(zx::Context());
  cancel(zx::Error("user signed out"));
  LogReason(ctx, entry, "stopped");
  ASSERT_EQ(keep->records.size(), 3u);
  EXPECT_EQ(keep->records[1].level, zx::log::Level::Info);
  EXPECT_FALSE(keep->records[1].fields.contains("reason"));
  EXPECT_EQ(*keep->records[2].TextField("reason"), "user signed out");
  EXPECT_EQ(keep->records[2].message, "stopped");
}

}  // namespace
}  // namespace zx::skyfold::logging
