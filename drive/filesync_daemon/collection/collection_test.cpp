/*
 * Checks new collections of both protocol versions, lookups by required kind, view-only answers,
 * the walk below an ACL node and the rights summaries. The INIT tests build a collection through
 * the factory functions, then open the wrapped fields of its request with keys taken from the same
 * object, so request and key set are checked against each other. The tree tests fill a
 * CollectionV2 by hand, with ids made of one repeated byte.
 */
#include "drive/filesync_daemon/collection/collection.hpp"

#include <gtest/gtest.h>

#include <map>

#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {
namespace collection_test {

namespace pb = ::collection;

ID Id(std::uint8_t c) {
  std::array<std::uint8_t, 16> b;
  b.fill(c);
  return ID(b);
}

// The role key an init record hands the user, opened with the user's key.
std::string OpenedRoleKey(const PrivateKeyI& user, const pb::FSRequest_Init_Key& k) {
  auto opened = user.Unwrap(k.wrapped_key(), user.Version());
  // A failed unwrap is recorded without ending the test, and the empty string returned below then
  // makes the caller's comparison fail too, instead of an empty result being dereferenced.
  EXPECT_TRUE(opened) << opened.error().message();
  return opened ? *opened : std::string();
}

TEST(InitCollection, ProtocolOneWrapsSixRolesAndSealsForTheReader) {
  auto user = *NewKey(3);
  auto init = NewInitCollection(user, "Projects", 1, "u");
  ASSERT_TRUE(init) << init.error().message();
  auto req = (*init)->GetInitRequest();
  // The order is part of the check: entry i of the request must carry role want[i]. The size is
  // asserted first so that keys(i) stays in range.
  const std::vector<pb::FSRole> want{pb::OWNER, pb::READER, pb::WRITER, pb::ACL_VIEWER, pb::SHARER, pb::LOG_VIEWER};
  ASSERT_EQ(req.keys_size(), 6);
  auto keys = (*init)->GetCollectionKeys();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(req.keys(i).role(), want[i]);
    // Comparing with the encoded key the collection itself holds for the role catches a right role
    // label on a wrong key.
    EXPECT_EQ(OpenedRoleKey(user, req.keys(i)), *FSRoleToKey(want[i], *keys, "u")->Encode());
  }
  auto reader = *keys->ReaderKey(-1);
  EXPECT_EQ(*reader.Unwrap(req.root_dir_name(), reader.Version()), "Projects");
  auto coll = (*init)->AsCollection();
  EXPECT_EQ(*reader.Unwrap(req.wrapped_root_dir_key(), reader.Version()), coll->RootDirInfo->Key);
  EXPECT_TRUE(req.is_complete());
  EXPECT_EQ(ToID(req.root_dir_id()), coll->RootNodeID());
  EXPECT_EQ(ToVersion(req.root_dir_version()), coll->RootDirInfo->Version);
  EXPECT_EQ(coll->CollectionName(), "Projects");
  EXPECT_EQ(coll->GetID(), (*init)->GetID());
  // These accessors test presence, not value, so even a version explicitly set to 1 would fail
  // here.
  EXPECT_FALSE(req.has_protocol_version());
  EXPECT_FALSE(req.has_name());
}

