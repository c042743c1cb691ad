/*
 * Runs share jobs through a real manager against a test server, with a manual clock driving the
 * retries and a pipe collecting the reports. Some tests use the full sharing function and check
 * what the sharee receives; the others use bodies that count, block, fail or throw, to bring a job
 * into one exact state. Most follow the same order: open the manager, track, wait for a report or
 * a timer, then move the clock. What is left in the store is read after the manager was reset.
 */
#include "drive/filesync_daemon/asyncjob/share_job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/asyncjob/manager_fixture.hpp"
#include "drive/filesync_daemon/csclient/share_acl_nodes.hpp"
#include "proto/collections.pb.h"

namespace zx::asyncjob {
namespace {

using namespace testing;

const std::string kBob = "bob@example.test";

// A share body that counts its calls and fails the first `failures` of them.
struct FakeShare {
  // Atomic because the body runs on the manager's side while the test thread reads the count.
  std::atomic<int> calls{0};
  int failures = 0;
  std::string error = "(method=GRANT, err=UNAUTHORIZED)";
  // The function points back to this object, so the FakeShare must live as long as a job may still
  // call it.
  ShareACLNodesFunc func() {
    return [this](const Context&, collection::ProgressBar&, csclient::CSClientI& ws, const ID&, const ID&,
                  const std::string&, const std::vector<std::string>&, const collection::FSRoles&,
                  const ShareeRoles&, const std::string&) -> Status {
      EXPECT_FALSE(ws.GetUserID().empty());
      // fetch_add returns the count before this call: with failures = 1, call 0 fails and call 1
      // succeeds.
      if (calls.fetch_add(1) < failures) return fail(error);
      return {};
    };
  }
};

class ShareJobs : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // lines below would use a fixture that is not ready.
    if (HasFatalFailure()) return;
    user(kBob);
    std::string docsKey;
    docs = mkdir(v2Root, rootNameKey, "docs", docsKey, v2Root);
  }

  // The sharing that the user store hands its manager, here against the stand-in.
  ShareACLNodesFunc sharing() {
    return [this](const Context& ctx, collection::ProgressBar& bar, csclient::CSClientI& ws, const ID& coll,
                  const ID& node, const std::string& name, const std::vector<std::string>& sharees,
                  const collection::FSRoles& roles, const ShareeRoles& bySharee, const std::string& expiration) {
      return csclient::ShareACLNodesWithRoles(ctx, bar, ws, coll, node, name, sharees, roles, bySharee, keySource,
                                              expiration);
    };
  }
  // Alice shares her protocol-2 folder "docs" with bob as a reader.
  Status shareDocs(ShareACLNodesFunc body) {
    return manager->TrackSharingJob(v2ID, docs, "docs", {::collection::READER}, {kBob}, {}, "", std::move(body),
                                    "req-1", newBackoff());
  }
  // Bob, with his own client, accepts the share and finds the folder among the nodes granted to him.
  bool bobHoldsTheGrant() {
    auto bob = connect(kBob);
    auto offered = bob->FetchShares();
    if (!offered) return false;
    // Only offers for the protocol-2 collection are accepted; an offer that cannot be accepted
    // means that bob does not hold the grant.
    for (const auto& s : *offered)
      if (s.collection_id() == v2ID.str() && !bob->HandleShare(collection::ToID(s.id()), true)) return false;
    auto fetched = bob->FetchCollection(v2ID);
    if (!fetched) return false;
    // The cast gives null for a collection of another version, and the return line turns that into
    // false.
    auto coll = std::dynamic_pointer_cast<collection::CollectionV2>(*fetched);
    return coll && coll->ACLTree.contains(docs) && coll->ACLTree.at(docs).Name == "docs";
  }

  // Shares a node of collID, not the "docs" folder. Tests with a fake body can pass any new id,
  // since that body never looks the node up.
  Status track(const ID& node, ShareACLNodesFunc body, const std::string& requestID = "req-1") {
    return manager->TrackSharingJob(collID, node, "Plans", {::collection::READER}, {"bob@example.test"},
                                    {{"bob@example.test", {::collection::READER}}}, "", std::move(body), requestID,
                                    newBackoff());
  }
  std::string key(const ID& node) { return newSharingJobKey(collID, node); }

