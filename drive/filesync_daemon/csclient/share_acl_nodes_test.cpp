/*
 * Runs directory sharing and collection grants against a test server and checks both the requests
 * sent and what the grantees can then read. The first fixture builds a small protocol-2 tree owned
 * by alice, shares its docs directory, and inspects the recorded GRANT and BULK_UPDATE messages.
 * Grantees connect as clients of their own, and a grantee has to accept the offered share before
 * fetching the collection. The second fixture drives protocol-1 grants to a user and a group,
 * including refused and altered ones. A final test pins the exact text that a role key signature
 * covers.
 */
#include "drive/filesync_daemon/csclient/share_acl_nodes.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/csclient/acl_nodes.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/file_download.hpp"
#include "drive/filesync_daemon/csclient/grants.hpp"
#include "drive/filesync_daemon/csclient/test_v2_tree.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace share_acl_nodes_test {

namespace pb = ::collection;

using testing::NewTestVer;

const std::string kBob = "bob@example.test";
const std::string kCarol = "carol@example.test";
const std::string kExpiry = "2027-03-01T00:00:00Z";

class Shares : public testing::V2TreeFixture {
 protected:
  // Builds root/docs/inner/a.txt. Each mkdir fills in the key of the new directory, which the next
  // level needs as its parent key, so the order from the top down matters. Both recipients are
  // registered before any test shares with them.
  void SetUp() override {
    V2TreeFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so the check here stops
    // the tree from being built on a broken fixture.
    if (HasFatalFailure()) return;
    user(kBob);
    user(kCarol);
    docs = mkdir(v2Root, rootNameKey, "docs", docsKey, v2Root);
    std::string innerKey;
    inner = mkdir(docs, docsKey, "inner", innerKey, v2Root);
    file = mkfile(inner, innerKey, "a.txt", content, v2Root);
    // Turns a non-fatal failure recorded by the helpers into a fatal one, which makes the
    // framework skip the test body.
    ASSERT_FALSE(HasFailure());
  }

  // Shares docs as alice. With the defaults, each recipient gets the same roles and nothing
  // expires.
  Status share(const std::vector<std::string>& recipients, const collection::FSRoles& roles,
               const std::map<std::string, collection::FSRoles>& bySharee = {}, const std::string& expiry = "") {
    collection::ProgressBar bar(0);
    return ShareACLNodesWithRoles(Context::background(), bar, *alice, v2ID, docs, "", recipients, roles, bySharee,
                                  keySource, expiry);
  }

  // The grantee accepts every share offered for the collection.
  void accept(Client& c, const ID& coll) {
    auto offered = c.FetchShares();
    ASSERT_TRUE(offered.has_value()) << offered.error().message();
    std::size_t matched = 0;
    for (const auto& s : *offered) {
      if (s.collection_id() != coll.str()) continue;
      ++matched;
      ASSERT_TRUE(c.HandleShare(collection::ToID(s.id()), true));
    }
    // One share is expected per grantee and collection. Zero would mean that nothing was offered,
    // and without this check the loop would pass silently.
    EXPECT_EQ(matched, 1u);
  }

  // The names a grantee reads in a directory below the node.
  std::vector<std::string> names(Client& c, const collection::CollectionV2& coll, const ID& dirID,
                                 const collection::ACLPermission& keys) {
    // The access key fetches the directory, while the entry names are opened with the node keys
    // passed in. A failure is recorded and gives an empty list, so the caller's comparison fails
    // too instead of crashing.
    auto dir = c.FetchDirV2(v2ID, dirID, coll.Keys->AccessKey(-1), false, false, true, false);
    EXPECT_TRUE(dir.has_value()) << dir.error().message();
    if (!dir) return {};
    auto entries = collection::ParseEntries(*dir, coll, keys, false, c.GetUserID());
    EXPECT_TRUE(entries.has_value()) << entries.error().message();
    std::vector<std::string> out;
    if (entries)
      for (const auto& e : *entries) out.push_back(e.Name);
    return out;
  }

  // Looks at the first change of the update only, so the update passed in must carry its node
  // grants there. The result points into the update and is valid only while that lives; null means
  // that the id has no grant in that role.
  const pb::Node_Grantee* granteeOf(const pb::FSRequest_Update& u, pb::Node_ACLRole role, const std::string& id) {
    for (const auto& g : u.changes(0).new_node_grants())
      if (g.role() == role)
        for (const auto& e : g.grantees())
          if (e.user_id() == id) return &e;
    return nullptr;
  }

  ID docs, inner, file;
  std::string docsKey;
  const std::string content = std::string(3000, 's');
};

