/*
 * Exercises the role key sets through creation, rekeying and the stored form, then the text and
 * index of the tree. The key tests start from NewACLPermission and change that set step by step,
 * so later checks in a test depend on the earlier rekeys or removals. Keys are compared by their
 * encoded bytes, and version -1 asks for the newest key. Failures that are also logged are counted
 * with a LogCapture set up just before the call.
 */
#include "drive/filesync_daemon/collection/acl.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/collection/key_test_support.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {
namespace {

namespace pb = ::collection;
using testing::LogCapture;

// The encoded form is also what unwrapping an old key yields, so one helper serves both kinds of
// comparison.
std::string Encoded(const PrivateKey& k) { return *k.Encode(); }

TEST(ACLPermission, NewSetAndServerPermissions) {
  auto p = *NewACLPermission();
  for (auto role : AllACLRoles) {
    ASSERT_EQ(p->RoleKeys(role)->size(), 1u);
    EXPECT_EQ(p->GetACLRoleKey(-1, role)->Version(), 0u);
  }
  // 4 lies outside the node roles, so the lookup gives no value instead of some other role's key.
  EXPECT_FALSE(p->GetACLRoleKey(-1, 4).has_value());
  auto perms = *p->ToNodePermissions("u");
  ASSERT_EQ(perms.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(perms[i].role(), AllACLRoles[i]);
    // A fresh set has no earlier key that could be wrapped, so the record carries the public key
    // alone.
    EXPECT_FALSE(perms[i].has_wrapped_last_key());
    EXPECT_TRUE(perms[i].has_key());
  }
  // A role without keys is skipped with a log line and does not fail the call: four records become
  // three.
  p->ACLWriterKeys.clear();
  LogCapture log;
  EXPECT_EQ(p->ToNodePermissions("u")->size(), 3u);
  EXPECT_EQ(log.withMessage("ACL role key does not exist for ACL_WRITER").size(), 1u);
}

TEST(ACLPermission, RekeyKeepsTheOldKeyOpenableByTheNew) {
  auto p = *NewACLPermission();
  // Taken before the rekey, so the later checks compare against the key as it was and not against
  // whatever the set holds afterwards.
  const std::string oldEncoded = Encoded(*p->ReaderKey(0));
  auto perm = p->RekeyRoleKey(pb::Node_ACLRole_READER, "u");
  ASSERT_TRUE(perm) << perm.error().message();
  EXPECT_EQ(perm->role(), pb::Node_ACLRole_READER);
  auto fresh = p->GetACLRoleKey(-1, pb::Node_ACLRole_READER);
  ASSERT_EQ(fresh->Version(), 1u);
  EXPECT_EQ(Encoded(*p->GetACLRoleKey(0, pb::Node_ACLRole_READER)), oldEncoded);
  // The new version 1 key opens the record's wrapped key and must give back the version 0 key.
  // That link lets a holder of the newest key reach the older one.
  auto opened = fresh->Unwrap(perm->wrapped_last_key(), 1);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, oldEncoded);

  // With no key to wrap, the rekey must fail and also leave the set empty, with no half-made key
  // filed.
  ACLPermission empty;
  LogCapture log;
  auto failed = empty.RekeyRoleKey(pb::Node_ACLRole_WRITER, "u");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "missing role key WRITER");
  EXPECT_EQ(log.withMessage("ACL role key does not exist for WRITER").size(), 1u);
  EXPECT_TRUE(empty.WriterKeys.empty());
}

