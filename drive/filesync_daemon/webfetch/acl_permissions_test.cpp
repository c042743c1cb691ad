// Permission changes on a shared node of a protocol-2 collection against the collection-server
// stand-in, read back from the grants and keys the stand-in stores: alice owns the collection,
// bob holds "Edit & Share" and carol "View Only" on docs and on inner, an ACL node below it.

#include "drive/filesync_daemon/webfetch/acl_permissions.hpp"

#include <gtest/gtest.h>

#include <set>

#include "drive/filesync_daemon/csclient/acl_nodes.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/csclient/share_acl_nodes.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_v2_tree.hpp"
#include "drive/filesync_daemon/webfetch/acl_permission_parts.hpp"
#include "standins/collection_server/collection_view.hpp"

namespace zx::webfetch {
namespace {

namespace pb = ::collection;
using collection::ID;

// Alice runs the updates, bob and carol start with roles, and dave starts with none so that he can
// play the newcomer.
const std::string kAlice = "alice@example.test";
const std::string kBob = "bob@example.test";
const std::string kCarol = "carol@example.test";
const std::string kDave = "dave@example.test";

using nodeRoles = std::set<int>;
// What "Edit" amounts to on an ACL node; kAllRoles adds ACL_WRITER, which is what "Edit & Share"
// has on top.
const nodeRoles kEditRoles{pb::Node::READER, pb::Node::WRITER, pb::Node::ACL_READER};
const nodeRoles kAllRoles{pb::Node::READER, pb::Node::WRITER, pb::Node::ACL_READER, pb::Node::ACL_WRITER};

class ACLPermissions : public csclient::testing::V2TreeFixture {
 protected:
  void SetUp() override {
    V2TreeFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the setup would go on with a broken fixture.
    if (HasFatalFailure()) return;
    for (const auto& id : {kBob, kCarol, kDave}) user(id);
    std::string docsKey, innerKey;
    docs = mkdir(v2Root, rootNameKey, "docs", docsKey, v2Root);
    inner = mkdir(docs, docsKey, "inner", innerKey, v2Root);
    collection::ProgressBar bar(0);
    // Both users are named with "Edit & Share", but the per-user table replaces carol's roles with
    // VIEWER.
    ASSERT_TRUE(csclient::ShareACLNodesWithRoles(Context::background(), bar, *alice, v2ID, docs, "docs",
                                                 {kBob, kCarol}, collection::RoleToGrantUser("Edit & Share"),
                                                 {{kCarol, {pb::VIEWER}}}, keySource, ""));
    // inner takes over the grants of docs when it becomes an ACL node of its own.
    ASSERT_TRUE(csclient::MakeACLNode(Context::background(), bar, *alice, v2ID, inner, keySource, false, "t"));
    ASSERT_TRUE(fetch(*alice)->AllDescendants(docs)->contains(inner));
    // Pins the starting state on both nodes, so a failure in a test body points to the update and
    // not to the setup.
    for (const auto& node : {docs, inner}) {
      ASSERT_EQ(held(node, kBob), kAllRoles);
      ASSERT_EQ(held(node, kCarol), nodeRoles{pb::Node::READER});
      ASSERT_TRUE(viewOnly(node, kCarol));
    }
  }

  // Runs as alice on docs, so each test that uses it expects inner to change along with docs.
  Status update(const PermissionRequests& requests) {
    return UpdateUsersACLPermissions(*alice, requests, v2ID, docs, keySource);
  }

