#include <gtest/gtest.h>

#include <set>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/test_fixture_keys.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace upgrade_test {

namespace pb = ::collection;
using collection::PermissionKeys;
using collection::PrivateKey;
using collection::SharedCollectionRecipient;

const std::string kAlice = "alice@example.test";
const std::string kBob = "bob@example.test";
const std::string kCarol = "carol@example.test";

using testing::publicOf;

using testing::FixtureKeys;

class Upgrade : public testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    alice = connect(kAlice);
    auto init = collection::NewInitCollection(*alice->GetUserKey(), "Projects", 1, kAlice);
    ASSERT_TRUE(init.has_value());
    auto made = alice->CreateCollection(**init);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    coll = *made;
  }

  FixtureKeys keys{[this](const std::string& id) -> std::shared_ptr<const collection::PrivateKeyI> {
    return users.contains(id) ? users.at(id).key : nullptr;
  }};
  std::shared_ptr<Client> alice;
  std::shared_ptr<collection::CollectionV1> coll;
};

TEST_F(Upgrade, UsersKeepTheirRightsUnderTheRootNodeAndGroupsAreLeftOut) {
  // Bob reads and shares, a group reads; the reader key is at version 1 after the rekey.
  std::string gid = group(kCarol).first;
  std::vector<SharedCollectionRecipient> members{
      recipient(kAlice, {pb::OWNER, pb::READER, pb::WRITER, pb::SHARER, pb::ACL_VIEWER, pb::LOG_VIEWER}),
      recipient(kBob, {pb::READER, pb::SHARER}), recipient(gid, {pb::READER})};
  auto before = alice->GetCollectionKeys(coll->ID);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(alice->RekeyCollectionRoleKey(coll->ID, *before, nullptr, {pb::READER, pb::SHARER}, members, nullptr, {}));
  auto current = *alice->GetCollectionKeys(coll->ID);
  ASSERT_EQ(current.ReaderKeys.size(), 2u);

  ASSERT_TRUE(alice->UpgradeCollectionV1ToV2(*coll, keys)) << "upgrade failed";
  EXPECT_EQ(store->ProtocolVersion(coll->ID.str()), 2u);
  // The caller's record keeps its protocol-1 form with the keys it fetched.
  EXPECT_EQ(coll->Keys->ProtocolVersion, 1u);
  EXPECT_EQ(coll->Keys->ReaderKeys.size(), 2u);
  // Keys were asked for the two users (acting as alice), not for the group.
  ASSERT_EQ(keys.asked.size(), 2u);
  for (const auto& [uid, doas] : keys.asked) EXPECT_EQ(doas, kAlice);

  auto sent = this->sent(pb::UPGRADE_COLLECTION);
  ASSERT_EQ(sent.size(), 1u);
  const auto& up = sent[0].upgrade();
  EXPECT_EQ(up.to_version(), 2u);

  std::set<int> permissionRoles;
  for (const auto& p : up.root_dir_permissions()) permissionRoles.insert(p.role());
  EXPECT_EQ(permissionRoles, (std::set<int>{pb::Node::WRITER, pb::Node::ACL_READER, pb::Node::ACL_WRITER}));

  std::set<std::string> granted;
  for (const auto& u : up.access_grant().grant().users()) granted.insert(u.user_id());
  EXPECT_EQ(granted, (std::set<std::string>{kAlice, kBob}));

  // Root grants: alice all four ACL roles, bob READER and ACL_WRITER, the group none.
  std::map<std::string, std::set<int>> rolesOf;
  for (const auto& g : up.root_dir_grants())
    for (const auto& e : g.grantees()) {
      rolesOf[e.user_id()].insert(g.role());
      if (g.role() == pb::Node::READER) {
        EXPECT_EQ(g.key_version(), 1u);
        auto opened = collection::UnwrapSealContentWithKeyVersion(e.grant(), {{1, *user(e.user_id()).key}});
        ASSERT_TRUE(opened.has_value()) << e.user_id();
        auto readerKey = collection::DeserializePrivateKey(*opened, "");
        ASSERT_TRUE(readerKey.has_value());
        EXPECT_EQ(publicOf(PrivateKey(*readerKey)), publicOf(*current.ReaderKey(-1)));
      }
    }
  EXPECT_EQ(rolesOf.size(), 2u);
  EXPECT_EQ(rolesOf[kAlice],
            (std::set<int>{pb::Node::READER, pb::Node::WRITER, pb::Node::ACL_READER, pb::Node::ACL_WRITER}));
  EXPECT_EQ(rolesOf[kBob], (std::set<int>{pb::Node::READER, pb::Node::ACL_WRITER}));

  // The server now hands out protocol-2 key sets: the owner key carried over, a new access key.
  auto after = alice->GetCollectionKeys(coll->ID);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->ProtocolVersion, 2u);
  EXPECT_EQ(publicOf(*after->OwnerKey(-1)), publicOf(*current.OwnerKey(-1)));
  EXPECT_EQ(publicOf(*after->LogViewerKey(-1)), publicOf(*current.LogViewerKey(-1)));
  auto bobKeys = connect(kBob)->GetCollectionKeys(coll->ID);
  ASSERT_TRUE(bobKeys.has_value()) << bobKeys.error().message();
  EXPECT_EQ(bobKeys->ProtocolVersion, 2u);
  EXPECT_EQ(publicOf(*bobKeys->AccessKey(-1)), publicOf(*after->AccessKey(-1)));

  // Fetched again it is a protocol-2 collection of the same name, whose root node opens every
  // reader key version the collection had.
  auto v2 = alice->FetchCollection(coll->ID);
  ASSERT_TRUE(v2.has_value()) << v2.error().message();
  auto* tree = collection::ToV2(**v2);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->CollectionName(), "Projects");
  EXPECT_EQ(tree->RootNodeID(), coll->RootDirInfo->ID);
  ASSERT_TRUE(tree->EffectiveRootDir.Keys);
  const auto& rootReaders = tree->EffectiveRootDir.Keys->ReaderKeys;
  ASSERT_EQ(rootReaders.size(), 2u);
  EXPECT_EQ(publicOf(rootReaders.at(0)), publicOf(current.ReaderKeys.at(0)));
  EXPECT_EQ(publicOf(rootReaders.at(1)), publicOf(current.ReaderKeys.at(1)));
  EXPECT_EQ(tree->EffectiveRootDir.NameKey, coll->RootDirInfo->Key);

  // Once upgraded it is refused a second time.
  auto again = collection::CollectionV1(*coll);
  EXPECT_FALSE(alice->UpgradeCollectionV1ToV2(again, keys));
}

