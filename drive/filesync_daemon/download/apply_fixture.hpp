#pragma once

// For the tests of applying server state: alice's collection on the stand-in, written by her
// client and applied into an empty local folder with real stores and a tracker.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/test_stale_tree.hpp"
#include "drive/filesync_daemon/download/snapshot.hpp"
#include "drive/filesync_daemon/download/test_support.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "drive/filesync_daemon/fsutil/linkinfo.hpp"
#include "proto/collections.pb.h"

namespace zx::download::testing {

using csclient::testing::NewTestID;
using csclient::testing::NewTestVer;
using collection::Version;
namespace pfs = platform::fs;

struct TrackingConfig final : syncstatetracker::StateTrackingConfig {
  std::string user, root;
  std::shared_ptr<const collection::CollectionV1> coll;
  std::string GetUserID() const override { return user; }
  std::string GetUserRoot() const override { return root; }
  std::shared_ptr<const collection::CollectionV1> GetDefaultCollection() const override { return coll; }
};

inline std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A server entry as the test made it.
struct Made {
  ID id, parent;
  Version version;
  std::string key;  // a folder's key
};

// Alice's collection on the stand-in, written by one client and applied by the applier into
// an empty local folder with real stores and a tracker; beside it her protocol-2 collection
// "Shared" (the root node and d1 below it), applied on demand into a folder of its own.
class Applying : public csclient::testing::StaleTreeFixture {
 public:
  static inline const std::string kTag{fsutil::kTagFileName};
  // The protocol-2 collection's own helpers beside the ones below.
  using StaleTreeFixture::mkdir;
  using StaleTreeFixture::upload;

 protected:
  void SetUp() override {
    StaleTreeFixture::SetUp();
    if (HasFatalFailure()) return;
    dirs.WriteTag(collID);
    openStore();
    auto config = std::make_shared<TrackingConfig>();
    config->user = alice->GetUserID();
    config->root = dirs.syncRoot;
    config->coll = coll;
    tracker = syncstatetracker::NewEntryStateTracker(config);
    ASSERT_TRUE(pfs::MkdirAll(tempDir));
  }
  void TearDown() override {
    if (tracker) tracker->Stop();
    if (store) (void)store->Close();
    if (v2Store) (void)v2Store->Close();
    StaleTreeFixture::TearDown();
  }
  void openStore() {
    auto s = appdata::NewSyncStore(dirs.dataDir, alice->GetUserID(), "device-0123456789-a", *coll, dirs.syncRoot);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
  }

  Made mkdir(const Made& parent, const std::string& name) {
    Made d{NewTestID(), parent.id, NewTestVer(), *collection::NewFileKey(alice->GetUserID())};
    auto reader = keys->ReaderKey(-1);
    auto ok = alice->CreateDir(collID.view(), &*reader, writeKeys, parent.id.view(), "", parent.key, name, d.id.view(),
                               d.version.view(), d.key);
    EXPECT_TRUE(ok) << ok.error().message();
    return d;
  }
  Made upload(const Made& parent, const std::string& name, const std::string& content) {
    Made f{NewTestID(), parent.id, NewTestVer(), ""};
    auto cancel = with_cancel(Context::background());
    auto src = fsutil::FileSource::FromBytes(content);
    auto ok = csclient::CreateFileWithUploadBlocks(cancel, *alice, collID.view(), f.id.view(), *keys->ReaderKey(-1),
                                                   writeKeys, parent.id.view(), "", f.version.view(), parent.key, name,
                                                   src, "t", "", nullptr);
    EXPECT_TRUE(ok) << ok.error().message();
    return f;
  }
  void update(Made& f, const std::string& content) {
    auto cancel = with_cancel(Context::background());
    auto src = fsutil::FileSource::FromBytes(content);
    auto blockIDs = alice->UploadFileBlocks(cancel, collID.view(), *keys->ReaderKey(-1), writeKeys, src,
                                            static_cast<std::int64_t>(content.size()), 2 * 1024 * 1024, "t", nullptr);
    ASSERT_TRUE(blockIDs) << blockIDs.error().message();
    Version next = NewTestVer();
    auto ok = alice->UpdateFile(collID.view(), writeKeys, f.id.view(), f.version.view(), next.view(), *blockIDs, "");
    ASSERT_TRUE(ok) << ok.error().message();
    f.version = next;
  }
  void rename(Made& e, ::collection::FSType type, const std::string& name) {
    Version next = NewTestVer();
    auto ok = alice->RenameID(*coll, e.parent, e.id, e.version, type, name, next);
    ASSERT_TRUE(ok) << ok.error().message();
    e.version = next;
  }
  void move(Made& e, ::collection::FSType type, const std::string& name, const Made& to) {
    Version next = NewTestVer();
    auto ok = alice->MoveID(*coll, e.parent, e.id, name, e.version, type, to.id, next);
    ASSERT_TRUE(ok) << ok.error().message();
    e.version = next;
    e.parent = to.id;
  }
  void remove(const Made& e) {
    auto ok = alice->Delete(writeKeys, collID.view(), e.id.view(), e.version.view());
    ASSERT_TRUE(ok) << ok.error().message();
  }