TEST_F(Shares, APlainDirectoryIsConvertedAndSharedWithAViewerAndAnExpiringWriter) {
  // Carol is given in mixed case while her entry in the role map is lower-cased, so this also
  // proves that the lookup ignores case. Her WRITER replaces VIEWER, and Bob, who has no entry,
  // keeps VIEWER.
  ASSERT_TRUE(share({kBob, "Carol@Example.test"}, {pb::VIEWER}, {{kCarol, {pb::WRITER}}}, kExpiry));

  // The collection-level grant hands out the access key alone, without the expiry.
  auto grants = sent(pb::GRANT);
  ASSERT_EQ(grants.size(), 1u);
  ASSERT_EQ(grants[0].grant().roles_size(), 1);
  EXPECT_EQ(grants[0].grant().roles(0).role(), pb::ACCESS);
  ASSERT_EQ(grants[0].grant().users_size(), 2);
  for (const auto& u : grants[0].grant().users()) EXPECT_FALSE(u.has_expiration_time()) << u.user_id();

  // Attach, rewrap, then the node grants: a view-only reader and a writer, both expiring.
  auto bulk = sent(pb::BULK_UPDATE);
  // Only a lower bound is checked, because the number of rewrap batches between the attach and the
  // node grant is not fixed by this test.
  ASSERT_GE(bulk.size(), 3u);
  EXPECT_EQ(bulk.front().bulk_update().updated_entries(0).changes_size(), 2) << "the attach comes first";
  const auto& nodeGrant = bulk.back().bulk_update();
  ASSERT_EQ(nodeGrant.updated_entries_size(), 1);
  const auto& u = nodeGrant.updated_entries(0);
  EXPECT_EQ(u.id(), docs.str());
  // VIEWER is not a node role of its own: it travels as READER with the view-only flag set, which
  // is why Bob is looked up under READER.
  const auto* bob = granteeOf(u, pb::Node::READER, kBob);
  ASSERT_NE(bob, nullptr);
  EXPECT_TRUE(bob->view_only());
  EXPECT_EQ(bob->expiration_time(), kExpiry);
  const auto* carol = granteeOf(u, pb::Node::WRITER, kCarol);
  ASSERT_NE(carol, nullptr);
  EXPECT_FALSE(carol->view_only());
  EXPECT_EQ(carol->expiration_time(), kExpiry);

  // Bob accepts and reads below the node with his own keys.
  auto bobClient = connect(kBob);
  ASSERT_TRUE(bobClient);
  accept(*bobClient, v2ID);
  auto bobs = fetch(*bobClient);
  ASSERT_TRUE(bobs && bobs->ACLTree.contains(docs));
  const auto& node = bobs->ACLTree.at(docs);
  EXPECT_EQ(node.Name, "docs");
  EXPECT_EQ(names(*bobClient, *bobs, docs, *node.Keys), std::vector<std::string>{"inner"});
  // The inner directory is no ACL node, so the keys of docs must open it as well. This fails if
  // the rewrap left inner under the root's keys.
  EXPECT_EQ(names(*bobClient, *bobs, inner, *node.Keys), std::vector<std::string>{"a.txt"});
  const auto& b = user(kBob);
  // Bob's grant is view-only, so the blocks are requested for VIEW. The download uses his own user
  // and device keys, which proves that the content is readable without anything of alice's.
  auto reader = DownloadFileWithRewrapClient(config, b.id, b.key, std::make_shared<DeviceKey>(b.device, b.deviceID),
                                             *bobs, file, "t", pb::FSRequest_DownloadBlocks::VIEW, bobClient.get());
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  auto got = testing::ReadToEnd(**reader);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, content);
}

TEST_F(Shares, AStaleSubtreeIsRewrappedAndTheNodeGrantSentOnceMore) {
  collection::ProgressBar bar(0);
  // Converting docs beforehand leaves the directories below it not yet rewrapped, so the share
  // that follows finds a node already in place and meets the stale subtree on its first node
  // grant.
  ASSERT_TRUE(MakeACLNode(Context::background(), bar, *alice, v2ID, docs, keySource, true, "t"));
  ASSERT_TRUE(share({kBob}, {pb::READER}));
  std::vector<pb::FSRequest> nodeGrants;
  // Picks out node grants by shape: a first change of kind ACL that stands alone. The attach is
  // left out because its entry carries two changes.
  for (auto& r : sent(pb::BULK_UPDATE))
    if (r.bulk_update().updated_entries(0).changes(0).op() == pb::FSRequest_Update::ACL &&
        r.bulk_update().updated_entries(0).changes_size() == 1)
      nodeGrants.push_back(r);
  ASSERT_EQ(nodeGrants.size(), 2u) << "refused as stale, then resent after the rewrap";
  // The resent request must equal the refused one byte for byte, so the rewrap changes the tree
  // but not the grant built before it.
  EXPECT_EQ(nodeGrants[0].bulk_update().SerializeAsString(), nodeGrants[1].bulk_update().SerializeAsString());
  auto after = fetch(*alice);
  auto snap = subtree(*alice, *after, docs);
  // After the rewrap, inner's read key is held by docs and no longer by the root.
  EXPECT_EQ(snap.Dirs.at(inner)->read_key_node_id(), docs.str());
}

