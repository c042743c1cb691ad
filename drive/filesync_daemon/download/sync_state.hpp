#pragma once

// How this device treats a node under selective sync: the rule in force for it (its own or
// its nearest ancestor's), whether a change of that rule is pending, and whether a local path
// is to be kept on disk. The rules come from the syncer's in-memory map (the lookup functions)
// or from the collection's sync-tree store; the walk up the tree reads the node store.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"

namespace zx::download {

using collection::ID;
using collection::StatusNode;
using collection::SyncTreeNode;
using collection::SyncType;

inline constexpr ErrorKind ErrNodeHasPendingSyncUpdate{"node's sync status is being updated"};
inline constexpr ErrorKind ErrSyncTreeIsEmpty{"sync tree is empty"};
// A collection root whose syncer is not loaded counts as not synced.
inline constexpr bool DEFAULT_ROOT_SYNC_STATE_SYNCER_OFF = false;

// The node's applied rule, when it has one.
using IsStatusNodeFunc = std::function<std::optional<StatusNode>(const ID&)>;
// The node's pending rule, or null.
using IsNextStatusNodeFunc = std::function<std::shared_ptr<SyncTreeNode>(const ID&)>;
// Records (or, with no record, removes) a node's status node, or with the flag its next-sync
// node, in the syncer's in-memory map.
using UpdateSyncMapFunc = std::function<void(const ID&, std::optional<StatusNode>, bool isNextStatusNode)>;

// A sync type with the dirty flag of the rule it came from; Err is set beside a type that is
// still meant to be used.
struct SyncAnswer {
  SyncType Type = SyncType::ON;
  bool Dirty = false;
  Status Err;
};

// Whether the node id is the collection model's pseudo root or the zero id: a walk ends there.
bool IsTopParent(const ID& parentID);

// The type of the node's own rule (a link's linked-collection type) with its dirty flag, else
// its folder's, upwards; a PARTIAL folder above gives OFF, the top of the tree ON.
SyncAnswer GetSyncType(const IsStatusNodeFunc& isStatusNode, appdata::SyncStoreI& store, const ID& id);

// The effective type of the node; when the rule found is dirty, the one the pending rules give.
// A node missing on the way gives ON beside "node %v not in node store".
SyncAnswer GetSyncState(const IsStatusNodeFunc& isStatusNode, const IsNextStatusNodeFunc& isNextStatusNode,
                        appdata::SyncStoreI& store, std::string_view userID, std::string_view trace, const ID& id,
                        const ID& collID);

// Whether the node has a rule of its own whose change is pending.
bool HasUpdatedSyncState(const IsStatusNodeFunc& isStatusNode, const ID& id);

// The node's status node in the store; none when it has none or the read fails.
std::optional<StatusNode> IsStatusNode(appdata::SyncTreeStore& syncTreeStore, const ID& id);

using ShouldSyncFunc = std::function<SyncAnswer(appdata::SyncStoreI&, const ID&)>;
using IsViewOnlyACLNodeFunc = std::function<bool(const ID&)>;

// Whether a local path is kept on this device: OFF below a view-only ACL node, else what
// shouldSync says for its node (found by path when no id is given).
SyncAnswer ShouldDownloadPathToLocalDeviceFS(appdata::SyncStoreI& store, std::string_view path,
                                             appdata::SyncTreeStore* syncTreeStore,
                                             const IsViewOnlyACLNodeFunc& isViewOnlyACLNode,
                                             const ShouldSyncFunc& shouldSync, std::string_view userID,
                                             const ID& collID, const std::optional<ID>& nodeID = std::nullopt);

inline constexpr std::string_view kDBStateBegin = "====================== db state ================";
inline constexpr std::string_view kDBStateEnd = "====================== db state end ================";

// Writes every status node (with its dirty flag) and next-sync node to the debug log.
void PrintDBSyncState(appdata::SyncTreeStore& syncTreeStore, std::string_view userID, const ID& collID);

}  // namespace zx::download
