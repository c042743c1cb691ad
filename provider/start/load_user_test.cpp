// One user's bring-up and shutdown against the cloud-files, storage-provider and COM stand-ins:
// the order of its steps, what it leaves running, and what the shutdown takes down.

#include "provider/start/load_user.hpp"

#include <future>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"
#include "platform/winrt/testing.hpp"
#include "proto/notification.pb.h"
#include "provider/drive_interface/notification/cloud_lock.hpp"
#include "provider/start/test_support.hpp"
#include "provider/winrt_interface/storageapi/com_server.hpp"

namespace zx::skyfold::start {
namespace load_user_test {

using namespace std::chrono_literals;
using testing::kIcons;

class BringUp : public testing::StartTest {
 protected:
  void SetUp() override {
    StartTest::SetUp();
    zx::log::StandardLogger().AddHook(log_.hook);
    level_ = zx::log::StandardLogger().GetLevel();
    zx::log::StandardLogger().SetLevel(zx::log::Level::Trace);
    config_.ZxMode = drivehttp::ModeDev;
    config_.NoTriggerExplorer = true;
    config_.ZXIconDLLPath = kIcons;
    config_.BuildInfo = {"1.2.3", "abc123", "2026-12-19"};
  }
  void TearDown() override {
    process_.cancel(zx::Error("test over"));
    if (running_.valid()) running_.wait();
    zx::log::StandardLogger().RemoveHook(log_.hook.get());
    zx::log::StandardLogger().SetLevel(level_);
    StartTest::TearDown();
  }

  // LoadUser on a task of its own, until it is waiting for the user's context.
  void Run() {
    running_ = std::async(std::launch::async, [this] { return LoadUser(process_.ctx, config_, user_, users_); });
    ASSERT_TRUE(zx::testing::WaitFor(
        [&] { return Logged("[Start] All handlers started successfully and on waiting for callbacks..."); }, 30s));
    auto stored = users_.Load("u1");
    ASSERT_TRUE(stored);
    user = *stored;
  }
  zx::Status Stop() {
    process_.cancel(zx::Error("received shutdown signal"));
    EXPECT_EQ(running_.wait_for(20s), std::future_status::ready);
    return running_.get();
  }

  zx::log::Level level_ = zx::log::Level::Info;
  zx::Cancellable process_ = zx::with_cancel(zx::Context());
  LoadConfig config_;
  UserContextMap users_;
  std::shared_ptr<UserContext> user;
  std::future<zx::Status> running_;
};

TEST_F(BringUp, TheUserRunsConnectedAndCountedUntilTheProcessStopsThenShutsDownInOrder) {
  Run();
  EXPECT_TRUE(user->GetConnectionKey());
  EXPECT_FALSE(user->IsSyncRootConnectionPaused());
  EXPECT_EQ(storageapi::testing::RegisteredUserCount(), 1);
  EXPECT_TRUE(storageapi::testing::IsRegistered());
  ASSERT_EQ(CloudRoots().size(), 1u);
  EXPECT_EQ(StorageRecord().value("AllowPinning", false), true);
  auto started = log_.hook->Records("[Start] Starting callback handler");
  ASSERT_EQ(started.size(), 1u);
  const std::string trace = *started[0].TextField("trace");
  EXPECT_TRUE(trace.starts_with("boot-") && trace.size() == 11) << trace;
  EXPECT_EQ(*started[0].TextField("userID"), "u1");
  EXPECT_TRUE(Logged("[Start] Starting local changes handler"));

  auto stopped = Stop();
  EXPECT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(Logged("[Start] User context done, starting shutdown sequence"));
  EXPECT_TRUE(Logged("[Start] User shutdown complete"));
  EXPECT_TRUE(user->IsSyncRootConnectionPaused());
  EXPECT_FALSE(user->GetConnectionKey());
  EXPECT_EQ(storageapi::testing::RegisteredUserCount(), 0);
  EXPECT_FALSE(storageapi::testing::IsRegistered());
  EXPECT_EQ(platform::com::testing::RegisteredClassObject(storageapi::CLSIDCustomStateProvider), nullptr);
  EXPECT_EQ(platform::com::testing::RegisteredClassObject(storageapi::CLSIDStatusUISourceFactory), nullptr);
  EXPECT_TRUE(users_.Load("u1")) << "the user's entry stays";
  EXPECT_EQ(CloudRoots().size(), 1u) << "the registration stays for the next start";
  EXPECT_FALSE(Logged("[Start] Handler did not stop in time after shutdown"));
  EXPECT_FALSE(log_.hook->Logged("[Start] Failed to start local changes handler"));
}

TEST_F(BringUp, WithoutTheCallbackHandlerTheRootIsRegisteredNeverConnectedAndStillLeavesTheCOMClasses) {
  config_.NoCallbackHandler = true;
  Run();
  EXPECT_EQ(CloudRoots().size(), 1u);
  EXPECT_FALSE(user->GetConnectionKey());
  EXPECT_FALSE(Logged("[Start] Starting callback handler"));
  EXPECT_TRUE(Stop());
  EXPECT_TRUE(Logged("[Start] User shutdown complete"));
  EXPECT_EQ(storageapi::testing::RegisteredUserCount(), 0);
}

TEST_F(BringUp, WithEveryHandlerSwitchedOffOnlyTheRegistrationAndTheCOMCountAreLeft) {
  config_.NoCallbackHandler = config_.NoNotificationHandler = config_.NoLocalChangesHandler = true;
  Run();
  EXPECT_FALSE(Logged("[Start] Starting local changes handler"));
  EXPECT_EQ(storageapi::testing::RegisteredUserCount(), 1);
  EXPECT_TRUE(Stop());
}

TEST_F(BringUp, AnExplorerThatCannotBeOpenedIsLoggedAndTheUserRunsOn) {
  ::setenv("ZX_SYSTEM_ROOT", windows_.N("no-windows").c_str(), 1);
  config_.NoTriggerExplorer = false;
  Run();
  // Opening Explorer comes after the handlers' start.
  EXPECT_TRUE(zx::testing::WaitFor([&] { return log_.hook->Logged("[Start] failed to TriggerExplorerOnPath, err: "); }));
  EXPECT_EQ(running_.wait_for(0s), std::future_status::timeout) << "the bring-up waits for its user";
  EXPECT_TRUE(Stop());
}

TEST_F(BringUp, ARegistrationFailureLeavesNothingBehind) {
  user_.SyncRootPath = "C:\\Users\\u1";  // the home folder itself is refused
  auto loaded = LoadUser(process_.ctx, config_, user_, users_);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("failed to register sync root for user u1")) << loaded.error().message();
  EXPECT_FALSE(users_.Load("u1"));
  EXPECT_EQ(storageapi::testing::RegisteredUserCount(), 0);
}

TEST_F(BringUp, AFailedCOMRegistrationEndsTheContextItPublishedSoNoHandlerOfItRunsOn) {
  platform::com::testing::FailNextClassRegistration(static_cast<platform::win32::HRESULT>(0x80004005));
  auto loaded = LoadUser(process_.ctx, config_, user_, users_);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("failed to register COM server for user u1"))
      << loaded.error().message();
  auto published = users_.Load("u1");
  ASSERT_TRUE(published);
  EXPECT_TRUE((*published)->Ctx.done());
  ASSERT_TRUE((*published)->Ctx.cause());
  EXPECT_EQ((*published)->Ctx.cause()->message(), loaded.error().message());
  EXPECT_EQ(storageapi::testing::RegisteredUserCount(), 0);
  EXPECT_FALSE(Logged("[Start] Starting callback handler"));
  EXPECT_EQ(platform::com::testing::RegisteredClassObject(storageapi::CLSIDCustomStateProvider), nullptr);
}