TEST_F(Shares, WithoutRecipientsTheNodeIsConvertedAndNothingGranted) {
  // An empty recipient list is no error. The conversion still runs, and its attach, known by its
  // two changes, is the first bulk update.
  ASSERT_TRUE(share({}, {pb::READER}));
  EXPECT_TRUE(fetch(*alice)->ACLTree.contains(docs));
  EXPECT_EQ(server->Received(pb::GRANT), 0u);
  ASSERT_FALSE(sent(pb::BULK_UPDATE).empty());
  ASSERT_GT(sent(pb::BULK_UPDATE).front().bulk_update().updated_entries_size(), 0);
  EXPECT_EQ(sent(pb::BULK_UPDATE).front().bulk_update().updated_entries(0).changes_size(), 2);
}

TEST_F(Shares, AnACLNodeRenamedByItsOwnerShowsItsNewNameToAGrantee) {
  ASSERT_TRUE(share({kBob}, {pb::READER}));
  auto bobClient = connect(kBob);
  accept(*bobClient, v2ID);
  auto current = fetch(*alice);
  // The rename needs the node's current version, so the collection is fetched after the share,
  // which has changed docs.
  ASSERT_TRUE(alice->RenameID(*current, v2Root, docs, current->ACLTree.at(docs).Version, pb::DIR, "papers",
                              NewTestVer()));
  auto updates = sentEnvelopes(pb::UPDATE);
  ASSERT_EQ(updates.size(), 1u);
  int roleSignatures = 0;
  // Each signature adds at most one, even if it names both kinds of role, and signatures without a
  // role add nothing.
  for (const auto& s : updates[0].first.signatures()) roleSignatures += s.has_collection_role() || s.has_acl_role();
  EXPECT_EQ(roleSignatures, 4);
  EXPECT_EQ(fetch(*bobClient)->ACLTree.at(docs).Name, "papers");

  // A file below the node cannot move out to the root's keeping.
  auto moved = alice->MoveID(*fetch(*alice), inner, file, "a.txt", NewTestVer(), pb::FILE, v2Root, NewTestVer());
  // The file sits under the docs node and the target is the root, so the move would cross from one
  // set of keys to another. It is refused although both places belong to the same collection.
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().is(ErrBetweenCollectionsMove)) << moved.error().message();
}

class V1Grants : public testing::StandInCollection {};

TEST_F(V1Grants, AUserAcceptsASharedCollectionAndAGroupMemberReadsIt) {
  auto [gid, groupKey] = group(kCarol);
  std::vector<collection::SharedCollectionRecipient> to{recipient(kBob, {}), recipient(gid, {})};
  // Two roles for two recipients show the difference in layout: the user gets one record with two
  // role entries, the group two records with one entry each.
  ASSERT_TRUE(alice->Grant(*keys, collID, "Projects", to, {pb::VIEWER, pb::WRITER}, kExpiry));

  auto g = sent(pb::GRANT).at(0).grant();
  ASSERT_EQ(g.users_size(), 1);
  EXPECT_EQ(g.users(0).expiration_time(), kExpiry);
  ASSERT_EQ(g.users(0).role_info_size(), 2);
  EXPECT_EQ(g.users(0).role_info(0).role(), pb::READER);
  EXPECT_TRUE(g.users(0).role_info(0).view_only());
  EXPECT_FALSE(g.users(0).role_info(1).view_only());
  ASSERT_EQ(g.groups_size(), 2) << "one group record per role";
  for (const auto& gr : g.groups()) EXPECT_EQ(gr.role_info_size(), 1);

  // Bob's share gives him the keys once accepted.
  auto bob = connect(kBob);
  auto offered = bob->FetchShares();
  ASSERT_TRUE(offered.has_value() && offered->size() == 1u);
  EXPECT_EQ(offered->at(0).expiration_time(), kExpiry);
  ASSERT_TRUE(bob->HandleShare(collection::ToID(offered->at(0).id()), true));
  auto bobKeys = bob->GetCollectionKeys(collID);
  ASSERT_TRUE(bobKeys.has_value()) << bobKeys.error().message();
  // Key pairs are compared by their public halves, which is enough to show that Bob unwrapped the
  // same keys that alice holds.
  EXPECT_EQ(testing::publicOf(*bobKeys->ReaderKey(-1)), testing::publicOf(*keys->ReaderKey(-1)));
  EXPECT_EQ(testing::publicOf(*bobKeys->WriterKey(-1)), testing::publicOf(*keys->WriterKey(-1)));
  // The view-only mark from VIEWER remains although WRITER was granted alongside it.
  EXPECT_TRUE(bobKeys->ViewOnly);

  // The group's member opens the collection's keys through the group.
  auto carol = connect(kCarol);
  const ID groupID = *collection::UUIDToID(gid);
  // Opening goes in two steps: Carol first obtains the group's key as a member, then uses it to
  // open the collection keys granted to the group.
  auto held = carol->GetGroupKey(groupID);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  auto groupKeys = carol->GetGroupCKeys(groupID, *held);
  ASSERT_TRUE(groupKeys.has_value()) << groupKeys.error().message();
  ASSERT_TRUE(groupKeys->contains(collID));
  EXPECT_EQ(testing::publicOf(*groupKeys->at(collID).ReaderKey(-1)), testing::publicOf(*keys->ReaderKey(-1)));
}