  ID docs;
};

TEST(ShareJobKey, IsTwoPaddedBase64URLIdsAndParsesBackOrRefuses) {
  ID coll = *collection::NewID(), node = *collection::NewID();
  std::string k = newSharingJobKey(coll, node);
  EXPECT_EQ(k.size(), 49u);
  EXPECT_EQ(k, coll.URLEncode() + "*" + node.URLEncode());
  auto ids = getSharingJobID(k);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->first, coll);
  EXPECT_EQ(ids->second, node);
  // One key has three parts and the other only one; both must be refused with the whole key in the
  // message.
  for (const std::string& bad : {k + "*" + node.URLEncode(), coll.URLEncode()}) {
    auto r = getSharingJobID(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "corrupted key: " + bad);
  }
  // The number of parts is right here, so the refusal comes from decoding the first id.
  EXPECT_FALSE(getSharingJobID("not base64!*" + node.URLEncode()).has_value());
}

// With maxJobRetries 10, a share whose GRANT the server always refuses runs 10 times, waiting
// 4, 8, 16, 32, 64 and then 120 s between runs, and is given up with its record gone.
TEST_F(ShareJobs, AShareWhoseGrantIsAlwaysRefusedRunsTenTimesOnTheBackOffAndLeavesNoRecord) {
  open();
  // Given no count, the forced status answers each GRANT; the next test passes 1 to refuse only
  // the first.
  server->ForceStatus(::collection::GRANT, ::collection::SERVER_ERROR);
  ASSERT_TRUE(shareDocs(sharing()));
  // Nine waits lie between ten runs. Each doubles the one before, until 64 s would become 128 s
  // and is held at 120 s.
  const std::chrono::seconds waits[] = {4s, 8s, 16s, 32s, 64s, 120s, 120s, 120s, 120s};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    ASSERT_TRUE(awaitReports(i + 1));
    // The report goes out before the retry timer is set, so the test must also wait for the timer;
    // moving the clock earlier would not count towards this wait.
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
    // Stops one second short: the timer must still be pending and the server must have seen no
    // further GRANT. The last second then releases the retry.
    clock.advance(waits[i] - 1s);
    EXPECT_EQ(clock.pending_timers(), 1u) << "retry " << i << " came early";
    EXPECT_EQ(server->Received(::collection::GRANT), i + 1);
    clock.advance(1s);
  }
  ASSERT_TRUE(awaitReports(10));
  ASSERT_TRUE(eventually([&] { return manager->Count() == 0; }));
  auto got = reports();
  ASSERT_EQ(got.size(), 10u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The first nine failures can still be retried and are reported as FAILED; the tenth uses up
    // the limit and is HARD_FAILED.
    EXPECT_EQ(got[i].status(), i < 9 ? pb::AsyncJob_Status_FAILED : pb::AsyncJob_Status_HARD_FAILED);
    EXPECT_EQ(got[i].job_type(), pb::AsyncJob_Type_SHARE);
    EXPECT_EQ(got[i].requestid(), "req-1");
    EXPECT_EQ(got[i].userid(), alice->GetUserID());
    EXPECT_NE(got[i].error_message().find("GRANT"), std::string::npos) << got[i].error_message();
    EXPECT_FALSE(got[i].has_percentage());
  }
  EXPECT_EQ(server->Received(::collection::GRANT), 10u);
  EXPECT_EQ(logs->Messages("SHARE job failed").size(), 9u);
  EXPECT_EQ(logs->Messages("SHARE job hard failed").size(), 1u);
  manager.reset();
  EXPECT_TRUE(stored(kSharePendingBucket).empty());
}

