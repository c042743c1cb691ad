#include "drive/filesync_daemon/asyncjob/sync_rule_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/asyncjob/manager_fixture.hpp"
#include "proto/collections.pb.h"
#include "re2/re2.h"

namespace zx::asyncjob {
namespace {

using namespace testing;

::collection::SyncRule rule(const ID& node, std::optional<bool> sync) {
  ::collection::SyncRule r;
  r.set_node_id(node.str());
  if (sync) r.set_sync(*sync);
  return r;
}

class SyncRuleJobs : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    node = NewTestID();
    rules[collID] = {rule(node, true), rule(collID, std::nullopt)};
    open();
  }
  Status trackRules(UpdateSyncRulesFunc body, const std::string& requestID = "rules-1") {
    return manager->TracksyncRuleJob(rules, std::move(body), requestID, "trace-1", newBackoff());
  }
  // A body that fails each time, its parts reporting `parts` the first time.
  UpdateSyncRulesFunc failing(std::vector<std::string> parts, std::string error = "rules not applied") {
    return [this, parts, error](const Context& ctx, const SyncRulesMap& m, const std::string& jobID) -> Status {
      EXPECT_EQ(m.size(), 1u);
      if (calls++ == 0) {
        for (const auto& p : parts) {
          EXPECT_TRUE(manager->ReportSyncRuleJobFailure({jobID, collID, node, Error(p)}, ctx));
        }
      }
      return fail(error);
    };
  }

  ID node;
  SyncRulesMap rules;
  std::atomic<int> calls{0};
};

// The parts' reports are all recorded before the attempt reads them, and make its error.
TEST_F(SyncRuleJobs, ReportedPartsMakeAccessDeniedThenTheRetryHardFailsFourSecondsLater) {
  ASSERT_TRUE(trackRules(failing({"e1", "e2"})));
  ASSERT_TRUE(awaitReports(1));
  EXPECT_EQ(reports()[0].status(), pb::AsyncJob_Status_ACCESS_DENIED);
  EXPECT_EQ(reports()[0].error_message(), "e1, e2");
  EXPECT_EQ(reports()[0].job_type(), pb::AsyncJob_Type_SYNC_V2);
  EXPECT_TRUE(eventually([&] { return !manager->SyncRuleErrors("rules-1").has_value(); })) << "cleared for the retry";
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  clock.advance(3s);
  EXPECT_EQ(calls.load(), 1);
  clock.advance(1s);
  ASSERT_TRUE(awaitReports(2));
  EXPECT_EQ(reports()[1].status(), pb::AsyncJob_Status_HARD_FAILED);
  EXPECT_EQ(reports()[1].error_message(), "rules not applied");
  EXPECT_EQ(logs->Messages("sync rule job failed, hit max retries").size(), 1u);
  ASSERT_TRUE(eventually([&] { return !manager->HasActiveSyncRuleJob(); }));
  EXPECT_EQ(*manager->GetSyncRuleJobProgress(), pb::AsyncJob_Status_NOT_IN_DB);
  manager.reset();
  EXPECT_TRUE(stored(kSyncRuleJobBucket).empty());
}

TEST_F(SyncRuleJobs, AFirstFailureWithoutReportsIsFailedAndATimedOutSyncerIsRetriedSilently) {
  ASSERT_TRUE(trackRules(failing({})));
  ASSERT_TRUE(awaitReports(1));
  EXPECT_EQ(reports()[0].status(), pb::AsyncJob_Status_FAILED);
  EXPECT_EQ(reports()[0].error_message(), "rules not applied");
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  clock.advance(4s);
  ASSERT_TRUE(awaitReports(2));
  ASSERT_TRUE(eventually([&] { return !manager->HasActiveSyncRuleJob(); }));

  calls = 0;
  ASSERT_TRUE(trackRules(failing({}, std::string(ErrSyncerTimedOut)), "rules-2"));
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  EXPECT_EQ(reports().size(), 2u) << "no report for a timed-out syncer";
  clock.advance(4s);
  ASSERT_TRUE(awaitReports(3));
  EXPECT_EQ(reports()[2].status(), pb::AsyncJob_Status_HARD_FAILED);
  EXPECT_EQ(reports()[2].error_message(), ErrSyncerTimedOut);
}