TEST(InitCollection, ProtocolTwoSealsForTheAccessKey) {
  auto user = *NewKey(0);
  auto init = NewInitCollection(user, "Team", 2, "u");
  ASSERT_TRUE(init) << init.error().message();
  auto req = (*init)->GetInitRequest();
  ASSERT_EQ(req.keys_size(), 3);
  EXPECT_EQ(req.keys(0).role(), pb::OWNER);
  EXPECT_EQ(req.keys(1).role(), pb::ACCESS);
  EXPECT_EQ(req.keys(2).role(), pb::LOG_VIEWER);
  auto keys = (*init)->GetCollectionKeys();
  EXPECT_EQ(OpenedRoleKey(user, req.keys(1)), *keys->AccessKey(-1)->Encode());
  auto access = *keys->AccessKey(-1);
  EXPECT_EQ(*access.Unwrap(req.root_dir_name(), 0), "Team");
  // Protocol 2 seals the root's name and key for the access key, so asking its key set for a
  // reader key has to fail.
  EXPECT_FALSE(keys->ReaderKey(-1));

  auto v2 = (*init)->AsCollectionV2();
  EXPECT_EQ(v2->ProtocolVersion(), 2u);
  EXPECT_EQ(v2->RootNodeID(), ToID(req.root_dir_id()));
  EXPECT_TRUE(v2->EffectiveRootDir.TrueRoot && v2->EffectiveRootDir.LeafNode);
  EXPECT_EQ(*access.Unwrap(req.wrapped_root_dir_key(), 0), v2->EffectiveRootDir.NameKey);

  // The error must name the refused number, here 3.
  auto bad = NewInitCollection(user, "x", 3, "u");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported collection protocol version: 3");
}

TEST(InitCollection, FromExistingDirectoryKeepsItsIdentity) {
  auto user = *NewKey(0);
  auto dirKey = *NewFileKey("u");
  auto init = NewInitCollectionWithDirKey(user, "Shared", dirKey, "u", Id(4), ToVersion(std::string(32, 'v')));
  ASSERT_TRUE(init) << init.error().message();
  auto req = (*init)->GetInitRequest();
  EXPECT_FALSE(req.is_complete());
  // A missing field would also read as false, so presence is tested separately from the value.
  EXPECT_TRUE(req.has_is_complete());
  EXPECT_EQ(ToID(req.root_dir_id()), Id(4));
  EXPECT_EQ(req.root_dir_version(), std::string(32, 'v'));
  EXPECT_EQ(req.keys_size(), 6);
  auto reader = *(*init)->GetCollectionKeys()->ReaderKey(-1);
  EXPECT_EQ(*reader.Unwrap(req.wrapped_root_dir_key(), 0), dirKey);
}

// An unknown id gives an error, never a null pointer, which lets a test see whether the lookup's
// own error gets through the kind helpers.
struct FakeLookup : collLookup {
  std::map<std::string, std::shared_ptr<const CollectionI>> byId;
  Result<std::shared_ptr<const CollectionI>> Collection(const ID& id) override {
    auto it = byId.find(id.str());
    if (it == byId.end()) return fail("collection not found");
    return it->second;
  }
};

TEST(Collection, LookupsWithARequiredKind) {
  FakeLookup cache;
  auto v1 = NewCollection(std::make_shared<PermissionKeys>(), Id(1), std::make_shared<RootDirInfo>());
  cache.byId[Id(1).str()] = v1;
  EXPECT_TRUE(ToV1LegacyAPI(cache, Id(1)));
  auto wrongKind = ToCollV2(cache, Id(1));
  ASSERT_FALSE(wrongKind);
  EXPECT_TRUE(wrongKind.error().is(ErrExpectedCollectionV2));
  // The lookup's message arrives unchanged; it is not replaced by a wrong-kind error.
  EXPECT_EQ(ToV1LegacyAPI(cache, Id(2)).error().message(), "collection not found");
}

// An aclParent of 0 stands for no ACL parent. ParentID is the same for every node, so only
// ParentACLNodeID can tell the tree's shape.
ACLNode Node(std::uint8_t id, std::uint8_t aclParent, bool viewOnly, bool leaf = false) {
  ACLNode n;
  n.ID = Id(id);
  n.ParentACLNodeID = aclParent ? Id(aclParent) : ID();
  n.ParentID = PseudoRoot().ID;
  n.Keys = std::make_shared<ACLPermission>();
  n.Keys->ViewOnly = viewOnly;
  n.LeafNode = leaf;
  return n;
}

