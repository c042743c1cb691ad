#pragma once

// Applying the server's snapshot pages to a local folder: every live node of a page goes into
// the node store, and where this device keeps it, onto disk (folders, link folders with their
// tag file, files downloaded and checked before they are moved into place). Local work is
// never overwritten or deleted: every change goes through the file-system helper, which moves
// what stands in the way aside as a conflict copy.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/download/sync_state.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"

namespace collection {
class FSMessage_File;
}  // namespace collection

namespace zx::csclient {
class CSClientI;
class DataBlockReader;
}  // namespace zx::csclient

namespace zx::download {

// An entry's name had to be changed on the server to one that Windows can hold.
inline constexpr ErrorKind ErrNotSafeName{"fs name contains invalid characters"};
// Given once the rewrapped keys of a stale read-key node are uploaded.
inline constexpr ErrorKind ErrNeedRewrap{"node needs rewrap"};

// The blocks of a file version, through the server client's block download.
struct BlockDownloader {
  collection::PermissionRoleKey readerKeys;
  ID collID;
  csclient::CSClientI* client = nullptr;

  // tempParent: the folder of the file layer that the download's temporary folder goes into
  // (empty: the system's temporary folder).
  std::unique_ptr<csclient::DataBlockReader> Download(const Context& ctx, const ::collection::FSMessage_File& file,
                                                      std::string trace, std::string_view tempParent = {}) const;
};

using StopASyncerFunc = std::function<Status(const ID& collID, std::string_view root, std::string_view trace)>;
using ShouldPathSyncLocallyFunc = std::function<SyncAnswer(std::string_view path)>;
using RestorePathFunc = std::function<Status(std::string_view path)>;
using ShouldSyncedToLocalDeviceFSFunc = std::function<SyncAnswer(const ID& collID, const ID& nodeID)>;

struct FSSnapshotSettings {
  std::string collRoot;
  appdata::SyncStoreI* store = nullptr;
  std::shared_ptr<const BlockDownloader> blockStore;
  syncstatetracker::IEntryStateTracker* tracker = nullptr;
  StopASyncerFunc stopASyncerFunc;
  ShouldPathSyncLocallyFunc shouldPathSyncLocally;
  RestorePathFunc restorePathFunc;
  std::string trace;
  bool resyncMode = false;
  ShouldSyncedToLocalDeviceFSFunc shouldSyncedToLocalDeviceFS;
  appdata::SyncTreeStore* syncTreeStore = nullptr;
  UpdateSyncMapFunc updateSyncMap;
  IsStatusNodeFunc isStatusNode;
  IsNextStatusNodeFunc isNextStatusNode;
};

// What one pass writes through: the local folder, the node store and the tracker.
class FSSnapshot {
 public:
  FSSnapshot(Context ctx, std::string userID, std::string userRoot, std::string tempDir,
             collection::PermissionRoleKey readerKeys, FSSnapshotSettings settings);

  Context ctx;
  std::string userRoot;
  std::string userID;
  std::string collRoot;
  std::string tempDir;
  collection::PermissionRoleKey readerKeys;
  FSSnapshotSettings settings;
};

std::unique_ptr<FSSnapshot> NewFSSnapshot(Context ctx, std::string userID, std::string userRoot, std::string tempDir,
                                          collection::PermissionRoleKey readerKeys, FSSnapshotSettings settings);

// A file's content downloaded before its page is applied (the files of the notifications queued
// behind the one in hand): a checked plaintext lying beside the files, with its hash, taken only
// when the page places that very version; removed with this record when never taken.
struct FetchedBlocks {
  ID id;
  collection::Version version;
  std::string plaintext;
  std::string hash;

  FetchedBlocks() = default;
  FetchedBlocks(ID id, collection::Version version, std::string plaintext, std::string hash);
  FetchedBlocks(FetchedBlocks&& other) noexcept;
  FetchedBlocks& operator=(FetchedBlocks&& other) noexcept;
  ~FetchedBlocks();
};

// The blocks of a file version as they can be fetched before the file is applied: keys still
// wrapped for a past maintainer fail here, the download in order rewraps them.
Result<BlockDownloader> BlocksWithoutRewrap(const FSSnapshot& snap, csclient::CSClientI& client,
                                            const collection::CollectionI& coll, const ::collection::FSMessage_File& file);

// Options of one page; functions and stores given here take the place of the snapshot's.
struct SyncSnapshotOptions {
  ID startNodeID;  // zero: the collection root
  syncstatetracker::IEntryStateTracker* tracker = nullptr;
  ShouldSyncedToLocalDeviceFSFunc shouldSyncedToLocalDeviceFS;
  appdata::SyncTreeStore* syncTreeStore = nullptr;
  std::string trace;
  bool firstLoad = false;
  const Cancellable* trackerFill = nullptr;
  UpdateSyncMapFunc updateSyncMap;
  IsStatusNodeFunc isStatusNode;
  IsNextStatusNodeFunc isNextStatusNode;
  // Encrypted names already at hand (a notification carries its entry's), by entry id.
  std::unordered_map<ID, std::string> names;
  // Downloads already under way for files of the page, by entry id.
  std::unordered_map<ID, FetchedBlocks>* fetched = nullptr;
};

// Applies one page, parents before children. Entries that had to be renamed on the server end
// the page with ErrNotSafeName once the rest is applied.
Status SyncSnapshot(csclient::CSClientI& client, const collection::CollectionI& coll,
                    const collection::IndexedSnapshot& page, FSSnapshot& snapshot, appdata::SyncStoreI& store,
                    const SyncSnapshotOptions& options);

// Applies the server's snapshot pages of one folder from the start until the cursor stops
// moving; the first failure (the server client's error for a failed "SNAPSHOT" request).
Status ApplyDirPages(const Context& ctx, csclient::CSClientI& client, const collection::CollectionI& coll,
                     const ID& dirID, FSSnapshot& snapshot, appdata::SyncStoreI& store,
                     const SyncSnapshotOptions& options);

// A name Windows keeps as it stands, made from one it would not: faulty characters become "_",
// a trailing dot or blank is replaced, a device name gets a leading "_".
std::string SafeName(std::string_view name);

// Marks every stored path of the collection (or of one subtree) that this device keeps as
// synced; then ends trackerFill, when given.
void FillEntryStateTracker(const collection::CollectionI& coll, appdata::SyncStoreI& store,
                           syncstatetracker::IEntryStateTracker& tracker, std::string_view trace,
                           const Cancellable* trackerFill, const std::optional<ID>& startDirID,
                           const IsStatusNodeFunc& isStatusNode, const IsNextStatusNodeFunc& isNextStatusNode,
                           std::string_view userID);

// Creates the directory's folder and applies its snapshot pages into it until the cursor stops
// moving, then fills the tracker for it.
Status SyncON(const Context& ctx, std::string_view userID, std::string_view userRoot, std::string_view syncerRoot,
              std::string_view tempDir, bool resync, csclient::CSClientI& client,
              syncstatetracker::IEntryStateTracker* entryStateTracker, const ID& dirID, const ID& collID,
              std::string_view nodePath, const collection::CollectionI& coll, appdata::SyncStoreI& store,
              const ShouldSyncedToLocalDeviceFSFunc& shouldSyncedToLocalDeviceFS, appdata::SyncTreeStore* syncStore,
              const UpdateSyncMapFunc& updateSyncMap, const IsStatusNodeFunc& isStatusNode,
              const IsNextStatusNodeFunc& isNextStatusNode, std::string_view trace);

}  // namespace zx::download
