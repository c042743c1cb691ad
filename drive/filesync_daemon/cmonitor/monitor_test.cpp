#include "drive/filesync_daemon/cmonitor/state.hpp"
#include "drive/filesync_daemon/cmonitor/test_monitor.hpp"

namespace zx::cmonitor::testing {
namespace {

using Event = pb::FSMessage_Notification;

class Lookups : public MonitorFixture {};

TEST_F(Lookups, WhileALoadRunsRefreshReturnsAtOnceAndCollectionFetchesWithoutStoring) {
  start();
  ID shared = linkedCollection(1, "Busy");
  // The load's first root-directory read fails, so it sleeps on the manual clock.
  server->ForceStatus(pb::ROOT_INFO, pb::SERVER_ERROR, 1);
  pushAndAwaitAck("ws", Event::PERMISSIONS, 1);
  ASSERT_TRUE(eventually([&] { return logged("get collection's root dir failed") == 1 && clock.pending_timers() == 1; }));
  auto failed = logs->Messages("get collection's root dir failed")[0];
  EXPECT_EQ(*failed.TextField("collID"), shared.UUID());

  auto frames = server->Frames().size();
  EXPECT_TRUE(monitor->RefreshCollection(shared).has_value());
  EXPECT_EQ(server->Frames().size(), frames);

  auto reads = server->Received(pb::ROOT_INFO);
  for (int i = 0; i < 2; ++i) {
    auto got = monitor->Collection(shared);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ((*got)->GetID(), shared);
    EXPECT_FALSE(tracked(shared));
  }
  EXPECT_EQ(server->Received(pb::ROOT_INFO), reads + 2);
  EXPECT_EQ(logged("Fetching collection with cached keys"), 2u);

  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(eventually([&] { return tracked(shared) != nullptr; }));
}

TEST_F(Lookups, CallersPutRecordsInAndReadCopies) {
  start();
  auto own = std::make_shared<collection::CollectionV1>();
  own->ID = csclient::testing::NewTestID();
  own->Keys = std::make_shared<collection::PermissionKeys>();
  own->Keys->ProtocolVersion = 1;
  monitor->UpdateCollection(own);
  auto copy = monitor->FetchedCachedCollection(false);
  ASSERT_TRUE(copy.contains(own->ID));
  auto got = monitor->Collection(own->ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), own.get());
  EXPECT_TRUE(monitor->FetchedCachedCollection(true).empty());
  copy.clear();
  EXPECT_TRUE(tracked(own->ID));
}

TEST_F(Lookups, StopEndsEveryTaskEvenWithALoadWaitingOnTheServer) {
  EXPECT_TRUE(monitorThreads().empty());
  start();
  ID shared = linkedCollection(1, "Stuck");
  server->Withhold(pb::ROOT_INFO);
  pushAndAwaitAck("ws", Event::PERMISSIONS, 1);
  ASSERT_TRUE(eventually([&] { return server->Received(pb::ROOT_INFO) == 1; }));
  EXPECT_FALSE(monitorThreads().empty());

  monitor->Stop();
  // A joined thread can still be listed for a moment while the kernel lets it go.
  EXPECT_TRUE(eventually([] { return monitorThreads().empty(); })) << monitorThreads().size();
  EXPECT_TRUE(ws->Stopped() && gws->Stopped());
  EXPECT_EQ(logged("collection key cache monitor stopped"), 1u);
  EXPECT_EQ(logged("collectionsMonitor.monitorGroupWS: stopped"), 1u);
  monitor->Stop();  // does nothing more
  EXPECT_EQ(logged("collection key cache monitor stopped"), 1u);

  // The cache still answers; what needs the server fails.
  EXPECT_TRUE(monitor->Collections().contains(defaultColl->ID));
  EXPECT_FALSE(monitor->Collection(shared).has_value());
  EXPECT_FALSE(monitor->RefreshCollection(defaultColl->ID).has_value());
  server->Release(pb::ROOT_INFO);
}

TEST_F(Lookups, TheUsersContextEndsTheLoops) {
  auto [ctx, cancel] = with_cancel(Context::background(clock));
  ws = connectDevice("ws");
  gws = connectDevice("gws");
  monitor = NewCollectionsMonitor(ctx, kUserRoot, kTempDir, defaultColl, ws, gws, {});
  ASSERT_TRUE(eventually([&] { return keyRefreshesOf("ws") == 2; }));
  cancel();
  ASSERT_TRUE(eventually([&] {
    return logged("collection key cache monitor stopped") == 1 && logged("collectionsMonitor.monitorGroupWS: stopped") == 1;
  }));
  // The connections stay the caller's to stop until Stop.
  EXPECT_FALSE(ws->Stopped());
  monitor->Stop();
  EXPECT_TRUE(eventually([] { return monitorThreads().empty(); }));
}

TEST_F(Lookups, KeysOfAnUnknownProtocolVersionClearTheMark) {
  ws = connectDevice("ws");
  gws = connectDevice("gws");
  CollectionsMonitor::State state(Context::background(clock), kUserRoot, kTempDir, defaultColl, ws, gws, {});
  collection::PermissionKeys keys;
  keys.ProtocolVersion = 3;
  ID id = csclient::testing::NewTestID();
  state.scheduleLoad(keys, id);
  ASSERT_TRUE(eventually([&] { return !state.userCollections.scheduledColls.contain(id); }));
  auto warned = logs->Messages("collection keys of an unknown protocol version, collection not loaded");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warning);
  EXPECT_EQ(*warned[0].TextField("collID"), id.UUID());
  EXPECT_FALSE(state.userCollections.get(id));
  state.stop();
}

}  // namespace
}  // namespace zx::cmonitor::testing