// The second run of a share whose first GRANT was refused grants bob the folder; its report
// carries no error of the first run.
TEST_F(ShareJobs, ASuccessAfterAFailureGrantsTheFolderAndReportsNoError) {
  open();
  server->ForceStatus(::collection::GRANT, ::collection::SERVER_ERROR, 1);
  ASSERT_TRUE(shareDocs(sharing()));
  ASSERT_TRUE(awaitReports(1));
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  // Checked between the refused run and its retry, so the grant found at the end must come from
  // the second run.
  EXPECT_FALSE(bobHoldsTheGrant());
  clock.advance(4s);
  ASSERT_TRUE(awaitReports(2));
  auto got = reports();
  EXPECT_EQ(got[0].status(), pb::AsyncJob_Status_FAILED);
  EXPECT_NE(got[0].error_message().find("GRANT"), std::string::npos) << got[0].error_message();
  EXPECT_EQ(got[1].status(), pb::AsyncJob_Status_COMPLETED) << got[1].error_message();
  // The field is present but empty, which differs from a report that leaves it out.
  EXPECT_TRUE(got[1].has_error_message());
  EXPECT_EQ(got[1].error_message(), "");
  EXPECT_EQ(logs->Messages("SHARE job completed successfully").size(), 1u);
  ASSERT_TRUE(eventually([&] { return manager->Count() == 0; }));
  EXPECT_TRUE(bobHoldsTheGrant());
}

TEST_F(ShareJobs, ARetryLimitBelowOneAllowsOneAttempt) {
  auto config = prodJobConfig();
  config.MaxJobRetries = 0;
  open(config);
  FakeShare body;
  // Far more failures than runs, so only the limit can end the job.
  body.failures = 100;
  ASSERT_TRUE(track(NewTestID(), body.func()));
  ASSERT_TRUE(awaitReports(1));
  EXPECT_EQ(reports()[0].status(), pb::AsyncJob_Status_HARD_FAILED);
  ASSERT_TRUE(eventually([&] { return manager->Count() == 0; }));
  EXPECT_EQ(body.calls.load(), 1);
}

// Without a fresh client the share never starts: FAILED and back after the wait, however often.
TEST_F(ShareJobs, NoFreshClientRequeuesWithoutCallingTheBody) {
  auto config = prodJobConfig();
  // With a limit of 1, a single counted attempt would end in HARD_FAILED. Three FAILED reports in
  // a row show that runs without a client are not counted.
  config.MaxJobRetries = 1;
  open(config);
  failFreshClients = true;
  FakeShare body;
  ASSERT_TRUE(track(NewTestID(), body.func()));
  // The runs fall at 0, 4 and 12 s on the manual clock, which gives the three reports awaited
  // below.
  for (auto wait : {4s, 8s}) {
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
    clock.advance(wait);
  }
  ASSERT_TRUE(awaitReports(3));
  for (const auto& r : reports()) {
    EXPECT_EQ(r.status(), pb::AsyncJob_Status_FAILED);
    EXPECT_EQ(r.error_message(), "dial tcp: connection refused");
  }
  EXPECT_EQ(body.calls.load(), 0);
  failFreshClients = false;
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  // The back-off kept growing through the runs without a client, so the next wait is 16 s.
  clock.advance(16s);
  ASSERT_TRUE(awaitReports(4));
  EXPECT_EQ(reports()[3].status(), pb::AsyncJob_Status_COMPLETED);
  EXPECT_EQ(body.calls.load(), 1);
}

TEST_F(ShareJobs, ASecondTrackingOfAPendingShareIsRefused) {
  open();
  Channel<std::monostate> release(0);
  ID node = NewTestID();
  // The body blocks on the channel, which keeps the first share in progress while the second one
  // is tried.
  ASSERT_TRUE(track(node, [&](const Context& ctx, auto&&...) -> Status {
    (void)release.receive(ctx);
    return {};
  }));
  // The FakeShare is a temporary that is gone after this line; that is fine only because the
  // refused tracking never calls its function.
  auto second = track(node, FakeShare().func(), "req-2");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            fmt::format("sharing for nodeName=Plans, nodeID={}, collID={} is already in progress", node.UUID(),
                        collID.UUID()));
  ASSERT_TRUE(release.send(std::monostate{}));
  ASSERT_TRUE(awaitReports(1));
  EXPECT_EQ(reports()[0].requestid(), "req-1");
}

