// Listings of both protocols for a user brought up against the stand-ins.

#include "drive/filesync_daemon/webfetch/browse.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/webfetch/browse_internal.hpp"
#include "drive/filesync_daemon/webfetch/user_fixture.hpp"

namespace zx::webfetch {
namespace {

namespace pb = ::collection;
using collection::ACLNodeInfo;
using collection::LocalSyncStatus;

// A collection record of a protocol this build does not know, or of the wrong form.
class OddCollection final : public collection::CollectionI {
 public:
  // The protocol number is independent of the real type. With 1 the listing takes the protocol-1
  // path and then finds that the object is no CollectionV1.
  OddCollection(ID id, std::uint64_t protocol) : id_(id), protocol_(protocol) {}
  std::string CollectionName() const override { return "odd"; }
  ID GetID() const override { return id_; }
  std::shared_ptr<collection::PermissionKeys> GetKeys() const override { return nullptr; }
  bool IsViewOnly() const override { return false; }
  bool IsViewOnlyACLNode(const ID&) const override { return false; }
  std::uint64_t ProtocolVersion() const override { return protocol_; }
  ID RootNodeID() const override { return {}; }

 private:
  ID id_;
  std::uint64_t protocol_;
};

class Browse : public testing::BroughtUpUser {
 protected:
  // Sorted, so the tests do not depend on the order in which entries are listed. Expected lists
  // must be in byte order, where capitals come first: "Reports" precedes "notes.txt".
  static std::vector<std::string> names(const std::vector<collection::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.Name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The root holds one directory and one file, and "q1.pdf" lies a level deeper, so it must not show
// up in the top-level listings or their total.
TEST_F(Browse, ProtocolOneListingsCarryRightsOrSyncStatusAsAsked) {
  const ID dc = user->DefaultCollectionID();
  const ID root = user->DefaultCollection()->RootDirInfo->ID;
  const ID reports = mkdir(dc, root, "Reports");
  touch(dc, root, "notes.txt");
  touch(dc, reports, "q1.pdf");

  csclient::FetchDirParams params;
  // One entry a page with two at the top level forces a second page. The total still counts both,
  // not just the entry on this page.
  params.Limit = 1;
  params.IncludeTotal = true;
  auto page = BrowseCollectionPaginated(*user, {}, dc, params);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->CollectionID, dc.URLEncode());
  EXPECT_EQ(page->CollectionRootID, root.URLEncode());
  ASSERT_EQ(page->Entries.size(), 1u);
  EXPECT_EQ(page->TotalCount, 2u);
  EXPECT_NE(page->Seq, 0u);
  // Rights on the root from the role keys: a protocol-1 root is never shareable.
  EXPECT_EQ(page->RootACL.NodeID, root.URLEncode());
  EXPECT_TRUE(page->RootACL.Reader && page->RootACL.Writer);
  EXPECT_FALSE(page->RootACL.Shareable);
  EXPECT_EQ(page->RootACL.Expiration, "");
  EXPECT_EQ(page->Entries[0].ACL.NodeID, page->Entries[0].ID.URLEncode());
  EXPECT_TRUE(page->Entries[0].ACL.Writer);
  EXPECT_EQ(page->LocalSyncStatus, LocalSyncStatus::OFF);
  // Without LoadSyncStatus the syncer manager is not consulted; the OFF above is just the value of
  // an unasked status.
  EXPECT_TRUE(manager->Asks().empty());

  // The next page follows the cursor.
  params.Seq = page->Seq;
  // The cursor is the pair of both numbers, and the request takes the second one signed. Limit
  // stays 1 from the first page, so the next page holds exactly the other entry.
  params.Subseq = static_cast<std::int64_t>(page->Subseq);
  auto next = BrowseCollectionPaginated(*user, {}, dc, params);
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_EQ(next->Entries.size(), 1u);
  EXPECT_NE(next->Entries[0].ID, page->Entries[0].ID);

  // Clears the cursor and the limit too; otherwise this listing would go on from the first page
  // instead of starting at the top.
  params = {};
  params.LoadSyncStatus = true;
  auto synced = BrowseCollectionPaginated(*user, {}, dc, params);
  ASSERT_TRUE(synced) << synced.error().message();
  // Asking for the sync status replaces the rights: the root's stay at their default value.
  EXPECT_EQ(synced->RootACL, ACLNodeInfo{});
  EXPECT_EQ(synced->LocalSyncStatus, LocalSyncStatus::ON);
  EXPECT_EQ(synced->Entries[0].LocalSyncStatus, LocalSyncStatus::INHERITED_ON);
  // Exactly one ask so far: the two pages before made none, and one ask covers the listed node
  // together with its entries.
  ASSERT_EQ(manager->Asks().size(), 1u);
  EXPECT_EQ(manager->Asks()[0].collID, dc);
  // For the top level the node asked about is the collection's own id, not the id of its root
  // directory.
  EXPECT_EQ(manager->Asks()[0].nodeID, dc);

  // Whole listings carry no rights at all.
  auto whole = BrowseCollection(*user, false, dc);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(names(whole->Entries), (std::vector<std::string>{"Reports", "notes.txt"}));
  EXPECT_EQ(whole->RootACL, ACLNodeInfo{});
  for (const auto& e : whole->Entries) EXPECT_EQ(e.ACL, ACLNodeInfo{});
  // The false is inTrash, not a sync flag. BrowseDir has no such flag and asks for the status
  // anyway, as the last ask below shows.
  auto dir = BrowseDir(*user, false, dc, reports);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(names(dir->Entries), std::vector<std::string>{"q1.pdf"});
  EXPECT_EQ(dir->ACL, ACLNodeInfo{});
  ASSERT_TRUE(dir->Path);
  ASSERT_FALSE(dir->Path->empty());
  // The path runs from the root down to the listed directory, both included. The directory itself
  // is there because the request sets include_self_in_path, checked below.
  EXPECT_EQ(dir->Path->front().ID, root);
  EXPECT_EQ(dir->Path->back().ID, reports);
  ASSERT_FALSE(received(pb::FETCH_DIR).empty());
  EXPECT_TRUE(received(pb::FETCH_DIR).back().fetch().include_self_in_path());
  ASSERT_FALSE(manager->Asks().empty());
  EXPECT_EQ(manager->Asks().back().nodeID, reports);

  // A directory page: rights without sync status, or path and status without rights.
  params = {};
  auto bare = BrowseDirPaginated(*user, {}, {dc, reports, params});
  ASSERT_TRUE(bare) << bare.error().message();
  // An unasked path is absent rather than empty, a difference the JSON keeps as null against an
  // empty array.
  EXPECT_FALSE(bare->Path);
  EXPECT_EQ(bare->ACL.NodeID, reports.URLEncode());
  EXPECT_EQ(bare->LocalSyncStatus, LocalSyncStatus::OFF);
  params.LoadSyncStatus = true;
  params.IncludePath = true;
  auto withPath = BrowseDirPaginated(*user, {}, {dc, reports, params});
  ASSERT_TRUE(withPath) << withPath.error().message();
  ASSERT_TRUE(withPath->Path);
  ASSERT_FALSE(withPath->Path->empty());
  EXPECT_EQ(withPath->Path->back().ID, reports);
  EXPECT_EQ(withPath->ACL, ACLNodeInfo{});
  EXPECT_EQ(withPath->LocalSyncStatus, LocalSyncStatus::ON);
  ASSERT_FALSE(manager->Asks().empty());
  EXPECT_EQ(manager->Asks().back().nodeID, reports);
}

TEST_F(Browse, OnlyProtocolsOneAndTwoAreListed) {
  struct Case {
    std::uint64_t protocol;
    std::string error;
  };
  // Protocol 3 fails in the dispatch. Protocol 1 passes it and fails on the type, since the record
  // only claims that version.
  for (const auto& c : std::vector<Case>{{3, "invalid protocol version"}, {1, "not a collection V1"}}) {
    const ID id = *collection::NewID();
    // Puts the record in the user's cache, where the listings look collections up, so no server
    // needs to know this id.
    user->UpdateCollection(std::make_shared<OddCollection>(id, c.protocol));
    auto page = BrowseCollectionPaginated(*user, {}, id, {});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), c.error);
    // The collection's id stands in for a directory id; any would do, because the listing fails on
    // the collection first.
    auto dir = BrowseDir(*user, false, id, id);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), c.error);
  }
}

