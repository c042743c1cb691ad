#include "drive/filesync_daemon/activitylogs/logs.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/activitylogs/test_support.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"

namespace zx::activitylogs {
namespace {

using testing::json;
namespace pb = ::collection;

// Reduces an answer to its global indexes, so that one comparison covers content, order and count.
std::vector<std::uint64_t> globals(const LogResponse& r) {
  std::vector<std::uint64_t> out;
  for (const auto& e : r.LogEntries) out.push_back(e.GlobalIdx);
  return out;
}

json entry(const std::string& topic, const std::string& action, const std::string& user) {
  return {{"topic", topic}, {"action", action}, {"user_info", {{"user_id", user}}}};
}

TEST(FormatLogTime, InTheTimesOwnZoneToTheMicrosecond) {
  using namespace std::chrono;
  // 22:45 plus 5:30 is 28:15, so the local time falls on the next day and here in the next year.
  // The last three nanosecond digits are cut, not rounded.
  LogTime t{date::sys_days{date::year{2026} / 12 / 31} + hours{22} + minutes{45} + nanoseconds{1'234'567'891}, hours{5} + minutes{30}};
  EXPECT_EQ(FormatLogTime(t), "2027-01-01 04:15:01.234567");
  // A negative offset takes midnight back to the day before.
  EXPECT_EQ(FormatLogTime(LogTime{date::sys_days{date::year{2026} / 3 / 4}, -hours{1}}), "2026-03-03 23:00:00.000000");
}

class IndexedLogs : public testing::LogsFixture {};

TEST_F(IndexedLogs, PagesByGlobalIndexNewestFirstAndUndecryptableEntriesCountTowardThePage) {
  for (int i = 1; i <= 7; ++i) {
    // Odd entries go to Projects and even ones to Team, so each page mixes both collections. The
    // first page is 7, 6, 5, of which 6 does not open; the second is 4, 3, 2, and only 4 is still
    // needed to make three.
    const auto& c = i % 2 ? *projects : *team;
    if (i == 6) addUndecryptable(c);
    else addLog(c, entry("drive", "move_file", "alice@example.test"), 0);
  }
  auto captured = csclient::testing::LogCapture::Install();
  auto got = GetIndexedLogs(*alice, monitor, 3, december());
  captured->Uninstall();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(globals(*got), (std::vector<std::uint64_t>{7, 5, 4}));
  EXPECT_EQ(captured->Messages("could not deserialize log entry").size(), 1u);

  auto reads = sent(pb::READ_LOG);
  ASSERT_EQ(reads.size(), 2u);
  for (const auto& r : reads) {
    EXPECT_EQ(r.collection_ids_size(), 2);
    EXPECT_EQ(r.read_log().start_time(), "2026-12-01 00:00:00.000000");
    EXPECT_EQ(r.read_log().end_time(), "2026-12-02 00:00:00.000000");
    EXPECT_EQ(r.read_log().entries(), 3u);
    EXPECT_TRUE(r.read_log().desc());
    EXPECT_FALSE(r.read_log().notifications_only());
  }
  // The first request leaves the bound out instead of sending 0.
  EXPECT_FALSE(reads[0].read_log().has_to_global_index());
  // The bound is the lowest index of the first page.
  EXPECT_EQ(reads[1].read_log().to_global_index(), 5u);

  // Version-0 entries without nodes carry their collection's name.
  EXPECT_EQ(got->LogEntries[0].Metadata.AddedData.FileName, "Projects");
  EXPECT_EQ(got->LogEntries[2].Metadata.AddedData.FileName, "Team");
  EXPECT_EQ(got->LogEntries[0].CollID, collID.URLEncode());

  // Paging from a given index, and a page size of 0.
  auto filter = december();
  filter.ToIndex = 4;
  // The bound itself is not answered: starting from 4 gives 3 and below.
  EXPECT_EQ(globals(*GetIndexedLogs(*alice, monitor, 10, filter)), (std::vector<std::uint64_t>{3, 2, 1}));
  auto before = logReads();
  auto none = GetIndexedLogs(*alice, monitor, 0, december());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->LogEntries.empty());
  // A limit of 0 still costs one request.
  EXPECT_EQ(logReads(), before + 1);
}

TEST_F(IndexedLogs, PagingEndsWhenTheServerIgnoresTheBound) {
  for (int i = 1; i <= 6; ++i) {
    // Entries 4 and 5 do not open, so the first page, 6 to 4, yields one entry, and the other two
    // must come from the page below 4.
    if (i == 4 || i == 5) addUndecryptable(*projects);
    else addLog(*projects, entry("drive", "move_file", "alice@example.test"), 0);
  }
  EXPECT_EQ(globals(*GetIndexedLogs(*alice, monitor, 3, december())), (std::vector<std::uint64_t>{6, 3, 2}));

  store->IgnoreLogGlobalIndex(true);
  auto before = logReads();
  // The second request asks for entries below 4 but gets 6, 5, 4 again. Its lowest index is not
  // under the bound, so the page is dropped and paging ends after two requests.
  auto got = GetIndexedLogs(*alice, monitor, 3, december());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(globals(*got), (std::vector<std::uint64_t>{6}));  // the repeated page is not answered again
  EXPECT_EQ(logReads(), before + 2);

  // Records without a global index would send paging back to the newest entry.
  store->IgnoreLogGlobalIndex(false);
  server->Handle(pb::READ_LOG, [](const collserver::RequestContext&) {
    pb::FSMessage m;
    // Three records make a full page for a limit of 3, so the short-page rule does not end paging
    // here; only the missing index does.
    for (int i = 0; i < 3; ++i) m.mutable_logs()->add_log_entries()->set_payload("x");
    return m;
  });
  before = logReads();
  ASSERT_TRUE(GetIndexedLogs(*alice, monitor, 3, december()).has_value());
  EXPECT_EQ(logReads(), before + 1);
}

TEST_F(IndexedLogs, AdministratorsFilterTheGroupsCollectionsOthersAreNotFiltered) {
  // The group holds Team alone, so entry 1, in Projects, can appear only in the case that is not
  // an administrator's.
  monitor.group = {{teamID, team}};
  addLog(*projects, entry("drive", "move_file", "carol@example.test"));
  addLog(*team, entry("drive", "share_collection", "Bob@Example.test"));
  addLog(*team, entry("system", "move_file", "bob@example.test"));
  addLog(*team, entry("drive", "move_file", "dave@example.test"));

  struct Case {
    bool admin;
    std::vector<std::string> topics, actions, users;
    std::vector<std::uint64_t> want;
  };
  // The first case has filters that match nothing and still gets all four entries, as they apply
  // to administrators only. Two topics give the same result as none, user IDs match in any letter
  // case, and actions must match exactly.
  const std::vector<Case> cases = {
      {false, {"system"}, {"nothing"}, {"nobody"}, {4, 3, 2, 1}},
      {true, {}, {}, {}, {4, 3, 2}},
      {true, {"drive"}, {}, {}, {4, 2}},
      {true, {"drive", "system"}, {}, {}, {4, 3, 2}},
      {true, {}, {}, {"BOB@example.TEST"}, {3, 2}},
      {true, {}, {"move_file"}, {}, {4, 3}},
      {true, {"drive"}, {"move_file", "share_collection"}, {"dave@example.test", "bob@example.test"}, {4, 2}},
      {true, {}, {"MOVE_FILE"}, {}, {}},
  };
  for (const auto& c : cases) {
    auto f = december();
    f.Admin = c.admin;
    f.Topics = c.topics;
    f.Actions = c.actions;
    f.UserIDs = c.users;
    auto got = GetIndexedLogs(*alice, monitor, 10, f);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(globals(*got), c.want) << c.admin << " " << c.topics.size() << " " << c.actions.size();
    if (c.want.empty()) {
      // An answer without entries is written with an empty list, not null.
      EXPECT_EQ(MarshalJSON(*got), R"({"log_entries":[]})");
    }
  }
  ASSERT_FALSE(sent(pb::READ_LOG).empty());
  EXPECT_EQ(sent(pb::READ_LOG).back().collection_ids_size(), 1);

  // Without log-viewer keys anywhere the server is asked about no collection at all.
  monitor.group.clear();
  auto f = december();
  f.Admin = true;
  auto nothing = GetIndexedLogs(*alice, monitor, 10, f);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->LogEntries.empty());
  ASSERT_FALSE(sent(pb::READ_LOG).empty());
  // The request is still sent, with an empty collection list.
  EXPECT_EQ(sent(pb::READ_LOG).back().collection_ids_size(), 0);
}

TEST_F(IndexedLogs, RefusedFiltersAndServerErrors) {
  auto noEnd = december();
  noEnd.EndDate.reset();
  auto noStart = december();
  noStart.StartDate.reset();
  for (const auto& f : {noEnd, noStart}) {
    auto got = GetIndexedLogs(*alice, monitor, 10, f);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(ErrLogTimeRangeRequired));
    EXPECT_EQ(got.error().status(), 400);
  }
  // A filter without both dates is refused before the server is contacted.
  EXPECT_EQ(logReads(), 0u);

  server->ForceStatus(pb::READ_LOG, pb::SERVER_ERROR, 1);
  auto captured = csclient::testing::LogCapture::Install();
  auto failed = GetIndexedLogs(*alice, monitor, 10, december());
  captured->Uninstall();
  ASSERT_FALSE(failed.has_value());
  // The server's failure reaches the caller with the method and status in its message, not as an
  // empty answer.
  EXPECT_NE(failed.error().message().find("(method=READ_LOG, err=SERVER_ERROR)"), std::string::npos);
  EXPECT_EQ(captured->Messages("log fetch error").size(), 1u);
}

}  // namespace
}  // namespace zx::activitylogs
