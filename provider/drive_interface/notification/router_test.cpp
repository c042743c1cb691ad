/*
 * Tests the routing from a protobuf notification down to the handler calls, along with the path
 * joining and time parsing it builds on. The fixture gives each test a fresh user, a temporary
 * volume, a recorded log and handlers that note their calls instead of acting. Routing tests read
 * the outcome from those calls, the log messages and the telemetry records, because
 * handleCloudEvents reports success even when an event fails.
 */
#include "provider/drive_interface/notification/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_dir.hpp"
#include "common/uuid.hpp"
#include "platform/fs/fs.hpp"
#include "proto/notification.pb.h"
#include "provider/cldapi/test_support.hpp"
#include "provider/telemetry/collector.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {
namespace {

using ::notification::CloudEvent;
using ::notification::EventType;
using ::notification::Notification;

const std::string kRoot = "C:\\Users\\u1\\NotifyRoot";

// Gives n copies of one byte. The default of 16 makes a well-formed binary UUID, and any other
// length makes a malformed one.
std::string ID(std::uint8_t b, std::size_t n = 16) { return std::string(n, static_cast<char>(b)); }

// Fills in a valid event, so that a test can then spoil just the one field it is about. Bytes 1 to
// 3 are taken by the collection, parent and maintainer; the tests pick other values for the entry.
void Fill(CloudEvent& e, EventType type, std::vector<std::string> nodes, std::uint8_t id) {
  e.set_eventtype(type);
  e.set_colluuid(ID(1));
  e.set_parentuuid(ID(2));
  e.set_maintaineruuid(ID(3));
  e.set_entryuuid(ID(id));
  e.set_fstype("FILE");
  e.set_lastlocalfsupdate("2024-03-01T10:00:00Z");
  for (auto& n : nodes) e.add_newpathnodes(n);
}

// Only Create and UpdateFile are replaced. An event of another type would run the real default
// handler, so a test that sends one needs its own override.
struct Recording : EventHandlers {
  std::vector<std::string> calls;
  zx::Status Create(Args, const std::string& fullPath, UserContext&, const std::string&, const zx::log::Entry&) override {
    calls.push_back("CREATE " + fullPath);
    return {};
  }
  zx::Status UpdateFile(Args e, UserContext&, const std::string&, const zx::log::Entry&) override {
    calls.push_back("UPDATE_FILE " + e.FullPath());
    return {};
  }
};

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZX_VOLUME_C", volume.path().c_str(), 1);
    // Reports is the directory that lets events pass the base directory check. Tests use a parent
    // named Missing, which is not created, to fail it.
    ASSERT_TRUE(platform::fs::MkdirAll(kRoot + "\\Reports").has_value());
    usercontext::NewUserContextArgs a;
    a.UserInfo = std::make_shared<usercontext::UserInfo>();
    a.UserInfo->UserID = "u1";
    a.UserInfo->SyncRootPath = kRoot;
    a.LogEntry = log.Entry();
    user = usercontext::NewUserContext(std::move(a));
    // Collection must be switched on here, since routeEvent records nothing for a disabled
    // collector.
    user->Telemetry = telemetry::NewCollector(true);
  }
  void TearDown() override { ::unsetenv("ZX_VOLUME_C"); }
  size_t Count(std::string_view message) const { return log.hook->Records(message).size(); }

  // Members are destroyed in reverse order, so the user context goes before the log it was given
  // and before the temporary volume.
  zx::testing::TestDir volume;
  cldapi::testing::RecordedLog log;
  std::shared_ptr<usercontext::UserContext> user;
  Recording handlers;
};