// The user holds rights on the root itself here, so the collection has an effective root and is
// listed like any directory. The case without one has its own test below.
TEST_F(Browse, ProtocolTwoWithATrueRootAsksForRightsAndTheCollectionsStatus) {
  auto coll = newV2("Team");
  ASSERT_TRUE(coll);
  const ID id = coll->GetID();
  const ID root = coll->RootNodeID();
  const ID design = mkdir(id, root, "Design");
  touch(id, root, "plan.txt");
  touch(id, design, "logo.svg");

  auto page = BrowseCollectionPaginated(*user, {}, id, {});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->CollectionName, "Team");
  EXPECT_EQ(page->CollectionRootID, root.URLEncode());
  EXPECT_EQ(names(page->Entries), (std::vector<std::string>{"Design", "plan.txt"}));
  // The caller did not ask for ACL information; the listing always does.
  ASSERT_FALSE(received(pb::FETCH_DIR).empty());
  EXPECT_TRUE(received(pb::FETCH_DIR).back().fetch().include_acl());
  // The root's rights come with the user's grants on it; entries inherit them without grantees.
  EXPECT_TRUE(page->RootACL.ACLWriter && page->RootACL.Shareable);
  // The creator's own grant on the root is what makes the grantees non-empty.
  EXPECT_TRUE(page->RootACL.Grantees.contains(user->UID()));
  for (const auto& e : page->Entries) {
    EXPECT_EQ(e.ACL.NodeID, e.ID.URLEncode());
    EXPECT_TRUE(e.ACL.Writer);
    EXPECT_TRUE(e.ACL.Grantees.empty());
  }
  // The whole listing's root rights leave out expiration, sharing and grantees.
  auto whole = BrowseCollection(*user, false, id);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(whole->RootACL.Reader);
  EXPECT_FALSE(whole->RootACL.Shareable);
  EXPECT_TRUE(whole->RootACL.Grantees.empty());
  auto synced = BrowseCollection(*user, true, id);
  ASSERT_TRUE(synced) << synced.error().message();
  // As with protocol 1, a listing with the sync status carries no rights on the root.
  EXPECT_EQ(synced->RootACL, ACLNodeInfo{});

  // A directory page without sync status has no path.
  auto dir = BrowseDirPaginated(*user, {}, {id, design, {}});
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(names(dir->Entries), std::vector<std::string>{"logo.svg"});
  EXPECT_FALSE(dir->Path);
  EXPECT_EQ(dir->LocalSyncStatus, LocalSyncStatus::OFF);
  EXPECT_EQ(dir->ACL.NodeID, design.URLEncode());

  // The effective root's page asks the status of the collection, a directory's of itself.
  csclient::FetchDirParams synced2;
  synced2.LoadSyncStatus = true;
  synced2.IncludePath = true;
  auto rootPage = BrowseDirPaginated(*user, {}, {id, root, synced2});
  ASSERT_TRUE(rootPage) << rootPage.error().message();
  ASSERT_TRUE(rootPage->Path);
  ASSERT_FALSE(rootPage->Path->empty());
  // The root's path element bears the collection's name, so a client can show the path without
  // looking that name up.
  EXPECT_EQ(rootPage->Path->front().Name, "Team");
  ASSERT_FALSE(manager->Asks().empty());
  EXPECT_EQ(manager->Asks().back().nodeID, id);
  auto designPage = BrowseDirPaginated(*user, {}, {id, design, synced2});
  ASSERT_TRUE(designPage) << designPage.error().message();
  ASSERT_TRUE(designPage->Path && !designPage->Path->empty());
  EXPECT_EQ(designPage->Path->back().Name, "Design");
  EXPECT_EQ(manager->Asks().back().nodeID, design);
  auto wholeDir = BrowseDir(*user, false, id, design);
  ASSERT_TRUE(wholeDir) << wholeDir.error().message();
  EXPECT_EQ(names(wholeDir->Entries), std::vector<std::string>{"logo.svg"});
  // BrowseDir was not told to load the status, yet it answers the manager's ON instead of the
  // default OFF.
  EXPECT_EQ(wholeDir->LocalSyncStatus, LocalSyncStatus::ON);
}

