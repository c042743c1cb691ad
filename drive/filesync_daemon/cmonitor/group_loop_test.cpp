#include "drive/filesync_daemon/cmonitor/test_monitor.hpp"

namespace zx::cmonitor::testing {
namespace {

using Event = pb::FSMessage_Notification;

class GroupLoop : public MonitorFixture {
 protected:
  // The user belongs to two groups, listed B first; B holds a collection's reader role.
  void SetUp() override {
    MonitorFixture::SetUp();
    if (HasFatalFailure()) return;
    groupB = *collection::UUIDToID(group(kAlice).first);
    groupA = *collection::UUIDToID(group(kAlice).first);
    auto init = collection::NewInitCollection(*changer->GetUserKey(), "Org", 1, kAlice);
    ASSERT_TRUE(init.has_value());
    auto made = changer->CreateCollection(**init);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    held = (*made)->ID;
    ASSERT_TRUE(changer->RekeyCollectionRoleKey(
        held, *(*made)->Keys, nullptr, {pb::READER},
        {recipient(kAlice, {pb::OWNER, pb::READER}), recipient(groupB.UUID(), {pb::READER})}, nullptr, {}));
  }

  ID groupA, groupB, held;
};

TEST_F(GroupLoop, GroupPermissionsSwitchTheAdminGroupAndTheGroupCacheFollows) {
  start(groupA);
  // A is not the user's first group: no key is fetched for it, so nothing is cached.
  ASSERT_TRUE(eventually([&] {
    return logged("the admin group is not the user's first group, so no admin group key is fetched") == 1;
  }));
  auto s = awaitSession("gws");
  EXPECT_TRUE(monitor->GroupCollections().empty());

  ASSERT_TRUE(store->PushGroupPermissions(s, groupB.str(), 5));
  ASSERT_TRUE(eventually([&] { return ackedOn(s, 5); }));
  auto groupColls = monitor->GroupCollections();
  ASSERT_EQ(groupColls.size(), 1u);
  ASSERT_TRUE(groupColls.contains(held));
  const auto* v1 = collection::ToV1(*groupColls.at(held));
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(v1->RootDirInfo, nullptr);  // keys only
  EXPECT_EQ(v1->Keys->ReaderKey(-1)->Version(), 1u);
  EXPECT_EQ(monitor->FetchedCachedCollection(true).size(), 1u);
  EXPECT_FALSE(monitor->Collections().contains(held));

  // Back to A: B's key is not used for it, and the loop goes on.
  const auto groupReads = server->Received(pb::GROUP_PERMISSIONS);
  ASSERT_TRUE(store->PushGroupPermissions(s, groupA.str(), 6));
  ASSERT_TRUE(eventually([&] { return ackedOn(s, 6); }));
  EXPECT_TRUE(monitor->GroupCollections().empty());
  EXPECT_EQ(server->Received(pb::GROUP_PERMISSIONS), groupReads);

  ASSERT_TRUE(store->PushGroupPermissions(s, groupB.str(), 7));
  ASSERT_TRUE(eventually([&] { return ackedOn(s, 7); }));
  EXPECT_EQ(monitor->GroupCollections().size(), 1u);

  // A notification without a group id leaves no admin group.
  ASSERT_TRUE(store->PushGroupPermissions(s, "", 8));
  ASSERT_TRUE(eventually([&] { return ackedOn(s, 8); }));
  EXPECT_TRUE(monitor->GroupCollections().empty());
  EXPECT_EQ(logged("failed to fetch the admin group permissions"), 0u);
}

TEST_F(GroupLoop, OnlyPermissionsLogEntriesAndGroupPermissionsAreAcknowledged) {
  start(groupB);
  ASSERT_TRUE(eventually([&] { return monitor->GroupCollections().size() == 1; }));
  auto s = awaitSession("gws");
  ASSERT_TRUE(push(s, Event::TICK, 20));
  ASSERT_TRUE(push(s, Event::GRANT, 21));
  ASSERT_TRUE(store->PushLogEntry(s, 22));
  ASSERT_TRUE(eventually([&] { return ackedOn(s, 22); }));
  EXPECT_FALSE(ackedOn(s, 20));
  EXPECT_FALSE(ackedOn(s, 21));
  EXPECT_EQ(logged("updateGroupCollectionKeys. notification.GetEvent()TICK"), 1u);
  EXPECT_EQ(logged("updateGroupCollectionKeys. notification.GetEvent()LOG_ENTRY"), 1u);

  // PERMISSIONS refreshes the group's collections before it is acknowledged.
  const auto groupReads = server->Received(pb::GROUP_PERMISSIONS);
  ASSERT_TRUE(push(s, Event::PERMISSIONS, 23, "perm"));
  ASSERT_TRUE(eventually([&] { return ackedOn(s, 23); }));
  EXPECT_EQ(server->Received(pb::GROUP_PERMISSIONS), groupReads + 1);
  EXPECT_EQ(acksOn(s).back().topic, "perm");
}

TEST_F(GroupLoop, FetchingTheGroupsBacksOffUpToThirtySeconds) {
  const auto base = server->Received(pb::GROUPS);
  server->ForceStatus(pb::GROUPS, pb::SERVER_ERROR, 6);
  start(groupB);
  expectRetrySleeps(pb::GROUPS, base, {2, 4, 8, 16, 30, 30});
  ASSERT_TRUE(eventually([&] { return monitor->GroupCollections().size() == 1; }));
  EXPECT_EQ(logged("failed to fetch groups"), 6u);
}

TEST_F(GroupLoop, WithoutAnAdminGroupTheGroupCacheStaysEmpty) {
  start();
  auto s = awaitSession("gws");
  ASSERT_TRUE(eventually([&] { return server->Received(pb::GROUPS) >= 1; }));
  ASSERT_TRUE(push(s, Event::PERMISSIONS, 30));
  ASSERT_TRUE(eventually([&] { return ackedOn(s, 30); }));
  auto user = awaitSession("ws");
  server->DropConnections();
  auto back = awaitReconnect("ws", user);
  ASSERT_TRUE(push(back, Event::TICK, 31));
  ASSERT_TRUE(eventually([&] { return ackedOn(back, 31); }));
  EXPECT_TRUE(monitor->GroupCollections().empty());
  EXPECT_EQ(server->Received(pb::GROUP_PERMISSIONS), 0u);
  EXPECT_EQ(logged("the admin group is not the user's first group, so no admin group key is fetched"), 0u);
}

}  // namespace
}  // namespace zx::cmonitor::testing
