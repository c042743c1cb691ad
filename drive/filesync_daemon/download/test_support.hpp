#pragma once

// For the tests of the download side: a protocol-1 collection with a real node store in a sync
// root (root R; folders A and A\B; a file A\B\f.txt; a link L under R), its sync-tree store,
// and an in-memory sync map standing in for the syncer's.

#include <gtest/gtest.h>

#include <memory>
#include <unordered_map>

#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"
#include "drive/filesync_daemon/appdata/test_support.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/download/sync_state.hpp"

namespace zx::download::testing {

using appdata::testing::MakeID;
using appdata::testing::MakeVersion;

// The syncer's map of status and next-sync nodes, with the functions handed to the download side.
struct SyncMap {
  std::unordered_map<ID, StatusNode> status;
  std::unordered_map<ID, std::shared_ptr<SyncTreeNode>> next;

  IsStatusNodeFunc IsStatus() {
    return [this](const ID& id) -> std::optional<StatusNode> {
      auto it = status.find(id);
      if (it == status.end()) return std::nullopt;
      return it->second;
    };
  }
  IsNextStatusNodeFunc IsNext() {
    return [this](const ID& id) -> std::shared_ptr<SyncTreeNode> {
      auto it = next.find(id);
      return it == next.end() ? nullptr : it->second;
    };
  }
  UpdateSyncMapFunc Update() {
    return [this](const ID& id, std::optional<StatusNode> sn, bool isNext) {
      if (isNext) {
        if (sn) next[id] = sn->SyncTreeNode;
        else next.erase(id);
      } else {
        if (sn) status[id] = *sn;
        else status.erase(id);
      }
    };
  }
};

inline std::shared_ptr<SyncTreeNode> Rule(const ID& id, const ID& parent, SyncType type,
                                          ::collection::FSType fsType = static_cast<::collection::FSType>(1),
                                          SyncType linked = SyncType::INHERITED) {
  auto n = std::make_shared<SyncTreeNode>();
  n->ID = id;
  n->ParentID = parent;
  n->FStype = fsType;
  n->SyncType = type;
  n->SyncLinkedCollection = linked;
  return n;
}

// A data folder and a sync root with its tag file on a volume C: of their own, for fixtures
// that cannot derive from the stores' own fixture.
struct LocalDirs {
  LocalDirs() {
    std::filesystem::create_directories(dir / "C");
    platform::fs::MapVolume("C:", dir / "C");
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
  }
  ~LocalDirs() {
    platform::fs::ClearFaults();
    platform::fs::UnmapVolume("C:");
    ::unsetenv("LOCALAPPDATA");
  }
  void WriteTag(const ID& collID) const {
    ASSERT_TRUE(platform::fs::MkdirAll(syncRoot));
    auto bytes = fsutil::EncodeLinkInfo(fsutil::LinkInfo{collID, MakeID(2)});
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(platform::fs::WriteFile(platform::fs::Join(syncRoot, fsutil::kTagFileName), *bytes));
  }

  zx::testing::TestDir dir{"zx_download"};
  std::string dataDir = "C:\\data";
  std::string syncRoot = "C:\\Users\\Ann\\Sync";
};

class LocalStoresFixture : public appdata::testing::StoreFixture {
 protected:
  void SetUp() override {
    coll.ID = collID;
    coll.RootDirInfo = std::make_shared<collection::RootDirInfo>();
    coll.RootDirInfo->ID = root;
    coll.RootDirInfo->Version = MakeVersion(1);
    coll.RootDirInfo->Key = "root-key";
    auto s = appdata::NewSyncStore(dataDir, userID, "device-0123456789-a", coll, syncRoot);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    ASSERT_TRUE(store->UpsertDir(a, root, "A", MakeVersion(2), "ka", root, ""));
    ASSERT_TRUE(store->UpsertDir(b, a, "B", MakeVersion(3), "kb", root, ""));
    ASSERT_TRUE(store->UpsertFile(f, b, "f.txt", MakeVersion(4), "h", root, "", 1, 0));
    ASSERT_TRUE(store->UpsertLink(link, root, "L", MakeVersion(5), MakeID(60)));
    auto t = appdata::NewSyncTreeStore(dataDir, userID, coll);
    ASSERT_TRUE(t) << t.error().message();
    tree = std::move(*t);
  }
  void TearDown() override {
    if (tree) (void)tree->Close();
    if (store) (void)store->Close();
  }

  collection::CollectionV1 coll;
  ID root = MakeID(30), a = MakeID(31), b = MakeID(32), f = MakeID(33), link = MakeID(34);
  std::unique_ptr<appdata::SyncStoreI> store;
  std::unique_ptr<appdata::SyncTreeStore> tree;
  SyncMap map;
};

}  // namespace zx::download::testing
