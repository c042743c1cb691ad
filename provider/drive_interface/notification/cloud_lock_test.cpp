// The cloud-lock handling on a connected stand-in root, with a registration that records its calls.

#include <gtest/gtest.h>

#include <mutex>

#include "common/test_wait.hpp"

#include "proto/notification.pb.h"
#include "provider/cldapi/connected_root.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/notification/cloud_lock.hpp"
#include "provider/drive_interface/notification/dispatch.hpp"
#include "provider/drive_interface/notification/handlers.hpp"
#include "provider/drive_interface/notification/test_user.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {
namespace {

using cldapi::testing::kConnectedRoot;

// Runs the handler against a connected root and records what it asks for. The registration
// callback notes the context's state at the moment of the call, which lets the tests check the
// order of steps and not just the end result.
class CloudLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.Connect().has_value());
    usercontext::NewUserContextArgs args = testing::UserArgs(kConnectedRoot);
    args.CbContext = root.cb;
    // The table holds only the end marker, so the connection registers no callback of its own.
    args.CbTable = {{platform::cfapi::CF_CALLBACK_TYPE_NONE, nullptr}};
    args.RegisterSyncRoot = [this](UserContext& u, bool triggeredByCloudLock, const zx::log::Entry&) -> zx::Status {
      // The call is recorded before the refusal below, so refused attempts count in registrations
      // too.
      registrations.push_back({triggeredByCloudLock, u.IsCloudLocked(), u.IsSyncRootConnectionPaused()});
      if (failRegistration) return zx::fail("registration refused");
      return {};
    };
    args.PrefetchSyncRoot = [this](UserContext&, const std::string& trace, const zx::log::Entry&) {
      // The prefetch can arrive on another thread while the test thread reads the list, hence the
      // lock here and in Prefetches.
      std::lock_guard lock(mu);
      prefetches.push_back(trace);
    };
    user = usercontext::NewUserContext(std::move(args));
    // The user's context owns the connection from here on.
    user->SetConnectionKey(root.key);
    root.key = 0;
  }
  void TearDown() override {
    // The key is asked from the user and not remembered from SetUp, since a handled event
    // disconnects the root and connects it again.
    if (auto key = user->GetConnectionKey()) (void)cldapi::DisconnectSyncRoot(*key, {});
  }

  // Passing nullopt leaves the field unset, which differs from an explicit false on the wire but
  // not for the handler.
  zx::Status Handle(std::optional<bool> locked) {
    ::notification::CloudLockEvent event;
    event.set_userid("u1");
    if (locked) event.set_iscloudlocked(*locked);
    return handleCloudLockEvent(event, *user, "notification-abc123", log.Entry());
  }

  bool Connected() const { return !user->IsSyncRootConnectionPaused() && user->GetConnectionKey().has_value(); }

  struct Registration {
    bool triggeredByCloudLock, lockedAtCall, disconnectedAtCall;
    bool operator==(const Registration&) const = default;
  };

  // Outlives the root: the stand-in's connection threads log through the entries they were given.
  cldapi::testing::RecordedLog log;
  cldapi::testing::ConnectedRoot root;
  std::shared_ptr<usercontext::UserContext> user;
  std::vector<Registration> registrations;
  // The rescan of a locked root starts the root's prefetch on a thread of its own.
  std::vector<std::string> Prefetches(std::size_t atLeast) {
    // EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a
    // value. After a timeout the failure is noted and the list is returned as it is, so callers
    // check its size before reading elements.
    EXPECT_TRUE(zx::testing::WaitFor([&] {
      std::lock_guard lock(mu);
      return prefetches.size() >= atLeast;
    }));
    std::lock_guard lock(mu);
    return prefetches;
  }

  std::mutex mu;
  std::vector<std::string> prefetches;
  bool failRegistration = false;
};

// The context starts unlocked, so an event saying unlocked matches the cached state and must end
// before any registration.
TEST_F(CloudLock, AnUnchangedStateIsSkippedWithoutTouchingTheRoot) {
  ASSERT_TRUE(Handle(false));
  EXPECT_EQ(log.hook->Records("[CLOUD_LOCK] status is unchanged, skipping update").size(), 1u);
  EXPECT_TRUE(registrations.empty());
  EXPECT_TRUE(Connected());
}

TEST_F(CloudLock, LockingReRegistersDisconnectedReconnectsAndRescansThenUnlockingRefetches) {
  ASSERT_TRUE(Handle(true));
  EXPECT_TRUE(user->IsCloudLocked());
  // One registration, made for a cloud lock, with the state already locked and the root already
  // disconnected. Storing the state after registering would turn the second value to false.
  EXPECT_EQ(registrations, (std::vector<Registration>{{true, true, true}}));
  EXPECT_TRUE(Connected());
  EXPECT_TRUE(log.hook->Logged("[CLOUD_LOCK] drained in-flight transfers before cloud lock rescan"));
  EXPECT_TRUE(log.hook->Logged("[CLOUD_LOCK] Sync root reconnected successfully"));
  EXPECT_TRUE(log.hook->Logged("[Rescan] started direct sync root prefetch"));
  EXPECT_EQ(Prefetches(1).size(), 1u);

  // No field reads as unlocked.
  ASSERT_TRUE(Handle(std::nullopt));
  EXPECT_FALSE(user->IsCloudLocked());
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations.back(), (Registration{true, false, true}));
  EXPECT_TRUE(Connected());
  // The list is cumulative: one prefetch from locking and at least one from the release, whose
  // entry must come last and carry the suffixed trace.
  const auto prefetched = Prefetches(2);
  ASSERT_GE(prefetched.size(), 2u);
  EXPECT_EQ(prefetched.back(), "notification-abc123-cloudLock");
}

TEST_F(CloudLock, AFailedRegistrationSetsTheStateBackAndReconnectsSoTheSameEventIsHandledAgain) {
  failRegistration = true;
  auto failed = Handle(true);
  ASSERT_FALSE(failed);
  // The full text is compared, so the callback's own reason has to survive behind the handler's
  // prefix.
  EXPECT_EQ(failed.error().message(), "failed to register sync root after cloud lock status: registration refused");
  EXPECT_FALSE(user->IsCloudLocked());
  EXPECT_TRUE(Connected());

  failRegistration = false;
  ASSERT_TRUE(Handle(true));
  EXPECT_TRUE(user->IsCloudLocked());
  // One refused and one accepted call make two. Had the state not been set back, the second event
  // would have been skipped as unchanged and the count would stay at one.
  EXPECT_EQ(registrations.size(), 2u);
  EXPECT_TRUE(Connected());
  // The refused attempt returned before its rescan, so just the accepted one adds a prefetch.
  EXPECT_EQ(Prefetches(1).size(), 1u);
}

TEST_F(CloudLock, TheFirstFailingEventEndsTheNotification) {
  failRegistration = true;
  ::notification::Notification n;
  n.set_type(::notification::Notification::CLOUDLOCK);
  // The third event makes the count below telling. After the first is refused and rolled back, the
  // second would be skipped as unchanged anyway, but the third would register again and give two.
  n.add_cloud_lock_events()->set_iscloudlocked(true);
  n.add_cloud_lock_events()->set_iscloudlocked(false);
  n.add_cloud_lock_events()->set_iscloudlocked(true);
  auto handled = handleNotification(n.SerializeAsString(), *user, log.Entry(), DefaultHandlers());
  ASSERT_FALSE(handled);
  EXPECT_EQ(registrations.size(), 1u);
  EXPECT_FALSE(user->IsCloudLocked());
}

}  // namespace
}  // namespace zx::skyfold::notification