// A directory that is an access-control node the cached tree does not know, whose reader key was
// rekeyed after its entries were written: its own record carries its grants, and the key history
// opens the older entries.
TEST_F(Browse, ADirectoryThatIsItsOwnReadKeyNodeOpensFromItsOwnRecordAndItsKeyHistory) {
  auto v2 = newV2("Team");
  ASSERT_TRUE(v2);
  const ID collID = v2->GetID();
  // Looks the collection up before the node exists on the server, so the cached tree cannot
  // contain it when the page is listed.
  ASSERT_TRUE(user->Collection(collID));
  auto nodeKeys = collection::NewACLPermission();
  ASSERT_TRUE(nodeKeys);
  // These grants are taken before the rekey, and the rekeyed reader grant is appended afterwards.
  // The node thus carries the grants of both reader key versions.
  auto perms = (*nodeKeys)->ToNodePermissions(user->UID());
  ASSERT_TRUE(perms);
  auto rekeyed = (*nodeKeys)->RekeyRoleKey(pb::Node::READER, user->UID());
  ASSERT_TRUE(rekeyed);
  perms->push_back(*rekeyed);
  const ID secret = *collection::NewID();
  const auto version = *collection::NewVer();
  const auto dirKey = *collection::NewFileKey(user->UID());
  // Version 0 is the reader key from before the rekey. The directory is created with it, so the
  // current reader key alone is not enough and the key history has to be fetched.
  const auto oldestReader = *collection::RoleKeyOfVersion((*nodeKeys)->ReaderKeys, 0);
  createDirWithKey(collID, v2->RootNodeID(), "Secret", secret, version, dirKey, &oldestReader);
  // Uses the same id, version, name and file key as the directory just created, so that the node
  // and the directory record describe one folder.
  putACLNode(collID, secret, v2->RootNodeID(), version, **nodeKeys, *perms, "Secret", dirKey);
  std::vector<pb::FSMessage_Dir> children(2);
  std::vector<std::string> encrypted;
  for (std::size_t i = 0; i < children.size(); ++i) {
    children[i].set_id(collection::NewID()->str());
    children[i].set_parent_id(secret.str());
    children[i].set_version(collection::NewVer()->str());
    // The names are encrypted under the directory's key. Reading "child0" and "child1" back
    // therefore proves that this key was opened, not merely that two entries came.
    encrypted.push_back(*collection::EncryptFilename(dirKey, "child" + std::to_string(i), user->UID()));
  }
  standIn->Collections().AddDirs(collID.str(), children, encrypted);

  // Counted after the setup, whose own requests may be among those received; only the difference
  // tells what the page cost.
  const auto dirsAsked = received(pb::FETCH_DIR).size();
  auto page = BrowseDirPaginated(*user, {}, {collID, secret, {}});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(names(page->Entries), (std::vector<std::string>{"child0", "child1"}));
  // The page's own directory record was enough: no other directory was fetched for its keys.
  EXPECT_EQ(received(pb::FETCH_DIR).size(), dirsAsked + 1);
  // Shows that the older reader key really came from the history and not from keys already at
  // hand.
  EXPECT_FALSE(received(pb::ACL_KEY_HISTORY).empty());
  // The cached tree does not know this node, so its grantees can only come from the grants on the
  // directory's own record.
  EXPECT_TRUE(page->ACL.Grantees.contains(user->UID()));
  EXPECT_TRUE(page->ACL.ACLWriter);
}

