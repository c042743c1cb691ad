/*
 * Converts directories of a small fixture tree (root, docs, inner, one file) into ACL nodes and
 * judges the outcome from both ends: by the BULK_UPDATE envelopes that were sent and by the tree
 * fetched again afterwards. The fixture tests share one tree layout and, for protocol 2, one
 * helper, so they differ in the node chosen and in noRewrap. The NodeGrantsToFSRoles tests at the
 * end need no fixture: they pass hand-built grants straight to the function and look at the
 * recipients or the error.
 */
#include "drive/filesync_daemon/csclient/acl_nodes.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include <fmt/format.h>

#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_v2_tree.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace {

namespace pb = ::collection;

class ACLNodes : public testing::V2TreeFixture {
 protected:
  void SetUp() override {
    V2TreeFixture::SetUp();
    // A fatal failure inside the base SetUp returns only from that function, so it is checked here
    // before v2Root and rootNameKey are used.
    if (HasFatalFailure()) return;
    docs = mkdir(v2Root, rootNameKey, "docs", docsKey, v2Root);
    std::string innerKey;
    // The key that mkdir leaves in its fourth argument is the parent key for the next level, so
    // docs, inner and the file have to be made in this order. They start out under the root's
    // keys, which the read-key checks after a conversion rely on.
    inner = mkdir(docs, docsKey, "inner", innerKey, v2Root);
    file = mkfile(inner, innerKey, "a.txt", content, v2Root);
    ASSERT_FALSE(HasFailure());
  }

  Status make(const ID& node, bool noRewrap) {
    collection::ProgressBar bar(0);
    return MakeACLNode(Context::background(), bar, *alice, v2ID, node, keySource, noRewrap, "trace-m");
  }

  ID docs, inner, file;
  std::string docsKey;
  const std::string content = std::string(2500, 'c');
};

TEST_F(ACLNodes, ADirectoryBecomesAnACLNodeWithItsContentRewrapped) {
  auto log = testing::LogCapture::Install();
  ASSERT_TRUE(make(docs, false));
  log->Uninstall();

  auto bulk = sentEnvelopes(pb::BULK_UPDATE);
  // Envelopes are kept in sending order: the first is the attach, and at least one more must
  // follow for the rewrap of the content below.
  ASSERT_GE(bulk.size(), 2u);
  const auto& attach = bulk[0].second.bulk_update();
  ASSERT_EQ(attach.updated_entries_size(), 1);
  const auto& u = attach.updated_entries(0);
  EXPECT_EQ(u.id(), docs.str());
  ASSERT_EQ(u.changes_size(), 2);
  EXPECT_EQ(u.changes(0).op(), pb::FSRequest_Update::ACL);
  EXPECT_EQ(u.changes(0).new_node_permissions_size(), 4);
  // The node becomes its own maintainer. Client::DecryptACLNode refuses a node for which this does
  // not hold, so the later fetch depends on it.
  EXPECT_EQ(u.changes(0).maintainer_id(), docs.str());
  // The owner's four grants on the root are carried over, one grant per role.
  EXPECT_EQ(u.changes(0).new_node_grants_size(), 4);
  // The directory's own read key moves in the same request as its new ACL; only what lies below
  // docs is left to the later requests.
  EXPECT_EQ(u.changes(1).op(), pb::FSRequest_Update::REWRAP);
  EXPECT_EQ(u.changes(1).read_key_node_id(), docs.str());
  // Counts just the ACL_WRITER signatures made in the name of the old maintainer, the root.
  // Signatures for other roles or maintainers may be present and are passed over.
  std::size_t aclWriters = 0;
  for (const auto& s : bulk[0].first.signatures())
    if (s.has_acl_role() && s.acl_role() == pb::Node::ACL_WRITER && s.maintainer_id() == v2Root.str()) ++aclWriters;
  EXPECT_EQ(aclWriters, 1u);

  // The server's tree lists the node under its own name; everything below is wrapped for it.
  auto after = fetch(*alice);
  ASSERT_TRUE(after && after->ACLTree.contains(docs));
  const auto& node = after->ACLTree.at(docs);
  EXPECT_EQ(node.Name, "docs");
  EXPECT_EQ(node.ParentACLNodeID, v2Root);
  auto snap = subtree(*alice, *after, docs);
  ASSERT_TRUE(snap.Dirs.contains(inner));
  EXPECT_EQ(snap.Dirs.at(inner)->read_key_node_id(), docs.str());
  ASSERT_TRUE(snap.Files.contains(file));
  EXPECT_EQ(snap.Files.at(file).Versions.front()->read_key_node_id(), docs.str());
  EXPECT_EQ(log->Messages("content tree rewrap succeeded").size(), 1u);
  EXPECT_FALSE(log->Mentions("docs")) << "the directory's name stays out of the log";

  // A second call finds the node in the tree and sends nothing.
  const auto sentBefore = sent(pb::BULK_UPDATE).size();
  ASSERT_TRUE(make(docs, false));
  EXPECT_EQ(sent(pb::BULK_UPDATE).size(), sentBefore);
}

