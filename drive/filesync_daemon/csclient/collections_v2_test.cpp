#include "drive/filesync_daemon/csclient/collections_v2.hpp"

#include <gtest/gtest.h>


#include "drive/filesync_daemon/collection/key_test_support.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace collections_v2_test {

namespace pb = ::collection;
using collection::PermissionKeys;
using collection::SharedCollectionRecipient;

const std::string kAlice = "alice@example.test";
const std::string kBob = "bob@example.test";


class CollectionsV2 : public testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    alice = connect(kAlice);
  }

  std::shared_ptr<collection::CollectionV2> create(const std::string& name = "Team") {
    made = *collection::NewInitCollection(*alice->GetUserKey(), name, 2, kAlice);
    auto coll = alice->CreateCollectionV2(*made);
    EXPECT_TRUE(coll.has_value()) << coll.error().message();
    return coll ? *coll : nullptr;
  }

  std::shared_ptr<Client> alice;
  std::unique_ptr<collection::InitCollectionI> made;
};

TEST_F(CollectionsV2, ACreatedCollectionIsFetchedWithItsRootNode) {
  auto created = create("Team");
  ASSERT_TRUE(created);
  ID coll = created->GetID();
  const auto& root = created->EffectiveRootDir;
  ASSERT_TRUE(root.Keys);
  for (auto role : collection::AllACLRoles) EXPECT_EQ(root.Keys->GetACLRoleKey(-1, role)->Version(), 0u);
  EXPECT_EQ(root.Grantees.at(kAlice)->ACL.size(), 4u);
  EXPECT_TRUE(created->ACLTree.empty());

  auto inits = sent(pb::INIT);
  ASSERT_EQ(inits.size(), 1u);
  const auto& init = inits[0].init();
  EXPECT_EQ(init.protocol_version(), 2u);
  EXPECT_EQ(init.root_dir_permissions_size(), 4);
  ASSERT_EQ(init.root_dir_grants_size(), 4);
  for (const auto& g : init.root_dir_grants()) {
    EXPECT_EQ(g.key_version(), 0u);
    ASSERT_EQ(g.grantees_size(), 1);
    EXPECT_EQ(g.grantees(0).user_id(), kAlice);
    EXPECT_FALSE(g.grantees(0).view_only());
    EXPECT_FALSE(g.grantees(0).has_expiration_time());
  }
  EXPECT_EQ(init.maintainer_scoped_name().key_version(), 0u);

  // Fetched back with the keys the server hands out: name, root node and its key all open.
  auto keys = alice->GetCollectionKeys(coll);
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  EXPECT_EQ(keys->ProtocolVersion, 2u);
  auto fetched = alice->FetchCollectionV2(coll, *keys);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  const auto* v2 = collection::ToV2(**fetched);
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(v2->Attributes.Name, "Team");
  EXPECT_EQ(v2->Attributes.ProtocolVersion, 2u);
  EXPECT_EQ(v2->ACLTree.size(), 1u);
  EXPECT_EQ(v2->EffectiveRootDir.ID, root.ID);
  EXPECT_EQ(v2->EffectiveRootDir.Name, "Team");
  EXPECT_EQ(v2->EffectiveRootDir.NameKey, root.NameKey);
  EXPECT_EQ(v2->EffectiveRootDir.Grantees.at(kAlice)->ACL.size(), 4u);

  // The protocol-independent fetch comes to the same record.
  auto viaKeys = alice->FetchCollection(coll);
  ASSERT_TRUE(viaKeys.has_value()) << viaKeys.error().message();
  ASSERT_NE(collection::ToV2(**viaKeys), nullptr);
  EXPECT_EQ(collection::ToV2(**viaKeys)->EffectiveRootDir.NameKey, root.NameKey);

  // Renamed: the new name is what the server then gives back; the record keeps its name.
  ASSERT_TRUE(alice->SetCollectionAttributes(**fetched, "Team 2026"));
  EXPECT_EQ(alice->GetCollectionAttributes(coll, *keys)->Name, "Team 2026");
  EXPECT_EQ(v2->Attributes.Name, "Team");

  auto invalid = alice->SetCollectionAttributes(**fetched, std::string("bad \xff name"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().is(ErrCollectionInvalidName));
  EXPECT_EQ(server->Received(pb::SET_COLLECTION_ATTRIBUTES), 1u);
}

TEST_F(CollectionsV2, AttributesOfAProtocolOneCollection) {
  auto& v1 = init(*alice, 1, "Plans");
  ID coll = v1.GetID();
  auto keys = *alice->GetCollectionKeys(coll);
  auto attrs = alice->GetCollectionAttributes(coll, keys);
  ASSERT_TRUE(attrs.has_value()) << attrs.error().message();
  EXPECT_EQ(attrs->Name, "Plans");

  collection::CollectionV1 record;
  record.ID = coll;
  record.Keys = std::make_shared<PermissionKeys>(keys);
  ASSERT_TRUE(alice->SetCollectionAttributes(record, "Plans B"));
  EXPECT_EQ(alice->GetCollectionAttributes(coll, keys)->Name, "Plans B");

  auto noKeys = keys;
  noKeys.ReaderKeys.clear();
  EXPECT_TRUE(alice->GetCollectionAttributes(coll, noKeys).error().is(ErrReaderKeyNil));
  noKeys.ProtocolVersion = 3;
  EXPECT_TRUE(alice->GetCollectionAttributes(coll, noKeys).error().is(ErrInvalidProtocolVersion));
  EXPECT_EQ(server->Received(pb::GET_COLLECTION_ATTRIBUTES), 2u);
}

TEST_F(CollectionsV2, UsersAreListedForTheOwner) {
  auto created = create();
  ID coll = created->GetID();
  auto users = alice->FetchCollectionV2Users(coll, created->Keys->OwnerKey(-1));
  ASSERT_TRUE(users.has_value()) << users.error().message();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].user_id(), kAlice);
  EXPECT_EQ((*users)[0].acl_roles_size(), 4);

  EXPECT_TRUE(alice->FetchCollectionV2Users(coll, std::nullopt).error().is(ErrOwnerKeyNil));
  server->ForceStatus(pb::LIST_USERS, pb::UNAUTHORIZED, 2);
  EXPECT_TRUE(alice->FetchCollectionV2Users(coll, created->Keys->OwnerKey(-1)).error().is(ErrUnauthorizedCollAccess));
  server->ForceStatus(pb::LIST_USERS, pb::SERVER_ERROR, 1);
  EXPECT_EQ(alice->FetchCollectionV2Users(coll, created->Keys->OwnerKey(-1)).error().message(),
            "FetchCollectionUsers.Call status: SERVER_ERROR");
}

