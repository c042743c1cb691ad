#pragma once

// The node store's implementation behind SyncStoreI and SyncTxI; only this package includes it.

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/kv/store.hpp"
#include "drive/filesync_daemon/appdata/child_names.hpp"
#include "drive/filesync_daemon/appdata/child_sets.hpp"
#include "drive/filesync_daemon/appdata/codec.hpp"
#include "drive/filesync_daemon/appdata/shared_commit.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"

namespace zx::appdata {

// The buckets of a store, in the order a new file gets them.
enum class NodeBucket { hierarchy, request, lastSeq, file, link, dir, node, stash, root };
inline constexpr std::array<std::string_view, 9> kNodeBuckets = {"hierarchy", "request", "lastSeq", "file", "link",
                                                                 "dir",       "node",    "stash",   "root"};
inline constexpr std::string_view kZembrixNosyncDBDir = "zembrix-nosync.dbdir";
inline constexpr std::string_view kNodeStoreFile = "fs.db";
inline constexpr std::string_view kStashDir = "stash";

// "bucket <name> not found", of the key-value layer's kind.
Error BucketNotFound(std::string_view name);
// The ID key of records: the id in standard base64.
inline std::string IDKey(const ID& id) { return id.String(); }

class SyncTxV2 final : public SyncTxI {
 public:
  // `names` (which may be none) is the store's, known to this transaction as of `generation`;
  // `sets` (which may be none) the store's kept child sets, for a write transaction.
  SyncTxV2(kv::Tx tx, std::string tagFile, std::string userID, ID collID, ChildNames* names = nullptr,
           std::uint64_t generation = 0, ChildSets* sets = nullptr);
  ~SyncTxV2() override;

  Status DeleteNode(const ID& nodeID) override;
  Status DeleteRecursively(const ID& nodeID) override;
  Status Finish(Status* err, const LogOption& opt = {}) override;
  Result<StoreDir> GetDir(const ID& nodeID) override;
  Result<StoreFile> GetFile(const ID& nodeID) override;
  Result<std::string> GetFileHash(const ID& nodeID) override;
  Result<StoreLink> GetLink(const ID& nodeID) override;
  Result<StoreNode> GetNode(const ID& nodeID) override;
  Result<std::unordered_map<ID, std::string>> GetNodeChildren(const ID& nodeID) override;
  Result<std::unordered_map<std::string, ID>> GetNodeChildrenNames(const ID& nodeID) override;
  Result<std::optional<StoreNode>> GetNodeFromPath(std::string_view path) override;
  Result<std::optional<StoreNode>> GetNodeFromPathCaseInsensitive(std::string_view path) override;
  Result<std::optional<StoreNode>> GetNodeParent(const ID& nodeID) override;
  Result<std::string> GetNodePath(const ID& nodeID) override;
  Result<std::unordered_map<ID, StoreNode>> GetNodes() override;
  Result<std::vector<StoreNode>> GetPathNodes(std::string_view path, std::string_view userID) override;
  Result<SnapshotSeqCursor> LastSeq() override;
  Status MoveNode(const ID& nodeID, FSType kind, const Version& newVersion, const ID& newParentID) override;
  Status RenameNode(const ID& nodeID, FSType kind, std::string_view newName, const Version& newVersion) override;
  Status ResetSeq() override;
  Status Stash(const ID& nodeID) override;
  Status UpdateDir(const ID& nodeID, std::string_view dirKey, const Version& version) override;
  Status UpdateFile(const ID& nodeID, std::string_view hash, const Version& version,
                    std::uint64_t lastModificationDate, std::uint64_t msecsModTime) override;
  Status UpdateLink(const ID& nodeID, const ID& linkedCollID, const Version& version) override;
  Status UpdateSeq(const SnapshotSeqCursor& cursor) override;
  Status UpsertACLTree(const collection::CollectionI& coll, std::string_view syncRoot) override;
  Status UpsertNode(StoreNode& node, const ID& parentID) override;
  Status UpsertNodeFSIdentifier(std::string_view identity, const ID& nodeID) override;
  Status reroot(std::string_view newRoot) override;
  Result<StoreNode> rootNode() override;

  // The key-value transaction, for the steps of creating a store.
  kv::Tx& raw() { return tx_; }

 private:
  // A parent's child set as this transaction sees it. Sets are decoded once and written back
  // once, when the transaction commits, so that a folder of many entries costs no more to fill
  // than its entries.
  struct ChildSet {
    codec::IDSet ids;
    // A large set as stored, changed in place until a read wants its members; ids is then
    // decoded from it and used from there on.
    std::optional<codec::EncodedIDSet> encoded;
    bool stored = false;  // an entry exists (or is to be written) for the parent
    bool dirty = false;
  };

  Result<kv::Bucket*> bucket(NodeBucket b);
  // The stored node, or none: absence made into no error value, which is costly to build.
  Result<std::optional<StoreNode>> findNode(const ID& nodeID);
  Result<ChildSet*> childSet(const ID& parentID);
  // The set with its members decoded, for reading them.
  Result<ChildSet*> childMembers(const ID& parentID);
  Status addToHierarchy(const ID& parentID, const ID& childID);
  Status removeFromHierarchy(const ID& parentID, const ID& childID);
  Status deleteOwnChildSet(const ID& nodeID);
  Status flushChildSets();
  // The sets that the commit stores, in the form they are kept between transactions.
  std::vector<ChildSets::Stored> keptChildSets();
  Status commit();
  Status putNode(const StoreNode& node);
  Status putRootEntry(const ID& rootID, std::string_view path);
  Result<std::optional<StoreNode>> resolvePath(std::string_view path, bool exact);
  // The child of that exact name, through the store's kept names when they are known.
  Result<std::optional<ID>> childNamed(const ID& parentID, const std::string& name);
  void changed(ChildNames::Change change);
  // After MoveNode and RenameNode: the file or directory record under the new version.
  Status carryRecordToVersion(const StoreNode& node, const Version& newVersion);
  Result<StoreNode> nodeOfKind(const ID& nodeID, FSType kind);

