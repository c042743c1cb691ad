#pragma once

// A job manager of one user of the stand-in collection server, on a manual clock, with its
// store in a test folder and its reports read off a real notification pipe. The user also
// owns a protocol-2 collection, for the jobs that share its nodes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_dir.hpp"
#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/asyncjob/job_store.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/asyncjob/test_support.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_v2_tree.hpp"
#include "proto/async_job.pb.h"

namespace zx::asyncjob::testing {

namespace pb = ::filesync_daemon;
using namespace std::chrono_literals;
using csclient::testing::NewTestID;
using csclient::testing::NewTestVer;

inline util::AsyncJobConfigYaml prodJobConfig() { return util::ProdModulesConfig().AsyncJobConfig; }

class ManagerFixture : public csclient::testing::V2TreeFixture {
 protected:
  void SetUp() override {
    V2TreeFixture::SetUp();
    if (HasFatalFailure()) return;
    logs = csclient::testing::LogCapture::Install();
    dbDir = dir / "data/alice";
    editDir = dir / "data/.edit";
    syncRoot = dir / "Zembrix-alice";
    std::filesystem::create_directories(syncRoot);
  }
  void TearDown() override {
    manager.reset();
    userCtx.cancel();
    logs->Uninstall();
    V2TreeFixture::TearDown();
  }

  // A manager on the folder with the given "asyncjob" values.
  void open(util::AsyncJobConfigYaml jobConfig = prodJobConfig()) {
    modules.setModuleConfig(std::string(util::kModuleAsyncJob), jobConfig);
    AsyncJobManagerArgs args;
    args.ctx = userCtx.ctx;
    args.ws = connect(alice->GetUserID());
    args.userSyncRoot = syncRoot;
    args.userID = alice->GetUserID();
    args.dbDir = dbDir;
    args.userInitials = userInitials;
    args.newWSFunc = [this]() -> Result<std::shared_ptr<csclient::CSClientI>> {
      if (failFreshClients) return fail("dial tcp: connection refused");
      const auto& u = user(alice->GetUserID());
      auto c = csclient::NewWS(config, u.id, u.key, std::make_shared<csclient::DeviceKey>(u.device, u.deviceID));
      if (!c) return fail(c.error());
      return std::shared_ptr<csclient::CSClientI>(*c);
    };
    args.moduleConfigMap = &modules;
    args.notificationPipe = &pipe;
    args.handleExeMutex = &handleExe;
    args.editDir = editDir;
    auto m = AsyncJobManager::New(std::move(args));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    manager = std::move(*m);
  }

  util::Backoff newBackoff() { return util::Backoff(2s, 120s, clock); }

  // Every AsyncJob report put on the pipe so far, in order.
  std::vector<pb::AsyncJob> reports() {
    std::lock_guard lock(reportsMu);
    drainPipe();
    return seen;
  }
  bool awaitReports(std::size_t n) {
    return eventually([&] { return reports().size() >= n; });
  }
  // Every cloud event put on the pipe so far, in order.
  std::vector<pb::CloudEvent> cloudEvents() {
    std::lock_guard lock(reportsMu);
    drainPipe();
    return seenEvents;
  }
  bool awaitCloudEvents(std::size_t n) {
    return eventually([&] { return cloudEvents().size() >= n; });
  }

  // Reads the store file itself; the manager must be gone (a store has one holder at a time).
  std::vector<std::pair<std::string, std::string>> stored(std::string_view bucket) {
    auto db = JobStore::Open(dbDir);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    if (!db) return {};
    auto txn = (*db)->newTransaction(false);
    auto entries = txn->Entries(bucket);
    EXPECT_TRUE(entries.has_value());
    (void)(*db)->endTransaction(*txn, {}, "test");
    (void)(*db)->Close();
    return entries ? *entries : std::vector<std::pair<std::string, std::string>>{};
  }
  void storeRaw(std::string_view bucket, const std::string& key, const std::string& value) {
    auto db = JobStore::Open(dbDir);
    ASSERT_TRUE(db.has_value());
    auto txn = (*db)->newTransaction(true);
    ASSERT_TRUE((*db)->endTransaction(*txn, txn->Put(bucket, key, value), "test"));
    ASSERT_TRUE((*db)->Close());
  }

  ManualClock clock;
  Cancellable userCtx = with_cancel(Context::background(clock));
  NotificationPipe pipe;
  std::mutex handleExe;
  util::ModuleConfigMap modules;
  zx::testing::TestDir dir{"asyncjob"};
  std::string dbDir;
  std::string editDir;
  std::string syncRoot;
  std::string userInitials = "A";
  std::atomic<bool> failFreshClients{false};
  std::shared_ptr<csclient::testing::LogCapture> logs;
  std::unique_ptr<AsyncJobManager> manager;

 private:
  void drainPipe() {
    while (auto items = pipe.Queue.Poll(64, 0ms)) {
      for (const auto& item : *items) {
        if (const auto* job = dynamic_cast<const pb::AsyncJob*>(item.get())) seen.push_back(*job);
        if (const auto* event = dynamic_cast<const pb::CloudEvent*>(item.get())) seenEvents.push_back(*event);
      }
    }
  }
  std::mutex reportsMu;
  std::vector<pb::AsyncJob> seen;
  std::vector<pb::CloudEvent> seenEvents;
};

}  // namespace zx::asyncjob::testing
