/*
 * Checks how ParseSnapshot turns encrypted snapshot records into a plain tree, and how PathToNode
 * climbs it. The Tree fixture builds one snapshot and a matching collection, with a deleted
 * directory, a live one, a link and two entries that must not appear in the result. Tests make
 * their own Tree, some damage one part of it, and then they parse it and look nodes up by id.
 * Where log records are counted, the capture starts after the fixture is built, so the counts
 * cover the parse alone.
 */
#include "drive/filesync_daemon/collection/snapshot_tree.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/key_test_support.hpp"
#include "drive/filesync_daemon/collection/model_test_support.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {
namespace {

namespace pb = ::collection;
using testing::TestID;

// root(1) ─ docs(2, deleted) ─ a.txt(3)
//         ├ live(4) ─ b.txt(5)
//         ├ link(6)
//         ├ gone(7, expunged)
//         └ missing.txt(8, not in the snapshot)
struct Tree : testing::ReaderFixture {
  std::string rootKey = newDirKey(), docsKey = newDirKey(), liveKey = newDirKey();
  IndexedSnapshot snap = NewIndexedSnapshot("u");
  CollectionV1 coll;

  // The name is encrypted under the key of the directory that holds the entry, so key has to be
  // the one that belongs to d. The returned entry is still part of d, which lets callers set its
  // optional fields.
  static pb::FSMessage_Dir_Entry* add(pb::FSMessage_Dir& d, std::uint8_t id, const std::string& key,
                                      const std::string& name, pb::FSType type) {
    auto* e = d.add_entries();
    e->set_id(TestID(id).str());
    e->set_name(encName(key, name));
    e->set_type(type);
    return e;
  }

  Tree() {
    pb::FSMessage_Dir root, docs, live;
    root.set_id(TestID(1).str());
    add(root, 2, rootKey, "docs", pb::DIR)->set_last_update(1700000000);
    add(root, 4, rootKey, "live", pb::DIR);
    add(root, 6, rootKey, "link", pb::LINK)->set_file_size(3);
    add(root, 7, rootKey, "gone", pb::FILE)->set_is_expunged(true);
    add(root, 8, rootKey, "missing.txt", pb::FILE);
    docs.set_id(TestID(2).str());
    docs.set_is_deleted(true);
    *docs.mutable_wrapped_dir_key() = wrap(docsKey);
    // This entry says the file is not deleted while the file record added below says it is, so the
    // parsed node shows which of the two counts.
    add(docs, 3, docsKey, "a.txt", pb::FILE)->set_is_deleted(false);
    live.set_id(TestID(4).str());
    *live.mutable_wrapped_dir_key() = wrap(liveKey);
    add(live, 5, liveKey, "b.txt", pb::FILE);
    snap.AddDir(root);
    snap.AddDir(docs);
    snap.AddDir(live);
    // Id 8 gets no file record although the root lists it, which makes it the entry that cannot be
    // found.
    for (std::uint8_t f : {3, 5}) {
      pb::FSMessage_File file;
      file.set_id(TestID(f).str());
      file.set_is_deleted(f == 3);
      snap.AddFile(file);
    }
    pb::FSMessage_Link l;
    l.set_id(TestID(6).str());
    l.set_linked_collection_id(TestID(60).str());
    snap.AddLink(l);
    coll.ID = TestID(100);
    coll.Keys = std::make_shared<PermissionKeys>();
    coll.Keys->ReaderKeys = readers;
    coll.RootDirInfo = std::make_shared<RootDirInfo>();
    coll.RootDirInfo->ID = TestID(1);
    coll.RootDirInfo->Name = "My Files";
    // The root's key is handed over here, so its directory record above has no wrapped key, unlike
    // docs and live.
    coll.RootDirInfo->Key = rootKey;
  }
};

std::vector<std::string> Names(const std::vector<PathNode>& path) {
  std::vector<std::string> out;
  for (const auto& p : path) out.push_back(p.Name);
  return out;
}

TEST(ParseSnapshot, BuildsTheTreeAndSkipsWhatCannotBePlaced) {
  Tree t;
  testing::LogCapture log;
  auto tree = ParseSnapshot(t.coll, t.snap, "u");
  ASSERT_TRUE(tree) << tree.error().message();
  const auto* root = tree->dirs.at(TestID(1)).get();
  // The root lists five entries; 7 is expunged and 8 has no file record, so three are left.
  ASSERT_EQ(root->Entries().size(), 3u);  // docs, live, link
  // No directory lists the root, so there is no entry to give it a date or a parent.
  EXPECT_EQ(root->GetLastUpdate(), "");
  EXPECT_EQ(root->getParent(), nullptr);
  const auto* docs = tree->GetNode(TestID(2));
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->GetName(), "docs");
  EXPECT_TRUE(docs->IsDeleted());
  EXPECT_EQ(docs->GetLastUpdate(), TimeToRFC(1700000000));
  EXPECT_TRUE(tree->GetNode(TestID(3))->IsDeleted());  // from the file's own record
  const auto* l = dynamic_cast<const link*>(tree->GetNode(TestID(6)));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->GetLinkedCollectionID(), TestID(60));
  EXPECT_EQ(l->Entry().Type, "LINK");
  EXPECT_EQ(l->Entry().Size, 3u);
  EXPECT_EQ(tree->GetNode(TestID(7)), nullptr);
  EXPECT_EQ(tree->GetNode(TestID(8)), nullptr);
  auto missing = log.withMessage("parseDirRecursively.File not found in snapshot");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(testing::fieldText(missing[0], "entryID"), TestID(8).UUID());
  // The expunged entry is dropped without a log record, so the one about id 8 stands alone.
  EXPECT_EQ(log.records().size(), 1u);
}

