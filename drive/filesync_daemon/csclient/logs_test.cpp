#include "drive/filesync_daemon/csclient/logs.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace logs_test {

namespace pb = ::collection;
using namespace std::chrono_literals;

const std::string kAlice = "alice@example.test";

class Logs : public testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    alice = connect(kAlice);
    ASSERT_TRUE(alice);
    a = init(*alice, 1, "A").AsCollection();
    b = init(*alice, 1, "B").AsCollection();
    ASSERT_TRUE(a && b);
  }
  // The day is a literal 0 followed by i + 1, so n must not exceed 9 if the timestamps are to stay
  // valid. Payload numbers start at 0 while the indexes start at 1: the third entry is sealed-2
  // with index 3.
  void addLogs(const std::shared_ptr<collection::CollectionV1>& c, int n) {
    for (int i = 0; i < n; ++i) {
      pb::FSMessage_Logs_LogEntry e;
      e.set_entry_ts(fmt::format("2026-12-0{}T00:00:00Z", i + 1));
      e.set_payload("sealed-" + std::to_string(i));
      store->AddLog(c->ID.str(), e);
    }
  }
  std::optional<collection::PrivateKey> logKey(const collection::CollectionV1& c) { return c.Keys->LogViewerKey(-1); }

  std::shared_ptr<Client> alice;
  std::shared_ptr<collection::CollectionV1> a, b;
};

// The flag picks which of an entry's two numbers is listed: its place in its own collection, or
// its place across collections.
std::vector<std::uint64_t> indexes(const pb::FSMessage_Logs& logs, bool global) {
  std::vector<std::uint64_t> out;
  for (const auto& e : logs.log_entries()) out.push_back(global ? e.global_idx() : e.idx());
  return out;
}

// The order of seeding fixes the numbers: the entries of a get global indexes 1 to 3, those of b
// get 4 and 5, although b's own indexes start again at 1.
TEST_F(Logs, OneCollectionAndSeveralArePagedNewestFirst) {
  addLogs(a, 3);
  addLogs(b, 2);
  auto first = alice->GetCollectionLogs(a->ID, logKey(*a), "", "", 2, 0, true, false);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(indexes(*first, false), (std::vector<std::uint64_t>{3, 2}));
  EXPECT_EQ(first->log_entries(0).payload(), "sealed-2");  // as the server sent it
  // The bound is exclusive: passing 2, the last index of the previous page, leaves only entry 1.
  auto next = alice->GetCollectionLogs(a->ID, logKey(*a), "", "", 2, 2, true, false);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(indexes(*next, false), (std::vector<std::uint64_t>{1}));

  auto across = alice->GetAllCollectionLogs({a->ID, b->ID}, "", "", 3, 0, true, false);
  ASSERT_TRUE(across.has_value()) << across.error().message();
  EXPECT_EQ(indexes(*across, true), (std::vector<std::uint64_t>{5, 4, 3}));
  // The total counts the matching entries of both collections, 3 + 2, not the three on this page.
  EXPECT_EQ(across->total_logs(), 5u);
  // Continues from global index 3, the last one seen, and so returns 2 and 1, both from collection
  // a.
  auto rest = alice->GetAllCollectionLogs({a->ID, b->ID}, "", "", 3, 3, true, false);
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(indexes(*rest, true), (std::vector<std::uint64_t>{2, 1}));

  // The log of one collection needs its log-viewer key; without one nothing is sent.
  auto frames = server->Frames().size();
  auto none = alice->GetCollectionLogs(a->ID, std::nullopt, "", "", 2, 0, true, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(ErrLogViewerKeyNil));
  EXPECT_EQ(server->Frames().size(), frames);
  // A key that belongs to another collection is not caught locally: the request goes out and the
  // server refuses it.
  auto wrong = alice->GetCollectionLogs(a->ID, logKey(*b), "", "", 2, 0, true, false);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message().find("(method=READ_LOG, err=UNAUTHORIZED)"), std::string::npos);
}