  kv::Tx tx_;
  std::string tagFile_;
  std::string userID_;
  ID collID_;
  std::array<std::optional<kv::Bucket>, kNodeBuckets.size()> buckets_;
  std::unordered_map<ID, ChildSet> childSets_;
  ChildNames* names_;
  std::uint64_t namesGeneration_;
  ChildSets* sets_;
  std::vector<ChildNames::Change> changes_;  // to the names, for the commit
  std::unordered_set<ID> changedParents_;     // whose kept names this transaction no longer sees
  bool finished_ = false;
};

class SyncStoreV2 final : public SyncStoreI {
 public:
  SyncStoreV2(std::unique_ptr<kv::Store> db, std::string dbDir, std::string tagFile, std::string userID, ID collID);
  ~SyncStoreV2() override;

  Result<std::unique_ptr<SyncTxI>> Begin() override;
  Status Cleanup() override;
  Status ClearRequests() override;
  Status Close() override;
  void ReleaseMemory() override;
  Status DeleteRecursively(const ID& nodeID) override;
  Result<StoreDir> GetDir(const ID& nodeID) override;
  Result<StoreFile> GetFile(const ID& nodeID) override;
  Result<StoreLink> GetLink(const ID& nodeID) override;
  Result<std::optional<StoreNode>> GetNode(const ID& nodeID) override;
  Result<std::unordered_map<ID, std::string>> GetNodeChildren(const ID& nodeID) override;
  Result<std::unordered_map<std::string, ID>> GetNodeChildrenNames(const ID& nodeID) override;
  Result<std::optional<StoreNode>> GetNodeFromPath(std::string_view path) override;
  Result<std::optional<StoreNode>> GetNodeFromPathCaseInsensitive(std::string_view path) override;
  Result<std::optional<StoreNode>> GetNodeParent(const ID& nodeID) override;
  Result<std::string> GetNodePath(const ID& nodeID) override;
  Result<std::unordered_map<ID, StoreNode>> GetNodes() override;
  Result<std::vector<StoreNode>> GetPathNodes(std::string_view path, std::string_view userID) override;
  Result<SnapshotSeqCursor> LastSeq() override;
  Status MoveNode(const ID& nodeID, FSType kind, const Version& newVersion, const ID& newParentID) override;
  std::uint64_t ProtocolVersion() const override { return 2; }
  Status RemoveRequest(const Version& v, bool isDelete) override;
  Status RenameNode(const ID& nodeID, FSType kind, std::string_view newName, const Version& newVersion) override;
  Status ResetSeq() override;
  Status Track(const Version& v, bool isDelete) override;
  Result<bool> Tracked(const Version& v, bool isDelete) override;
  Status UpdateSeq(const SnapshotSeqCursor& cursor) override;
  Status UpsertACLTree(const collection::CollectionI& coll, std::string_view syncRoot) override;
  Status UpsertDir(const ID& nodeID, const ID& parentID, std::string_view name, const Version& version,
                   std::string_view dirKey, const ID& maintainerID, std::string_view identity) override;
  Status UpsertFile(const ID& nodeID, const ID& parentID, std::string_view name, const Version& version,
                    std::string_view hash, const ID& maintainerID, std::string_view identity,
                    std::uint64_t lastModificationDate, std::uint64_t msecsModTime) override;
  Status UpsertFiles(std::span<const FileRecord> files) override;
  Status UpsertLink(const ID& nodeID, const ID& parentID, std::string_view name, const Version& version,
                    const ID& linkedCollID) override;
  Status UpsertNodeFSIdentifier(std::string_view identity, const ID& nodeID) override;
  Result<ID> getUID() override;
  Status reroot(std::string_view newRoot) override;

  // Begins a transaction after checking that the tag file is still there.
  Result<std::unique_ptr<SyncTxV2>> begin(bool writable);
  Result<std::string> getDeviceID();
  Status setDeviceID(std::string_view deviceID);
  const std::string& userID() const { return userID_; }
  const ID& collID() const { return collID_; }

 private:
  // One operation: the shared lock, one transaction, the body, Finish on every way out.
  template <class T, class Body>
  Result<T> run(bool writable, Body&& body);
  // One transaction of the key-value store itself, without the tag-file check.
  template <class T, class Body>
  Result<T> runDirect(bool writable, Body&& body);
  // Reads the stored cursor in a read-write transaction (the bucket is made when missing).
  Result<SnapshotSeqCursor> readCursor();
  Status writeCursor(const SnapshotSeqCursor& cursor);
  // A write that shares its commit with those of other threads; `alone` when that one fails.
  Status shared(SharedCommit<SyncTxV2>::Write write, const std::function<Status()>& alone);

  std::shared_mutex mu_;
  std::unique_ptr<kv::Store> db_;
  ChildNames names_;
  ChildSets sets_;
  SharedCommit<SyncTxV2> commits_;
  std::string dbDir_;
  std::string tagFile_;
  std::string userID_;
  ID collID_;
};

}  // namespace zx::appdata
