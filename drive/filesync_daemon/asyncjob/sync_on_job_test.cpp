#include "drive/filesync_daemon/asyncjob/sync_on_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "drive/filesync_daemon/asyncjob/manager_fixture.hpp"
#include "proto/collections.pb.h"
#include "re2/re2.h"

namespace zx::asyncjob {
namespace {

using namespace testing;

PathNode nodeOf(const ID& id) {
  PathNode n;
  n.ID = id;
  return n;
}

TEST(SyncOnJobKey, NamesTheCollectionTheAncestorsAndTheNode) {
  ID coll = *collection::NewID(), a = *collection::NewID(), b = *collection::NewID(), node = *collection::NewID();
  std::string key = UUIDKey(coll, node, {nodeOf(a), nodeOf(b)});
  EXPECT_EQ(key, coll.URLEncode() + "*" + a.URLEncode() + "*" + b.URLEncode() + "*" + node.URLEncode());
  auto parsed = ParseID(key);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->collID, coll);
  EXPECT_EQ(parsed->nodeID, node);
  ASSERT_EQ(parsed->ancestors.size(), 2u);
  EXPECT_EQ(parsed->ancestors[1].ID, b);

  std::string bare = UUIDKey(coll, node, {});
  EXPECT_EQ(bare.size(), 49u);
  EXPECT_TRUE(ParseID(bare)->ancestors.empty());
  EXPECT_EQ(UUIDKey(coll, coll, {}), coll.URLEncode() + "*" + coll.URLEncode());
  auto corrupted = ParseID(coll.URLEncode());
  ASSERT_FALSE(corrupted.has_value());
  EXPECT_EQ(corrupted.error().message(), "corrupted key: " + coll.URLEncode());
  EXPECT_FALSE(ParseID(coll.URLEncode() + "*not base64!").has_value());

  EXPECT_TRUE(SyncOnJobIDMatch(key, coll, node));
  EXPECT_TRUE(SyncOnJobIDMatch(bare, coll, node));
  EXPECT_FALSE(SyncOnJobIDMatch(key, coll, b));
  EXPECT_FALSE(SyncOnJobIDMatch(key, node, node));
}

class SyncOnJobs : public ManagerFixture {
 protected:
  // A body that records the nodes it runs for and holds them until its context ends.
  SyncOnFunc holding() {
    return [this](const Context& ctx, const ID& coll, const ID& node, bool resync, const std::string& trace) -> Status {
      EXPECT_TRUE(resync);
      {
        std::lock_guard lock(mu);
        running.insert(runningKey(coll, node));
        traces.push_back(trace);
      }
      ctx.wait();
      {
        std::lock_guard lock(mu);
        running.erase(runningKey(coll, node));
      }
      return fail(*ctx.err());
    };
  }
  static std::string runningKey(const ID& coll, const ID& node) { return coll.URLEncode() + node.URLEncode(); }
  bool isRunning(const ID& node) {
    std::lock_guard lock(mu);
    return running.contains(runningKey(collID, node));
  }
  std::size_t runningCount() {
    std::lock_guard lock(mu);
    return running.size();
  }
  Status trackOn(const ID& node, const std::vector<PathNode>& ancestors, SyncOnFunc body,
                 const std::string& requestID = "req-1") {
    return manager->TrackSyncOn(collID, node, ancestors, std::move(body), "trace-1", requestID, newBackoff());
  }

  std::mutex mu;
  std::set<std::string> running;
  std::vector<std::string> traces;
};

// A folder's job and its subfolder's (tracked with it as ancestor) come back after a restart,
// and one cancel of the folder reaches both and leaves the sibling alone.
TEST_F(SyncOnJobs, JobsSurviveARestartAndACancelReachesTheSubtreeOnly) {
  open();
  ID folder = NewTestID(), sub = NewTestID(), sibling = NewTestID();
  ASSERT_TRUE(trackOn(folder, {}, holding()));  // the bucket was never made: tracking makes it
  ASSERT_TRUE(trackOn(sub, {nodeOf(folder)}, holding(), "req-2"));
  ASSERT_TRUE(trackOn(sibling, {}, holding(), "req-3"));
  auto again = trackOn(folder, {}, holding());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "sync on is already in progress");
  ASSERT_TRUE(eventually([&] { return runningCount() == 3; }));
  manager.reset();
  EXPECT_EQ(stored(kSyncOnBucket).size(), 3u);
  EXPECT_TRUE(reports().empty());

  open();
  EXPECT_TRUE(*manager->TrackedSyncOn(collID, sub, {nodeOf(folder)}));
  EXPECT_FALSE(*manager->TrackedSyncOn(collID, sub, {}));
  traces.clear();
  ASSERT_TRUE(manager->LoadPendingSyncOnJobs(holding()));
  ASSERT_TRUE(eventually([&] { return runningCount() == 3; }));
  {
    std::lock_guard lock(mu);
    for (const auto& t : traces) EXPECT_TRUE(RE2::FullMatch(t, "local-sync-reload-[0-9a-f]{5}")) << t;
  }
  EXPECT_TRUE(manager->HasPendingSyncOnJob(collID, sub));
  EXPECT_TRUE(manager->HasPendingSyncOnJobForCollection(collID));