TEST_F(Upgrade, AFailingStepSendsNothing) {
  // A user without the owner key fails after fetching the keys, before listing the users.
  std::vector<SharedCollectionRecipient> members{
      recipient(kAlice, {pb::OWNER, pb::READER, pb::WRITER, pb::SHARER, pb::ACL_VIEWER, pb::LOG_VIEWER}),
      recipient(kBob, {pb::READER})};
  ASSERT_TRUE(alice->RekeyCollectionRoleKey(coll->ID, *alice->GetCollectionKeys(coll->ID), nullptr, {pb::READER},
                                            members, nullptr, {}));
  auto bob = connect(kBob);
  auto bobsView = *coll;
  auto notOwner = bob->UpgradeCollectionV1ToV2(bobsView, keys);
  ASSERT_FALSE(notOwner.has_value());
  EXPECT_TRUE(notOwner.error().is(ErrOwnerKeyNil)) << notOwner.error().message();
  EXPECT_EQ(bobsView.Keys->ReaderKeys.size(), 2u);  // the fetched keys are kept
  EXPECT_EQ(server->Received(pb::LIST_USERS), 0u);

  // A user the key source does not know cannot be granted anything.
  users.erase(kBob);
  auto unknown = alice->UpgradeCollectionV1ToV2(*coll, keys);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message().find(kBob), std::string::npos);

  EXPECT_EQ(server->Received(pb::UPGRADE_COLLECTION), 0u);
  EXPECT_EQ(store->ProtocolVersion(coll->ID.str()), 1u);
}

}  // namespace upgrade_test
}  // namespace zx::csclient
