// A collection's local node records and a folder's diagnostic records, read from the node store
// of a running syncer of a user brought up against the stand-ins.

#include "drive/filesync_daemon/webfetch/local_node_info.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/webfetch/user_fixture.hpp"
#include "platform/fs/fs.hpp"

namespace zx::webfetch {
namespace {

namespace pfs = platform::fs;
using json = nlohmann::json;

// Fills the default collection's node store with a small tree and puts only part of it on disk.
// Docs, Shared and top.txt exist in both places, Unknown Folder only on disk, and Deep, a.txt and
// the two stash folders are created only as nodes.
class LocalNodeInfo : public testing::BroughtUpUser {
 protected:
  // Lies below Z:\sync, the home folder in these tests, so GetDashboardNodes accepts it.
  static constexpr const char* kSyncRoot = "Z:\\sync\\Zembrix";

  void SetUp() override {
    BroughtUpUser::SetUp();
    // A fatal failure in the base SetUp ends only that function, so it is checked here before its
    // state is used.
    if (HasFatalFailure()) return;
    rootNode = runDefaultSyncer(kSyncRoot);
    ::setenv("ZEMBRIX_DRIVE_ROOT_DIR", (dir / "sync").c_str(), 1);
    auto ver = [] { return *collection::NewVer(); };
    // The nesting of root, Docs, Deep and a.txt is what the ancestor test counts on.
    ASSERT_TRUE(nodeStore->UpsertDir(docs, rootNode, "Docs", ver(), "dir-key", root(), ""));
    ASSERT_TRUE(nodeStore->UpsertDir(deep, docs, "Deep", ver(), "dir-key", root(), ""));
    // These two names differ only in case, to show that just the lower-case one is left out.
    ASSERT_TRUE(nodeStore->UpsertDir(stash, rootNode, "stash", ver(), "dir-key", root(), ""));
    ASSERT_TRUE(nodeStore->UpsertDir(stashCap, rootNode, "Stash", ver(), "dir-key", root(), ""));
    ASSERT_TRUE(nodeStore->UpsertFile(file, deep, "a.txt", ver(), "hash", root(), "", 0, 0));
    ASSERT_TRUE(nodeStore->UpsertFile(top, rootNode, "top.txt", ver(), "hash", root(), "", 0, 0));
    ASSERT_TRUE(nodeStore->UpsertLink(linkNode, rootNode, "Shared", ver(), linked));
    for (auto folder : {"Docs", "Shared"}) ASSERT_TRUE(pfs::MkdirAll(at(folder)));
    ASSERT_TRUE(pfs::WriteFile(at("top.txt"), "t"));
    ASSERT_TRUE(pfs::MkdirAll(at("Unknown Folder")));
  }
  // The variable belongs to the whole process and would otherwise carry over into later tests.
  void TearDown() override {
    ::unsetenv("ZEMBRIX_DRIVE_ROOT_DIR");
    BroughtUpUser::TearDown();
  }
  static std::string at(std::string_view name) { return std::string(kSyncRoot) + "\\" + std::string(name); }