  // The node's record as the stand-in keeps it.
  pb::FSMessage_Dir record(const ID& node) { return StandInFixture::store->View(v2ID.str())->aclRecords.at(node.str()); }
  // The key version each role's grants hand out.
  std::map<int, std::uint64_t> keyVersions(const ID& node) {
    // A role without a grant has no entry, so comparing two of these maps also catches a role that
    // appeared or vanished.
    std::map<int, std::uint64_t> out;
    const auto r = record(node);
    for (const auto& g : r.acl()) out[g.role()] = g.key_version();
    return out;
  }
  nodeRoles held(const ID& node, const std::string& userID) {
    nodeRoles out;
    // The record is kept in a local because it is returned by value: looping straight over
    // record(node).acl() could leave the loop reading from a destroyed temporary.
    const auto r = record(node);
    for (const auto& g : r.acl())
      for (const auto& e : g.grantees())
        if (e.user_id() == userID) out.insert(g.role());
    return out;
  }
  // Also false for a user without a READER grant, so a false result says something only next to a
  // check of held().
  bool viewOnly(const ID& node, const std::string& userID) {
    const auto r = record(node);
    for (const auto& g : r.acl())
      for (const auto& e : g.grantees())
        if (g.role() == pb::Node::READER && e.user_id() == userID) return e.view_only();
    return false;
  }
  // The users a bulk-update record grants anything.
  static std::set<std::string> granted(const pb::FSRequest_Update& u) {
    // Reads the first change of the entry, the one that carries the ACL change in these updates.
    std::set<std::string> out;
    for (const auto& g : u.changes(0).new_node_grants())
      for (const auto& e : g.grantees()) out.insert(e.user_id());
    return out;
  }
  // Roles for which the entry brings a new key; empty when the update only grants.
  static std::set<int> rekeyed(const pb::FSRequest_Update& u) {
    std::set<int> out;
    for (const auto& p : u.changes(0).new_node_permissions()) out.insert(p.role());
    return out;
  }

