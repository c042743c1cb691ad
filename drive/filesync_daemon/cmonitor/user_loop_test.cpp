#include "drive/filesync_daemon/cmonitor/test_monitor.hpp"

namespace zx::cmonitor::testing {
namespace {

using Event = pb::FSMessage_Notification;
using csclient::testing::NewTestID;

class UserLoop : public MonitorFixture {};

TEST_F(UserLoop, LinkedCollectionIsTrackedAfterAPermissionsNotification) {
  start({}, true);
  // Creation fetches the keys once; the first connect signal brings one more refresh.
  pushAndAwaitAck("ws", Event::TICK, 1);
  EXPECT_EQ(keyRefreshesOf("ws"), 1u);
  ws->NotifyReconnect();
  ASSERT_TRUE(eventually([&] { return keyRefreshesOf("ws") == 2; }));
  EXPECT_EQ(monitor->DefaultCollectionID(), defaultColl->ID);
  ASSERT_TRUE(tracked(defaultColl->ID));

  ID shared = linkedCollection(1, "Shared X");
  EXPECT_FALSE(tracked(shared));
  auto record = awaitTracked(shared, 2);
  ASSERT_TRUE(record);
  EXPECT_EQ(keyRefreshesOf("ws"), 3u);
  const auto* v1 = collection::ToV1(*record);
  ASSERT_TRUE(v1 && v1->RootDirInfo);
  EXPECT_EQ(v1->RootDirInfo->Name, "Shared X collection");

  // A tracked collection is served from the cache.
  auto before = server->Frames().size();
  auto got = monitor->Collection(shared);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->get(), record.get());
  EXPECT_EQ(server->Frames().size(), before);

