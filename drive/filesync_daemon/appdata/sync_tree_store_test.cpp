/*
 * Drives a real store file on the fixture's mapped volume through the operations of SyncTreeStore
 * and checks the outcome mostly through the same operations. Status nodes and child sets are
 * stored apart, so the tests compare both after each add, move and removal. Raw edits the buckets
 * beneath those operations to plant damage or look at a key; its transaction has to end before the
 * next store call, since each operation begins one of its own. One test also inspects the file
 * from outside with stat and mdb_stat.
 */
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "common/kv/store.hpp"
#include "drive/filesync_daemon/appdata/codec.hpp"
#include "drive/filesync_daemon/appdata/sync_map_tx.hpp"
#include "drive/filesync_daemon/appdata/test_support.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"

namespace zx::appdata {
namespace {

using namespace testing;
using LogCapture = csclient::testing::LogCapture;
using collection::StatusNode;
using collection::SyncTreeNode;

// Version 7 and SyncLinkedCollection OFF are more than filler: StatusNodesKeepTheHierarchy expects
// both back after UpdateDirtyFlag has rewritten the record, so a change here has to be made there
// too.
std::shared_ptr<SyncTreeNode> Node(const ID& id, const ID& parent, collection::SyncType type = collection::SyncType::ON) {
  auto n = std::make_shared<SyncTreeNode>();
  n->ID = id;
  n->ParentID = parent;
  n->MaintainerID = MakeID(90);
  n->FStype = kDir;
  n->SyncType = type;
  n->Version = 7;
  n->SyncLinkedCollection = collection::SyncType::OFF;
  return n;
}

class SyncTreeStoreTest : public StoreFixture {
 protected:
  // The store derives its folder from coll's id while StoreDir uses collID, so the two have to
  // agree before any test opens a store.
  SyncTreeStoreTest() { coll.ID = collID; }

