// The drive client connected to the collection server again: its RECONNECT reaches the provider,
// which connects a paused sync root again (where the feature is on), rescans the sync root and
// sends the deletes that waited for the drive client.

#include <gtest/gtest.h>

#include "platform/cfapi/driver.hpp"
#include "tests/provider/explorer_world.hpp"
#include "tests/provider/notification_listener.hpp"

namespace zx::skyfold::testing {
namespace {

namespace cf = platform::cfapi;
using namespace std::chrono_literals;

class ReconnectInTheWorld : public ExplorerWorld {
 protected:
  void SetUp() override {
    ExplorerWorld::SetUp();
    if (HasFatalFailure()) return;
    user->SetConnectionKey(connectionKey);
  }
  void TearDown() override {
    handler.cancel();
    if (listener.joinable()) listener.join();
    // A reconnect connects the root again under a key of its own.
    connectionKey = user->GetConnectionKey().value_or(0);
    ExplorerWorld::TearDown();
  }

  std::size_t reconnectsHandled() const { return log.hook->Records("[RECONNECT] calling rescan").size(); }
  // The daemon's connections to the collection server drop; the daemon dials again.
  void serverConnectionsDrop() { server->Server().DropConnections(); }

  cldapi::testing::RecordedLog log;
  std::jthread listener;
};

TEST_F(ReconnectInTheWorld, ADaemonBackOnTheServerHasTheRootRescannedAndTheWaitingDeletesSent) {
  const auto held = serverDir("Held");
  serverFileIn(held, "Held\\inner.txt", "inner");
  listener = listenForNotifications(user, log, kDemoUser);
  failWith(failDeletes, "the drive client is away");
  ASSERT_EQ(cf::driver::Remove(path("Held\\inner.txt"), explorer), platform::win32::S_OK);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("RemoteDelete", true) == 1; }));
  ASSERT_TRUE(user->ParentOfPendingDelete.Load(path("Held")).has_value());
  failWith(failDeletes, std::nullopt);

  const std::size_t before = reconnectsHandled();
  serverConnectionsDrop();
  ASSERT_TRUE(zx::testing::WaitFor([&] { return reconnectsHandled() > before; }, 60s));
  EXPECT_TRUE(zx::testing::WaitFor([&] { return user->ParentOfPendingDelete.Size() == 0; }, 60s));
  EXPECT_FALSE(onServer("Held/inner.txt"));
  EXPECT_TRUE(onServer("Held/"));
  EXPECT_TRUE(log.hook->Logged("[Rescan] RunWithMutex done"));
  EXPECT_TRUE(log.hook->Logged("[RECONNECT] Sync root is not paused, no need to reconnect"));
  auto info = placeholder::StateAndInfoFromPath(path("Held"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsPlaceholderInSync);
  EXPECT_FALSE(user->DeleteHandlerInProgress.load());
}

// A folder already listed is not asked again; a file added while the daemon was not subscribed
// never comes as an event. The reconnect's rescan has the folder asked again, so the next
// listing shows the file.
TEST_F(ReconnectInTheWorld, AFileWhoseEventWasLostShowsInTheNextListingOfAFolderListedBefore) {
  const auto seen = serverDir("Seen");
  listener = listenForNotifications(user, log, kDemoUser);
  std::vector<std::string> names;
  ASSERT_EQ(cf::driver::List(path("Seen"), &names, explorer), platform::win32::S_OK);
  EXPECT_TRUE(names.empty());

  const std::size_t before = reconnectsHandled();
  const std::size_t rescansBefore = log.hook->Records("[Rescan] RunWithMutex done").size();
  server->Server().HoldRequests(::collection::SUBSCRIBE_ALL);
  serverConnectionsDrop();
  uploadFromAnotherClient("late.txt", "late", 1 << 20, seen.Info.EntryUUID);
  server->Server().Release(::collection::SUBSCRIBE_ALL);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return reconnectsHandled() > before; }, 60s));
  ASSERT_TRUE(
      zx::testing::WaitFor([&] { return log.hook->Records("[Rescan] RunWithMutex done").size() > rescansBefore; }, 60s));
  auto late = platform::fs::StatIfExists(path("Seen\\late.txt"));
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->has_value()) << "the file's event reached the provider: nothing was lost";

  ASSERT_EQ(cf::driver::List(path("Seen"), &names, explorer), platform::win32::S_OK);
  EXPECT_EQ(names, std::vector<std::string>{"late.txt"});
}

TEST_F(ReconnectInTheWorld, WithDisconnectAndReconnectOnAPausedRootIsConnectedAgain) {
  user->EnableDisconnectReconnect = true;
  listener = listenForNotifications(user, log, kDemoUser);
  ASSERT_TRUE(user->SyncRootDisconnect("test-disconnect", log.Entry()));
  ASSERT_TRUE(user->IsSyncRootConnectionPaused());
  connectionKey = 0;  // disconnected

  // The drop may bring a DISCONNECT before the RECONNECT: the root ends connected all the same.
  serverConnectionsDrop();
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] {
        return log.hook->Logged("[RECONNECT] Successfully reconnected sync root") &&
               !user->IsSyncRootConnectionPaused() && user->GetConnectionKey().has_value();
      },
      60s));
  EXPECT_GE(reconnectsHandled(), 1u);
}

}  // namespace
}  // namespace zx::skyfold::testing