  ASSERT_TRUE(manager->CancelSyncOn(collID, folder, {}));
  ASSERT_TRUE(eventually([&] { return runningCount() == 1; }));
  EXPECT_TRUE(isRunning(sibling));
  EXPECT_FALSE(manager->HasPendingSyncOnJob(collID, folder));
  EXPECT_FALSE(manager->HasPendingSyncOnJob(collID, sub));
  EXPECT_TRUE(manager->HasPendingSyncOnJob(collID, sibling));
  EXPECT_EQ(logs->Messages("canceled sync on job").size(), 2u);
  EXPECT_TRUE(reports().empty()) << "cancelling sends nothing";
  manager.reset();
  auto left = stored(kSyncOnBucket);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, UUIDKey(collID, sibling, {}));
}

TEST_F(SyncOnJobs, TheCollectionAsNodeCancelsEveryJobOfTheCollection) {
  open();
  ASSERT_TRUE(manager->CancelSyncOn(collID, collID, {})) << "nothing tracked, no bucket yet";
  ID a = NewTestID(), b = NewTestID();
  ASSERT_TRUE(trackOn(a, {nodeOf(NewTestID())}, holding()));
  ASSERT_TRUE(trackOn(b, {}, holding(), "req-2"));
  ASSERT_TRUE(manager->TrackSyncOn(NewTestID(), a, {}, holding(), "t", "req-3", newBackoff()));
  ASSERT_TRUE(eventually([&] { return runningCount() == 3; }));
  ASSERT_TRUE(manager->CancelSyncOn(collID, collID, {nodeOf(NewTestID())}));
  ASSERT_TRUE(eventually([&] { return runningCount() == 1; }));
  EXPECT_FALSE(manager->HasPendingSyncOnJobForCollection(collID));
  EXPECT_EQ(manager->Count(), 1u);
}

// Share and sync-on keys of one node are the same text; the jobs still live side by side.
TEST_F(SyncOnJobs, AShareAndASyncOnOfOneNodeLiveSideBySide) {
  open();
  ID node = NewTestID();
  ASSERT_TRUE(manager->TrackSharingJob(collID, node, "n", {::collection::READER}, {}, {}, "",
                                       [](const Context& ctx, auto&&...) -> Status {
                                         ctx.wait();
                                         return fail(*ctx.err());
                                       },
                                       "share-1", newBackoff()));
  EXPECT_FALSE(manager->HasPendingSyncOnJob(collID, node)) << "a share is no sync-on";
  EXPECT_FALSE(manager->HasPendingSyncOnJobForCollection(collID));
  ASSERT_TRUE(trackOn(node, {}, holding()));
  EXPECT_EQ(manager->Count(), 2u);
  EXPECT_TRUE(manager->HasPendingSyncOnJob(collID, node));
  ASSERT_TRUE(manager->CancelSyncOn(collID, node, {}));
  EXPECT_EQ(manager->Count(), 1u);
  EXPECT_TRUE(manager->Get(pb::AsyncJob_Type_SHARE, UUIDKey(collID, node, {})));
  EXPECT_FALSE(manager->Get(pb::AsyncJob_Type_SYNC, UUIDKey(collID, node, {})));
}

TEST_F(SyncOnJobs, AFailedAttemptIsRetriedOnTheBackOffAndASuccessReportsNoError) {
  open();
  std::atomic<int> calls{0};
  ID node = NewTestID();
  ASSERT_TRUE(trackOn(node, {}, [&](auto&&...) -> Status {
    if (calls++ == 0) return fail("download failed");
    return {};
  }));
  ASSERT_TRUE(awaitReports(1));
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  clock.advance(4s);
  ASSERT_TRUE(awaitReports(2));
  auto got = reports();
  EXPECT_EQ(got[0].status(), pb::AsyncJob_Status_FAILED);
  EXPECT_EQ(got[0].job_type(), pb::AsyncJob_Type_SYNC);
  EXPECT_EQ(got[0].error_message(), "download failed");
  EXPECT_EQ(got[1].status(), pb::AsyncJob_Status_COMPLETED);
  EXPECT_EQ(got[1].error_message(), "");
  ASSERT_TRUE(eventually([&] { return manager->Count() == 0; }));
  EXPECT_EQ(logs->Messages("syncOn job completed").size(), 1u);
  manager.reset();
  EXPECT_TRUE(stored(kSyncOnBucket).empty());
}

TEST_F(SyncOnJobs, ACorruptedKeyStopsTheLoad) {
  open();
  manager.reset();
  storeRaw(kSyncOnBucket, NewTestID().URLEncode(), "");
  open();
  auto loaded = manager->LoadPendingSyncOnJobs(holding());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message().starts_with("corrupted key: ")) << loaded.error().message();
}

}  // namespace
}  // namespace zx::asyncjob