// A job tracked and interrupted by the stop is loaded at the next start as a fresh QUEUED job
// (only QUEUED jobs are started) with a new back-off, and its share reaches the server.
TEST_F(ShareJobs, ATrackedShareIsLoadedAgainAfterARestartAndGrantsTheFolder) {
  open();
  std::atomic<bool> started{false};
  const std::string docsKey = newSharingJobKey(v2ID, docs);
  ASSERT_TRUE(shareDocs([&](const Context& ctx, auto&&...) -> Status {
    started = true;
    ctx.wait();
    return fail(*ctx.err());
  }));
  // The manager may be reset only once the body runs; otherwise the test would not show a job
  // interrupted in the middle of its share.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  manager.reset();
  EXPECT_TRUE(reports().empty()) << "a stop is no verdict on the job";
  auto records = stored(kSharePendingBucket);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, docsKey);

  open();
  // -1 stands for a body that never ran, so the 0 expected below can only come from a loaded job
  // without retries.
  std::atomic<std::int64_t> retriesAtStart{-1};
  ASSERT_TRUE(manager->LoadPendingShareJobs([&](auto&&... args) -> Status {
    // The body finds its own job under the key, which shows that a loaded job is registered before
    // it runs.
    auto job = std::dynamic_pointer_cast<shareJob>(manager->Get(pb::AsyncJob_Type_SHARE, docsKey));
    if (!job) return fail("not in the job map");
    retriesAtStart = job->Retry().sleepCount;
    EXPECT_EQ(job->Retry().current, 2s);
    EXPECT_EQ(job->Retry().max, 120s);
    return sharing()(args...);
  }));
  ASSERT_TRUE(awaitReports(1));
  EXPECT_EQ(reports()[0].status(), pb::AsyncJob_Status_COMPLETED) << reports()[0].error_message();
  EXPECT_EQ(reports()[0].requestid(), "req-1");
  EXPECT_EQ(retriesAtStart.load(), 0);
  EXPECT_TRUE(bobHoldsTheGrant());
}

TEST_F(ShareJobs, ARecordWhoseJobIsNotInMemoryIsReplacedByANewTracking) {
  open();
  ID node = NewTestID();
  manager.reset();
  // The raw record is written while no manager has the store open. Its text is no valid record,
  // which does not matter here: tracking only asks whether the key exists.
  storeRaw(kSharePendingBucket, key(node), "left over");
  open();
  FakeShare body;
  ASSERT_TRUE(track(node, body.func(), "req-new"));
  ASSERT_TRUE(awaitReports(1));
  EXPECT_EQ(reports()[0].requestid(), "req-new");
  ASSERT_TRUE(eventually([&] { return manager->Count() == 0; }));
  manager.reset();
  EXPECT_TRUE(stored(kSharePendingBucket).empty());
}

TEST_F(ShareJobs, ACorruptedRecordStopsTheLoadAndTheJobsBeforeItStillRun) {
  // The zero node's key sorts before the all-ones node's key.
  const ID good{}, other(std::array<std::uint8_t, 16>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  open();
  // The body waits until the stop ends its context, so the share never completes and its record
  // remains to be copied below.
  ASSERT_TRUE(track(good, [](const Context& ctx, auto&&...) -> Status {
    ctx.wait();
    return fail(*ctx.err());
  }));
  manager.reset();
  const std::string goodRecord = stored(kSharePendingBucket).at(0).second;

  struct Case {
    std::string key;
    std::string error;
  } cases[] = {
      {key(other), "corrupted share job in the db"},  // its record names the zero node
      {key(other) + "*x", "corrupted key: " + key(other) + "*x"},
  };
  // Raised in each round before the reports are awaited. Reports add up over both rounds, so the
  // first waits for 1 and the second for 2.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case gets its own store, so the records of the first cannot affect the second.
    dbDir = dir / fmt::format("data/case{}", n++);
    storeRaw(kSharePendingBucket, key(good), goodRecord);
    // Both bad keys start with the all-ones node's key and so sort after the good one; the load
    // meets the good record first.
    storeRaw(kSharePendingBucket, c.key, goodRecord);
    open();
    FakeShare body;
    auto loaded = manager->LoadPendingShareJobs(body.func());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), c.error);
    ASSERT_TRUE(awaitReports(n)) << "the job loaded before the bad record runs";
    EXPECT_EQ(body.calls.load(), 1);
    manager.reset();
  }
}