TEST_F(ACLNodes, WithoutRewrapTheAttachIsTheOnlyWriteAndTheContentStaysStale) {
  ASSERT_TRUE(make(docs, true));
  EXPECT_EQ(sent(pb::BULK_UPDATE).size(), 1u);
  auto after = fetch(*alice);
  ASSERT_TRUE(after && after->ACLTree.contains(docs));
  auto snap = subtree(*alice, *after, docs);
  ASSERT_TRUE(snap.Dirs.contains(inner));
  // The maintainer follows the attach at once, while the read key still names the root. This pair
  // is the state that a skipped rewrap leaves behind.
  EXPECT_EQ(snap.Dirs.at(inner)->maintainer_id(), docs.str());
  EXPECT_EQ(snap.Dirs.at(inner)->read_key_node_id(), v2Root.str());
}

TEST_F(ACLNodes, TheRootAndAProtocolOneCollectionAreRefusedOrLeftAlone) {
  ASSERT_TRUE(make(v2Root, false)) << "the root is an ACL node already";
  EXPECT_EQ(sent(pb::BULK_UPDATE).size(), 0u);

  collection::ProgressBar bar(0);
  auto v1 = MakeACLNode(Context::background(), bar, *alice, collID, root, keySource, false, "t");
  ASSERT_FALSE(v1.has_value());
  EXPECT_TRUE(v1.error().is(collection::ErrExpectedCollectionV2));

  // A directory whose parent does not list it has no name to seal.
  pb::FSMessage_Dir orphan;
  // The orphan claims inner as its parent, but inner lists only a.txt, so the search through the
  // parent's entries finds no docs.
  orphan.set_id(docs.str());
  orphan.set_parent_id(inner.str());
  auto name = nodeNameFromParent(*alice, *v2, orphan, nodeKeys(v2Root), docs);
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().message(), "failed to compute nodeName");
}

pb::Node_Grant grantOf(pb::Node_ACLRole role, std::vector<std::tuple<std::string, bool, std::string>> grantees) {
  pb::Node_Grant g;
  g.set_role(role);
  for (const auto& [id, viewOnly, expiry] : grantees) {
    auto* e = g.add_grantees();
    e->set_user_id(id);
    e->set_view_only(viewOnly);
    // Without an expiry the field stays unset instead of holding an empty string.
    if (!expiry.empty()) e->set_expiration_time(expiry);
  }
  return g;
}

TEST(NodeGrantsToFSRoles, GrantsBecomeOneRecipientPerUserWithCollectionRoles) {
  std::vector<std::string> asked;
  // Records each lookup and has no key to give, which also shows that a user without a key is
  // still listed as a recipient.
  auto keyOf = [&](std::string_view uid, std::string_view doas) -> std::shared_ptr<const PrivateKeyI> {
    asked.push_back(fmt::format("{} as {}", uid, doas));
    return nullptr;
  };
  const std::string expiry = "2027-01-31T00:00:00Z";
  auto got = NodeGrantsToFSRoles(
      {grantOf(pb::Node::READER, {{"Bob@Example.test", true, expiry}, {"carol@example.test", false, ""}}),
       grantOf(pb::Node::WRITER, {{"bob@example.test", false, ""}}),
       grantOf(pb::Node::ACL_READER, {{"carol@example.test", false, ""}}),
       grantOf(pb::Node::ACL_WRITER, {{"carol@example.test", false, ""}})},
      keyOf, "alice@example.test");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const auto& bob = got->at("bob@example.test");
  EXPECT_EQ(bob.ID, "bob@example.test");
  // Bob's view-only READER grant becomes VIEWER, and the WRITER grant adds its role after it. The
  // flag and expiry of the first grant stay, although the second has neither.
  EXPECT_EQ(bob.Roles, (std::vector<pb::FSRole>{pb::VIEWER, pb::WRITER}));
  EXPECT_TRUE(bob.ViewOnly);
  EXPECT_EQ(bob.Expiration, expiry) << "inherited access ends when the original does";
  const auto& carol = got->at("carol@example.test");
  // Carol's READER grant is not view-only and so stays READER; ACL_READER becomes ACL_VIEWER and
  // ACL_WRITER becomes SHARER, in the order of the grants.
  EXPECT_EQ(carol.Roles, (std::vector<pb::FSRole>{pb::READER, pb::ACL_VIEWER, pb::SHARER}));
  EXPECT_TRUE(carol.Expiration.empty());
  // Bob is in two grants and carol in three, yet each key is asked for once, under the lower-cased
  // id.
  EXPECT_EQ(asked, (std::vector<std::string>{"bob@example.test as alice@example.test",
                                             "carol@example.test as alice@example.test"}));
}

TEST(NodeGrantsToFSRoles, ARoleOutsideTheEnumIsRefused) {
  auto keyOf = [](std::string_view, std::string_view) -> std::shared_ptr<const PrivateKeyI> { return nullptr; };
  // A role the schema does not list can only arrive on the wire, where it is kept aside.
  auto grant = grantOf(pb::Node::READER, {{"bob@example.test", false, ""}});
  // The READER set by grantOf has to go first, so that the parsed value is the only role the
  // message carries.
  grant.clear_role();
  ASSERT_TRUE(grant.MergeFromString(std::string("\x08\x09", 2)));  // role 9
  // The getter falls back to the enum's default for a value it does not know. A conversion that
  // trusted role() alone would hand out read access here instead of failing.
  ASSERT_EQ(grant.role(), pb::Node::READER) << "what the generated getter claims";
  auto invalid = NodeGrantsToFSRoles({grant}, keyOf, "alice@example.test");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "invalid acl role 9");
}

}  // namespace
}  // namespace zx::csclient
