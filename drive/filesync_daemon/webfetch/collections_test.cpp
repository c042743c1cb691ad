// Collection creation and listing against the collection-server stand-in over loopback.

#include "drive/filesync_daemon/webfetch/collections.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"

namespace zx::webfetch {
namespace {

struct NoSyncer final : SubscriptionChecker {
  bool IsSubscribedTo(const collection::ID&) const override { return false; }
};

class Collections : public csclient::testing::StandInWithEntries {};

TEST_F(Collections, CreatedCollectionsOfBothProtocolsAreListedWithTheirRoles) {
  const auto& u = user("alice@example.test");
  auto device = std::make_shared<csclient::DeviceKey>(u.device, u.deviceID);
  auto v1 = CreateCollection(config, u.id, u.key, device, 1, "Docs");
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(v1->Name, "Docs");
  EXPECT_FALSE(v1->RootID.empty());
  auto v2 = CreateCollection(config, u.id, u.key, device, 2, "Shared");
  ASSERT_TRUE(v2) << v2.error().message();
  EXPECT_EQ(nlohmann::json(*v2), (nlohmann::json{{"id", v2->ID}, {"name", "Shared"}, {"rootid", ""}}));

  auto bad = CreateCollection(config, u.id, u.key, device, 3, "Nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported collection protocol version: 3");

  auto listed = FetchUserCollections(config, u.id, u.key, device, NoSyncer{});
  ASSERT_TRUE(listed) << listed.error().message();
  std::map<std::string, CollectionListEntry> byID;
  for (const auto& e : *listed) byID[e.ID] = e;
  ASSERT_TRUE(byID.contains(v1->ID));
  const auto& docs = byID.at(v1->ID);
  EXPECT_EQ(docs.Name, "Docs");
  EXPECT_EQ(docs.RootID, v1->RootID);
  EXPECT_TRUE(docs.Reader && docs.Writer && docs.Owner);
  EXPECT_EQ(docs.UID, u.id);
  EXPECT_FALSE(docs.Subscribed);
  auto j = nlohmann::json(docs);
  for (auto key : {"id", "rootid", "reader", "writer", "owner", "acl_viewer", "sharer", "log_viewer", "uid",
                   "subscribed", "name", "sharedwith"})
    EXPECT_TRUE(j.contains(key)) << key;
  EXPECT_TRUE(j["sharedwith"].is_array());
  if (!docs.Viewer) {
    EXPECT_TRUE(docs.SharedWith.empty());
  }
  // Every client the calls opened is closed again.
  EXPECT_TRUE(server->WaitFor([&] { return server->OpenConnections() == 0; }));
}

TEST_F(Collections, AUserWhoHasNotAcceptedTheShareIsListedAsPending) {
  const auto& u = user("alice@example.test");
  auto device = std::make_shared<csclient::DeviceKey>(u.device, u.deviceID);
  auto made = CreateCollection(config, u.id, u.key, device, 1, "Team");
  ASSERT_TRUE(made) << made.error().message();
  const collection::ID coll = *collection::Base64URLIDToID(made->ID);
  auto alice = connect(u.id);
  ASSERT_TRUE(alice);
  auto keys = alice->GetCollectionKeys(coll);
  ASSERT_TRUE(keys) << keys.error().message();
  const std::string bob = "bob@example.test";
  ASSERT_TRUE(alice->RekeyCollectionRoleKey(
      coll, *keys, nullptr, {::collection::READER},
      {recipient(u.id, {::collection::OWNER, ::collection::READER, ::collection::WRITER, ::collection::ACL_VIEWER}),
       recipient(bob, {::collection::READER})},
      nullptr, {}));
  store->SetSharePending(coll.str(), "Bob@Example.test", true);

  auto listed = FetchUserCollections(config, u.id, u.key, device, NoSyncer{});
  ASSERT_TRUE(listed) << listed.error().message();
  auto team = std::find_if(listed->begin(), listed->end(), [&](const CollectionListEntry& e) { return e.ID == made->ID; });
  ASSERT_NE(team, listed->end());
  EXPECT_FALSE(team->Subscribed);
  std::map<std::string, collectionUser> users;
  for (const auto& cu : team->SharedWith) users[cu.ID] = cu;
  ASSERT_TRUE(users.contains(bob) && users.contains(u.id));
  EXPECT_TRUE(users[bob].Pending);
  EXPECT_EQ(users[bob].Permissions, std::vector<std::string>{"READER"});
  EXPECT_FALSE(users[u.id].Pending);
  bool bobPendingInJSON = false;
  const nlohmann::json listedJSON = *team;
  for (const auto& cu : listedJSON["sharedwith"])
    if (cu["id"] == bob) bobPendingInJSON = cu["pending"] == true;
  EXPECT_TRUE(bobPendingInJSON);
}

TEST_F(Collections, ACollectionWhoseRootCannotBeReadIsLeftOutWithOneWarning) {
  const auto& u = user("alice@example.test");
  auto device = std::make_shared<csclient::DeviceKey>(u.device, u.deviceID);
  auto a = CreateCollection(config, u.id, u.key, device, 1, "A");
  auto b = CreateCollection(config, u.id, u.key, device, 1, "B");
  ASSERT_TRUE(a && b);
  auto logs = csclient::testing::LogCapture::Install();
  server->ForceStatus(::collection::ROOT_INFO, ::collection::SERVER_ERROR, 1);
  auto listed = FetchUserCollections(config, u.id, u.key, device, NoSyncer{});
  logs->Uninstall();
  ASSERT_TRUE(listed) << listed.error().message();
  std::size_t found = 0;
  for (const auto& e : *listed) found += e.ID == a->ID || e.ID == b->ID;
  EXPECT_EQ(found, 1u);
  auto warnings = logs->Messages("FetchUserCollections.GetRootDirInfo");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warning);
  ASSERT_TRUE(warnings[0].TextField("userID"));
  EXPECT_EQ(*warnings[0].TextField("userID"), u.id);
}

}  // namespace
}  // namespace zx::webfetch