// A user shared only folders below a protocol-2 collection's root: the server's tree holds those
// nodes without their parents and no true root, and the cached collection has a zero root.
TEST_F(Browse, ACollectionSeenOnlyBelowItsRootListsEveryTopLevelNodeAsADirectory) {
  auto v2 = newV2("Team");
  ASSERT_TRUE(v2);
  const ID collID = v2->GetID();
  const ID trueRoot = v2->RootNodeID();
  std::vector<ID> tops;
  // The zero id as the last argument records each node without a parent, which is how the server
  // shows a node whose parent the user may not see.
  for (const std::string name : {"Design", "Budget", "Drafts"}) tops.push_back(newACLNode(collID, trueRoot, name, ID{}));
  touch(collID, tops[0], "inside.txt");
  // With the true root gone from the server's tree, the three parentless nodes are the topmost
  // ones left.
  standIn->Collections().DropACLNode(collID.str(), trueRoot.str());
  auto cached = user->Collection(collID);
  ASSERT_TRUE(cached) << cached.error().message();
  // Works on a copy and puts it back through UpdateCollection, since the cached object is shared
  // with its other holders.
  auto rootless = std::make_shared<collection::CollectionV2>(*collection::ToV2(**cached));
  rootless->EffectiveRootDir = {};
  // Emptied so that the nodes and their keys can only come from the tree the listing fetches. The
  // check further down that the cached tree contains them relies on this.
  rootless->ACLTree.clear();
  user->UpdateCollection(rootless);

  const auto dirsBefore = received(pb::FETCH_DIR).size();
  csclient::FetchDirParams params;
  params.Limit = 1;  // paging does not apply: every top-level node is listed
  params.IncludeTotal = true;
  auto page = BrowseCollectionPaginated(*user, {}, collID, params);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->CollectionID, collID.URLEncode());
  EXPECT_EQ(page->CollectionName, "Team");
  EXPECT_EQ(page->CollectionRootID, ID{}.URLEncode());
  EXPECT_EQ(page->RootACL, ACLNodeInfo{});
  // Stays zero although the request asked for a total: these entries come from the access tree,
  // not from one paged directory request. The cursor below is zero for the same reason.
  EXPECT_EQ(page->TotalCount, 0u);
  EXPECT_EQ(page->Seq, 0u);
  EXPECT_EQ(page->Subseq, 0u);
  EXPECT_EQ(page->LocalSyncStatus, LocalSyncStatus::OFF);
  EXPECT_EQ(names(page->Entries), (std::vector<std::string>{"Budget", "Design", "Drafts"}));
  for (const auto& e : page->Entries) {
    EXPECT_EQ(e.Type, "DIR");
    // Each entry is itself an access-control node, so it is its own maintainer and shows its own
    // grantees, unlike entries that inherit their rights.
    EXPECT_EQ(e.MaintainerID, e.ID);
    EXPECT_EQ(e.ACL.NodeID, e.ID.URLEncode());
    EXPECT_TRUE(e.ACL.Writer && e.ACL.ACLWriter);
    EXPECT_TRUE(e.ACL.Grantees.contains(user->UID()));
    EXPECT_FALSE(e.LastModificationDate.empty());
    EXPECT_TRUE(e.Version && e.Version->size() == 32);
    EXPECT_EQ(e.Size, 0u);
  }
  // Each node was read once, for its last change only, and nothing of its entries.
  auto dirs = received(pb::FETCH_DIR);
  // One request for each of the three nodes. A fourth would mean that the listing also read the
  // root or some node twice.
  ASSERT_EQ(dirs.size(), dirsBefore + tops.size());
  for (auto it = dirs.begin() + static_cast<std::ptrdiff_t>(dirsBefore); it != dirs.end(); ++it)
    EXPECT_EQ(it->fetch().limit(), 1);
  // The fresh tree is cached: later listings find the top-level nodes' keys there.
  auto fresh = user->Collection(collID);
  ASSERT_TRUE(fresh);
  const auto* freshV2 = collection::ToV2(**fresh);
  ASSERT_TRUE(freshV2);
  // Refreshing the tree must not give the collection a root: a zero id here keeps later listings
  // on the path for users without root rights.
  EXPECT_TRUE(freshV2->EffectiveRootDir.ID.IsZero());
  for (const auto& id : tops) EXPECT_TRUE(freshV2->ACLTree.contains(id));
  const auto dirsListed = received(pb::FETCH_DIR).size();
  auto inside = BrowseDirPaginated(*user, {}, {collID, tops[0], {}});
  ASSERT_TRUE(inside) << inside.error().message();
  // The single request is the page itself. A missing key in the cached tree would have cost
  // further directory requests.
  EXPECT_EQ(received(pb::FETCH_DIR).size(), dirsListed + 1);
  EXPECT_EQ(names(inside->Entries), std::vector<std::string>{"inside.txt"});

  // The whole listing answers the same nodes; with sync status it asks the collection's.
  auto whole = BrowseCollection(*user, true, collID);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(names(whole->Entries), (std::vector<std::string>{"Budget", "Design", "Drafts"}));
  EXPECT_EQ(whole->CollectionRootID, ID{}.URLEncode());
  EXPECT_EQ(whole->RootACL, ACLNodeInfo{});
  EXPECT_EQ(whole->LocalSyncStatus, LocalSyncStatus::ON);
  ASSERT_FALSE(manager->Asks().empty());
  EXPECT_EQ(manager->Asks().back().collID, collID);
  // There is no root directory to ask about, so the collection's id serves as the node, as it does
  // for a collection with a root.
  EXPECT_EQ(manager->Asks().back().nodeID, collID);
}

