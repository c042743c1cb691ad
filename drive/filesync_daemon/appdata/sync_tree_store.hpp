#pragma once

// The selective-sync state of one collection on this device, in a file of its own beside the
// node store: "<data>\<user>\<collection UUID>\zembrix-nosync.syncdbdir\synctree.db". It holds
// status nodes (the sync rule in force for a node, with a dirty flag while a change of it is
// pending), next-sync nodes (pending rules), the hierarchy of the status nodes (each parent's
// set of children), whole sync trees by version and the latest version.
//
// Each operation of SyncTreeStore runs one transaction of its own; a thread must not call one
// while it holds a transaction of the store from begin.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/log_option.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"

namespace zx::collection {
class CollectionI;
}  // namespace zx::collection

namespace zx::appdata {

// No latest version is stored (the result is then 0).
inline constexpr ErrorKind ErrVersionKeyNotFound{"latest version missing"};

using IDs = std::unordered_set<collection::ID>;
using SyncTreeNodes = std::unordered_map<collection::ID, collection::SyncTreeNode>;
using StatusNodes = std::unordered_map<collection::ID, collection::StatusNode>;

// One transaction of the sync-tree store, ended by exactly one Finish.
class SyncTreeTxI {
 public:
  virtual ~SyncTreeTxI() = default;

  virtual Status AddLatestVersion(std::uint64_t version) = 0;
  virtual Status DeleteAllEntriesInNextStateBucket() = 0;
  // The node's status node and its own child set; the children's status nodes stay.
  virtual Status DeleteStatusNode(const collection::ID& nodeID) = 0;
  virtual Status DeleteStatusNodes() = 0;
  // The status nodes reached through the child sets below the node, and the node's own.
  virtual Status DeleteSyncTreeNodesRecursively(const collection::ID& nodeID) = 0;
  virtual Result<SyncTreeNodes> FetchNextSyncNodes() = 0;
  virtual Result<StatusNodes> FetchStatusNodes() = 0;
  // Rolls back when *err holds an error or the caller is leaving by an exception, commits a
  // read-write transaction otherwise. A failed commit is returned and, when *err held no
  // error, stored there. After an exception *err holds "panic: <what>".
  virtual Status Finish(Status* err, const LogOption& opt = {}) = 0;
  virtual Result<std::optional<collection::StatusNode>> GetStatusNode(const collection::ID& nodeID) = 0;
  // Nothing when the parent is the zero id.
  virtual Status RemoveChildNodeFromHierarchy(const collection::ID& parentID, const collection::ID& nodeID) = 0;
  // Writes the status node and files it in its parent's child set. A stored node that had
  // another parent leaves that parent's set, and `statusNode` gets the new parent.
  virtual Status UpsertStatusNode(const collection::ID& parentID, const collection::StatusNode& statusNode) = 0;
  virtual Status UpsertSyncTreeNodes(std::uint64_t version, const collection::SyncTree& syncTree) = 0;
  virtual Status addNextSyncNode(const collection::ID& nodeID, const collection::SyncTreeNode& syncNode) = 0;
  virtual Status deleteSyncTreeNodes(std::uint64_t version) = 0;
  virtual Result<std::optional<collection::SyncTreeNode>> getNextSyncNode(const collection::ID& nodeID) = 0;
  virtual Result<IDs> readSyncTreeChildren(const collection::ID& nodeID) = 0;
  // Every id below the node, each once, not the node itself.
  virtual Result<IDs> collectSyncTreeDescendants(const collection::ID& nodeID) = 0;
  // "key <version in decimal> not found" when no tree is stored under the version.
  virtual Result<collection::SyncTree> getSyncTreeNodes(std::uint64_t version) = 0;
  // ErrVersionKeyNotFound when none is stored.
  virtual Result<std::uint64_t> getVersion() = 0;
  virtual Status removeNextSyncNode(const collection::ID& nodeID) = 0;
};

class SyncTreeStore {
 public:
  struct Impl;
  explicit SyncTreeStore(std::unique_ptr<Impl> impl);
  ~SyncTreeStore();
  SyncTreeStore(const SyncTreeStore&) = delete;
  SyncTreeStore& operator=(const SyncTreeStore&) = delete;

  // Files the node as a status node under its own ParentID.
  Status AddStatusNode(std::shared_ptr<collection::SyncTreeNode> syncTreeNode, bool dirty);
  // A node stored before moves to the new parent; one not stored keeps its own ParentID.
  Status MoveStatusNode(const collection::ID& newParentID, const collection::StatusNode& statusNode);
  // Nothing changes, and nothing fails, when the node has no status node.
  Status UpdateDirtyFlag(const collection::ID& nodeID, bool dirty);
  Result<std::optional<collection::StatusNode>> GetStatusNode(const collection::ID& nodeID);
  Result<StatusNodes> GetStatusNodes();
  Status RemoveStatusNode(const collection::ID& nodeID);
  Status RemoveStatusNodes(const collection::ID& rootID);
  Status DeleteRecursively(const collection::ID& nodeID);
  Result<IDs> GetSyncTreeChildNodes(const collection::ID& nodeID);
  Result<IDs> GetSyncTreeDescendantNodes(const collection::ID& nodeID);
  Status RemoveChildNodeFromHierarchy(const collection::ID& parentID, const collection::ID& nodeID);
  Status AddNextSyncNode(const collection::ID& nodeID, const collection::SyncTreeNode& syncNode);
  Result<std::optional<collection::SyncTreeNode>> GetNextSyncNode(const collection::ID& nodeID);
  Result<SyncTreeNodes> GetNextSyncNodes();
  Status RemoveNextSyncNode(const collection::ID& nodeID);
  Status RemoveAllNextSyncTreeNodes();
  Status AddSyncTreeNodes(std::uint64_t version, const collection::SyncTree& syncTree);
  Result<collection::SyncTree> GetSyncTreeNodes(std::uint64_t version);
  Status RemoveSyncTreeNodes(std::uint64_t version);
  Status AddLatestVersion(std::uint64_t version);
  Result<std::uint64_t> GetLatestVersion();
  // Waits for running operations; every later one fails. May be called again.
  Status Close();
  // Removes the store's folder (close first); a folder already gone is no error.
  Status Cleanup();
  // The store's folder, "zembrix-nosync.syncdbdir" in the collection's data folder.
  std::string Folder() const;

  Result<std::unique_ptr<SyncTreeTxI>> begin(bool writable);

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether the collection's "synctree.db" exists (only coll's id is used).
Result<bool> SyncTreeStoreExists(std::string_view dataDir, std::string_view userID, const collection::CollectionI& coll);
// Opens the collection's store, making the folder, the file and its five buckets when the file
// is new. Another holder of the file (thread or process) makes it wait; the thread that holds
// it fails at once.
Result<std::unique_ptr<SyncTreeStore>> NewSyncTreeStore(std::string_view dataDir, std::string_view userID,
                                                        const collection::CollectionI& coll);
// The opening step alone: the folder in the collection's data folder, the file, the handle.
Result<std::unique_ptr<SyncTreeStore>> newSyncMap(std::string_view collDataDir, std::string_view userID,
                                                  const collection::ID& collID);

}  // namespace zx::appdata