  ID docs, inner;
};

// Additions alone must leave all keys as they are. Carol is named in mixed case to show that she
// is matched to her existing entry instead of being treated as a new user.
TEST_F(ACLPermissions, GrantsAloneChangeNoKeyAndAViewerGrantedEditHoldsTheEditRoles) {
  const auto versions = keyVersions(docs), innerVersions = keyVersions(inner);
  // The setup may have sent grants already, so the test counts the difference and not the total.
  const auto grantsBefore = sent(pb::GRANT).size();
  ASSERT_TRUE(update({{"Grant Edit", {"Carol@Example.test", kDave}}}));

  // Only dave is new to the node, so only he gets the collection's access key.
  auto grants = sent(pb::GRANT);
  ASSERT_EQ(grants.size(), grantsBefore + 1);
  const auto& access = grants.back().grant();
  ASSERT_EQ(access.roles_size(), 1);
  EXPECT_EQ(access.roles(0).role(), pb::ACCESS);
  ASSERT_EQ(access.users_size(), 1);
  EXPECT_EQ(access.users(0).user_id(), kDave);

  auto bulk = sent(pb::BULK_UPDATE).back().bulk_update();
  // One entry for docs and one for inner.
  ASSERT_EQ(bulk.updated_entries_size(), 2);
  for (const auto& u : bulk.updated_entries()) {
    // Carol is granted because her roles change and dave because he is new; alice and bob keep the
    // same roles and are left out.
    EXPECT_EQ(granted(u), (std::set<std::string>{kCarol, kDave})) << "unchanged users are not granted again";
    EXPECT_TRUE(rekeyed(u).empty());
  }
  EXPECT_EQ(keyVersions(docs), versions);
  EXPECT_EQ(keyVersions(inner), innerVersions);
  for (const auto& node : {docs, inner}) {
    EXPECT_EQ(held(node, kCarol), kEditRoles);
    // Her VIEWER role is cleared before the new roles go in, so the READER grant loses its
    // view-only mark.
    EXPECT_FALSE(viewOnly(node, kCarol));
    EXPECT_EQ(held(node, kDave), kEditRoles);
    EXPECT_EQ(held(node, kBob), kAllRoles);
  }
  // What alice reads back: carol is an editor now (READER, WRITER, ACL_VIEWER).
  auto carol = fetch(*alice)->ACLTree.at(docs).Grantees.at(kCarol)->ACL;
  EXPECT_EQ(collection::RolesToUserFriendlyPermission(carol, kAlice), collection::PermissionEdit);
}

// Bob loses just the role that lets him change the ACL, so one key per node is renewed and the
// others stay valid for him.
TEST_F(ACLPermissions, DemotingEditShareToEditRenewsOnlyTheACLWriterKeyOnTheNodeAndBelow) {
  // Fetched before the update, so it keeps the old ACL writer key for the refused request at the
  // end.
  const auto stale = fetch(*alice);
  const auto versions = keyVersions(docs), innerVersions = keyVersions(inner);
  ASSERT_TRUE(update({{"Demote Edit Share To Edit", {kBob}}}));

  auto bulk = sent(pb::BULK_UPDATE).back().bulk_update();
  ASSERT_EQ(bulk.updated_entries_size(), 2);
  for (const auto& u : bulk.updated_entries()) {
    EXPECT_EQ(rekeyed(u), std::set<int>{pb::Node::ACL_WRITER});
    // The keys bob keeps were not renewed, so the update has nothing new to grant him.
    EXPECT_FALSE(granted(u).contains(kBob));
  }
  for (const auto& [node, before] : {std::pair{docs, versions}, std::pair{inner, innerVersions}}) {
    auto expected = before;
    // Raising one entry and comparing whole maps checks two things: ACL_WRITER went up by one, and
    // no other version moved.
    ++expected[pb::Node::ACL_WRITER];
    EXPECT_EQ(keyVersions(node), expected);
    EXPECT_EQ(held(node, kBob), kEditRoles) << "bob keeps the keys he had but the new ACL writer key";
    EXPECT_EQ(held(node, kAlice), kAllRoles);
    EXPECT_EQ(held(node, kCarol), nodeRoles{pb::Node::READER});
    EXPECT_TRUE(viewOnly(node, kCarol));
  }

  // The replaced ACL writer key no longer changes the node.
  const auto& old = stale->ACLTree.at(docs);
  auto req = csclient::newClientRequest(*alice, pb::BULK_UPDATE);
  req.set_collection_id(v2ID.str());
  auto* u = req.mutable_bulk_update()->add_updated_entries();
  u->set_id(docs.str());
  // The current version is used together with the stale keys, so the signature is what the server
  // has to object to, not an outdated version.
  u->set_old_version(fetch(*alice)->ACLTree.at(docs).Version.str());
  u->set_new_version(collection::NewVer()->str());
  u->add_changes()->set_op(pb::FSRequest_Update::ACL);
  // Signs with the key sets fetched before the demotion, as someone who still holds the replaced
  // key could.
  auto refused = alice->CallAndCheckStatus(req, *csclient::ACLNodeACLWriteSignature(*stale->Keys, *old.Keys, docs));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("UNAUTHORIZED"), std::string::npos) << refused.error().message();
}

// Bob could read every key of the node, so all four are renewed and everyone who stays has to be
// granted again.
TEST_F(ACLPermissions, UnsharingRenewsEveryNodeKeyAndSealsNoneForTheUnsharedUser) {
  const auto versions = keyVersions(docs);
  ASSERT_TRUE(update({{"Unshare", {kBob}}}));

  auto bulk = sent(pb::BULK_UPDATE).back().bulk_update();
  ASSERT_EQ(bulk.updated_entries_size(), 2);
  for (const auto& u : bulk.updated_entries()) {
    EXPECT_EQ(rekeyed(u), kAllRoles);
    // Carol's roles do not change, but her READER key does, so she appears here, unlike in an
    // update with additions alone.
    EXPECT_EQ(granted(u), (std::set<std::string>{kAlice, kCarol}));
  }
  // Each role goes up by exactly one; a role that had no grant before would make at() throw.
  for (const auto& [role, version] : keyVersions(docs)) EXPECT_EQ(version, versions.at(role) + 1) << role;
  for (const auto& node : {docs, inner}) {
    EXPECT_TRUE(held(node, kBob).empty()) << "no new key is sealed for bob";
    EXPECT_EQ(held(node, kAlice), kAllRoles);
    EXPECT_TRUE(viewOnly(node, kCarol));
  }
  // Alice opens the node with the new keys.
  auto after = fetch(*alice);
  // Shows that the new grants can be opened and not just that they are stored: the reader key
  // comes out of alice's freshly fetched key set.
  auto reader = after->ACLTree.at(docs).Keys->ReaderKey(-1);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Version(), versions.at(pb::Node::READER) + 1);
}