  // A failed open is reported with its message and gives null, because an ASSERT cannot be used in
  // a function that returns a value.
  std::unique_ptr<SyncTreeStore> Open() {
    auto s = NewSyncTreeStore(dataDir, userID, coll);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // Spelled out by hand instead of taken from Folder(), so that a change of the on-disk layout
  // fails a test.
  std::string StoreDir() const { return dataDir + "\\" + userID + "\\" + collID.UUID() + "\\zembrix-nosync.syncdbdir"; }
  // stat and mdb_stat know nothing of the mapped volume C:, so they need the host's path.
  std::string StoreFile() const { return Native(StoreDir() + "\\synctree.db"); }
  // Dereferences the result unchecked, so it is for reads that are expected to succeed. A node
  // without a child set gives an empty set, not an error.
  IDs Children(SyncTreeStore& s, const ID& id) { return *s.GetSyncTreeChildNodes(id); }
  // Runs `edit` on the store's key-value transaction directly, to set up what no operation writes.
  template <class F>
  void Raw(SyncTreeStore& s, F edit) {
    // An ASSERT that fails here, or inside `edit`, leaves only the function it stands in: the test
    // goes on, and after a failure inside `edit` the transaction is still finished below.
    auto tx = s.begin(true);
    ASSERT_TRUE(tx);
    edit(static_cast<SyncMapTx&>(**tx).raw());
    // Finish commits because this status holds no error; with an error in it the edit would be
    // rolled back.
    Status ok;
    ASSERT_TRUE((*tx)->Finish(&ok));
  }

  collection::CollectionV1 coll;
  ID a = MakeID(10), b = MakeID(11), c = MakeID(12), d = MakeID(13);
};

// The "successfully initiated" message serves as the sign of creation: it is counted once after
// the first open and must still be counted once after the second.
TEST_F(SyncTreeStoreTest, NewFileGetsExactlyTheFiveBucketsAndReopeningMakesNothing) {
  auto logs = LogCapture::Install();
  EXPECT_FALSE(*SyncTreeStoreExists(dataDir, userID, coll));
  {
    // The scope destroys the first store before the file is opened again below; a thread that
    // still holds the file would have its second open fail at once.
    auto store = Open();
    ASSERT_TRUE(store);
  }
  EXPECT_TRUE(*SyncTreeStoreExists(dataDir, userID, coll));
  EXPECT_EQ(logs->Messages("successfully initiated sync db").size(), 1u);
  EXPECT_EQ(logs->Messages("sync map db path").size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(Native(StoreDir()).c_str(), &st), 0);
  // The mask leaves just the permission bits: the folder is open to its owner alone, and so is the
  // file checked next.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(StoreFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The option -n is for a database that is a plain file instead of a folder, and -a lists the
  // named databases too. Standard error is folded in so that the assertion on the exit status can
  // show why the tool failed.
  FILE* p = ::popen(("mdb_stat -n -a '" + StoreFile() + "' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string listing;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) listing += buf;
  ASSERT_EQ(::pclose(p), 0) << "mdb_stat (lmdb-utils, see scripts/setup): " << listing;
  int buckets = 0;
  // Each database gets one "Status of " heading; the search resumes one character past the last
  // hit, so no heading is counted twice.
  for (std::size_t at = listing.find("Status of "); at != std::string::npos; at = listing.find("Status of ", at + 1)) ++buckets;
  EXPECT_EQ(buckets, 6);  // the main database and the five
  for (auto name : kSyncTreeBuckets) EXPECT_NE(listing.find("Status of " + std::string(name) + "\n"), std::string::npos);

  auto store = Open();
  logs->Uninstall();
  EXPECT_EQ(logs->Messages("successfully initiated sync db").size(), 1u);
  ASSERT_TRUE(store->AddStatusNode(Node(a, ID{}), false));
  EXPECT_TRUE(store->Close());
  EXPECT_TRUE(store->Close());
  // After Close a read and a write both fail with the closed-store kind, not with an empty answer.
  EXPECT_TRUE(store->GetStatusNodes().error().is(kv::kErrStoreClosed));
  EXPECT_TRUE(store->AddLatestVersion(1).error().is(kv::kErrStoreClosed));
  ASSERT_TRUE(store->Cleanup());
  EXPECT_TRUE(store->Cleanup());  // already gone
  EXPECT_FALSE(*SyncTreeStoreExists(dataDir, userID, coll));
  // The user id becomes part of the path, so one that climbs out of the data folder must make the
  // opening fail.
  EXPECT_FALSE(NewSyncTreeStore(dataDir, "../escape", coll));
}

// Follows a few nodes through adding, moving, flagging and removal. The steps build on each other:
// the sets start as zero:{a} and a:{b, c}, then c goes to d and on to b, and a new node joins a. A
// step inserted in the middle changes what later checks expect.
TEST_F(SyncTreeStoreTest, StatusNodesKeepTheHierarchy) {
  auto store = Open();
  // A node under the zero id is filed under the zero id's text, and stays filed there.
  ASSERT_TRUE(store->AddStatusNode(Node(a, ID{}), false));
  EXPECT_EQ(Children(*store, ID{}), IDs{a});
  ASSERT_TRUE(store->AddStatusNode(Node(b, a), true));
  ASSERT_TRUE(store->AddStatusNode(Node(c, a), false));
  EXPECT_EQ(Children(*store, a), (IDs{b, c}));

  // Stored under a, now with parent d: a's set lacks it, d's has it.
  ASSERT_TRUE(store->AddStatusNode(Node(c, d), false));
  EXPECT_EQ(Children(*store, a), IDs{b});
  EXPECT_EQ(Children(*store, d), IDs{c});
  // MoveStatusNode of a stored node moves it; of one not stored keeps its own parent.
  auto stored = store->GetStatusNode(c);
  // The outer test is for a read that succeeded, the inner one for a node that was found.
  ASSERT_TRUE(stored && *stored);
  // The reference is const, yet the ParentID behind the node's shared pointer can still change,
  // which is what the check after the move looks at.
  const StatusNode& moving = **stored;
  ASSERT_TRUE(store->MoveStatusNode(b, moving));
  EXPECT_EQ(moving.SyncTreeNode->ParentID, b);  // the caller's record follows
  EXPECT_TRUE(Children(*store, d).empty());      // emptied, still stored
  ID e = MakeID(14);
  // The requested parent d is ignored because this node is not stored yet. Its own ParentID puts
  // it in a's set, on which the later check for a's remaining child relies.
  ASSERT_TRUE(store->MoveStatusNode(d, StatusNode{Node(e, a), false}));
  EXPECT_EQ((*store->GetStatusNode(e))->SyncTreeNode->ParentID, a);

  // The dirty flag: nothing for an unknown node; parent and child set kept for a stored one.
  EXPECT_TRUE(store->UpdateDirtyFlag(MakeID(77), true));
  EXPECT_FALSE(store->GetStatusNode(MakeID(77))->has_value());
  // At this point b has the parent a and the child c, so the checks below would show a flag update
  // that refiled the node or dropped its set.
  ASSERT_TRUE(store->UpdateDirtyFlag(b, false));
  auto nb = store->GetStatusNode(b);
  ASSERT_TRUE(nb && *nb);
  const StatusNode& updated = **nb;
  EXPECT_FALSE(updated.Dirty);
  EXPECT_EQ(updated.SyncTreeNode->ParentID, a);
  EXPECT_EQ(updated.SyncTreeNode->SyncLinkedCollection, collection::SyncType::OFF);
  EXPECT_EQ(updated.SyncTreeNode->Version, 7u);
  EXPECT_EQ(Children(*store, b), IDs{c});

  // Removing a node with children drops its child set, not the children.
  ASSERT_TRUE(store->RemoveStatusNode(b));
  EXPECT_TRUE(Children(*store, b).empty());
  EXPECT_TRUE(store->GetStatusNodes()->contains(c));
  // a's set was {b, e}; removing b also took it out of its parent's set.
  EXPECT_EQ(Children(*store, a), IDs{e});
  ASSERT_TRUE(store->RemoveStatusNode(a));
  EXPECT_EQ(Children(*store, ID{}), IDs{a});  // the zero parent's entry stays
  EXPECT_TRUE(store->RemoveStatusNode(MakeID(88)));
  EXPECT_TRUE(Children(*store, MakeID(88)).empty());
  // An explicit removal under the zero id succeeds as well, and changes nothing.
  ASSERT_TRUE(store->RemoveChildNodeFromHierarchy(ID{}, a));
  EXPECT_EQ(Children(*store, ID{}), IDs{a});
  // a's own set went with its status node above, so this removes from a set that no longer exists
  // and must still succeed.
  ASSERT_TRUE(store->RemoveChildNodeFromHierarchy(a, e));
  EXPECT_TRUE(Children(*store, a).empty());
}

// The tree is root with the children l1 and side, and below l1 the chain l2, l3. Deletion has to
// follow the stored sets, not the ParentID in each record, which the node taken out of its
// parent's set brings to light.
TEST_F(SyncTreeStoreTest, SubtreesAreWalkedThroughTheChildSets) {
  auto store = Open();
  ID root = MakeID(1), l1 = MakeID(2), l2 = MakeID(3), l3 = MakeID(4), side = MakeID(5), unlisted = MakeID(6);
  for (auto [id, parent] : {std::pair{root, ID{}}, {l1, root}, {l2, l1}, {l3, l2}, {side, root}}) {
    ASSERT_TRUE(store->AddStatusNode(Node(id, parent), false));
  }
  // l2 lies inside the subtree deleted below, so its surviving next-sync entry shows that the
  // deletion touches status nodes only.
  ASSERT_TRUE(store->AddNextSyncNode(l2, *Node(l2, l1, collection::SyncType::OFF)));
  EXPECT_TRUE(store->GetSyncTreeDescendantNodes(l3)->empty());
  EXPECT_EQ(*store->GetSyncTreeDescendantNodes(l1), (IDs{l2, l3}));
  EXPECT_EQ(*store->GetSyncTreeDescendantNodes(root), (IDs{l1, l2, l3, side}));

  // A status node that no set lists is never reached.
  ASSERT_TRUE(store->AddStatusNode(Node(unlisted, root), false));
  // The status node stays and still names root as its parent; only the way down to it is gone.
  ASSERT_TRUE(store->RemoveChildNodeFromHierarchy(root, unlisted));
  ASSERT_TRUE(store->DeleteRecursively(root));
  auto left = *store->GetStatusNodes();
  // Six nodes were stored and five were reachable from root, root included.
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains(unlisted));
  EXPECT_EQ(store->GetNextSyncNodes()->size(), 1u);  // next-sync nodes take no part

  // RemoveStatusNodes does the same from the root of a collection.
  for (auto [id, parent] : {std::pair{root, ID{}}, {l1, root}, {l2, l1}}) {
    ASSERT_TRUE(store->AddStatusNode(Node(id, parent), false));
  }
  ASSERT_TRUE(store->RemoveStatusNodes(root));
  EXPECT_EQ(store->GetStatusNodes()->size(), 1u);

  // Child sets that lead back up: each id is visited once and the walks end.
  ASSERT_TRUE(store->AddStatusNode(Node(l1, root), false));
  ASSERT_TRUE(store->AddStatusNode(Node(l2, l1), false));
  ASSERT_TRUE(store->AddStatusNode(Node(root, l2), false));  // root under its own grandchild
  // The sets now run root:{l1}, l1:{l2}, l2:{root}. The walk meets root again through l2 but
  // leaves it out, since a node is not its own descendant.
  EXPECT_EQ(*store->GetSyncTreeDescendantNodes(root), (IDs{l1, l2}));
  ASSERT_TRUE(store->DeleteRecursively(root));
  EXPECT_FALSE(store->GetStatusNode(l2)->has_value());
}

// Covers the three kinds of record that stand apart from the hierarchy: pending rules by node id,
// whole trees by version, and the single latest version.
TEST_F(SyncTreeStoreTest, NextSyncNodesVersionsAndTrees) {
  auto store = Open();
  EXPECT_FALSE(store->GetNextSyncNode(a)->has_value());
  EXPECT_TRUE(store->RemoveNextSyncNode(a));
  ASSERT_TRUE(store->RemoveAllNextSyncTreeNodes());  // empty stays empty
  auto pending = Node(b, a, collection::SyncType::PARTIAL);
  ASSERT_TRUE(store->AddNextSyncNode(a, *pending));  // keyed by the id given, not the node's own
  // Key a returns a record whose own ID is b, so the record's ID plays no part in the lookup.
  EXPECT_EQ((*store->GetNextSyncNode(a))->ID, b);
  EXPECT_EQ((*store->GetNextSyncNode(a))->SyncType, collection::SyncType::PARTIAL);
  ASSERT_TRUE(store->AddNextSyncNode(c, *pending));
  EXPECT_EQ(store->GetNextSyncNodes()->size(), 2u);
  ASSERT_TRUE(store->RemoveAllNextSyncTreeNodes());
  EXPECT_TRUE(store->GetNextSyncNodes()->empty());
  ASSERT_TRUE(store->AddNextSyncNode(d, *pending));  // the bucket stayed
  ASSERT_TRUE(store->RemoveNextSyncNode(d));
  EXPECT_TRUE(store->GetNextSyncNodes()->empty());

  auto none = store->GetLatestVersion();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrVersionKeyNotFound));
  EXPECT_EQ(none.error().message(), "latest version missing");
  ASSERT_TRUE(store->AddLatestVersion(9));
  ASSERT_TRUE(store->AddLatestVersion(5));
  // The last value written wins even when it is lower: 5 replaces 9, with no comparison of the
  // two.
  EXPECT_EQ(*store->GetLatestVersion(), 5u);