// ---- grant records ----

struct Grants : ::testing::Test {
  std::shared_ptr<collection::ACLPermission> keys = *collection::NewACLPermission();
  std::shared_ptr<const collection::PrivateKey> bobKey =
      std::make_shared<collection::PrivateKey>(*collection::NewKey(1));

  SharedCollectionRecipient bob(std::vector<pb::FSRole> roles, std::string expiration = {}) {
    SharedCollectionRecipient r;
    r.ID = "Bob@Example.test";
    r.Roles = std::move(roles);
    r.UserKey = bobKey;
    r.Expiration = std::move(expiration);
    return r;
  }
};

TEST_F(Grants, RolesBecomeOneGrantPerACLRole) {
  struct Case {
    const char* what;
    std::vector<pb::FSRole> roles;
    std::vector<pb::FSRole> existing;  // empty: not yet a grantee
    std::vector<pb::Node_ACLRole> grants;
    bool viewOnly = false;
    bool duplicateWarning = false;
  };
  std::vector<Case> cases{
      {"viewer only", {pb::VIEWER}, {}, {pb::Node::READER}, true},
      {"reader then viewer", {pb::READER, pb::VIEWER}, {}, {pb::Node::READER}, false, true},
      {"viewer then reader", {pb::VIEWER, pb::READER}, {}, {pb::Node::READER}, true, true},
      {"owner only", {pb::OWNER}, {}, {}},
      {"sharer and acl viewer", {pb::SHARER, pb::ACL_VIEWER}, {}, {pb::Node::ACL_READER, pb::Node::ACL_WRITER}},
      {"existing reader, new writer: kept", {pb::WRITER}, {pb::READER}, {pb::Node::READER}},
      {"existing writer, new reader: swapped", {pb::READER}, {pb::WRITER}, {pb::Node::READER}},
      {"existing reader, new reader and writer", {pb::READER, pb::WRITER}, {pb::READER},
       {pb::Node::READER, pb::Node::WRITER}},
      {"existing reader and writer, new reader: kept", {pb::READER}, {pb::READER, pb::WRITER},
       {pb::Node::READER, pb::Node::WRITER}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    collection::testing::LogCapture logs;
    std::vector<SharedCollectionRecipient> recipients{bob(c.roles)};
    std::map<std::string, std::shared_ptr<collection::Grantee>> existing;
    if (!c.existing.empty()) existing["bob@example.test"] = std::make_shared<collection::Grantee>(collection::Grantee{c.existing, ""});
    auto grants = PrepareACLNodeGrants(recipients, existing, *keys, "", "alice@example.test");
    ASSERT_TRUE(grants.has_value()) << grants.error().message();
    std::vector<pb::Node_ACLRole> got;
    for (const auto& g : *grants) {
      got.push_back(g.role());
      ASSERT_EQ(g.grantees_size(), 1);
      EXPECT_EQ(g.grantees(0).user_id(), "Bob@Example.test");
      EXPECT_EQ(g.grantees(0).view_only(), g.role() == pb::Node::READER && c.viewOnly);
      // The grant opens with the recipient's key to the node's role key.
      auto opened = bobKey->Unwrap(g.grantees(0).grant().content(), g.grantees(0).grant().key_version());
      ASSERT_TRUE(opened.has_value());
      auto key = collection::DeserializePrivateKey(*opened, "bob");
      EXPECT_EQ((*key)->Public()->FSRequestKey().public_key(),
                keys->GetACLRoleKey(-1, g.role())->Public()->FSRequestKey().public_key());
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.grants);
    EXPECT_EQ(logs.withMessage("PrepareACLNodeGrants: duplicate role").size(), c.duplicateWarning ? 1u : 0u);
  }
}

TEST_F(Grants, ExpirationsAndMissingKeys) {
  std::vector<SharedCollectionRecipient> recipients{bob({pb::READER}, "2031-01-01T00:00:00Z")};
  SharedCollectionRecipient carol = bob({pb::READER});
  carol.ID = "carol@example.test";
  recipients.push_back(carol);
  std::map<std::string, std::shared_ptr<collection::Grantee>> none;
  auto grants = PrepareACLNodeGrants(recipients, none, *keys, "2030-06-01T00:00:00Z", "alice@example.test");
  ASSERT_TRUE(grants.has_value());
  ASSERT_EQ(grants->size(), 1u);
  std::map<std::string, std::string> expirations;
  for (const auto& g : (*grants)[0].grantees()) expirations[g.user_id()] = g.expiration_time();
  EXPECT_EQ(expirations.at("Bob@Example.test"), "2031-01-01T00:00:00Z");
  EXPECT_EQ(expirations.at("carol@example.test"), "2030-06-01T00:00:00Z");

  keys->WriterKeys.clear();
  std::vector<SharedCollectionRecipient> writer{bob({pb::READER, pb::WRITER})};
  auto missing = PrepareACLNodeGrants(writer, none, *keys, "", "alice@example.test");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing the role key for WRITER");
}

}  // namespace collections_v2_test
}  // namespace zx::csclient