// A rekeyed, view-only node with an expiry must reload exactly as it was: wrapped keys that
// name version 0 still have to open after the reload.
TEST(ACLPermission, StoredFormKeepsEveryVersionAndFlag) {
  auto p = *NewACLPermission();
  // Two rekeys leave the reader role with versions 0, 1 and 2 while the other roles stay at 0, so
  // the loop below covers both a long and a single-entry key set.
  ASSERT_TRUE(p->RekeyRoleKey(pb::Node_ACLRole_READER, "u"));
  ASSERT_TRUE(p->RekeyRoleKey(pb::Node_ACLRole_READER, "u"));
  p->ViewOnly = true;
  p->Expiration = "2031-02-03T04:05:06Z";
  auto bytes = p->MarshalBinary();
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto back = ACLPermission::UnmarshalBinary(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->ViewOnly);
  EXPECT_EQ(back->Expiration, "2031-02-03T04:05:06Z");
  for (auto role : AllACLRoles) {
    const auto& want = *p->RoleKeys(role);
    const auto& got = *back->RoleKeys(role);
    ASSERT_EQ(got.size(), want.size()) << role;
    for (const auto& [version, key] : want) {
      ASSERT_TRUE(got.contains(version)) << role << " v" << version;
      EXPECT_EQ(Encoded(got.at(version)), Encoded(key));
    }
  }
  // The newest version is found again after the reload: two rekeys from 0 give 2.
  EXPECT_EQ(back->ReaderKey(-1)->Version(), 2u);

  // Works on a copy with one role emptied; a single role without keys is enough for storing to
  // fail.
  ACLPermission missing = *back;
  missing.ACLReaderKeys.clear();
  EXPECT_FALSE(missing.MarshalBinary());
  EXPECT_FALSE(ACLPermission::UnmarshalBinary("not cbor"));
}

TEST(ACLPermission, StoredFormRejectsUnknownRoles) {
  auto p = *NewACLPermission();
  auto record = nlohmann::json::from_cbor(*p->MarshalBinary());
  // Role 0's entry is copied under "7", so the key data itself is well formed and the role number
  // is the one thing left to reject.
  record["keys"]["7"] = record["keys"]["0"];
  auto bytes = nlohmann::json::to_cbor(record);
  auto back = ACLPermission::UnmarshalBinary(std::string(bytes.begin(), bytes.end()));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "NewACLPermission: 7 not a supported role");
}

TEST(ACLTree, PseudoRootAndText) {
  const auto& root = PseudoRoot();
  EXPECT_EQ(root.ID.view().substr(0, 8), "pseudoID");
  // An id has 16 bytes and the text takes 8, so eight zero bytes must follow.
  EXPECT_EQ(root.ID.view().substr(8), std::string(8, '\0'));
  EXPECT_EQ(root.Version.view().substr(0, 13), "pseudoVersion");

  ACLTree tree;
  // Depths go in out of order and the map promises no order, so a text that opens with depth 0
  // relies on String sorting the nodes. The indent grows by one tab a level.
  for (unsigned depth : {2u, 0u, 1u}) {
    ACLNode n;
    std::array<std::uint8_t, 16> b{};
    // Depths 2, 0 and 1 give first bytes 3, 1 and 2, so the ids are distinct and none is all zero.
    b[0] = static_cast<std::uint8_t>(depth + 1);
    n.ID = ID(b);
    n.Depth = depth;
    n.Name = "secret-name";
    tree[n.ID] = n;
  }
  std::string text = tree.String();
  EXPECT_TRUE(text.starts_with("\n\n0: {\n  ID: ")) << text;
  EXPECT_NE(text.find("\n\t 1: {\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\t\t 2: {\n"), std::string::npos) << text;
  // Node names must stay out of the text, though every node here has one.
  EXPECT_EQ(text.find("secret-name"), std::string::npos);
  EXPECT_NE(text.find("  ACLExpiration: \n}\n"), std::string::npos);
}

TEST(ACLTree, IndexKeepsTheLaterRecord) {
  pb::FSMessage_ACLTree answer;
  auto* a = answer.add_dirs();
  a->set_id(std::string(16, 'a'));
  auto* b = answer.add_dirs();
  b->set_id(std::string(16, 'a'));
  // Both directories share an id; this flag is what tells the second record from the first, so the
  // index can be seen to keep the later one.
  b->set_is_root(true);
  answer.add_files()->set_id("f");
  auto index = Index(answer);
  ASSERT_EQ(index.Dirs.size(), 1u);
  EXPECT_TRUE(index.Dirs.begin()->second->is_root());
  // The file id is a single character, so the lookup goes through ToID to get the key form the
  // index uses.
  EXPECT_TRUE(index.Files.contains(ToID(std::string_view("f"))));
}

}  // namespace
}  // namespace zx::collection