  EXPECT_EQ(store->GetSyncTreeNodes(42).error().message(), "key 42 not found");
  collection::SyncTree tree;
  tree.AddNode(Node(a, ID{}));
  tree.AddNode(Node(b, a, collection::SyncType::OFF));
  // Every byte of this version differs, so the raw lookup below, with 08 first and 01 last, can
  // succeed for one byte order only.
  ASSERT_TRUE(store->AddSyncTreeNodes(0x0102030405060708, tree));
  auto back = store->GetSyncTreeNodes(0x0102030405060708);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->SyncTreeNodes.size(), 2u);
  EXPECT_EQ(back->SyncTreeNodes.at(b)->SyncType, collection::SyncType::OFF);
  Raw(*store, [](kv::Tx& tx) {
    auto stored = tx.GetBucket("syncTree")->Get(std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_TRUE(stored && *stored);  // 8 bytes, little-endian
  });
  ASSERT_TRUE(store->RemoveSyncTreeNodes(0x0102030405060708));
  EXPECT_FALSE(store->GetSyncTreeNodes(0x0102030405060708));
  // Trees and the latest version are stored apart: removing a tree leaves the number alone.
  EXPECT_EQ(*store->GetLatestVersion(), 5u);
}

// Damage has to surface as an error, since an empty answer would look like a collection without
// any sync rules.
TEST_F(SyncTreeStoreTest, DamagedFilesGiveErrorsNotEmptyAnswers) {
  auto store = Open();
  ASSERT_TRUE(store->AddStatusNode(Node(a, ID{}), false));
  // A key that is not UUID text.
  Raw(*store, [&](kv::Tx& tx) {
    // The value is a well-formed record, so the key alone can make the read fail.
    ASSERT_TRUE(tx.GetBucket("statusNodes")->Put("not-a-uuid", codec::EncodeStatusNode({Node(b, ID{}), false})));
  });
  EXPECT_FALSE(store->GetStatusNodes());
  // Missing buckets are named, also by the operations that read or write records directly.
  Raw(*store, [](kv::Tx& tx) {
    // The store stays open while its buckets are dropped, so the checks below also show that no
    // operation quietly makes them again.
    for (auto name : kSyncTreeBuckets) ASSERT_TRUE(tx.DeleteBucket(name));
  });
  EXPECT_EQ(store->GetStatusNode(a).error().message(), "bucket statusNodes not found");
  EXPECT_EQ(store->GetStatusNodes().error().message(), "bucket statusNodes not found");
  EXPECT_EQ(store->AddStatusNode(Node(a, ID{}), false).error().message(), "bucket statusNodes not found");
  EXPECT_EQ(store->GetNextSyncNodes().error().message(), "bucket nextState not found");
  EXPECT_EQ(store->AddNextSyncNode(a, *Node(a, ID{})).error().message(), "bucket nextState not found");
  EXPECT_EQ(store->GetSyncTreeChildNodes(a).error().message(), "bucket hierachySyncTreeNodes not found");
  EXPECT_EQ(store->AddLatestVersion(3).error().message(), "bucket version not found");
  EXPECT_EQ(store->GetLatestVersion().error().message(), "bucket version not found");
  EXPECT_EQ(store->GetSyncTreeNodes(1).error().message(), "bucket syncTree not found");
  // An unknown node is no error for this call, but a missing bucket is.
  EXPECT_EQ(store->UpdateDirtyFlag(a, true).error().message(), "bucket statusNodes not found");
}

// Adding a node writes its record and its parent's set in one transaction, so a failure at the
// second step has to undo the first.
TEST_F(SyncTreeStoreTest, AFailedOperationRollsBackAndLogsIt) {
  auto store = Open();
  ASSERT_TRUE(store->AddStatusNode(Node(a, ID{}), false));
  auto logs = LogCapture::Install();
  // The status node is written before its parent's set fails to decode: nothing of it stays.
  Raw(*store, [&](kv::Tx& tx) { ASSERT_TRUE(tx.GetBucket("hierachySyncTreeNodes")->Put(b.UUID(), "garbage")); });
  // The set under b cannot be decoded, so filing c there fails after c's record was written; the
  // lookup below must not find that record.
  EXPECT_FALSE(store->AddStatusNode(Node(c, b), false));
  logs->Uninstall();
  EXPECT_FALSE(store->GetStatusNode(c)->has_value());
  EXPECT_TRUE(logs->Mentions("transaction failed with error "));
}

}  // namespace
}  // namespace zx::appdata
