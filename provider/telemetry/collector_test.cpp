#include "provider/telemetry/collector.hpp"
#include "provider/telemetry/diagnostics.hpp"

#include <gtest/gtest.h>

#include "provider/cldapi/entry_info.hpp"
#include "provider/cldapi/test_support.hpp"

namespace zx::skyfold::telemetry {
namespace {

static_assert(EventInfo<cldapi::EntryInfoRequest>, "a placeholder identity is an entry side");

// An entry side whose identity can be read or not.
struct Side {
  bool uuidFails = false;
  zx::Result<zx::uuid::Bytes> GetEntryUUID() const {
    if (uuidFails) return zx::fail("no identity");
    zx::uuid::Bytes b{};
    b[15] = 7;
    return b;
  }
  std::chrono::system_clock::time_point GetEventModTime() const {
    return std::chrono::system_clock::from_time_t(1700000000);
  }
  std::vector<std::uint8_t> GetVersion() const { return std::vector<std::uint8_t>(32, 1); }
};

TEST(Collector, EachListKeepsItsNewestThousand) {
  Collector c(true);
  c.RecordNotificationEvent("update", "u1", "C:\\r\\n.txt", "t");
  for (int i = 0; i <= 1000; ++i) c.RecordCallbackEvent("fetch", i, "u1", "C:\\r\\f.txt", "t" + std::to_string(i));
  auto events = c.GetCallbackEvent();
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(events.front().Trace, "t1");
  EXPECT_EQ(events.back().Trace, "t1000");
  EXPECT_EQ(c.GetNotificationEvent().size(), 1u);
}

TEST(Collector, ErrorsMarkFailureAndAreListed) {
  Collector c(true);
  c.RecordLocalChangesEvent("create", 3, "u1", "C:\\r\\a", "t1", {WithError(zx::Status{})});
  c.RecordLocalChangesEvent("create", 4, "u1", "C:\\r\\b", "t2", {WithError(zx::Status(zx::fail("boom")))});
  auto errors = c.GetLocalChangesErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].ErrorMsg, "boom");
  EXPECT_EQ(errors[0].Type, "create");
  auto [cb, http] = c.GetStats();
  EXPECT_EQ(cb.TotalCalls, 0);  // statistics count callbacks only
  c.RecordCallbackEvent("open", 1, "u1", "C:\\r\\a", "t", {WithError(std::optional<zx::Error>(zx::Error("x")))});
  c.RecordCallbackEvent("open", 2, "u1", "C:\\r\\a", "t");
  std::tie(cb, http) = c.GetStats();
  EXPECT_EQ(cb.TotalCalls, 2);
  EXPECT_EQ(cb.SuccessCalls, 1);
  EXPECT_EQ(cb.ErrorCalls, 1);
  EXPECT_EQ(cb.ByType.at("open"), (StatBreakdown{2, 1, 1, 2}));
}

TEST(Collector, DisabledRecordsNothing) {
  Collector c(false);
  c.RecordCallbackEvent("fetch", 5, "u1", "C:\\r\\a", "t");
  c.RecordHTTPEvent({1, "/x", "GET", 200, 3, "u1"});
  auto [cb, http] = c.GetStats();
  EXPECT_EQ(cb.TotalCalls, 0);
  EXPECT_EQ(cb.P99DurationMs, 0);
  EXPECT_TRUE(cb.ByType.empty());
  EXPECT_EQ(http.TotalRequests, 0);
  EXPECT_TRUE(c.GetCallbackEvent().empty());
}

TEST(Collector, P99TakesTruncatedIndexClamped) {
  struct Case {
    int n;
    std::int64_t want;
  };
  for (auto [n, want] : {Case{0, 0}, Case{1, 1}, Case{100, 100}, Case{101, 100}, Case{200, 199}, Case{1000, 991}}) {
    std::vector<std::int64_t> d;
    for (int i = n; i >= 1; --i) d.push_back(i);  // unsorted on purpose
    EXPECT_EQ(P99(d), want) << n;
  }
  EXPECT_EQ(P99({5, 9}), 9);
}

