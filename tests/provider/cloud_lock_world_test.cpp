// The user's global sync turned off and on again on the server: the drive client's CLOUDLOCK
// reaches the provider, which registers the sync root again with the lock's pinning policy and
// icon, reconnects it, and rescans or refetches it.

#include <thread>

#include <gtest/gtest.h>

#include "platform/winrt/state.hpp"
#include "platform/winrt/testing.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/start/load_user.hpp"
#include "provider/start/startup.hpp"
#include "provider/winrt/base.hpp"
#include "provider/winrt_interface/storageapi/com_thread.hpp"
#include "tests/provider/notification_listener.hpp"
#include "tests/provider/http_server_world.hpp"

namespace zx::skyfold::testing {
namespace {

using namespace std::chrono_literals;

const std::string kIcons = "C:\\Program Files\\Zembrix\\zxicons.dll";

class CloudLockInTheWorld : public HttpServerInTheWorld {
 protected:
  CloudLockInTheWorld() {
    bindSyncRootPrefetch = true;
    standInTestRoutes = true;
  }
  void SetUp() override {
    ::setenv("ZX_USER_SID", "S-1-5-21-1004336348-1177238915-682003330-1001", 1);
    ::setenv("ZX_SYSTEM_ROOT", ZX_BUILD_SYSTEM_ROOT, 1);
    HttpServerInTheWorld::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(winrt::roInitialize(1), 0);
    ASSERT_TRUE(storageapi::MainCOM(com.ctx, log.Entry()).WaitFor(10s));
    start::LoadConfig config;
    config.ZXIconDLLPath = kIcons;
    config.BuildInfo = {"1.2.3", "abc123", "2026-12-19"};
    user->RegisterSyncRoot = start::newRegisterSyncRoot(config);
    listener = listenForNotifications(user, log, kDemoUser);
  }
  void TearDown() override {
    handler.cancel();
    if (listener.joinable()) listener.join();
    // As the user's stop does: the rescan's refetch of the root ends before COM and the log go.
    user->JoinBackgroundRefetches();
    // The cloud-lock handling connected the root again under a key of its own.
    connectionKey = user->GetConnectionKey().value_or(0);
    com.cancel(zx::Error("test over"));
    storageapi::Cleanup();
    winrt::coUninitialize();
    HttpServerInTheWorld::TearDown();
    ::unsetenv("ZX_USER_SID");
    ::unsetenv("ZX_SYSTEM_ROOT");
  }

  void globalSync(bool on) {
    net::testing::Conn conn(static_cast<std::uint16_t>(standIn().Backend().Port()));
    auto reply = conn.send(boost::beast::http::verb::put,
                           "/test/users/" + kDemoUser + "/global_sync?sync=" + (on ? "true" : "false"), "", {});
    ASSERT_EQ(reply.result_int(), 200) << reply.body();
  }

  std::optional<platform::winrt::SyncRootRecord> record() const {
    auto registry = platform::winrt::LoadRegistry();
    if (!registry) return std::nullopt;
    for (const auto& r : registry->SyncRoots)
      if (r.Path == syncRoot()) return r;
    return std::nullopt;
  }
  bool registeredAs(bool allowPinning, const std::string& icon) const {
    auto r = record();
    return r && r->AllowPinning == allowPinning && r->IconResource == kIcons + icon;
  }
  // The sync-root prefetches that have ended; the one a rescan starts runs on a thread of its
  // own, which must be done before the user's context goes.
  std::size_t prefetchesEnded() const {
    std::size_t ended = 0;
    for (const char* end : {"executeFetchFlow completed successfully, sync root prefetch done",
                            "sync root prefetch cancelled", "executeFetchFlow failed",
                            "superseded by a newer sync root prefetch, root state left to it",
                            "skipping sync root prefetch", "skipping sync root prefetch because connection is paused",
                            "failed to get entry info for sync root path"})
      ended += log.hook->Records(std::string("[PRE_FETCH_SYNCROOT] ") + end).size();
    return ended;
  }
  bool connected() const { return user->GetConnectionKey().has_value() && !user->IsSyncRootConnectionPaused(); }
  std::string isCloudLocked() const { return put("/user/is_cloud_locked", {{"user_id", kDemoUser}}).body; }

  cldapi::testing::RecordedLog log;
  zx::Cancellable com = zx::with_cancel(zx::Context());
  std::jthread listener;
};

TEST_F(CloudLockInTheWorld, GlobalSyncOffLocksTheRootAndOnAgainReleasesIt) {
  globalSync(false);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return registeredAs(false, ",-108"); }, 60s));
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] { return log.hook->Logged("[CLOUD_LOCK] drained in-flight transfers before cloud lock rescan"); }, 60s));
  EXPECT_EQ(isCloudLocked(), "{\"is_cloud_locked\":true}\n");
  EXPECT_TRUE(connected());
  ASSERT_TRUE(zx::testing::WaitFor([&] { return log.hook->Logged("[Rescan] RunWithMutex done"); }, 60s));

  // Only UPDATE_FILE events are applied while the lock holds.
  uploadFromAnotherClient("while-locked.txt", "made elsewhere", 1 << 20);
  EXPECT_TRUE(zx::testing::WaitFor(
      [&] { return log.hook->Logged("[Notification] user is in cloud lock, only processing UPDATE_FILE events, skipping"); },
      60s));

  globalSync(true);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return registeredAs(true, ",-101"); }, 60s));
  EXPECT_TRUE(zx::testing::WaitFor([&] { return isCloudLocked() == "{\"is_cloud_locked\":false}\n"; }, 60s));
  EXPECT_TRUE(zx::testing::WaitFor([&] { return connected(); }, 60s));
  // The rescan's prefetch and the release's own.
  EXPECT_TRUE(zx::testing::WaitFor([&] { return prefetchesEnded() >= 2; }, 60s));
}

TEST_F(CloudLockInTheWorld, ARefusedRegistrationKeepsTheOldStateAndTheRootConnectedAndTheSameChangeIsHandledAgain) {
  platform::winrt::testing::FailNextRegister();
  globalSync(false);
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] { return log.hook->Logged("[Notification] failed to handleANotification"); }, 60s));
  EXPECT_FALSE(user->IsCloudLocked());
  EXPECT_TRUE(connected());

  globalSync(false);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return registeredAs(false, ",-108"); }, 60s));
  EXPECT_TRUE(zx::testing::WaitFor([&] { return user->IsCloudLocked() && connected(); }, 60s));
  EXPECT_TRUE(zx::testing::WaitFor([&] { return prefetchesEnded() >= 1; }, 60s));
}

}  // namespace
}  // namespace zx::skyfold::testing