TEST(ParseSnapshot, UnopenableDirectoryDropsItsSubtreeOnly) {
  Tree t;
  auto* live = t.snap.Dirs.at(TestID(4)).get();
  *live->mutable_wrapped_dir_key() = t.wrap(t.liveKey);
  // Only live's key is spoilt. Its names cannot be read, so b.txt is lost with it, while docs has
  // a key of its own and stays.
  live->mutable_wrapped_dir_key()->set_wrapped_key("broken");
  testing::LogCapture log;
  auto tree = ParseSnapshot(t.coll, t.snap, "u");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->GetNode(TestID(4)), nullptr);
  EXPECT_EQ(tree->GetNode(TestID(5)), nullptr);
  EXPECT_NE(tree->GetNode(TestID(2)), nullptr);
  EXPECT_EQ(log.withMessage("parseDirRecursively.UnwrapFSK").size(), 1u);
}

TEST(ParseSnapshot, MissingRootGivesTheRootAlone) {
  Tree t;
  // The root node comes from RootDirInfo, so it exists even when no directory record has its id;
  // it just has no children.
  t.coll.RootDirInfo->ID = TestID(42);
  testing::LogCapture log;
  auto tree = ParseSnapshot(t.coll, t.snap, "u");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->dirs.size(), 1u);
  EXPECT_EQ(log.withMessage("cache root not in snapshot").size(), 1u);
}

TEST(ParseSnapshot, DirectoryInsideItselfFails) {
  Tree t;
  auto* live = t.snap.Dirs.at(TestID(4)).get();
  // Makes the chain root(1), live(4), root(1), which would never end if it were simply followed.
  // The name is under liveKey because the entry sits in live.
  Tree::add(*live, 1, t.liveKey, "loop", pb::DIR);  // the root again
  auto tree = ParseSnapshot(t.coll, t.snap, "u");
  ASSERT_FALSE(tree);
}

TEST(PathToNode, PlainAndTrashModes) {
  Tree t;
  // The maps hold nodes by unique_ptr, so node addresses and parent pointers stay valid when the
  // result is moved into tree. The references taken below need tree to stay alive.
  auto tree = *ParseSnapshot(t.coll, t.snap, "u");
  const auto& a = *tree.GetNode(TestID(3));
  EXPECT_EQ(Names(PathToNode(a, false)), (std::vector<std::string>{"My Files", "docs"}));
  // docs is deleted and the root is not, so the climb from a.txt stops after docs. The parent of
  // live is the root itself, so its trash path has nothing in it.
  EXPECT_EQ(Names(PathToNode(a, true)), (std::vector<std::string>{"docs"}));
  const auto& live = *tree.GetNode(TestID(4));
  EXPECT_EQ(Names(PathToNode(live, false)), (std::vector<std::string>{"My Files"}));
  EXPECT_TRUE(PathToNode(live, true).empty());
  EXPECT_TRUE(PathToNode(*tree.GetNode(TestID(1)), false).empty());
  EXPECT_EQ(PathToNode(a, false)[1].ID, TestID(2));
}

}  // namespace
}  // namespace zx::collection
