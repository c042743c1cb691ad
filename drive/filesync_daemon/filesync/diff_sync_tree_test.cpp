#include "drive/filesync_daemon/filesync/diff_sync_tree.hpp"

#include <gtest/gtest.h>

#include "common/winpath.hpp"
#include "drive/filesync_daemon/download/test_support.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "platform/fs/fs.hpp"

namespace zx::filesync {
namespace {

namespace pfs = platform::fs;
using download::testing::LocalStoresFixture;

// The stored tree (R; A, A\B, A\B\f.txt; link folder L) on disk, walked as a syncer walks it.
class Unsynced : public LocalStoresFixture {
 protected:
  void SetUp() override {
    LocalStoresFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pfs::MkdirAll(p("A\\B")));
    ASSERT_TRUE(pfs::WriteFile(p("A\\B\\f.txt"), "stored"));
    ASSERT_TRUE(pfs::MkdirAll(p("L")));
    ASSERT_TRUE(store->UpsertFile(f, b, "f.txt", appdata::testing::MakeVersion(4), *osutil::FileHash(p("A\\B\\f.txt")),
                                  root, "", 1, 0));
  }
  std::string p(const std::string& rel) const { return syncRoot + "\\" + rel; }

  std::set<std::string> walk(bool isDriveRoot = true, Status* err = nullptr) {
    auto out = getUnsyncedLocalChanges(
        syncRoot, collID, &roots, [this](std::string_view path) { return store->GetNodeFromPath(path); },
        [this](const ID& id) { return store->GetNodeChildren(id); },
        [this](const ID& id) -> std::pair<SyncType, Status> {
          if (auto it = types.find(id); it != types.end()) return it->second;
          return {SyncType::ON, {}};
        },
        [](const ID&) { return std::pair{SyncType::UNKNOWN, false}; }, isDriveRoot, userID, "t");
    EXPECT_EQ(out.changes.Source, watcher::Source::UnsyncedItems);
    std::set<std::string> paths;
    for (const auto& [path, ev] : out.changes.Events) {
      EXPECT_EQ(ev.Path, path);
      EXPECT_EQ(ev.Action, watcher::Op::Create);
      paths.insert(*winpath::rel(syncRoot, path));
    }
    if (err) *err = out.err;
    return paths;
  }

  RootPaths roots;
  std::unordered_map<ID, std::pair<SyncType, Status>> types;
};

TEST_F(Unsynced, OnlyWhatTheStoreDoesNotKnowIsReported) {
  EXPECT_TRUE(walk().empty());  // all stored, the root included but never reported

  ASSERT_TRUE(pfs::MkdirAll(p("n")));
  ASSERT_TRUE(pfs::WriteFile(p("n\\a.txt"), "a"));
  ASSERT_TRUE(pfs::WriteFile(p("A\\desktop.ini"), "x"));
  ASSERT_TRUE(pfs::MkdirAll(p("A\\thumbs.db")));
  ASSERT_TRUE(pfs::WriteFile(p("A\\thumbs.db\\inside.txt"), "x"));
  ASSERT_TRUE(pfs::WriteFile(p("A\\B\\F.TXT.bak"), "x"));
  ASSERT_TRUE(pfs::WriteFile(p("L\\in-link.txt"), "x"));
  roots.Store(p("L"), appdata::testing::MakeID(60));
  EXPECT_EQ(walk(), (std::set<std::string>{"n", "n\\a.txt", "A\\thumbs.db\\inside.txt", "A\\B\\F.TXT.bak"}));
  // Another syncer's root is walked only when this is not the drive root.
  EXPECT_TRUE(walk(false).contains("L\\in-link.txt"));
}

TEST_F(Unsynced, OffAndPendingFoldersAreSkippedAndAMissingStoredChildIsOnlyLogged) {
  ASSERT_TRUE(pfs::WriteFile(p("A\\new.txt"), "x"));
  ASSERT_TRUE(pfs::WriteFile(p("A\\B\\new.txt"), "x"));
  types[b] = {SyncType::OFF, {}};
  EXPECT_EQ(walk(), (std::set<std::string>{"A\\new.txt"}));
  types[a] = {SyncType::ON, fail(download::ErrNodeHasPendingSyncUpdate)};
  EXPECT_TRUE(walk().empty());
  // Another failure of the query does not stop the walk.
  types[a] = {SyncType::ON, fail("sync-tree store unreadable")};
  types.erase(b);
  EXPECT_EQ(walk(), (std::set<std::string>{"A\\new.txt", "A\\B\\new.txt"}));

  ASSERT_TRUE(pfs::Remove(p("A\\B\\f.txt")));
  EXPECT_EQ(walk(), (std::set<std::string>{"A\\new.txt", "A\\B\\new.txt"}));
}

TEST_F(Unsynced, AnUnreadableFolderEndsTheWalkWithWhatWasFound) {
  ASSERT_TRUE(pfs::WriteFile(p("0-first.txt"), "x"));
  ASSERT_TRUE(pfs::WriteFile(p("A\\B\\new.txt"), "x"));
  pfs::InjectFault("readdir", p("A\\B"), 5);
  Status err;
  auto found = walk(true, &err);
  EXPECT_FALSE(err);
  EXPECT_TRUE(found.contains("0-first.txt"));
  EXPECT_FALSE(found.contains("A\\B\\new.txt"));
}

TEST_F(Unsynced, WhatAStopWouldLoseIncludesEditsNeverSent) {
  ASSERT_TRUE(pfs::WriteFile(p("A\\local-only.txt"), "x"));
  ASSERT_TRUE(pfs::WriteFile(p("L\\in-link.txt"), "x"));
  roots.Store(p("L"), appdata::testing::MakeID(60));
  auto lookup = [this](std::string_view path) { return store->GetNodeFromPath(path); };
  auto hash = [this](const ID& id) -> Result<std::string> {
    auto file = store->GetFile(id);
    if (!file) return fail(file.error());
    return file->Hash;
  };
  auto found = detectUnsyncedLocalChanges(syncRoot, true, lookup, &roots, hash);
  ASSERT_TRUE(found.err);
  EXPECT_EQ(found.paths, (std::set<std::string>{p("A\\local-only.txt")}));

  ASSERT_TRUE(pfs::WriteFile(p("A\\B\\f.txt"), "edited here, never sent"));
  found = detectUnsyncedLocalChanges(syncRoot, true, lookup, &roots, hash);
  EXPECT_EQ(found.paths, (std::set<std::string>{p("A\\local-only.txt"), p("A\\B\\f.txt")}));
}

}  // namespace
}  // namespace zx::filesync