TEST(CollectionV2, ViewOnlyTests) {
  // With neither a root nor nodes, nothing grants more than viewing, and the answer is true.
  CollectionV2 empty;
  EXPECT_TRUE(empty.IsViewOnly());

  CollectionV2 top;
  top.ACLTree[Id(1)] = Node(1, 0, true);
  EXPECT_TRUE(top.IsViewOnly());
  // Without an effective root, one node with fuller rights is enough to turn the answer to false.
  top.ACLTree[Id(2)] = Node(2, 0, false);
  EXPECT_FALSE(top.IsViewOnly());
  EXPECT_TRUE(top.IsViewOnlyACLNode(Id(1)));
  EXPECT_FALSE(top.IsViewOnlyACLNode(Id(2)));
  EXPECT_FALSE(top.IsViewOnlyACLNode(Id(9)));

  // Once an effective root is set it decides alone: node 2 is still in the tree with fuller
  // rights, yet the answer is true.
  top.EffectiveRootDir = Node(1, 0, true);
  EXPECT_TRUE(top.IsViewOnly());
  top.EffectiveRootDir.Keys = nullptr;  // a root without key sets grants nothing
  EXPECT_TRUE(top.IsViewOnly());
}

TEST(CollectionV2, AllDescendantsAndCycles) {
  CollectionV2 c;
  // Node 1 has 2 and 3 below it, and 3 has 4, so the walk from 1 must reach a grandchild as well.
  c.ACLTree[Id(1)] = Node(1, 0, false);
  c.ACLTree[Id(2)] = Node(2, 1, false, true);
  c.ACLTree[Id(3)] = Node(3, 1, false);
  c.ACLTree[Id(4)] = Node(4, 3, false, true);
  auto all = c.AllDescendants(Id(1));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::unordered_set<ID>{Id(2), Id(3), Id(4)}));
  EXPECT_TRUE(c.AllDescendants(Id(2))->empty());
  EXPECT_TRUE(c.AllDescendants(Id(9))->empty());

  // Server data naming a node as its own ancestor.
  c.ACLTree[Id(1)].ParentACLNodeID = Id(4);
  // The loop is now 1, 3, 4 and back to 1. Node 4 has a node below it, so it can't stay a leaf,
  // and a start at either 1 or 3 must report the cycle.
  c.ACLTree[Id(4)].LeafNode = false;
  EXPECT_FALSE(c.AllDescendants(Id(1)));
  EXPECT_FALSE(c.AllDescendants(Id(3)));
}

TEST(Collection, RightsSummaries) {
  auto keys = std::make_shared<PermissionKeys>(*NewCollectionKeys({pb::READER, pb::WRITER}));
  auto root = std::make_shared<RootDirInfo>();
  root->ID = Id(5);
  auto v1 = NewCollection(keys, Id(1), root);
  auto info = *GetCollRootACLDetail(*v1);
  EXPECT_EQ(info.NodeID, Id(5).URLEncode());
  EXPECT_TRUE(info.Reader && info.Writer);
  EXPECT_FALSE(info.ACLReader || info.ACLWriter || info.Viewer);

  // The collection shares this root object, so the change shows without building a new one. A zero
  // root id takes away every right, although the key set still holds reader and writer keys.
  root->ID = ID();
  auto zero = *GetCollRootACLDetail(*v1);
  EXPECT_EQ(zero.NodeID, "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(zero.Reader || zero.Writer || zero.ACLReader || zero.ACLWriter || zero.Viewer);

  CollectionV2 v2;
  v2.EffectiveRootDir.ID = Id(7);
  v2.EffectiveRootDir.Keys = *NewACLPermission();
  // Only the writer keys go, so only the Writer flag may drop.
  v2.EffectiveRootDir.Keys->WriterKeys.clear();
  auto info2 = *GetCollRootACLDetail(v2);
  EXPECT_EQ(info2.NodeID, Id(7).URLEncode());
  EXPECT_TRUE(info2.Reader && info2.ACLReader && info2.ACLWriter);
  EXPECT_FALSE(info2.Writer);
}

}  // namespace collection_test
}  // namespace zx::collection