TEST_F(BringUp, TheReRegistrationFollowsTheCloudLockWithoutMigrating) {
  Run();
  user->SetCloudLockStatus(true);
  auto again = user->RegisterSyncRoot(*user, true, log_.Entry());
  ASSERT_TRUE(again) << again.error().message();
  auto record = StorageRecord();
  EXPECT_EQ(record.value("AllowPinning", true), false);
  EXPECT_EQ(record.value("IconResource", ""), kIcons + ",-108");
  EXPECT_FALSE(Logged("[Start] Sync root already registered with latest version, skipping migration"))
      << "no migration step on a cloud-lock change";
  EXPECT_TRUE(Stop());
}

TEST_F(BringUp, ACloudLockChangeFollowsTheRegistrationAndAFailedOneKeepsTheOldStateAndTheRootConnected) {
  Run();
  auto handle = [&](bool locked) {
    ::notification::CloudLockEvent event;
    event.set_iscloudlocked(locked);
    return notification::handleCloudLockEvent(event, *user, "notification-abc123", log_.Entry());
  };
  auto connected = [&] { return user->GetConnectionKey().has_value() && !user->IsSyncRootConnectionPaused(); };

  platform::winrt::testing::FailNextRegister();
  auto refused = handle(true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("failed to register sync root after cloud lock status"))
      << refused.error().message();
  EXPECT_FALSE(user->IsCloudLocked());
  EXPECT_TRUE(connected());
  EXPECT_EQ(StorageRecord().value("AllowPinning", false), true);

  // The same event again is handled in full.
  auto locked = handle(true);
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_TRUE(user->IsCloudLocked());
  EXPECT_TRUE(connected());
  auto record = StorageRecord();
  EXPECT_EQ(record.value("AllowPinning", true), false);
  EXPECT_EQ(record.value("IconResource", ""), kIcons + ",-108");
  EXPECT_TRUE(Logged("[CLOUD_LOCK] drained in-flight transfers before cloud lock rescan"));

  auto unlocked = handle(false);
  ASSERT_TRUE(unlocked) << unlocked.error().message();
  EXPECT_FALSE(user->IsCloudLocked());
  EXPECT_TRUE(connected());
  record = StorageRecord();
  EXPECT_EQ(record.value("AllowPinning", false), true);
  EXPECT_EQ(record.value("IconResource", ""), kIcons + ",-101");
  EXPECT_TRUE(Stop());
}

}  // namespace load_user_test
}  // namespace zx::skyfold::start
