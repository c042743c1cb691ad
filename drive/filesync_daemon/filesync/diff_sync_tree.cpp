#include "drive/filesync_daemon/filesync/diff_sync_tree.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "drive/filesync_daemon/download/sync_state.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/util/names.hpp"
#include "drive/filesync_daemon/watcher/filter.hpp"
#include "platform/fs/fs.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

namespace pfs = platform::fs;

namespace {

bool InOtherSyncersRoot(const RootPaths* exclusionPaths, std::string_view path) {
  if (!exclusionPaths) return false;
  for (const auto& [root, id] : exclusionPaths->Snapshot())
    if (path == root || util::IsDescendant(path, root)) return true;
  return false;
}

// A folder's entries in ascending byte order of their names.
Result<std::vector<pfs::FileInfo>> Entries(std::string_view dir) {
  auto entries = pfs::ReadDir(dir);
  if (!entries) return fail(entries.error());
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return std::move(*entries);
}

class UnsyncedWalk {
 public:
  UnsyncedWalk(const RootPaths* exclusionPaths, const GetNodeFunc& getNode, const GetNodeChildrenFunc& getChildren,
               const GetNodeSyncStateFunc& syncState, const IsStatusNodeTypeFunc& isStatusNode, bool isDriveRoot,
               logging::Entry log)
      : exclusionPaths_(exclusionPaths),
        getNode_(getNode),
        getChildren_(getChildren),
        syncState_(syncState),
        isStatusNode_(isStatusNode),
        isDriveRoot_(isDriveRoot),
        log_(std::move(log)) {}

  Status visit(const std::string& path, const pfs::FileInfo& info, bool isRoot) {
    const bool isDir = info.is_dir && !info.is_symlink;
    if (!isRoot && watcher::DoNotUploadFilename(info.name)) return isDir ? enter(path) : Status{};
    if (isDriveRoot_ && isDir && InOtherSyncersRoot(exclusionPaths_, path)) return {};
    std::optional<ID> nodeID;
    if (auto cached = storeNodes_.find(path); cached != storeNodes_.end()) {
      nodeID = cached->second;
    } else {
      auto node = getNode_(path);
      if (!node) return fail(node.error());
      if (*node) nodeID = (*node)->ID;
    }
    if (!nodeID) {
      found.emplace(path, watcher::NewDriveEvent(watcher::Op::Create, path));
      return isDir ? enter(path) : Status{};
    }
    if (!isDir) return {};
    auto [type, err] = syncState_(*nodeID);
    if (type == SyncType::OFF || (!err && err.error().message() == download::ErrNodeHasPendingSyncUpdate.text))
      return {};
    auto entries = Entries(path);
    if (!entries) return fail(entries.error());
    auto children = getChildren_(*nodeID);
    if (!children) return fail(children.error());
    std::unordered_set<std::string_view> onDisk;
    onDisk.reserve(entries->size());
    for (const auto& e : *entries) onDisk.insert(e.name);
    for (const auto& [childID, name] : *children) {
      std::string childPath = pfs::Join(path, name);
      auto [own, hasRule] = isStatusNode_(childID);
      SyncType childType = hasRule ? own : (type == SyncType::PARTIAL ? SyncType::OFF : type);
      if (childType != SyncType::OFF && !onDisk.contains(name))
        log_.WithField("removePath", childPath)
            .WithField("removeID", childID.String())
            .WithField("SyncStatus", static_cast<int>(childType))
            .Info("");
      storeNodes_.insert_or_assign(std::move(childPath), childID);
    }
    return visitAll(path, *entries);
  }

  watcher::EventsMap found;

 private:
  Status enter(const std::string& path) {
    auto entries = Entries(path);
    if (!entries) return fail(entries.error());
    return visitAll(path, *entries);
  }
  Status visitAll(const std::string& dir, const std::vector<pfs::FileInfo>& entries) {
    for (const auto& e : entries)
      if (auto st = visit(pfs::Join(dir, e.name), e, false); !st) return st;
    return {};
  }