TEST_F(ShareJobs, TheListingShowsPermissionAndProgress) {
  open();
  Channel<std::monostate> release(0);
  // Room for one value lets the body signal its progress and go on to its own wait before the test
  // has read the signal.
  Channel<std::monostate> advanced(1);
  ID node = NewTestID();
  ASSERT_TRUE(manager->TrackSharingJob(
      collID, node, "Plans", {::collection::WRITER, ::collection::READER, ::collection::ACL_VIEWER},
      {"bob@example.test"}, {}, "2030-01-01T00:00:00Z",
      [&](const Context& ctx, collection::ProgressBar& bar, auto&&...) -> Status {
        // A count of 1 with a maximum of 4 gives the 0.25 expected in the listing.
        bar.ChangeMax(4);
        (void)bar.Add(1);
        (void)advanced.send(std::monostate{});
        (void)release.receive(ctx);
        // Maximum 0 and count 1 - 1 = 0 make the fraction 0 / 0, which is NaN; the listing must
        // show 0.
        bar.ChangeMax(0);
        (void)bar.Add(-1);
        (void)advanced.send(std::monostate{});
        (void)release.receive(ctx);
        return {};
      },
      "req-1", newBackoff()));
  // The listing may be taken only after the body has set its counter, and the body then stays
  // blocked, so the values cannot change meanwhile.
  ASSERT_TRUE(advanced.receive());
  auto listed = manager->ListPendingShareJobs();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  nlohmann::json j = (*listed)[0];
  EXPECT_EQ(j, nlohmann::json::parse(fmt::format(
                   R"({{"coll_id":"{}","node_id":"{}","node_name":"Plans","permission":"Edit",)"
                   R"("sharees":["bob@example.test"],"expiration":"2030-01-01T00:00:00Z","percentage":0.25}})",
                   collID.URLEncode(), node.URLEncode())));
  ASSERT_TRUE(release.send(std::monostate{}));
  ASSERT_TRUE(advanced.receive());
  EXPECT_EQ((*manager->ListPendingShareJobs())[0].Percentage, 0.0) << "0 / 0 lists as 0";
  ASSERT_TRUE(release.send(std::monostate{}));
  ASSERT_TRUE(eventually([&] { return manager->ListPendingShareJobs()->empty(); }));
}

// A job cancelled while it waits for its retry is not revived by the retry's new context.
TEST_F(ShareJobs, ACancelledShareIsNotRunAgainAndCancellingAnUntrackedOneSucceeds) {
  open();
  FakeShare body;
  body.failures = 100;
  ID node = NewTestID();
  ASSERT_TRUE(track(node, body.func()));
  ASSERT_TRUE(awaitReports(1));
  // A pending timer shows that the job is between two runs, which is the state this cancel is
  // meant to hit.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  ASSERT_TRUE(manager->CancelAShareJob(collID, node));
  EXPECT_EQ(manager->Count(), 0u);
  // Moves the clock over the full wait, so a retry that ignored the cancel would run now and raise
  // the call count.
  clock.advance(4s);
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 0; }));
  // Nothing is tracked for this new id, so the call only logs a warning and still succeeds.
  ASSERT_TRUE(manager->CancelAShareJob(collID, NewTestID()));
  EXPECT_EQ(logs->Messages("share job not found").size(), 1u);
  manager.reset();
  EXPECT_EQ(body.calls.load(), 1);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_TRUE(stored(kSharePendingBucket).empty());
}

