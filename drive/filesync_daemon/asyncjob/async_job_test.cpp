#include "drive/filesync_daemon/asyncjob/async_job.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "drive/filesync_daemon/asyncjob/manager_fixture.hpp"
#include "proto/collections.pb.h"

namespace zx::asyncjob {
namespace {

using namespace testing;

class Modules final : public util::ModuleConfigMapI {
 public:
  std::optional<util::ModuleConfig> value;
  std::optional<util::ModuleConfig> RetrieveModuleConfig(std::string_view module) const override {
    return module == "asyncjob" ? value : std::nullopt;
  }
  void setModuleConfig(std::string, util::ModuleConfig) override {}
};

TEST(AsyncJobConfig, IsTheAsyncjobModuleOrANamedError) {
  Modules m;
  auto missing = getAsyncJobConfig(m);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to fetch module config: asyncjob");
  m.value = util::FilesyncConfigYaml{};
  auto other = getAsyncJobConfig(m);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "expected a struct of type asyncjob");
  m.value = prodJobConfig();
  auto ok = getAsyncJobConfig(m);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->MaxJobRetries, 10);
  EXPECT_EQ(ok->HardLockDuration, std::chrono::hours(8));
}

class Manager : public ManagerFixture {};

TEST_F(Manager, AManagerWithoutItsConfigurationIsNotMadeAndLeavesTheStoreFree) {
  AsyncJobManagerArgs args;
  args.ctx = userCtx.ctx;
  args.userID = "alice@example.test";
  args.dbDir = dbDir;
  Modules none;
  args.moduleConfigMap = &none;
  args.notificationPipe = &pipe;
  args.handleExeMutex = &handleExe;
  auto m = AsyncJobManager::New(args);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "failed to fetch module config: asyncjob");
  open();  // the store file is free again
}

// The parts of a sync-rule job report through the failure queue; a report without an error
// clears what the job's earlier reports left.
TEST_F(Manager, SyncRuleFailureReportsAreRecordedAndAnEmptyOneClearsThem) {
  open();
  ID coll = NewTestID(), dir = NewTestID();
  ASSERT_TRUE(manager->ReportSyncRuleJobFailure({"job-1", coll, dir, Error("e1")}, userCtx.ctx));
  ASSERT_TRUE(manager->ReportSyncRuleJobFailure({"job-1", coll, dir, Error("e2")}, userCtx.ctx));
  ASSERT_TRUE(eventually([&] { return manager->SyncRuleErrors("job-1").value_or(std::vector<std::string>{}).size() == 2; }));
  EXPECT_EQ(*manager->SyncRuleErrors("job-1"), (std::vector<std::string>{"e1", "e2"}));
  ASSERT_TRUE(eventually([&] { return logs->Messages("SyncRuleJob failure").size() == 2; }));
  EXPECT_EQ(*logs->Messages("SyncRuleJob failure")[0].TextField("JobID"), "job-1");
  EXPECT_EQ(logs->Messages("SyncRuleJob added to error map with error").size(), 2u);
  ASSERT_TRUE(manager->ReportSyncRuleJobFailure({"job-1", coll, dir, std::nullopt}, userCtx.ctx));
  ASSERT_TRUE(eventually([&] { return !manager->SyncRuleErrors("job-1").has_value(); }));
  EXPECT_EQ(logs->Messages("SyncRuleJob succeeded however an error was reporterd").size(), 1u);
}

// maxJobRunners 0 (allowed outside prod) means 100 tickets, not none.
TEST_F(Manager, NoRunnerLimitMeansAHundredTickets) {
  auto config = prodJobConfig();
  config.MaxJobRunners = 0;
  open(config);
  std::atomic<int> running{0};
  auto blocking = [&](const Context& ctx, auto&&...) -> Status {
    ++running;
    ctx.wait();
    return fail(*ctx.err());
  };
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(manager->TrackSharingJob(collID, NewTestID(), "n", {::collection::READER}, {}, {}, "", blocking,
                                         fmt::format("req-{}", i), newBackoff()));
  ASSERT_TRUE(eventually([&] { return running.load() == 6; }));
}

}  // namespace
}  // namespace zx::asyncjob