  ID rootNode;
  // GoogleTest builds a new fixture object for each test, so the ids are fresh each time. linked
  // is the collection that the link points to, not a node in the store.
  ID docs = *collection::NewID(), deep = *collection::NewID(), stash = *collection::NewID(),
     stashCap = *collection::NewID(), file = *collection::NewID(), top = *collection::NewID(),
     linkNode = *collection::NewID(), linked = *collection::NewID();
};

TEST_F(LocalNodeInfo, ACollectionsRecordsComeInThreeListsWithTheirKeysLeavingOutStash) {
  auto info = GetLocalNodesInfo(*user, dc());
  ASSERT_TRUE(info) << info.error().message();
  std::set<std::string> dirs, files, links;
  for (const auto& d : info->LocalDirNodes) dirs.insert(d.Node.Name);
  // Files are collected by path, which shows that the full path is built from the store: a.txt is
  // never written to disk here.
  for (const auto& f : info->LocalFileNodes) files.insert(f.Path);
  for (const auto& l : info->LocalLinkNodes) links.insert(l.Node.Name);
  // Names are looked up one by one, so further directory records, such as one for the root, do not
  // disturb the test.
  EXPECT_TRUE(dirs.contains("Docs") && dirs.contains("Deep") && dirs.contains("Stash"));
  EXPECT_FALSE(dirs.contains("stash"));
  EXPECT_EQ(files, (std::set<std::string>{at("Docs\\Deep\\a.txt"), at("top.txt")}));
  EXPECT_EQ(links, (std::set<std::string>{"Shared"}));
  const json j = *info;
  EXPECT_EQ(j["CollUUID"], dc().UUID());
  const auto& link = j["LocalLinkNodes"][0];
  EXPECT_TRUE(link.contains("store_node") && link.contains("path") && link.contains("store_link"));
  EXPECT_TRUE(j["LocalFileNodes"][0].contains("store_file"));
  EXPECT_TRUE(j["LocalDirNodes"][0].contains("store_dir"));

  // An empty list is still there, as [].
  const json none = LocalNodesInfo{"x", {}, {}, {}};
  EXPECT_EQ(none["LocalLinkNodes"], json::array());

  // Without its running syncer the default collection's store is not opened from disk.
  {
    // Taking the stores away makes the default collection look as if it had no running syncer. The
    // block ends before the next query so that the manager's lock is free again.
    std::lock_guard lock(manager->mu);
    manager->nodeStores.clear();
  }
  auto refused = GetLocalNodesInfo(*user, dc());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to retrieve node store from default collection: failed to retrieve syncer");
}

TEST_F(LocalNodeInfo, ANodeTwoLevelsDownHasTheRootAndItsParentAsAncestors) {
  auto info = GetLocalNodeInfoWithAncestors(*user, dc(), file);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Path, at("Docs\\Deep\\a.txt"));
  // The root, Docs and Deep; the node itself is not among its ancestors.
  ASSERT_EQ(info->Ancestors.size(), 3u);
  EXPECT_EQ(info->Ancestors[0].ID, rootNode);
  EXPECT_EQ(info->Ancestors[1].ID, docs);
  EXPECT_EQ(info->Ancestors[2].ID, deep);
  EXPECT_EQ(info->File.Hash, "hash");
  auto atRoot = GetLocalNodeInfoWithAncestors(*user, dc(), rootNode);
  ASSERT_TRUE(atRoot) << atRoot.error().message();
  // The root's path consists of the root alone, so nothing is left once the node itself is
  // dropped.
  EXPECT_EQ(json(*atRoot)["Ancestors"], json::array());
}

TEST_F(LocalNodeInfo, AFoldersEntriesJoinTheirNodesAndAnUnknownEntryIsAFileWithZeroIds) {
  auto records = GetDashboardNodes(*user, kSyncRoot);
  ASSERT_TRUE(records) << records.error().message();
  // The workers append in no fixed order, so the records are looked up by name. Parsing the
  // marshalled text means the checks apply to the JSON that is really written.
  std::map<std::string, json> byName;
  for (const auto& r : *records) byName[r.Name] = json::parse(r.MarshalJSON());
  ASSERT_TRUE(byName.contains("Docs") && byName.contains("Shared") && byName.contains("top.txt") &&
              byName.contains("Unknown Folder"));
  EXPECT_EQ(byName["Docs"]["type"], "Directory");
  EXPECT_EQ(byName["Docs"]["coll_id"], dc().UUID());
  EXPECT_EQ(byName["Docs"]["node_id"], docs.UUID());
  EXPECT_TRUE(byName["Docs"]["local_node_info"].contains("store_dir"));
  // A link carries the id of the linked collection, where Docs carries that of the folder's own
  // collection.
  EXPECT_EQ(byName["Shared"]["coll_id"], linked.UUID());
  EXPECT_EQ(byName["top.txt"]["type"], "File");
  const auto& unknown = byName["Unknown Folder"];
  // It is a directory on disk, but an entry without a node is always given as "File".
  EXPECT_EQ(unknown["type"], "File");
  EXPECT_EQ(unknown["coll_id"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(unknown["node_id"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(unknown["entry_state_tracker"], json::object());
  std::vector<std::string> keys;
  for (auto it = byName["Docs"].begin(); it != byName["Docs"].end(); ++it) keys.push_back(it.key());
  // The seven are user_root, name, type, coll_id, node_id, entry_state_tracker and
  // local_node_info.
  EXPECT_EQ(keys.size(), 7u);
}

// The home folder holds a folder by whole path elements: a sibling whose name merely begins
// with the home folder's is outside.
TEST_F(LocalNodeInfo, AFolderOutsideTheHomeFolderIsRefusedBeforeAnyStoreIsOpened) {
  // The folder is really there, so the refusal cannot come from a missing folder. Compared as
  // plain text, "Z:\syncx" would begin with "Z:\sync" and pass.
  ASSERT_TRUE(pfs::MkdirAll("Z:\\syncx"));
  for (const auto* outside : {"Z:\\root", "Z:\\syncx"}) {
    auto refused = GetDashboardNodes(*user, outside);
    ASSERT_FALSE(refused) << outside;
    // This text comes from the check made before the folder is read, so no later step has run.
    EXPECT_EQ(refused.error().message(), "directory path is not in the home directory") << outside;
  }
}

}  // namespace
}  // namespace zx::webfetch
