#pragma once

// Local items that the node store does not know: the walk that finds what never reached the
// server, so that it can be queued (a rescan) or rescued (a syncer's stop).

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/concurrent_map.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/records.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/watcher/event.hpp"

namespace zx::filesync {

using collection::ID;
using collection::SyncType;

// The manager's table of linked-collection roots: local folder to collection id.
using RootPaths = ConcurrentMap<std::string, ID>;

using GetNodeFunc = std::function<Result<std::optional<appdata::StoreNode>>(std::string_view path)>;
using GetNodeChildrenFunc = std::function<Result<std::unordered_map<ID, std::string>>(const ID& nodeID)>;
// The node's sync type on this device, with the failure of the query beside it.
using GetNodeSyncStateFunc = std::function<std::pair<SyncType, Status>(const ID& nodeID)>;
// The type of the node's own rule and true, else UNKNOWN and false.
using IsStatusNodeTypeFunc = std::function<std::pair<SyncType, bool>(const ID& nodeID)>;

// What a walk found, even when it stopped on a failure.
struct UnsyncedLocalChanges {
  watcher::FSEvents changes;  // Create events, Source UnsyncedItems
  Status err;
};

// Every entry below root that is not stored, not rejected by the upload filter, not inside
// another syncer's root (for the drive root) and not below a folder that is OFF or has a rule
// update pending; the root itself is never reported.
UnsyncedLocalChanges getUnsyncedLocalChanges(std::string_view root, const ID& collID, const RootPaths* exclusionPaths,
                                             const GetNodeFunc& getNodeFunc,
                                             const GetNodeChildrenFunc& getNodeChildrenFunc,
                                             const GetNodeSyncStateFunc& getNodeSyncState,
                                             const IsStatusNodeTypeFunc& isStatusNode, bool isDriveRoot,
                                             std::string_view userID, std::string_view trace);

struct DetectedUnsynced {
  std::set<std::string> paths;
  Status err;
};

// The stored hash of a file node.
using StoredHashFunc = std::function<Result<std::string>(const ID& nodeID)>;

// True when the item at path is local work the store has not seen: no node, a node whose item
// is gone here or changed its kind, or a stored file whose content no longer matches the stored
// hash. A failed lookup counts as changed, so that nothing is dropped on a doubt.
bool differsFromStore(const std::string& path, const GetNodeFunc& getNode, const StoredHashFunc& storedHash);

// The local items that would be lost if the root went: paths (the root included) that the store
// does not know, and stored files whose content no longer matches the stored hash (edits never
// sent). Rejected names are passed over; for the drive root, the roots of other syncers are
// skipped whole. A failure stops the walk and comes back with what was found.
DetectedUnsynced detectUnsyncedLocalChanges(std::string_view collRootDir, bool isDriveRoot,
                                            const GetNodeFunc& getNodeFunc, const RootPaths* exclusionPaths,
                                            const StoredHashFunc& storedHash);

}  // namespace zx::filesync