  FSSnapshotSettings settings() {
    FSSnapshotSettings s;
    s.collRoot = dirs.syncRoot;
    s.store = store.get();
    s.tracker = tracker.get();
    s.trace = "t";
    s.shouldSyncedToLocalDeviceFS = shouldSync;
    s.stopASyncerFunc = stopSyncer;
    return s;
  }
  // Applies the collection's pages of three entries each from the cursor; the first failure.
  Status applyPages(const collection::CollectionI& c, collection::SnapshotSeqCursor& cursor) {
    auto snap = NewFSSnapshot(Context::background(), alice->GetUserID(), dirs.syncRoot, tempDir, keys->ReaderKeys,
                              settings());
    std::vector<csclient::SnapshotRequestOption> small = {[](csclient::snapshotRequestOptions& o) {
      if (o.req) o.req->mutable_snapshot()->set_limit(3);
    }};
    Status first;
    for (int pages = 0; pages < 100; ++pages) {
      auto page = alice->SnapshotPageDefaultLimit(collID, std::nullopt, cursor, *keys, true, false, false, small);
      if (!page) return fail(page.error());
      auto indexed = collection::Index(page->get(), alice->GetUserID());
      SyncSnapshotOptions opts;
      opts.trace = "t";
      if (auto st = SyncSnapshot(*alice, c, indexed, *snap, *store, opts); !st && first) first = st;
      ++pagesApplied;
      cursor = {indexed.CursorSeq, indexed.CursorSubseq};
      if (!*page || !(*page)->has_more()) break;
    }
    return first;
  }
  Status applyAll() { return applyPages(*coll, cursor); }

  // The protocol-2 collection's folder, its tag file and its node store.
  void openV2Store() { openLinkedStore(*v2, v2Local, v2Store); }
  // A linked collection's folder, its tag file and its node store.
  void openLinkedStore(const collection::CollectionI& c, const std::string& folder,
                       std::unique_ptr<appdata::SyncStoreI>& out) {
    ASSERT_TRUE(pfs::MkdirAll(folder));
    auto tag = fsutil::EncodeLinkInfo(fsutil::LinkInfo{c.GetID(), appdata::testing::MakeID(3)});
    ASSERT_TRUE(tag && pfs::WriteFile(pfs::Join(folder, kTag), *tag));
    auto s = appdata::NewSyncStore(dirs.dataDir, alice->GetUserID(), "device-0123456789-a", c, folder);
    ASSERT_TRUE(s) << s.error().message();
    out = std::move(*s);
  }
  // Applies every page of the protocol-2 collection from the start; the first failure.
  Status applyV2() {
    FSSnapshotSettings s = settings();
    s.collRoot = v2Local;
    s.store = v2Store.get();
    auto snap = NewFSSnapshot(Context::background(), alice->GetUserID(), dirs.syncRoot, tempDir, {}, s);
    collection::SnapshotSeqCursor at;
    Status first;
    for (int pages = 0; pages < 100; ++pages) {
      auto page = alice->SnapshotPageDefaultLimit(v2ID, std::nullopt, at, *v2->Keys, false, false, false);
      if (!page) return fail(page.error());
      auto indexed = collection::Index(page->get(), alice->GetUserID());
      SyncSnapshotOptions opts;
      opts.trace = "t";
      if (auto st = SyncSnapshot(*alice, *v2, indexed, *snap, *v2Store, opts); !st && first) first = st;
      at = {indexed.CursorSeq, indexed.CursorSubseq};
      if (!*page || !(*page)->has_more()) break;
    }
    return first;
  }
  std::string localV2(const std::string& rel) const { return v2Local + "\\" + rel; }

  // Relative path to content ("/" for a folder) of everything below the sync root; a tag file
  // shows as "tag:" and the UUID of the collection it names (its uid is new with every tag).
  std::map<std::string, std::string> localTree() {
    std::map<std::string, std::string> out;
    const auto root = std::filesystem::path(*pfs::ToNative(dirs.syncRoot));
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      auto rel = std::filesystem::relative(e.path(), root).string();
      if (e.is_directory()) {
        out[rel] = "/";
      } else {
        std::ifstream in(e.path(), std::ios::binary);
        std::string content(std::istreambuf_iterator<char>(in), {});
        if (e.path().filename() == kTag) {
          auto tag = fsutil::DecodeLinkInfo(content);
          content = tag ? "tag:" + tag->CollID.UUID() : "bad tag";
        }
        out[rel] = std::move(content);
      }
    }
    return out;
  }
  std::string local(const std::string& rel) const { return dirs.syncRoot + "\\" + rel; }

  LocalDirs dirs;
  std::string tempDir = "C:\\tmp";
  std::unique_ptr<appdata::SyncStoreI> store;
  std::unique_ptr<syncstatetracker::EntryStateTracker> tracker;
  ShouldSyncedToLocalDeviceFSFunc shouldSync;
  StopASyncerFunc stopSyncer;
  collection::SnapshotSeqCursor cursor;
  int pagesApplied = 0;
  std::string v2Local = dirs.syncRoot + "\\V2";
  std::unique_ptr<appdata::SyncStoreI> v2Store;
  Made top() const { return Made{root, {}, rootVer, rootKey}; }
};

}  // namespace zx::download::testing