// A body that ends abnormally is caught and logged; the job stays as the failure left it.
TEST_F(ShareJobs, APanickingBodyIsLoggedAndItsJobKeepsItsRecord) {
  open();
  ID node = NewTestID();
  ASSERT_TRUE(track(node, [](auto&&...) -> Status { throw std::runtime_error("index out of range"); }));
  ASSERT_TRUE(eventually([&] { return !logs->Messages("Panic").empty(); }));
  const auto panic = logs->Messages("Panic")[0];
  EXPECT_EQ(*panic.TextField("panicMsg"), "index out of range");
  EXPECT_NE(panic.TextField("stackTrace"), nullptr);
  // The exception leaves runShareJob after the status was set to IN_PROGRESS and before any report
  // or deletion, so both job and record remain.
  EXPECT_EQ(manager->Get(pb::AsyncJob_Type_SHARE, key(node))->Status(), pb::AsyncJob_Status_IN_PROGRESS);
  manager.reset();
  EXPECT_EQ(stored(kSharePendingBucket).size(), 1u);
}

// The run loop waiting for a ticket of a full limiter still sees the user's context end.
TEST_F(ShareJobs, TheUsersContextEndingWhileALimiterIsFullShutsTheManagerDown) {
  auto config = prodJobConfig();
  // With a single runner, the first blocking job holds the only ticket and the second one has to
  // wait for it.
  config.MaxJobRunners = 1;
  open(config);
  std::atomic<int> started{0};
  auto blocking = [&](const Context& ctx, auto&&...) -> Status {
    ++started;
    ctx.wait();
    return fail(*ctx.err());
  };
  ID first = NewTestID(), second = NewTestID();
  ASSERT_TRUE(track(first, blocking));
  // The second share is tracked only once the first is running, so it is certain which of the two
  // holds the ticket.
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  ASSERT_TRUE(track(second, blocking, "req-2"));
  userCtx.cancel();
  ASSERT_TRUE(eventually([&] { return !logs->Messages("shutting down the async job manager").empty(); }));
  // The job that never got a ticket is still in the map after the shutdown.
  EXPECT_TRUE(manager->Get(pb::AsyncJob_Type_SHARE, key(second)));
  manager.reset();
  EXPECT_EQ(started.load(), 1);
  // Neither share reached a verdict, so both records stay for the next start.
  EXPECT_EQ(stored(kSharePendingBucket).size(), 2u);
}

// 1,025 wake-ups owed with nobody reading: 1,024 wait in Notify and one in the signalling task,
// and every job has finished. Earlier events' wake-ups stand in for all but the last reports.
TEST_F(ShareJobs, ReportsNeverHoldUpJobsWhenNobodyReads) {
  open();
  // 1024 - 3 = 1021 earlier events plus the 4 reports below make 1025, one more than Notify holds.
  for (std::size_t i = 0; i < kNotifyCapacity - 3; ++i) ASSERT_TRUE(pipe.Publish(std::make_shared<pb::AsyncJob>()));
  FakeShare body;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(track(NewTestID(), body.func(), fmt::format("req-{}", i)));
  // The count reaches 0 while nobody reads Notify, which is the point of the test.
  ASSERT_TRUE(eventually([&] { return manager->Count() == 0; }));
  EXPECT_EQ(body.calls.load(), 4);
  EXPECT_EQ(pipe.Queue.Len(), kNotifyCapacity + 1);
  ASSERT_TRUE(eventually([&] { return pipe.Notify.size() == kNotifyCapacity; }));
  EXPECT_EQ(pipe.PendingWakeUps(), 1u);
}

TEST_F(ShareJobs, TheStoreIsPrivateToTheUser) {
  open();
  struct stat folder {}, file {};
  ASSERT_EQ(::stat(dbDir.c_str(), &folder), 0);
  ASSERT_EQ(::stat((dbDir + "/.selectiveSync.db").c_str(), &file), 0);
  // The mask drops the file type bits of st_mode and leaves only the permissions: the owner alone
  // may enter the folder or read and write the file.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  ASSERT_TRUE(manager->Stop());
  EXPECT_TRUE(manager->Stop()) << "a second stop does nothing";
  // Tracking after the stop must fail, so no share is accepted that could not be run. The
  // temporary FakeShare is never called.
  EXPECT_FALSE(track(NewTestID(), FakeShare().func()).has_value());
}

}  // namespace
}  // namespace zx::asyncjob
