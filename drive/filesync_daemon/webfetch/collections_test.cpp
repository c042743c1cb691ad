// Collection creation and listing against the collection-server stand-in over loopback.

#include "drive/filesync_daemon/webfetch/collections.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace zx::webfetch