  const RootPaths* exclusionPaths_;
  const GetNodeFunc& getNode_;
  const GetNodeChildrenFunc& getChildren_;
  const GetNodeSyncStateFunc& syncState_;
  const IsStatusNodeTypeFunc& isStatusNode_;
  const bool isDriveRoot_;
  logging::Entry log_;
  std::unordered_map<std::string, ID> storeNodes_;
};

}  // namespace

UnsyncedLocalChanges getUnsyncedLocalChanges(std::string_view root, const ID& collID, const RootPaths* exclusionPaths,
                                             const GetNodeFunc& getNodeFunc,
                                             const GetNodeChildrenFunc& getNodeChildrenFunc,
                                             const GetNodeSyncStateFunc& getNodeSyncState,
                                             const IsStatusNodeTypeFunc& isStatusNode, bool isDriveRoot,
                                             std::string_view userID, std::string_view trace) {
  auto log = logging::UserField(userID).WithField("trace", std::string(trace));
  log.WithField("collID", collID.UUID()).WithField("root", std::string(root)).Info("get unsynced local changes");
  UnsyncedWalk walk(exclusionPaths, getNodeFunc, getNodeChildrenFunc, getNodeSyncState, isStatusNode, isDriveRoot,
                    log);
  UnsyncedLocalChanges out;
  const std::string rootPath(root);
  if (auto info = pfs::Lstat(rootPath); !info) {
    out.err = fail(info.error());
  } else {
    out.err = walk.visit(rootPath, *info, true);
  }
  walk.found.erase(rootPath);
  out.changes.Events = std::move(walk.found);
  out.changes.Source = watcher::Source::UnsyncedItems;
  return out;
}

namespace {

bool fileDiffersFromStored(const std::string& path, const ID& nodeID, const StoredHashFunc& storedHash) {
  auto stored = storedHash(nodeID);
  auto now = osutil::FileHash(path);
  return !stored || !now || *stored != *now;
}

Status Detect(const std::string& path, const pfs::FileInfo& info, bool isRoot, bool isDriveRoot,
              const GetNodeFunc& getNode, const RootPaths* exclusionPaths, const StoredHashFunc& storedHash,
              std::set<std::string>& found) {
  const bool isDir = info.is_dir && !info.is_symlink;
  const bool rejected = !isRoot && watcher::DoNotUploadFilename(info.name);
  if (isDriveRoot && isDir && !isRoot && InOtherSyncersRoot(exclusionPaths, path)) return {};
  if (!rejected) {
    auto node = getNode(path);
    if (!node) return fail(node.error());
    if (!*node) {
      found.insert(path);
    } else if (!isDir && (*node)->FStype == ::collection::FILE && storedHash) {
      // A stored file edited here and never sent is local work too.
      if (fileDiffersFromStored(path, (*node)->ID, storedHash)) found.insert(path);
    }
  }
  if (!isDir) return {};
  auto entries = Entries(path);
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries)
    if (auto st = Detect(pfs::Join(path, e.name), e, false, isDriveRoot, getNode, exclusionPaths, storedHash, found);
        !st)
      return st;
  return {};
}

}  // namespace

bool differsFromStore(const std::string& path, const GetNodeFunc& getNode, const StoredHashFunc& storedHash) {
  auto node = getNode(path);
  if (!node || !*node) return true;
  auto info = pfs::Lstat(path);
  if (!info) return true;
  const bool isDir = info->is_dir && !info->is_symlink;
  switch ((*node)->FStype) {
    case ::collection::FILE:
      return isDir || fileDiffersFromStored(path, (*node)->ID, storedHash);
    case ::collection::DIR:
      return !isDir;
    default:
      return false;
  }
}

DetectedUnsynced detectUnsyncedLocalChanges(std::string_view collRootDir, bool isDriveRoot,
                                            const GetNodeFunc& getNodeFunc, const RootPaths* exclusionPaths,
                                            const StoredHashFunc& storedHash) {
  DetectedUnsynced out;
  const std::string root(collRootDir);
  auto info = pfs::Lstat(root);
  if (!info) {
    out.err = fail(info.error());
    return out;
  }
  out.err = Detect(root, *info, true, isDriveRoot, getNodeFunc, exclusionPaths, storedHash, out.paths);
  return out;
}

}  // namespace zx::filesync
