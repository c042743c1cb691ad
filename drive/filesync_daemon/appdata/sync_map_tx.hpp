/*
 * Keeps a collection's sync tree in five buckets and gives one operation a single key-value
 * transaction over them. Status records and the child sets of their parents lie in separate
 * buckets, which the upsert and delete methods keep in step. Each method opens the bucket it needs
 * by name from the shared transaction, so later calls build on earlier ones. Finish ends it all
 * with a commit or a rollback, after which a second Finish is refused.
 */
#pragma once

// The sync-tree store's transaction and open handle behind sync_tree_store.hpp; only this
// package includes it.

#include <array>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/kv/store.hpp"
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"

namespace zx::appdata {

// The buckets of a new file, in the order it gets them ("hierachy" is spelt so in the files).
inline constexpr std::string_view kStatusNodesBucket = "statusNodes";
// The bucket names are part of the file format: a corrected spelling would no longer find the data
// in existing files.
inline constexpr std::string_view kSyncTreeHierarchyBucket = "hierachySyncTreeNodes";
inline constexpr std::string_view kSyncTreeBucket = "syncTree";
inline constexpr std::string_view kVersionBucket = "version";
inline constexpr std::string_view kNextStateBucket = "nextState";
// A bucket added above must be listed here as well, and the array size raised.
inline constexpr std::array<std::string_view, 5> kSyncTreeBuckets = {
    kStatusNodesBucket, kSyncTreeHierarchyBucket, kSyncTreeBucket, kVersionBucket, kNextStateBucket};
inline constexpr std::string_view kSyncDBDir = "zembrix-nosync.syncdbdir";
inline constexpr std::string_view kSyncTreeFile = "synctree.db";

// Defined apart from the public header, so code that includes only that one does not depend on
// these members.
struct SyncTreeStore::Impl {
  std::shared_mutex mu;
  std::unique_ptr<kv::Store> db;
  std::string dbDir;
  std::string userID;
  collection::ID collID;
};

class SyncMapTx final : public SyncTreeTxI {
 public:
  SyncMapTx(kv::Tx tx, std::string userID, collection::ID collID);

  Status AddLatestVersion(std::uint64_t version) override;
  Status DeleteAllEntriesInNextStateBucket() override;
  Status DeleteStatusNode(const collection::ID& nodeID) override;
  Status DeleteStatusNodes() override;
  Status DeleteSyncTreeNodesRecursively(const collection::ID& nodeID) override;
  Result<SyncTreeNodes> FetchNextSyncNodes() override;
  Result<StatusNodes> FetchStatusNodes() override;
  Status Finish(Status* err, const LogOption& opt = {}) override;
  Result<std::optional<collection::StatusNode>> GetStatusNode(const collection::ID& nodeID) override;
  Status RemoveChildNodeFromHierarchy(const collection::ID& parentID, const collection::ID& nodeID) override;
  Status UpsertStatusNode(const collection::ID& parentID, const collection::StatusNode& statusNode) override;
  Status UpsertSyncTreeNodes(std::uint64_t version, const collection::SyncTree& syncTree) override;
  Status addNextSyncNode(const collection::ID& nodeID, const collection::SyncTreeNode& syncNode) override;
  Status deleteSyncTreeNodes(std::uint64_t version) override;
  Result<std::optional<collection::SyncTreeNode>> getNextSyncNode(const collection::ID& nodeID) override;
  Result<IDs> readSyncTreeChildren(const collection::ID& nodeID) override;
  Result<IDs> collectSyncTreeDescendants(const collection::ID& nodeID) override;
  Result<collection::SyncTree> getSyncTreeNodes(std::uint64_t version) override;
  Result<std::uint64_t> getVersion() override;
  Status removeNextSyncNode(const collection::ID& nodeID) override;

  // Finish, told what escaped the operation's body when it ended by an exception.
  Status finish(Status* err, const LogOption& opt, const std::string* panic);
  // Lends the transaction for direct bucket work. Ending it through this reference would bypass
  // finished_, and a later Finish would try to end it again.
  kv::Tx& raw() { return tx_; }

 private:
  Result<kv::Bucket> bucket(std::string_view name);
  Status addToSyncTreeHierarchy(const collection::ID& parentID, const collection::ID& nodeID);
  Status removeFromSyncTreeHierarchy(const collection::ID& parentID, const collection::ID& nodeID);

  kv::Tx tx_;
  std::string userID_;
  collection::ID collID_;
  // Guards only the ending; the other methods do not look at it.
  bool finished_ = false;
};

}  // namespace zx::appdata