// A leading defaultCollection node adds no directory: with or without it, Reports and q1.xlsx give
// the same path. The failing nodes cover a colon, a reserved device name, a trailing dot and a
// parent reference.
TEST_F(Router, PathNodesJoinBelowTheRootAndABadNodeFailsTheEvent) {
  struct Case {
    std::vector<std::string> nodes;
    std::string want;  // empty: fails naming the node
    std::string bad;
  } cases[] = {
      {{"defaultCollection", "Reports", "q1.xlsx"}, kRoot + "\\Reports\\q1.xlsx", ""},
      {{"Reports", "q1.xlsx"}, kRoot + "\\Reports\\q1.xlsx", ""},
      {{"defaultCollection"}, kRoot, ""},
      {{}, kRoot, ""},
      {{"defaultCollection", "a:b"}, "", "a:b"},
      {{"CON"}, "", "CON"},
      {{"Reports", "end."}, "", "end."},
      {{"Reports", ".."}, "", ".."},
  };
  for (const auto& c : cases) {
    auto joined = joinNotificationPathNodes(kRoot, c.nodes);
    // An empty `want` marks a case that must fail, and the error has to quote the offending node.
    if (c.want.empty()) {
      ASSERT_FALSE(joined) << c.bad;
      EXPECT_NE(joined.error().message().find("invalid notification path node \"" + c.bad + "\""), std::string::npos)
          << joined.error().message();
    } else {
      ASSERT_TRUE(joined) << joined.error().message();
      EXPECT_EQ(*joined, c.want);
    }
  }
}

// The root may be empty, relative, a bare drive, a network share or full of redundant separators.
// A bare drive stays drive-relative: "C:" with "a" gives "C:a", with no backslash put in between.
TEST_F(Router, PathNodesUnderAnyRootComeOutClean) {
  struct Case {
    std::string root;
    std::vector<std::string> nodes;
    std::string want;
  } cases[] = {
      {"", {}, "."},
      {"", {"defaultCollection"}, "."},
      {"", {"a"}, "a"},
      {"C:", {"a"}, "C:a"},
      {"C:", {}, "C:."},
      {"C:\\r\\", {"a"}, "C:\\r\\a"},
      {"C:/r//s/", {"a", "b"}, "C:\\r\\s\\a\\b"},
      {"C:\\r\\..\\s\\.", {"a"}, "C:\\s\\a"},
      {"\\\\srv\\share", {}, "\\\\srv\\share"},
      {"\\\\srv\\share", {"a"}, "\\\\srv\\share\\a"},
      // A relative root whose clean begins with a drive-like name.
      {".\\a:.", {"y"}, "a:y"},
      {".\\a:", {}, "a:."},
  };
  for (const auto& c : cases) {
    auto joined = joinNotificationPathNodes(c.root, c.nodes);
    ASSERT_TRUE(joined) << c.root << ": " << joined.error().message();
    EXPECT_EQ(*joined, c.want) << c.root;
  }
}

TEST_F(Router, ServerTimesWithoutAZoneAreUTCAndOtherFormsFail) {
  auto utc = parseLastLocalFSUpdate("2024-03-01T10:00:00Z");
  ASSERT_TRUE(utc) << utc.error().message();
  // All three name the same instant as the UTC form: no zone is read as UTC, 11:00 at +01:00 is
  // 10:00 UTC, and zero milliseconds change nothing.
  for (const char* same : {"2024-03-01T10:00:00", "2024-03-01T11:00:00+01:00", "2024-03-01T10:00:00.000"}) {
    auto t = parseLastLocalFSUpdate(same);
    ASSERT_TRUE(t) << same << ": " << t.error().message();
    EXPECT_EQ(*t, *utc) << same;
  }
  auto bad = parseLastLocalFSUpdate("01/03/2024");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse lastLocalFSUpdate")) << bad.error().message();
  EXPECT_EQ(parseLastLocalFSUpdate("").error().message(), "lastLocalFSUpdate is empty");
}

