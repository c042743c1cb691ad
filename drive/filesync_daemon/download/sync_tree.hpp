#pragma once

// The selective-sync tree of a collection as the server keeps it for this device, and the
// local sync-tree store kept in step with it: applied rules (status nodes) and the rules the
// server changed that are not applied yet (next-sync nodes).

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/download/sync_state.hpp"

namespace collection {
class FSMessage_SyncTreeNode;
}  // namespace collection

namespace zx::csclient {
class CSClientI;
}  // namespace zx::csclient

namespace zx::download {

// The server's nodes as tree nodes of one revision: a link's linked-collection choice is
// SYNC on, PARTIAL_SYNC partial, else off; every node's own choice SYNC on, DONT_SYNC off,
// else INHERITED.
collection::SyncTree ProcessSyncTree(const std::vector<::collection::FSMessage_SyncTreeNode>& nodes,
                                     std::uint64_t revision, std::string_view userID);

// The collection's tree from the server; ErrSyncTreeIsEmpty for a tree without nodes.
Result<collection::SyncTree> CheckIfTreeExists(csclient::CSClientI& client, const collection::CollectionI& coll,
                                               std::string_view trace);

// Replaces the store's status nodes by the server's rules, reporting each change.
Status UpdateLocalSyncTree(csclient::CSClientI& client, const collection::CollectionI& coll,
                           appdata::SyncTreeStore& syncTreeStore, const UpdateSyncMapFunc& updateSyncMap);

// Records the nodes whose rule the server changed as next-sync nodes (their status nodes marked
// dirty) and answers them.
Result<appdata::SyncTreeNodes> RunDiffTree(csclient::CSClientI& client, const collection::CollectionI& coll,
                                           appdata::SyncTreeStore& syncTreeStore,
                                           const UpdateSyncMapFunc& updateSyncMap, std::string_view trace);

// Applies the node's pending rule: it becomes the node's clean status node (an INHERITED one
// only removes the old one) and the next-sync node goes.
Status UpdateSyncTreeStore(appdata::SyncTreeStore& syncStore, const UpdateSyncMapFunc& updateSyncMap,
                           const IsStatusNodeFunc& isStatusNode, const IsNextStatusNodeFunc& isNextStatusNode,
                           std::string_view userID, std::string_view trace, const ID& nodeID);

// The same for the node and, recursively, its children in the sync-tree hierarchy.
Status UpdateSyncTreeStoreForSyncOFF(appdata::SyncTreeStore& syncStore, const UpdateSyncMapFunc& updateSyncMap,
                                     std::string_view userID, std::string_view trace, const ID& nodeID);

// Applies every pending rule of the store.
void UpdateSyncStoreNodes(appdata::SyncTreeStore& syncTreeStore, const UpdateSyncMapFunc& updateSyncMap,
                          std::string_view userID, std::string_view trace);

// Closes the store and removes its folder; nothing for no store.
void UpdateSyncStoreNodesForCollectionSyncOff(appdata::SyncTreeStore* syncStore, std::string_view userID,
                                              std::string_view trace);

// One selective-sync rule of the server's list; a rule without a choice is never stored.
struct SyncRule {
  ID NodeID;
  std::optional<bool> Sync;
  bool operator==(const SyncRule&) const = default;
};

struct OptimizedRules {
  std::unordered_map<ID, SyncRule> Rules;  // the whole set to store
  std::vector<SyncRule> Updated;           // the added rules that change a node's state
  Status Err;
};

// Merges the added rules into the collection's newest rules, dropping a rule that only
// restates what its node inherits.
OptimizedRules OptimizeSyncRuleSetForCollection(csclient::CSClientI& client, const collection::CollectionI& coll,
                                                appdata::SyncStoreI& nodeStore,
                                                const std::vector<SyncRule>& addedRules,
                                                const std::optional<SyncRule>& rootRule,
                                                appdata::SyncTreeStore* syncTreeStore);

}  // namespace zx::download