// With no requests there are no losses and no additions, so both lists are empty on each node, yet
// the two requests are still sent.
TEST_F(ACLPermissions, AnEmptyRequestSendsOneEmptyGrantAndOneBulkUpdateWithoutGrants) {
  const auto grantsBefore = sent(pb::GRANT).size(), bulksBefore = sent(pb::BULK_UPDATE).size();
  const auto versions = keyVersions(docs);
  ASSERT_TRUE(update({}));
  auto grants = sent(pb::GRANT);
  ASSERT_EQ(grants.size(), grantsBefore + 1);
  EXPECT_EQ(grants.back().grant().users_size(), 0);
  auto bulks = sent(pb::BULK_UPDATE);
  ASSERT_EQ(bulks.size(), bulksBefore + 1);
  // Both nodes are still listed, each with a change that holds neither grants nor new keys.
  ASSERT_EQ(bulks.back().bulk_update().updated_entries_size(), 2);
  for (const auto& u : bulks.back().bulk_update().updated_entries()) {
    EXPECT_TRUE(granted(u).empty());
    EXPECT_TRUE(rekeyed(u).empty());
  }
  EXPECT_EQ(keyVersions(docs), versions);
}

// The limit leads to a warning and not to a split, so the node and its descendants stay in one
// request.
TEST_F(ACLPermissions, MoreNodesThanTheBulkLimitGoInOneRequestAfterAWarning) {
  // Set before the second client connects; that client, not the fixture's alice, runs the update
  // below.
  config.modules.csclient.MaxBulkUpdateActions = 1;
  auto limited = connect(kAlice);
  ASSERT_TRUE(limited);
  auto log = csclient::testing::LogCapture::Install();
  const auto bulksBefore = sent(pb::BULK_UPDATE).size();
  auto st = UpdateUsersACLPermissions(*limited, {{"Grant Edit", {kDave}}}, v2ID, docs, keySource);
  // Comes before the first assertion on the result, so a failing ASSERT cannot leave the capture
  // installed.
  log->Uninstall();
  ASSERT_TRUE(st) << st.error().message();
  // The warning counts docs and inner, 2 against a limit of 1, and must appear once for the run,
  // not once per node.
  EXPECT_EQ(log->Messages("2 acl node updates to be processed exceed the limit of 1").size(), 1u);
  EXPECT_EQ(sent(pb::BULK_UPDATE).size(), bulksBefore + 1);
  EXPECT_EQ(held(inner, kDave), kEditRoles);
}

TEST_F(ACLPermissions, TheServerRefusesANewKeyThatSkipsAVersion) {
  auto coll = fetch(*alice);
  auto& node = coll->ACLTree.at(docs);
  // Taken before the keys are renewed, so the request is signed with a key the server accepts.
  const auto signer = *csclient::ACLNodeACLWriteSignature(*coll->Keys, *node.Keys, docs);
  // The first new key is thrown away. If the server holds reader version 1, this makes 2, and the
  // next call makes 3, which is the one sent.
  ASSERT_TRUE(rekeyNodePermissions({pb::READER}, node, kAlice));
  auto skipping = rekeyNodePermissions({pb::READER}, node, kAlice);
  ASSERT_TRUE(skipping);
  auto req = csclient::newClientRequest(*alice, pb::BULK_UPDATE);
  req.set_collection_id(v2ID.str());
  auto* u = req.mutable_bulk_update()->add_updated_entries();
  u->set_id(docs.str());
  // The node version is right, so the mismatch reported can only concern the key.
  u->set_old_version(node.Version.str());
  u->set_new_version(collection::NewVer()->str());
  auto* change = u->add_changes();
  change->set_op(pb::FSRequest_Update::ACL);
  *change->add_new_node_permissions() = skipping->permissions.at(0);
  auto refused = alice->CallAndCheckStatus(req, signer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("VERSION_MISMATCH"), std::string::npos) << refused.error().message();
}

TEST_F(ACLPermissions, AMissingNodeOrAProtocolOneCollectionFailsBeforeAnythingIsSent) {
  const auto grantsBefore = sent(pb::GRANT).size();
  // A fresh ID is not in the collection's ACL tree, so the lookup of the top node fails.
  auto missing = UpdateUsersACLPermissions(*alice, {{"Grant Edit", {kDave}}}, v2ID, *collection::NewID(), keySource);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "acl node not found in cache");
  // The cast to a protocol-2 collection fails first, so docs is not even looked up here.
  auto v1 = UpdateUsersACLPermissions(*alice, {{"Grant Edit", {kDave}}}, collID, docs, keySource);
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().message(), "not a collection V2");
  // Both checks stand before the ACCESS grant, so neither call may leave a grant behind.
  EXPECT_EQ(sent(pb::GRANT).size(), grantsBefore);
}

}  // namespace
}  // namespace zx::webfetch
