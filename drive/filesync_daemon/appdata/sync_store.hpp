#pragma once

// The node store of one collection synced into one local folder (the sync root): a node per
// directory, file and link with their file, directory and link records, the index from every
// parent to its children, the root entry that ties the tree to the sync root, the versions of
// this client's own requests whose echo is awaited, and the snapshot cursor. One file
// "<data>\<user>\<collection UUID>\zembrix-nosync.dbdir\fs.db" per collection and sync root.
//
// Everything outside this package reaches the store through SyncStoreI (each operation one
// transaction of its own) and SyncTxI (several steps in one transaction, begun with Begin and
// ended with exactly one Finish). Whoever opens a store with NewSyncStore owns it and closes it.
//
// Once the sync root's tag file ".zembrix-nosync.ptr" is gone, no transaction can be begun and
// none that is open can commit; request tracking and ResetSeq still write.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/log_option.hpp"
#include "drive/filesync_daemon/appdata/records.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"

namespace zx::collection {
class CollectionI;
}  // namespace zx::collection

namespace zx::appdata {

using collection::SnapshotSeqCursor;

// A path that does not lie under the sync root or does not resolve completely.
inline constexpr ErrorKind ErrInvalidPath{"invalid path"};
// The root entry is absent.
inline constexpr ErrorKind ErrMissingRootNodeID{"missing root node id"};
// "corrupted root node entry: <entry>".
inline constexpr ErrorKind ErrCorruptedRootEntry{"corrupted root node entry"};
// "key <id in standard base64> not found": callers outside the store also compare the text.
inline constexpr ErrorKind ErrKeyNotFound{"key not found"};
// "bucket <name> not found" carries kv::kErrBucketNotFound.
// A parent chain or child set that leads back to a node already seen.
inline constexpr ErrorKind ErrHierarchyCycle{"cycle in the node hierarchy"};

// "key <id> not found" for the id.
Error KeyNotFound(const ID& id);

class SyncTxI {
 public:
  virtual ~SyncTxI() = default;

  virtual Status DeleteNode(const ID& nodeID) = 0;
  // The node with its whole subtree, leaves first.
  virtual Status DeleteRecursively(const ID& nodeID) = 0;
  // Ends the transaction: rolls back when *err holds an error (or err is null and the caller
  // is leaving by an exception) or the tag file is gone, commits otherwise. A write that did
  // not become durable (failed commit, tag file gone) is returned and, when *err held no
  // error, stored there; a read-only transaction is simply closed. Call it exactly once.
  virtual Status Finish(Status* err, const LogOption& opt = {}) = 0;
  virtual Result<StoreDir> GetDir(const ID& nodeID) = 0;
  virtual Result<StoreFile> GetFile(const ID& nodeID) = 0;
  // The file's hash; the empty-content hash when no file record is stored.
  virtual Result<std::string> GetFileHash(const ID& nodeID) = 0;
  virtual Result<StoreLink> GetLink(const ID& nodeID) = 0;
  // "key %v not found" when no node is stored.
  virtual Result<StoreNode> GetNode(const ID& nodeID) = 0;
  virtual Result<std::unordered_map<ID, std::string>> GetNodeChildren(const ID& nodeID) = 0;
  virtual Result<std::unordered_map<std::string, ID>> GetNodeChildrenNames(const ID& nodeID) = 0;
  // Names below the sync root compare exactly; the result is empty when nothing is there.
  virtual Result<std::optional<StoreNode>> GetNodeFromPath(std::string_view path) = 0;
  virtual Result<std::optional<StoreNode>> GetNodeFromPathCaseInsensitive(std::string_view path) = 0;
  virtual Result<std::optional<StoreNode>> GetNodeParent(const ID& nodeID) = 0;
  // The node's absolute local path.
  virtual Result<std::string> GetNodePath(const ID& nodeID) = 0;
  virtual Result<std::unordered_map<ID, StoreNode>> GetNodes() = 0;
  // The nodes along the path, the root first; ErrInvalidPath when it does not resolve.
  virtual Result<std::vector<StoreNode>> GetPathNodes(std::string_view path, std::string_view userID) = 0;
  // Needs a read-write transaction: the cursor's bucket is made when missing.
  virtual Result<SnapshotSeqCursor> LastSeq() = 0;
  virtual Status MoveNode(const ID& nodeID, FSType kind, const Version& newVersion, const ID& newParentID) = 0;
  virtual Status RenameNode(const ID& nodeID, FSType kind, std::string_view newName, const Version& newVersion) = 0;
  virtual Status ResetSeq() = 0;
  // Moves the node under the stash node, named by its id's UUID text.
  virtual Status Stash(const ID& nodeID) = 0;
  virtual Status UpdateDir(const ID& nodeID, std::string_view dirKey, const Version& version) = 0;
  // The two times are not stored here: the node record holds a file's times.
  virtual Status UpdateFile(const ID& nodeID, std::string_view hash, const Version& version,
                            std::uint64_t lastModificationDate, std::uint64_t msecsModTime) = 0;
  virtual Status UpdateLink(const ID& nodeID, const ID& linkedCollID, const Version& version) = 0;
  virtual Status UpdateSeq(const SnapshotSeqCursor& cursor) = 0;
  // Writes the collection's root and access-control nodes for the sync root (a new store).
  virtual Status UpsertACLTree(const collection::CollectionI& coll, std::string_view syncRoot) = 0;
  // Stores the node under the parent, keeping the hierarchy in step; `node` gets the parent
  // and, when it has none, the stored file-system identity.
  virtual Status UpsertNode(StoreNode& node, const ID& parentID) = 0;
  virtual Status UpsertNodeFSIdentifier(std::string_view identity, const ID& nodeID) = 0;
  // Points the root node and the root entry at a new sync root path.
  virtual Status reroot(std::string_view newRoot) = 0;
  virtual Result<StoreNode> rootNode() = 0;
};

class SyncStoreI {
 public:
  virtual ~SyncStoreI() = default;

