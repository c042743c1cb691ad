#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace admin_group_test {

namespace pb = ::collection;

const std::string kAlice = "alice@example.test";
const std::string kAdmin = "admin@example.test";

// Alice belongs to an organisation whose admin group (with admin as its member) both the
// crypto service and the server know.
class AdminGroup : public testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    alice = connect(kAlice);
    auto [gid, key] = group(kAdmin);
    groupID = *collection::UUIDToID(gid);
    groupKey = key;
    crypto->UpdateWorld([&](cryptoservice::World& w) {
      w.orgs.push_back({"org-1", gid});
      auto* u = w.findUser(kAlice);
      u->orgID = "org-1";
      cryptoservice::Device d;
      d.deviceID = user(kAlice).deviceID;
      d.status = "active";
      u->devices.push_back(d);
    });
  }

  // The server names this group and key as the admin group.
  void serverNames(const std::string& id, const cryptoservice::HeldUserKey& key) {
    const auto rec = key.publicRecord();
    pb::FSMessage_PublicKey pub;
    pub.set_public_key(rec.publicKey);
    pub.set_public_key_protocol(rec.publicKeyProtocol);
    pub.set_verify_key(rec.verifyKey);
    pub.set_verify_key_protocol(rec.verifyKeyProtocol);
    pub.set_version(rec.version);
    store->SetAdminGroup(id, pub);
  }

  Result<std::shared_ptr<collection::CollectionV1>> create(const std::string& name) {
    inits.push_back(*collection::NewInitCollection(*alice->GetUserKey(), name, 1, kAlice));
    return alice->CreateCollection(*inits.back());
  }

  std::shared_ptr<Client> alice;
  ID groupID;
  std::shared_ptr<const cryptoservice::HeldUserKey> groupKey;
};

TEST_F(AdminGroup, WithoutAnAdminGroupNothingIsGranted) {
  auto made = create("Plain");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(server->Received(pb::ADMIN_GROUP_INFO), 1u);
  EXPECT_EQ(server->Received(pb::GRANT), 0u);
}

TEST_F(AdminGroup, ANewCollectionGrantsItsLogViewerKeyToTheAdminGroup) {
  serverNames(groupID.str(), *groupKey);
  auto made = create("Team");
  ASSERT_TRUE(made.has_value()) << made.error().message();

  auto grants = sentEnvelopes(pb::GRANT);
  ASSERT_EQ(grants.size(), 1u);
  const auto& [env, req] = grants[0];
  bool ownerSigned = false;
  for (const auto& s : env.signatures()) ownerSigned |= s.has_collection_role() && s.collection_role() == pb::OWNER;
  EXPECT_TRUE(ownerSigned);
  const auto& g = req.grant();
  ASSERT_EQ(g.roles_size(), 1);
  EXPECT_EQ(g.roles(0).role(), pb::LOG_VIEWER);
  EXPECT_EQ(g.users_size(), 0);
  ASSERT_EQ(g.groups_size(), 1);
  EXPECT_EQ(g.groups(0).group_id(), groupID.str());
  // What the group opens is the collection's log-viewer key and its name.
  auto opened = groupKey->unwrap(g.groups(0).role_info(0).wrapped_key());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto key = collection::DeserializePrivateKey(*opened, "");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(testing::publicOf(collection::PrivateKey(*key)), testing::publicOf(*(*made)->Keys->LogViewerKey(-1)));
  EXPECT_EQ(*groupKey->unwrap(g.groups(0).enc_collection_name()), "Team");
}

TEST_F(AdminGroup, AGroupTheCryptoServiceDoesNotKnowAsAdminsGetsNothing) {
  // The server names a group of its own choosing, or the right group under another key.
  auto [otherID, otherKey] = group(kAdmin);
  serverNames(collection::UUIDToID(otherID)->str(), *otherKey);
  auto wrongGroup = create("One");
  ASSERT_FALSE(wrongGroup.has_value());
  EXPECT_NE(wrongGroup.error().message().find("is not the organisation's admin group"), std::string::npos)
      << wrongGroup.error().message();

  serverNames(groupID.str(), *otherKey);
  auto wrongKey = create("Two");
  ASSERT_FALSE(wrongKey.has_value());
  EXPECT_NE(wrongKey.error().message().find("is not the one the crypto service holds"), std::string::npos)
      << wrongKey.error().message();

  // An id that is no group id at all is refused before anything is read from it.
  serverNames(std::string(10, 'g'), *groupKey);
  auto shortID = create("Three");
  ASSERT_FALSE(shortID.has_value());
  EXPECT_EQ(shortID.error().message(), "admin group id must be 16 bytes, got 10");
  EXPECT_EQ(server->Received(pb::GRANT), 0u);
}

}  // namespace admin_group_test
}  // namespace zx::csclient