TEST(Collector, HttpStatsByStatusAndEndpoint) {
  Collector c(true);
  c.RecordHTTPEvent({1, "/a", "GET", 200, 10, "u1"});
  c.RecordHTTPEvent({2, "/a", "GET", 404, 20, "u1"});
  c.RecordHTTPEvent({3, "/b", "POST", 399, 5, "u1"});
  auto [cb, http] = c.GetStats();
  EXPECT_EQ(http.TotalRequests, 3);
  EXPECT_EQ(http.P99DurationMs, 20);
  EXPECT_EQ(http.ByStatus.at(404), 1);
  EXPECT_EQ(http.ByEndpoint.at("GET /a"), (StatBreakdown{2, 1, 1, 20}));
  EXPECT_EQ(http.ByEndpoint.at("POST /b"), (StatBreakdown{1, 1, 0, 5}));
}

TEST(Collector, FilterSelectsRelatedPathsEitherWayNewestFirst) {
  Collector c(true);
  auto at = [](std::string ts, std::string path) {
    EventOptions e;
    e.Component = CallbackComponent;
    e.Timestamp = std::move(ts);
    e.FullPath = std::move(path);
    return e;
  };
  c.RecordEvent(at("2026-01-01T10:00:01Z", "C:\\r\\dir\\f.txt"));  // below the filter
  c.RecordEvent(at("2026-01-01T10:00:03Z", "C:\\r"));             // above it
  c.RecordEvent(at("2026-01-01T10:00:02Z", "c:\\R\\DIR"));        // same, other case
  c.RecordEvent(at("2026-01-01T10:00:04Z", "C:\\r\\dir2"));       // sibling sharing letters
  auto ne = EventOptions{at("2026-01-01T10:00:05Z", "C:\\r\\dir\\g")};
  ne.Component = NotificationComponent;
  c.RecordEvent(ne);
  auto got = c.GetFilterEventsForPath("C:\\r\\dir", zx::log::Entry());
  std::vector<std::string> order;
  for (const auto& e : got) order.push_back(getTimestamp(e));
  EXPECT_EQ(order, (std::vector<std::string>{"2026-01-01T10:00:05Z", "2026-01-01T10:00:03Z", "2026-01-01T10:00:02Z",
                                             "2026-01-01T10:00:01Z"}));
  EXPECT_TRUE(std::holds_alternative<NotificationEvent>(got[0]));
}

TEST(Collector, EventSidesAndUnknownComponent) {
  auto log = std::make_shared<cldapi::testing::RecordingHook>();
  zx::log::StandardLogger().AddHook(log);
  Collector c(true);
  c.RecordNotificationEvent("update", "u1", "C:\\r\\a", "t", {WithLocalEventInfo(Side{true}), WithServerEventInfo(Side{false})});
  EXPECT_EQ(log->Records("Failed to get EntryUUID from EventInfo").size(), 1u);
  auto n = c.GetNotificationEvent();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].LocalEntryUUID, "");
  EXPECT_EQ(n[0].LocalVersion.size(), 44u);
  EXPECT_FALSE(n[0].LocalModTime.empty());
  EXPECT_EQ(n[0].ServerEntryUUID, "00000000-0000-0000-0000-000000000007");
  EXPECT_EQ(n[0].DurationMs, 0);

  EventOptions odd;
  odd.Component = "elsewhere";
  c.RecordEvent(odd);
  EXPECT_EQ(log->Records("[Telemetry] RecordEvent: unknown event type").size(), 1u);
  EXPECT_TRUE(c.GetCallbackEvent().empty());
  zx::log::StandardLogger().ClearHooks();
}

}  // namespace
}  // namespace zx::skyfold::telemetry