// Works on default-constructed answers without a user or server, so it checks the JSON form alone.
TEST(ListingJSON, EveryKeyIsWrittenAndAnUnaskedPathIsNull) {
  BrowseDirResponsePaginated dir;
  dir.TotalCount = 7;
  nlohmann::ordered_json j = dir;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // An ordered_json keeps the order of insertion, so this comparison fixes the order of the keys
  // as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"acl", "entries", "path", "localSyncStatus", "total_count", "next_seq",
                                            "next_subseq"}));
  EXPECT_TRUE(j["path"].is_null());
  EXPECT_TRUE(j["entries"].is_array());
  EXPECT_EQ(j["total_count"], 7);
  // An engaged but empty path must become an empty array, so that clients can tell it from a path
  // that was not asked for.
  dir.Path.emplace();
  EXPECT_TRUE(nlohmann::ordered_json(dir)["path"].is_array());

  CollectionResponsePaginated coll;
  j = coll;
  keys.clear();
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "rootid", "entries", "rootacl", "localSyncStatus",
                                            "total_count", "next_seq", "next_subseq"}));
  // Empty grantees are written as null, whereas empty entries are written as an array.
  EXPECT_TRUE(j["rootacl"]["grantees"].is_null());
}

}  // namespace
}  // namespace zx::webfetch
