// The sync-tree store's operations, each one transaction under the store's lock, and opening.

#include <fmt/format.h>

#include <exception>
#include <mutex>

#include "drive/filesync_daemon/appdata/sync_map_tx.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "platform/fs/fs.hpp"

namespace zx::appdata {
namespace pfs = platform::fs;
using collection::ID;

namespace {

// Chosen per operation, separately from whether the transaction is writable: UpdateDirtyFlag
// writes under the shared lock, while GetLatestVersion reads under the exclusive one.
enum class Lock { shared, exclusive };
// Whether Finish sees the operation's error: for some reads and for the latest version, the
// transaction ends as successful whatever the operation found.
enum class ErrorTo { finish, callerOnly };

// Takes the lock, begins a transaction, runs the body and calls finish whether the body returned a
// value, returned an error or threw. An operation therefore must not call another operation of the
// same store from its body: st.mu is already held and is not recursive.
template <class T, class Body>
Result<T> Run(SyncTreeStore::Impl& st, SyncTreeStore& store, Lock lock, bool writable, ErrorTo errorTo, Body&& body) {
  // Both locks are declared unlocked so that whichever is taken lives to the end of the function.
  // They come before tx, so the transaction object is destroyed before the lock is released.
  std::shared_lock<std::shared_mutex> shared(st.mu, std::defer_lock);
  std::unique_lock<std::shared_mutex> exclusive(st.mu, std::defer_lock);
  if (lock == Lock::shared) shared.lock();
  else exclusive.lock();
  auto tx = store.begin(writable);
  if (!tx) return fail(tx.error());
  // Relies on begin making a SyncMapTx; the cast has no check at run time.
  auto& mapTx = static_cast<SyncMapTx&>(**tx);
  // Three outcomes are told apart: empty means the body threw, otherwise the inner Result holds
  // either its value or its error.
  std::optional<Result<T>> result;
  std::string escaped;
  try {
    result.emplace(body(mapTx));
  } catch (const std::exception& e) {
    escaped = e.what();
  } catch (...) {
    escaped = "unknown exception";
  }
  Status err;
  if (!result) {
    (void)mapTx.finish(&err, {}, &escaped);
    // The exception goes no further than this function. Its text reaches finish through escaped,
    // and the caller's error is read back from err, so finish has to leave one there.
    return fail(err.error());
  }
  // With callerOnly, err is left untouched and finish gets a null pointer, yet the caller still
  // receives the body's error through result.
  if (!*result && errorTo == ErrorTo::finish) err = fail(result->error());
  Status finished = mapTx.finish(errorTo == ErrorTo::finish ? &err : nullptr, {}, nullptr);
  // The body's error takes precedence. If the body succeeds and finish fails, the caller gets the
  // finish error instead of the value; if both fail, the body's error is returned.
  if (*result && !finished) return fail(finished.error());
  return std::move(*result);
}

}  // namespace

SyncTreeStore::SyncTreeStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Close can run a second time here, after an explicit call such as the one on NewSyncTreeStore's
// failure path, so closing the database twice has to be tolerated. The status is dropped because a
// destructor cannot return it.
SyncTreeStore::~SyncTreeStore() { (void)Close(); }

// Does not take the store's lock: Run already holds it when calling, and a direct caller works
// without it and has to finish the transaction itself.
Result<std::unique_ptr<SyncTreeTxI>> SyncTreeStore::begin(bool writable) {
  auto tx = impl_->db->Begin(writable);
  if (!tx) return fail(tx.error());
  return std::unique_ptr<SyncTreeTxI>(std::make_unique<SyncMapTx>(std::move(*tx), impl_->userID, impl_->collID));
}

Status SyncTreeStore::AddStatusNode(std::shared_ptr<collection::SyncTreeNode> syncTreeNode, bool dirty) {
  // Checked before the lock is taken, because the parent ID is read from the node below.
  if (!syncTreeNode) return fail("AddStatusNode: no sync-tree node");
  collection::StatusNode status{syncTreeNode, dirty};
  ID parent = syncTreeNode->ParentID;
  return Run<void>(*impl_, *this, Lock::exclusive, true, ErrorTo::finish,
                   [&](SyncMapTx& tx) { return tx.UpsertStatusNode(parent, status); });
}

// The parent is passed separately, and the ParentID inside statusNode is not changed here.
// AddStatusNode makes the same upsert with the node's own ParentID.
Status SyncTreeStore::MoveStatusNode(const ID& newParentID, const collection::StatusNode& statusNode) {
  return Run<void>(*impl_, *this, Lock::exclusive, true, ErrorTo::finish,
                   [&](SyncMapTx& tx) { return tx.UpsertStatusNode(newParentID, statusNode); });
}

// Reads and writes back in one transaction, so the flag is changed on the node as that transaction
// sees it.
Status SyncTreeStore::UpdateDirtyFlag(const ID& nodeID, bool dirty) {
  return Run<void>(*impl_, *this, Lock::shared, true, ErrorTo::finish, [&](SyncMapTx& tx) -> Status {
    auto stored = tx.GetStatusNode(nodeID);
    if (!stored) return fail(stored.error());
    if (!*stored) return {};  // no status node: nothing to change
    // Keeps the stored sync-tree node and replaces only the flag; upserting under the node's own
    // ParentID names no new parent.
    collection::StatusNode updated{(*stored)->SyncTreeNode, dirty};
    return tx.UpsertStatusNode(updated.SyncTreeNode->ParentID, updated);
  });
}

// A failed lookup is returned to the caller but not shown to finish. An absent node is a
// successful, empty optional, not an error.
Result<std::optional<collection::StatusNode>> SyncTreeStore::GetStatusNode(const ID& nodeID) {
  return Run<std::optional<collection::StatusNode>>(*impl_, *this, Lock::shared, true, ErrorTo::callerOnly,
                                                    [&](SyncMapTx& tx) { return tx.GetStatusNode(nodeID); });
}

Result<StatusNodes> SyncTreeStore::GetStatusNodes() {
  return Run<StatusNodes>(*impl_, *this, Lock::shared, true, ErrorTo::callerOnly,
                          [&](SyncMapTx& tx) { return tx.FetchStatusNodes(); });
}

Status SyncTreeStore::RemoveStatusNode(const ID& nodeID) {
  return Run<void>(*impl_, *this, Lock::exclusive, true, ErrorTo::finish,
                   [&](SyncMapTx& tx) { return tx.DeleteStatusNode(nodeID); });
}

// Runs the same transaction body as DeleteRecursively, so a change to the recursive delete affects
// both.
Status SyncTreeStore::RemoveStatusNodes(const ID& rootID) {
  return Run<void>(*impl_, *this, Lock::exclusive, true, ErrorTo::finish,
                   [&](SyncMapTx& tx) { return tx.DeleteSyncTreeNodesRecursively(rootID); });
}

Status SyncTreeStore::DeleteRecursively(const ID& nodeID) {
  return Run<void>(*impl_, *this, Lock::exclusive, true, ErrorTo::finish,
                   [&](SyncMapTx& tx) { return tx.DeleteSyncTreeNodesRecursively(nodeID); });
}

Result<IDs> SyncTreeStore::GetSyncTreeChildNodes(const ID& nodeID) {
  return Run<IDs>(*impl_, *this, Lock::shared, true, ErrorTo::callerOnly,
                  [&](SyncMapTx& tx) { return tx.readSyncTreeChildren(nodeID); });
}

Result<IDs> SyncTreeStore::GetSyncTreeDescendantNodes(const ID& nodeID) {
  return Run<IDs>(*impl_, *this, Lock::shared, true, ErrorTo::callerOnly,
                  [&](SyncMapTx& tx) { return tx.collectSyncTreeDescendants(nodeID); });
}

Status SyncTreeStore::RemoveChildNodeFromHierarchy(const ID& parentID, const ID& nodeID) {
  return Run<void>(*impl_, *this, Lock::exclusive, true, ErrorTo::finish,
                   [&](SyncMapTx& tx) { return tx.RemoveChildNodeFromHierarchy(parentID, nodeID); });
}

Status SyncTreeStore::AddNextSyncNode(const ID& nodeID, const collection::SyncTreeNode& syncNode) {
  return Run<void>(*impl_, *this, Lock::exclusive, true, ErrorTo::finish,
                   [&](SyncMapTx& tx) { return tx.addNextSyncNode(nodeID, syncNode); });
}

// Unlike GetNextSyncNodes, this hands its error to finish as well as to the caller.
Result<std::optional<collection::SyncTreeNode>> SyncTreeStore::GetNextSyncNode(const ID& nodeID) {
  return Run<std::optional<collection::SyncTreeNode>>(*impl_, *this, Lock::shared, true, ErrorTo::finish,
                                                      [&](SyncMapTx& tx) { return tx.getNextSyncNode(nodeID); });
}

Result<SyncTreeNodes> SyncTreeStore::GetNextSyncNodes() {
  return Run<SyncTreeNodes>(*impl_, *this, Lock::shared, true, ErrorTo::callerOnly,
                            [&](SyncMapTx& tx) { return tx.FetchNextSyncNodes(); });
}

Status SyncTreeStore::RemoveNextSyncNode(const ID& nodeID) {
  return Run<void>(*impl_, *this, Lock::exclusive, true, ErrorTo::finish,
                   [&](SyncMapTx& tx) { return tx.removeNextSyncNode(nodeID); });
}

Status SyncTreeStore::RemoveAllNextSyncTreeNodes() {
  return Run<void>(*impl_, *this, Lock::exclusive, true, ErrorTo::finish,
                   [&](SyncMapTx& tx) { return tx.DeleteAllEntriesInNextStateBucket(); });
}

Status SyncTreeStore::AddSyncTreeNodes(std::uint64_t version, const collection::SyncTree& syncTree) {
  return Run<void>(*impl_, *this, Lock::exclusive, true, ErrorTo::finish,
                   [&](SyncMapTx& tx) { return tx.UpsertSyncTreeNodes(version, syncTree); });
}

// Uses a read-only transaction, so the body must not write, not even to create a bucket.
Result<collection::SyncTree> SyncTreeStore::GetSyncTreeNodes(std::uint64_t version) {
  return Run<collection::SyncTree>(*impl_, *this, Lock::shared, false, ErrorTo::finish,
                                   [&](SyncMapTx& tx) { return tx.getSyncTreeNodes(version); });
}

Status SyncTreeStore::RemoveSyncTreeNodes(std::uint64_t version) {
  return Run<void>(*impl_, *this, Lock::exclusive, true, ErrorTo::finish,
                   [&](SyncMapTx& tx) { return tx.deleteSyncTreeNodes(version); });
}

// If the write fails, the caller gets the error, but finish is not told of it and ends the
// transaction as successful.
Status SyncTreeStore::AddLatestVersion(std::uint64_t version) {
  return Run<void>(*impl_, *this, Lock::exclusive, true, ErrorTo::callerOnly,
                   [&](SyncMapTx& tx) { return tx.AddLatestVersion(version); });
}

// The exclusive lock makes this wait until running operations are done, and holds up new ones
// while it reads.
Result<std::uint64_t> SyncTreeStore::GetLatestVersion() {
  return Run<std::uint64_t>(*impl_, *this, Lock::exclusive, false, ErrorTo::finish,
                            [&](SyncMapTx& tx) { return tx.getVersion(); });
}

Status SyncTreeStore::Close() {
  // Not under the store's lock: the key-value store waits for open transactions itself, and
  // whoever holds one from begin may still call operations (which then fail) before ending it.
  return impl_->db->Close();
}

std::string SyncTreeStore::Folder() const { return impl_->dbDir; }

// Waits for running operations, then removes the whole database folder. It does not close the
// database, so Close comes first, as in NewSyncTreeStore.
Status SyncTreeStore::Cleanup() {
  std::unique_lock lock(impl_->mu);
  return osutil::RemoveAllIfExist(impl_->dbDir);
}

// --- opening ----------------------------------------------------------------------------------

namespace {

// Only builds the path and creates nothing. It has to name the same folder and file that
// newSyncMap opens, or the existence check would look in the wrong place.
Result<std::string> StoreFilePath(std::string_view dataDir, std::string_view userID, const ID& collID) {
  auto collDir = CollectionDataDir(dataDir, userID, collID);
  if (!collDir) return fail(collDir.error());
  return pfs::Join(pfs::Join(*collDir, kSyncDBDir), kSyncTreeFile);
}

}  // namespace

// False means that the file is absent; a path that cannot be built is an error. A true result says
// nothing about the buckets inside.
Result<bool> SyncTreeStoreExists(std::string_view dataDir, std::string_view userID, const collection::CollectionI& coll) {
  auto path = StoreFilePath(dataDir, userID, coll.GetID());
  if (!path) return fail(path.error());
  return osutil::Exists(*path);
}

// Opens the database but makes no buckets, and uses collDataDir as given; NewSyncTreeStore does
// the path check and the bucket creation around it.
Result<std::unique_ptr<SyncTreeStore>> newSyncMap(std::string_view collDataDir, std::string_view userID,
                                                  const ID& collID) {
  std::string dbDir = pfs::Join(collDataDir, kSyncDBDir);
  // A folder that is already there is not a failure. Mode 0700 gives access to the owner alone, as
  // 0600 does for the file below.
  if (auto made = pfs::MkdirAll(dbDir, 0700); !made && !osutil::FileExists(made.error())) return fail(made.error());
  auto native = pfs::Resolve(pfs::Join(dbDir, kSyncTreeFile));
  if (!native) return fail(native.error());
  kv::Options options;
  options.file_mode = 0600;
  auto db = kv::Store::Open(*native, options);
  if (!db) return fail(db.error());
  logging::UserField(userID).WithField("dbdir", dbDir).Info("sync map db path");
  auto impl = std::make_unique<SyncTreeStore::Impl>();
  impl->db = std::move(*db);
  impl->dbDir = dbDir;
  impl->userID = userID;
  impl->collID = collID;
  return std::make_unique<SyncTreeStore>(std::move(impl));
}

Result<std::unique_ptr<SyncTreeStore>> NewSyncTreeStore(std::string_view dataDir, std::string_view userID,
                                                        const collection::CollectionI& coll) {
  const ID collID = coll.GetID();
  // The user id goes into the path: it is checked, and the path kept under the data folder.
  auto collDir = CollectionDataDir(dataDir, userID, collID);
  if (!collDir) return fail(collDir.error());
  // Has to be asked before newSyncMap opens the database at that path, since afterwards a new
  // store could no longer be told from an existing one.
  auto exists = SyncTreeStoreExists(dataDir, userID, coll);
  if (!exists) return fail(exists.error());
  auto store = newSyncMap(*collDir, userID, collID);
  if (!store) return fail(store.error());
  // An existing file is returned as it is, without looking for its buckets.
  if (*exists) return store;

  auto log = logging::UserField(userID);
  // A lambda gathers the failures of beginning, creating and finishing into one status, so that a
  // single cleanup below serves them all.
  Status made = [&]() -> Status {
    auto tx = (*store)->begin(true);
    if (!tx) return fail(tx.error());
    auto& raw = static_cast<SyncMapTx&>(**tx).raw();
    Status err;
    // Stops at the first bucket that fails; its error goes to Finish, so the buckets are meant to
    // appear together or not at all.
    for (auto name : kSyncTreeBuckets) {
      if (auto b = raw.CreateBucket(name); !b) {
        err = fail(b.error());
        break;
      }
    }
    (void)(*tx)->Finish(&err);
    // Read only after Finish, which gets the address of err and can record a failure of its own
    // there.
    return err;
  }();
  // The new file must not stay behind: the next call would find it, take the store as existing and
  // skip the buckets.
  if (!made) {
    // Closed before its folder is removed. Failures of either step are only logged, so the caller
    // still gets the error that stopped the creation.
    if (auto s = (*store)->Close(); !s) log.WithError(s.error()).Error("failed to close sync tree store during cleanup");
    if (auto s = (*store)->Cleanup(); !s) log.WithError(s.error()).Error("failed to cleanup sync tree store");
    return fail(made.error());
  }
  log.WithField("path", pfs::Join(*collDir, kSyncDBDir)).Info("successfully initiated sync db");
  return store;
}

}  // namespace zx::appdata