// Five events take four different ways through the router: two are handled, one fails to parse,
// one lacks its base directory and one has the wrong entry type.
TEST_F(Router, AMalformedEventIsLoggedAndSkippedWhileTheOthersAreHandledAndRecorded) {
  Notification n;
  Fill(*n.add_cloud_events(), EventType::CREATE, {"defaultCollection", "Reports", "a.txt"}, 0xa);
  auto* bad = n.add_cloud_events();
  Fill(*bad, EventType::CREATE, {"Reports", "b.txt"}, 0xb);
  // Fifteen bytes instead of sixteen make the collection UUID unparsable, so this event fails in
  // processEvent, before any handler or telemetry.
  bad->set_colluuid(ID(1, 15));
  Fill(*n.add_cloud_events(), EventType::CREATE, {"Reports", "c.txt"}, 0xc);
  Fill(*n.add_cloud_events(), EventType::CREATE, {"Missing", "d.txt"}, 0xd);
  auto* dir = n.add_cloud_events();
  // The base directory of Reports is the root, which exists, so the event gets past that check and
  // is stopped by its DIR type instead.
  Fill(*dir, EventType::UPDATE_FILE, {"Reports"}, 0xe);
  dir->set_fstype("DIR");

  ASSERT_TRUE(handleCloudEvents(n, *user, "notification-abc123", log.Entry(), handlers));
  EXPECT_EQ(handlers.calls, (std::vector<std::string>{"CREATE " + kRoot + "\\Reports\\a.txt",
                                                       "CREATE " + kRoot + "\\Reports\\c.txt"}));
  auto failed = log.hook->Records("[CLOUD EVENT]");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(std::get<zx::Error>(failed[0].fields.at("error")).message().find("Error parsing collection UUID"),
            std::string::npos);
  EXPECT_EQ(Count("[Notification] baseDirPath does not exist, skipping"), 1u);
  EXPECT_EQ(Count("[Notification] unexpected DriveFSType for UPDATE_FILE event"), 1u);
  auto recorded = user->Telemetry->GetNotificationEvent();
  // a.txt, c.txt, d.txt and the directory update are recorded. The last two were skipped inside
  // handleCloudEvent, which still counts as routed.
  ASSERT_EQ(recorded.size(), 4u) << "the routed events, not the malformed one";
  EXPECT_EQ(recorded[0].Type, "CREATE");
  EXPECT_EQ(recorded[0].Trace, "notification-abc123");
}

TEST_F(Router, ACloudLockedUserGetsOnlyUpdatesAndThoseGoToTheRedirectedPlaceholder) {
  user->UserInfo->IsCloudLocked = true;
  zx::uuid::Bytes entry{};
  // The same byte that Fill gets for the update's entry UUID below, so both format to the same map
  // key. With another value the lookup would miss and orig.docx would be reported.
  entry.fill(0xf);
  const std::string redirected = kRoot + "\\Reports\\locked copy.docx";
  user->CloudLockedPlaceholderMap.Store(zx::uuid::format(entry), redirected);
  Notification n;
  Fill(*n.add_cloud_events(), EventType::UPDATE_FILE, {"Reports", "orig.docx"}, 0xf);
  // Sent under the lock to show that a type other than UPDATE_FILE is dropped with a log message
  // and reaches no handler.
  Fill(*n.add_cloud_events(), EventType::CREATE, {"Reports", "new.txt"}, 0x9);

  ASSERT_TRUE(handleCloudEvents(n, *user, "notification-abc123", log.Entry(), handlers));
  EXPECT_EQ(handlers.calls, std::vector<std::string>{"UPDATE_FILE " + redirected});
  EXPECT_EQ(Count("[Notification] redirecting UPDATE_FILE to cloud-locked placeholder path"), 1u);
  EXPECT_EQ(Count("[Notification] user is in cloud lock, only processing UPDATE_FILE events, skipping"), 1u);
}

TEST_F(Router, AHardFailedEventGoesToItsHandlerWithoutATelemetryRecord) {
  // Deriving from Recording keeps the normal handlers recording too, so a hard-failed CREATE that
  // also reached Create would add a second call and break the comparison.
  struct HardFails : Recording {
    void HardFail(Args, const std::string& path, UserContext&, const std::string&, const zx::log::Entry&) override {
      calls.push_back("HARD_FAILED " + path);
    }
  } hardFails;
  Notification n;
  auto* e = n.add_cloud_events();
  Fill(*e, EventType::CREATE, {"Reports", "x.txt"}, 0x5);
  e->set_status(CloudEvent::HARD_FAILED);
  ASSERT_TRUE(handleCloudEvents(n, *user, "t", log.Entry(), hardFails));
  EXPECT_EQ(hardFails.calls, std::vector<std::string>{"HARD_FAILED " + kRoot + "\\Reports\\x.txt"});
  // The collector is enabled, so the empty list shows that the hard-failure branch returns before
  // the recording step.
  EXPECT_TRUE(user->Telemetry->GetNotificationEvent().empty());
}

}  // namespace
}  // namespace zx::skyfold::notification