TEST_F(SyncRuleJobs, OneJobPerUserListedWithItsRulesAndBackOff) {
  Channel<std::monostate> release(0);
  ASSERT_TRUE(trackRules([&](const Context& ctx, auto&&...) -> Status {
    (void)release.receive(ctx);
    return {};
  }));
  SyncRulesMap other;
  other[NewTestID()] = {rule(NewTestID(), false)};
  auto second = manager->TracksyncRuleJob(other, failing({}), "rules-2", "t", newBackoff());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "there is already a pending sync rule job for this collection");
  EXPECT_TRUE(manager->HasPendingSyncUpdateJobForCollection(collID));
  EXPECT_FALSE(manager->HasPendingSyncUpdateJobForCollection(node));

  auto listed = manager->ListActiveSyncRuleJob();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  nlohmann::json j = (*listed)[0];
  EXPECT_EQ(j["job_id"], "rules-1");
  EXPECT_EQ(j["job_type"], "SYNC_V2");
  EXPECT_EQ(j["max_retry"], 2);
  EXPECT_EQ(j["retry_time"], nlohmann::json::parse(R"({"current":"2s","max":"2m0s","sleep_count":0})"));
  EXPECT_EQ(j["user_id"], alice->GetUserID());
  EXPECT_EQ(j["trace"], "trace-1");
  EXPECT_EQ(j["sync_rules_map"][collID.URLEncode()],
            nlohmann::json::parse(fmt::format(R"([{{"nodeID":"{}","sync":"true"}},{{"nodeID":"{}","sync":"false"}}])",
                                              node.URLEncode(), collID.URLEncode())));
  ASSERT_TRUE(eventually([&] { return *manager->GetSyncRuleJobProgress() == pb::AsyncJob_Status_IN_PROGRESS; }));
  ASSERT_TRUE(release.send(std::monostate{}));
  ASSERT_TRUE(awaitReports(1));
  EXPECT_EQ(reports()[0].status(), pb::AsyncJob_Status_COMPLETED);
  EXPECT_TRUE(eventually([&] { return logs->Messages("sync rule job ran successfully").size() == 1; }));
}

TEST_F(SyncRuleJobs, AStoredJobComesBackWithItsRulesAndAReloadTrace) {
  ASSERT_TRUE(trackRules([](const Context& ctx, auto&&...) -> Status {
    ctx.wait();
    return fail(*ctx.err());
  }));
  ASSERT_TRUE(eventually([&] { return *manager->GetSyncRuleJobProgress() == pb::AsyncJob_Status_IN_PROGRESS; }));
  manager.reset();
  open();
  Channel<SyncRulesMap> seen(1);
  ASSERT_TRUE(manager->LoadPendingsyncRuleJobs([&](const Context&, const SyncRulesMap& m, const std::string& jobID) -> Status {
    EXPECT_EQ(jobID, "rules-1");
    (void)seen.send(m);
    return {};
  }));
  auto got = seen.receive();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->count(collID), 1u);
  const auto& list = got->at(collID);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].node_id(), node.str());
  EXPECT_TRUE(list[0].has_sync() && list[0].sync());
  EXPECT_FALSE(list[1].has_sync());
  ASSERT_TRUE(awaitReports(1));
  EXPECT_EQ(logs->Messages("Processing a sync rule update job").size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(*logs->Messages("Processing a sync rule update job")[1].TextField("trace"),
                             "local-sync-reload-[0-9a-f]{5}"));
}

TEST_F(SyncRuleJobs, CancellingRemovesTheJobOrSaysThereIsNone) {
  auto none = manager->CancelSyncRuleJob();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no pending sync rule job found");
  std::atomic<bool> ended{false};
  ASSERT_TRUE(trackRules([&](const Context& ctx, auto&&...) -> Status {
    ctx.wait();
    ended = true;
    return fail(*ctx.err());
  }));
  ASSERT_TRUE(eventually([&] { return *manager->GetSyncRuleJobProgress() == pb::AsyncJob_Status_IN_PROGRESS; }));
  ASSERT_TRUE(manager->CancelSyncRuleJob());
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_FALSE(manager->HasActiveSyncRuleJob());
  EXPECT_EQ(logs->Messages("deleted sync rule job from database").size(), 1u);
  manager.reset();
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(stored(kSyncRuleJobBucket).empty());
}

}  // namespace
}  // namespace zx::asyncjob
