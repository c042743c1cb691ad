// RECONNECT on a user whose sync root cannot be rescanned: what runs before the rescan and what
// waits for the next reconnect.
#include "provider/drive_interface/notification/reconnect.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "provider/cldapi/connected_root.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/notification/test_user.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {
namespace {

// A user with one unlock and one delete waiting, whose root path does not exist, and with counters
// in place of the server calls. The counters tell a test how far the handling came.
class Reconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.Connect().has_value());
    // A root that is gone: the walk of the rescan fails.
    usercontext::NewUserContextArgs args = testing::UserArgs(root.Path("gone"));
    args.CbContext = root.cb;  // as a started user has one
    // Names u1, the test user's own id, as the holder of the lock.
    args.DriveFuncs.GetFileLocker = [](auto&&...) -> zx::Result<std::string> { return std::string("u1"); };
    args.DriveFuncs.CallHTTPUnlock = [this](auto&&...) -> zx::Status {
      ++unlocks;
      return {};
    };
    args.DriveFuncs.CallHTTPDelete = [this](auto&&...) -> zx::Status {
      ++deletes;
      return {};
    };
    user = usercontext::NewUserContext(std::move(args));
    // Unlocks are keyed by the full path of the file, deletes by the parent folder with the
    // deleted path inside the entry.
    user->PendingUnlockMap.Store(root.Path("gone\\locked.docx"), {.FullPath = root.Path("gone\\locked.docx")});
    user->ParentOfPendingDelete.Store(root.Path("gone"), {{root.Path("gone\\deleted.txt"), {}}});
  }

  cldapi::testing::ConnectedRoot root;
  cldapi::testing::RecordedLog log;
  std::shared_ptr<usercontext::UserContext> user;
  // Counts and not flags, so that a second unlock of the same file would show.
  std::atomic<int> unlocks{0}, deletes{0};
};

TEST_F(Reconnect, APausedRootStaysPausedWithoutTheFeatureTheUnlocksAreRetriedAndAFailedRescanKeepsTheDeletes) {
  // Only the pause is set and the feature stays off, so the handler passes over the reconnect and
  // goes on until the rescan fails.
  user->SetConnectionPaused(true, "t");
  auto handled = handleReconnectNotification(*user, "notification-abc123-reconnect", log.Entry());
  ASSERT_FALSE(handled);
  EXPECT_TRUE(handled.error().message().starts_with("rescan failed: ")) << handled.error().message();
  EXPECT_TRUE(log.hook->Logged("[RECONNECT] Sync root is paused, but reconnect feature is disabled"));
  EXPECT_TRUE(user->IsSyncRootConnectionPaused());
  // The unlock ran once and left the map although the handling as a whole failed: the rescan error
  // does not undo a step already done.
  EXPECT_EQ(unlocks.load(), 1);
  EXPECT_EQ(user->PendingUnlockMap.Size(), 0u);
  EXPECT_EQ(deletes.load(), 0);
  EXPECT_TRUE(user->ParentOfPendingDelete.Load(root.Path("gone")).has_value());
  // The early return must leave this flag clear.
  EXPECT_FALSE(user->DeleteHandlerInProgress.load());
}

TEST_F(Reconnect, AReconnectThatFailsEndsTheHandlingBeforeTheUnlocks) {
  // With the feature on, the same pause leads to a real reconnect attempt, which fails for this
  // user.
  user->EnableDisconnectReconnect = true;
  user->SetConnectionPaused(true, "t");
  auto handled = handleReconnectNotification(*user, "notification-abc123-reconnect", log.Entry());
  ASSERT_FALSE(handled);
  EXPECT_TRUE(handled.error().message().starts_with("failed to reconnect sync root")) << handled.error().message();
  // The stored unlock would have been counted had the handling gone past its first step.
  EXPECT_EQ(unlocks.load(), 0);
  EXPECT_FALSE(log.hook->Logged("[RECONNECT] calling rescan"));
}

}  // namespace
}  // namespace zx::skyfold::notification