// Looks at presence as well as values, since a bound of the wrong kind or an unwanted zero would
// show up as a field that is set.
TEST_F(Logs, PagesCarryOnlyTheBoundOfTheirKind) {
  std::vector<pb::FSRequest> seen;
  std::mutex mu;
  // Replaces the normal handler. The empty message it returns counts as success, so the four calls
  // below pass and their requests are recorded in call order. The mutex guards the list because
  // the handler may run on a server thread.
  server->Handle(pb::READ_LOG, [&](const collserver::RequestContext& ctx) {
    std::lock_guard lock(mu);
    seen.push_back(ctx.request);
    return pb::FSMessage{};
  });
  // Index 0 with both times given: the times are sent and no bound of either kind is.
  ASSERT_TRUE(alice->GetCollectionLogs(a->ID, logKey(*a), "s", "e", 10, 0, false, true));
  ASSERT_TRUE(alice->GetCollectionLogs(a->ID, logKey(*a), "", "", 10, 7, true, false));
  ASSERT_TRUE(alice->GetAllCollectionLogs({}, "", "", 10, 0, true, false));
  ASSERT_TRUE(alice->GetAllCollectionLogs({b->ID, a->ID}, "", "", 10, 9, true, false));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  const auto& r0 = seen[0].read_log();
  EXPECT_TRUE(r0.has_start_time() && r0.start_time() == "s" && r0.end_time() == "e");
  EXPECT_TRUE(r0.notifications_only());
  EXPECT_FALSE(r0.has_to_index() || r0.has_to_global_index() || r0.has_from_index());
  EXPECT_EQ(seen[0].collection_id(), a->ID.str());
  EXPECT_TRUE(seen[1].read_log().has_start_time());  // present even when empty
  EXPECT_EQ(seen[1].read_log().to_index(), 7u);
  EXPECT_FALSE(seen[1].read_log().has_to_global_index());
  // An empty list of collections sends neither a single id nor a list of ids.
  EXPECT_FALSE(seen[2].has_collection_id());
  EXPECT_EQ(seen[2].collection_ids_size(), 0);
  EXPECT_FALSE(seen[2].read_log().has_to_global_index());
  EXPECT_EQ(seen[3].read_log().to_global_index(), 9u);
  EXPECT_FALSE(seen[3].read_log().has_to_index());
  // The ids keep the caller's order, b before a.
  ASSERT_EQ(seen[3].collection_ids_size(), 2);
  EXPECT_EQ(seen[3].collection_ids(0), b->ID.str());
  EXPECT_EQ(seen[3].api_version(), 21u);
}

TEST_F(Logs, SubscriptionsDeliverLogEntriesAndChanges) {
  // Without a key nothing is sent.
  auto frames = server->Frames().size();
  auto captured = testing::LogCapture::Install();
  auto none = alice->SubscribeLogs(a->ID, std::nullopt);
  captured->Uninstall();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "SubscribeLogs.Log key is nil");
  EXPECT_EQ(captured->Messages("SubscribeLogs.Log key is nil").size(), 1u);
  EXPECT_EQ(server->Frames().size(), frames);

  ASSERT_TRUE(alice->SubscribeLogs(a->ID, logKey(*a)).has_value());
  // Clears the channel after subscribing and before adding the entry, so the first notification
  // received is the one this test caused.
  alice->DrainNotifications();
  addLogs(a, 1);
  auto n = alice->NotifyCh().receive_for(10s);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(n->event(), pb::FSMessage_Notification::LOG_ENTRY);
  EXPECT_EQ(n->log_entry().payload(), "sealed-0");

  // All collections: a change to any of the user's collections arrives.
  auto watcher = connect(kAlice);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->SubscribeAll().has_value());
  pb::FSMessage_File f;
  f.set_id(std::string(16, 'f'));
  f.set_parent_id(b->RootDirInfo->ID.str());
  // The file goes into b, for which no log subscription was made, so only the subscription to all
  // collections can deliver the change.
  store->AddFiles(b->ID.str(), {f});
  auto change = watcher->NotifyCh().receive_for(10s);
  ASSERT_TRUE(change.has_value()) << change.error().message();
  EXPECT_EQ(change->collection_id(), b->ID.str());
  EXPECT_EQ(change->node().id(), f.id());

  server->ForceStatus(pb::SUBSCRIBE_ALL, pb::UNAUTHORIZED, 2);  // the refreshed retry is refused too
  EXPECT_TRUE(watcher->SubscribeAll().error().is(ErrUnauthorizedCollAccess));
  // A single forced answer suffices here because, unlike UNAUTHORIZED, a server error is not tried
  // again.
  server->ForceStatus(pb::SUBSCRIBE_ALL, pb::SERVER_ERROR, 1);
  auto failed = watcher->SubscribeAll();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("(method=SUBSCRIBE_ALL, err=SERVER_ERROR)"), std::string::npos);
  EXPECT_NE(failed.error().message().find("requestID="), std::string::npos);
}

}  // namespace logs_test
}  // namespace zx::csclient