  // A read-write transaction; no other may be begun on this thread until it is finished.
  virtual Result<std::unique_ptr<SyncTxI>> Begin() = 0;
  // Removes the store's folder; call after Close. A folder already gone is no error.
  virtual Status Cleanup() = 0;
  virtual Status ClearRequests() = 0;
  // Waits for open transactions to end; every later operation fails.
  virtual Status Close() = 0;
  // Lets go of the memory that reads of the store's file brought in, once a burst of work on
  // it has ended; the store reads on as before.
  virtual void ReleaseMemory() {}
  virtual Status DeleteRecursively(const ID& nodeID) = 0;
  virtual Result<StoreDir> GetDir(const ID& nodeID) = 0;
  virtual Result<StoreFile> GetFile(const ID& nodeID) = 0;
  virtual Result<StoreLink> GetLink(const ID& nodeID) = 0;
  // No record and no error when nothing is stored.
  virtual Result<std::optional<StoreNode>> GetNode(const ID& nodeID) = 0;
  virtual Result<std::unordered_map<ID, std::string>> GetNodeChildren(const ID& nodeID) = 0;
  virtual Result<std::unordered_map<std::string, ID>> GetNodeChildrenNames(const ID& nodeID) = 0;
  virtual Result<std::optional<StoreNode>> GetNodeFromPath(std::string_view path) = 0;
  virtual Result<std::optional<StoreNode>> GetNodeFromPathCaseInsensitive(std::string_view path) = 0;
  virtual Result<std::optional<StoreNode>> GetNodeParent(const ID& nodeID) = 0;
  virtual Result<std::string> GetNodePath(const ID& nodeID) = 0;
  virtual Result<std::unordered_map<ID, StoreNode>> GetNodes() = 0;
  virtual Result<std::vector<StoreNode>> GetPathNodes(std::string_view path, std::string_view userID) = 0;
  virtual Result<SnapshotSeqCursor> LastSeq() = 0;
  virtual Status MoveNode(const ID& nodeID, FSType kind, const Version& newVersion, const ID& newParentID) = 0;
  // The number of this store layout: 2.
  virtual std::uint64_t ProtocolVersion() const = 0;
  virtual Status RemoveRequest(const Version& v, bool isDelete) = 0;
  virtual Status RenameNode(const ID& nodeID, FSType kind, std::string_view newName, const Version& newVersion) = 0;
  virtual Status ResetSeq() = 0;
  // Records a request of this client whose notification will come back.
  virtual Status Track(const Version& v, bool isDelete) = 0;
  virtual Result<bool> Tracked(const Version& v, bool isDelete) = 0;
  // Fails with "new seq should be higher" when the cursor's Seq is below the stored one.
  virtual Status UpdateSeq(const SnapshotSeqCursor& cursor) = 0;
  virtual Status UpsertACLTree(const collection::CollectionI& coll, std::string_view syncRoot) = 0;
  virtual Status UpsertDir(const ID& nodeID, const ID& parentID, std::string_view name, const Version& version,
                           std::string_view dirKey, const ID& maintainerID, std::string_view identity) = 0;
  virtual Status UpsertFile(const ID& nodeID, const ID& parentID, std::string_view name, const Version& version,
                            std::string_view hash, const ID& maintainerID, std::string_view identity,
                            std::uint64_t lastModificationDate, std::uint64_t msecsModTime) = 0;
  // Several files in one transaction, so that they share one commit: all of them or none.
  virtual Status UpsertFiles(std::span<const FileRecord> files) = 0;
  virtual Status UpsertLink(const ID& nodeID, const ID& parentID, std::string_view name, const Version& version,
                            const ID& linkedCollID) = 0;
  virtual Status UpsertNodeFSIdentifier(std::string_view identity, const ID& nodeID) = 0;
  // The store's uid: the tag file's Uid it was made for (zero when never recorded).
  virtual Result<ID> getUID() = 0;
  virtual Status reroot(std::string_view newRoot) = 0;
};

// Opens the node store of `coll` for the sync root: created when missing, wiped and made again
// when it belongs to another device (first 16 bytes of the device id) or another tag file, and
// pointed at `syncRoot`. A thread that still holds the store open fails at once; another
// thread or process waits until the holder closes it.
Result<std::unique_ptr<SyncStoreI>> NewSyncStore(std::string_view dataDir, std::string_view userID,
                                                 std::string_view deviceID, const collection::CollectionI& coll,
                                                 std::string_view syncRoot);

// "<dataDir>\<userID>\<collID UUID>", where both local stores of the collection live. Fails
// when the user id cannot stand as one folder name.
Result<std::string> CollectionDataDir(std::string_view dataDir, std::string_view userID, const ID& collID);

}  // namespace zx::appdata