TEST_F(V1Grants, RefusalsAndUnverifiableGrants) {
  // Refused shares give nothing.
  ASSERT_TRUE(alice->Grant(*keys, collID, "Projects", {recipient(kBob, {})}, {pb::READER}, ""));
  auto bob = connect(kBob);
  auto offered = *bob->FetchShares();
  ASSERT_TRUE(bob->HandleShare(collection::ToID(offered.at(0).id()), false));
  // A declined share disappears from the offers and leaves the collection's keys out of reach.
  EXPECT_TRUE(bob->FetchShares()->empty());
  EXPECT_FALSE(bob->GetCollectionKeys(collID).has_value());

  // A role key whose signature does not cover what was sealed is refused by the server.
  auto grant = alice->grantRequest(*keys, collID, "Projects", {recipient(kCarol, {})}, {pb::READER}, "");
  ASSERT_TRUE(grant.has_value()) << grant.error().message();
  grant->mutable_users(0)->mutable_role_info(0)->set_wrapped_key("other bytes");
  pb::FSRequest req;
  req.set_method(pb::GRANT);
  req.set_api_version(alice->GetAPIVersion());
  req.set_collection_id(collID.str());
  *req.mutable_grant() = *grant;
  // The request itself is signed with the genuine sharer key, so the refusal can only come from
  // the role key inside it.
  const SigningKeys sharer{
      std::make_shared<SigningKey>(FSRole::SHARER, std::make_shared<collection::PrivateKey>(*keys->SharerKey(-1)))};
  auto refused = alice->CallAndCheckStatus(req, sharer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("err=UNAUTHORIZED"), std::string::npos) << refused.error().message();
  EXPECT_TRUE(connect(kCarol)->FetchShares()->empty()) << "nothing of the refused grant is kept";

  // Keys of another protocol, or without the signing role, send nothing.
  auto noSharer = *keys;
  noSharer.SharerKeys.clear();
  EXPECT_EQ(alice->Grant(noSharer, collID, "P", {}, {pb::READER}, "").error().message(), "missing a sign key");
  auto other = *keys;
  other.ProtocolVersion = 3;
  EXPECT_EQ(alice->Grant(other, collID, "P", {}, {pb::READER}, "").error().message(),
            "unsupported protocol version: 3");
  auto noWriter = *keys;
  noWriter.WriterKeys.clear();
  // A role can be granted only by someone who holds its key, since that key is what gets sealed
  // for the recipient.
  EXPECT_EQ(alice->grantRequest(noWriter, collID, "P", {}, {pb::WRITER}, "").error().message(),
            "grant: don't have WRITER key");
}

TEST(GenerateKeySignature, SignsTheSixFieldsOfWhatWasSealed) {
  auto key = *collection::NewKey(1);
  const ID coll = *collection::UUIDToID("0b1c2d3e-4f50-4617-8829-3a4b5c6d7e8f");
  // The numbers 3 and 7 differ so that swapping the two fields would show in the expected text.
  // The mixed-case address must come out lower-cased, and the wrapped key appears as its hash, not
  // as itself.
  auto signed_ = generateKeySignature(coll, key, "wrapped", "Bob@Example.TEST", 3, "READER", 7);
  ASSERT_TRUE(signed_.has_value()) << signed_.error().message();
  EXPECT_EQ(signed_->first, "bob@example.test,3,0b1c2d3e-4f50-4617-8829-3a4b5c6d7e8f,READER,7," +
                                collection::Sha256hash("wrapped"));
  EXPECT_TRUE(key.Public()->Verify(signed_->first, signed_->second, key.Version()));
}

}  // namespace share_acl_nodes_test
}  // namespace zx::csclient