  auto connected = logs->Messages("CollectionsMonitor connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(*connected[0].TextField("userID"), kAlice);
}

TEST_F(UserLoop, RekeyGivesTrackedRecordsNewKeysAndLeavesHeldOnesAlone) {
  start();
  ID v1 = linkedCollection(1, "One");
  ID v2 = linkedCollection(2, "Two");
  awaitTracked(v1, 1);
  ASSERT_TRUE(eventually([&] { return tracked(v1) && tracked(v2); }));
  auto heldV1 = *monitor->Collection(v1);
  auto heldV2 = *monitor->Collection(v2);
  ASSERT_NE(collection::ToV2(*heldV2), nullptr);
  const auto treeReads = server->Received(pb::ACL_TREE);

  auto keysV1 = *changer->GetCollectionKeys(v1);
  ASSERT_TRUE(changer->RekeyCollectionRoleKey(v1, keysV1, nullptr, {pb::READER},
                                              {recipient(kAlice, {pb::OWNER, pb::READER, pb::WRITER})}, nullptr, {}));
  ASSERT_TRUE(eventually([&] {
    auto r = tracked(v1);
    return r && r->GetKeys()->ReaderKey(-1)->Version() == 1;
  }));
  // Only the keys change: the root directory is taken over.
  EXPECT_EQ(collection::ToV1(*tracked(v1))->RootDirInfo, collection::ToV1(*heldV1)->RootDirInfo);
  EXPECT_EQ(heldV1->GetKeys()->ReaderKey(-1)->Version(), 0u);

  auto keysV2 = *changer->GetCollectionKeys(v2);
  ASSERT_TRUE(changer->RekeyCollectionRoleKey(v2, keysV2, nullptr, {pb::ACCESS},
                                              {recipient(kAlice, {pb::ACCESS})}, nullptr, {}));
  ASSERT_TRUE(eventually([&] {
    auto r = tracked(v2);
    return r && r->GetKeys()->AccessKey(-1)->Version() == 1;
  }));
  EXPECT_GT(server->Received(pb::ACL_TREE), treeReads);
  const auto* now = collection::ToV2(*tracked(v2));
  ASSERT_NE(now, nullptr);
  EXPECT_FALSE(now->ACLTree.empty());
  EXPECT_TRUE(now->EffectiveRootDir.TrueRoot);
  EXPECT_EQ(now->Attributes.ID, v2);
  EXPECT_EQ(heldV2->GetKeys()->AccessKey(-1)->Version(), 0u);
}

TEST_F(UserLoop, EveryNotificationIsAcknowledgedOnceAndAReconnectRefreshes) {
  start();
  ASSERT_TRUE(eventually([&] { return keyRefreshesOf("ws") == 2; }));
  auto s = awaitSession("ws");
  ASSERT_TRUE(push(s, Event::TICK, 11, "a"));
  ASSERT_TRUE(push(s, Event::CREATE, std::nullopt, "b"));
  ASSERT_TRUE(push(s, Event::GRANT, 13));
  ASSERT_TRUE(push(s, Event::TICK, 99));
  ASSERT_TRUE(eventually([&] { return ackedOn(s, 99); }));
  auto acks = acksOn(s);
  ASSERT_EQ(acks.size(), 4u);
  EXPECT_EQ(acks[0].seq, 11u);
  EXPECT_EQ(acks[0].topic, "a");
  EXPECT_EQ(acks[1].seq, std::nullopt);
  EXPECT_EQ(acks[1].topic, "b");
  EXPECT_EQ(acks[2].seq, 13u);
  EXPECT_EQ(acks[2].topic, "");  // sent even when the notification had none
  // Only the grant asked for new keys.
  EXPECT_EQ(keyRefreshesOf("ws"), 3u);

  server->DropConnections();
  ASSERT_TRUE(eventually([&] { return keyRefreshesOf("ws") == 4; }));
  auto again = awaitReconnect("ws", s);
  ASSERT_TRUE(push(again, Event::TICK, 100));
  ASSERT_TRUE(eventually([&] { return ackedOn(again, 100); }));
  EXPECT_EQ(keyRefreshesOf("ws"), 4u);
}

TEST_F(UserLoop, KeyRefreshBacksOffOnTheMonitorsClock) {
  start();
  ASSERT_TRUE(eventually([&] { return keyRefreshesOf("ws") == 2; }));
  server->ForceStatus(pb::PERMISSIONS, pb::SERVER_ERROR, 2);
  auto s = awaitSession("ws");
  const auto base = server->Received(pb::PERMISSIONS);
  ASSERT_TRUE(push(s, Event::COLLECTION_KEY, 5));
  // The back-off doubles before each sleep: 2 s, then 4 s.
  expectRetrySleeps(pb::PERMISSIONS, base, {2, 4});
  ASSERT_TRUE(eventually([&] { return ackedOn(s, 5); }));
  EXPECT_EQ(keyRefreshesOf("ws"), 5u);
  EXPECT_EQ(logged("failed to call PERMISSIONS to refresh collection keys"), 2u);
}

TEST_F(UserLoop, LinkFolderComesBackWhenACollectionStopsBeingViewOnly) {
  start();
  ID shared = linkedCollection(1, "Shared X");
  ID unsafe = linkedCollection(1, "..");
  awaitTracked(shared, 1);
  ASSERT_TRUE(eventually([&] { return tracked(shared) && tracked(unsafe); }));
  const std::string folder = volumes.N("r/Shared X");

  store->SetViewOnly(shared.str(), kAlice, true);
  store->SetViewOnly(unsafe.str(), kAlice, true);
  ASSERT_TRUE(eventually([&] { return tracked(shared)->IsViewOnly() && tracked(unsafe)->IsViewOnly(); }));
  EXPECT_FALSE(std::filesystem::exists(folder));  // becoming view-only makes nothing

  store->SetViewOnly(shared.str(), kAlice, false);
  store->SetViewOnly(unsafe.str(), kAlice, false);
  ASSERT_TRUE(eventually([&] { return logged("failed to create a collection's link tag") == 1; }));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder + "/.zembrix-nosync.ptr"); }));
  auto tag = fsutil::DecodeLinkInfo(volumes.Get("r/Shared X/.zembrix-nosync.ptr"));
  ASSERT_TRUE(tag.has_value()) << tag.error().message();
  EXPECT_EQ(tag->CollID, shared);

  // The refused name made no folder anywhere, and the records name ids only.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(volumes.N("r")), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(volumes.N("")), {}), 2);  // r and tmp
  for (const char* message : {"coll is no longer view only, so need to load it", "failed to create a collection's link tag"})
    for (const auto& r : logs->Messages(message)) {
      EXPECT_EQ(r.TextField("collectionID")->size(), 36u);
      for (const auto& [key, value] : r.fields) {
        const auto* e = std::get_if<Error>(&value);
        EXPECT_TRUE(!e || e->message().find("Shared X") == std::string::npos) << key;
      }
    }
  EXPECT_EQ(logged("coll is no longer view only, so need to load it"), 2u);
  auto refused = logs->Messages("failed to create a collection's link tag");
  EXPECT_EQ(*refused[0].TextField("collectionID"), unsafe.UUID());
}

TEST_F(UserLoop, ACollectionNoLongerListedLeavesTheCacheAndIsFetchedOnDemand) {
  start();
  ID shared = linkedCollection(1, "Gone");
  awaitTracked(shared, 1);
  store->RevokeUser(shared.str(), kAlice);
  store->RevokeUser(defaultColl->ID.str(), kAlice);
  pushAndAwaitAck("ws", Event::PERMISSIONS_LOST, 2);
  // The default collection goes too when the server stops listing it.
  EXPECT_TRUE(monitor->Collections().empty());
  auto refused = monitor->Collection(shared);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(monitor->Collections().empty());
}

}  // namespace
}  // namespace zx::cmonitor::testing
