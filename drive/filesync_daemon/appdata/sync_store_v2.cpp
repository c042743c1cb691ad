// The node store's operations: each one transaction of its own under the store's lock.

#include "drive/filesync_daemon/appdata/sync_store_v2.hpp"

#include <fmt/format.h>

#include <exception>
#include <mutex>

#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "platform/fs/fs.hpp"

namespace zx::appdata {
namespace pfs = platform::fs;

namespace {

// A delete and another request of the same version get separate keys: a version whose text were
// "5" would give "5-true" and "5-false". Track, Tracked and RemoveRequest must build the key the
// same way to meet on one entry.
std::string RequestKey(const Version& v, bool isDelete) {
  return fmt::format("{}-{}", v.String(), isDelete ? "true" : "false");
}

// Ends the transaction on every way out of the operation, an exception included.
struct FinishOnExit {
  // Both are references, so the transaction and the error must outlive the guard; InTx declares
  // err outside the guard's scope for this reason.
  SyncTxV2& tx;
  Status& err;
  // The returned status can be dropped because Finish also stores a failed write in err, which
  // InTx reads afterwards.
  ~FinishOnExit() { (void)tx.Finish(&err); }
};

// The body of one operation in a transaction that the caller began; the operation's result,
// or the failure of a write that Finish could not make durable.
template <class T, class Body>
Result<T> InTx(SyncTxV2& tx, Body&& body) {
  // The order matters: the body runs, its error is copied to err, the guard's destructor calls
  // Finish at the end of the try block, and only then is err looked at again.
  Status err;
  std::optional<Result<T>> result;
  try {
    FinishOnExit finish{tx, err};
    result.emplace(body(tx));
    // Must happen before the guard goes out of scope: an error in err is what makes Finish roll
    // back instead of commit.
    if (!*result) err = fail(result->error());
  } catch (const std::exception& e) {
    // Exceptions do not leave InTx. The guard has already ended the transaction when this handler
    // runs, so only the error is left to report.
    return fail(Error(fmt::format("transaction crashed: {}", e.what())));
  } catch (...) {
    return fail("transaction crashed");
  }
  // The body succeeded but err is set, so Finish could not commit: the result must not be returned
  // as if it were stored. When the body itself failed, its own error is returned below.
  if (*result && !err) return fail(err.error());
  return std::move(*result);
}

}  // namespace

SyncStoreV2::SyncStoreV2(std::unique_ptr<kv::Store> db, std::string dbDir, std::string tagFile, std::string userID,
                         ID collID)
    : db_(std::move(db)),
      dbDir_(std::move(dbDir)),
      tagFile_(std::move(tagFile)),
      userID_(std::move(userID)),
      collID_(collID) {}

// A destructor has no way to report a failed close, so a caller who needs the outcome calls Close
// first.
SyncStoreV2::~SyncStoreV2() { (void)Close(); }

template <class T, class Body>
Result<T> SyncStoreV2::run(bool writable, Body&& body) {
  // The shared side lets operations run next to each other while Cleanup, on the exclusive side,
  // waits for them. Declared before the transaction, the lock is released only after that is
  // finished and destroyed.
  std::shared_lock lock(mu_);
  auto tx = begin(writable);
  if (!tx) return fail(tx.error());
  return InTx<T>(**tx, std::forward<Body>(body));
}

template <class T, class Body>
Result<T> SyncStoreV2::runDirect(bool writable, Body&& body) {
  // Goes to the key-value store without the tag file check of begin, so these operations work even
  // when the file is gone. It takes no lock: the caller must already hold mu_. An exception from
  // the body is not turned into an error here, unlike in InTx.
  auto tx = db_->Begin(writable);
  if (!tx) return fail(tx.error());
  Result<T> r = body(*tx);
  // This tests for an error, not for the value: a Result<bool> that holds false goes on to the
  // normal ending.
  if (!r) return r;  // the transaction rolls back as it goes
  if (writable) {
    if (auto c = tx->Commit(); !c) return fail(c.error());
  } else {
    (void)tx->Rollback();
  }
  return r;
}

// --- transactions -----------------------------------------------------------------------------

Result<std::unique_ptr<SyncTxV2>> SyncStoreV2::begin(bool writable) {
  // Any failure to stat the tag file refuses the transaction, for readers as well as writers.
  if (auto tag = pfs::Stat(tagFile_); !tag) {
    logging::UserField(userID_).Infof("{} gone, commits no longer allowed", tagFile_);
    return fail(tag.error());
  }
  std::uint64_t generation = 0;
  // A reader's snapshot and the names it knows must be of the same moment; a writer waits for
  // the last commit, names and all.
  auto tx = writable ? db_->Begin(true) : names_.BeginReading([&] { return db_->Begin(false); }, generation);
  if (!tx) return fail(tx.error());
  // Read only once the write transaction is open; taken earlier, the number could be out of date
  // by the time the writer's turn came.
  if (writable) generation = names_.Generation();
  // The transaction keeps pointers to names_ and sets_, so the store has to outlive it.
  return std::make_unique<SyncTxV2>(std::move(*tx), tagFile_, userID_, collID_, &names_, generation, &sets_);
}

// The returned transaction does not hold mu_. Close is what waits for it, which is one reason why
// Cleanup belongs after Close.
Result<std::unique_ptr<SyncTxI>> SyncStoreV2::Begin() {
  auto tx = begin(true);
  if (!tx) return fail(tx.error());
  return std::unique_ptr<SyncTxI>(std::move(*tx));
}

// --- lifecycle --------------------------------------------------------------------------------

Status SyncStoreV2::Close() {
  // Not under the store's lock: the key-value store itself waits for every open transaction,
  // and whoever holds one may still run operations (which then fail) before finishing it.
  return db_->Close();
}

void SyncStoreV2::ReleaseMemory() { db_->ReleaseMemory(); }

Status SyncStoreV2::Cleanup() {
  // The exclusive side waits until the operations that hold the shared side have ended, so the
  // folder is not removed under them.
  std::unique_lock lock(mu_);
  return osutil::RemoveAllIfExist(dbDir_);
}

// --- reads ------------------------------------------------------------------------------------

Result<StoreDir> SyncStoreV2::GetDir(const ID& nodeID) {
  return run<StoreDir>(false, [&](SyncTxV2& tx) { return tx.GetDir(nodeID); });
}

Result<StoreFile> SyncStoreV2::GetFile(const ID& nodeID) {
  return run<StoreFile>(false, [&](SyncTxV2& tx) { return tx.GetFile(nodeID); });
}

Result<StoreLink> SyncStoreV2::GetLink(const ID& nodeID) {
  return run<StoreLink>(false, [&](SyncTxV2& tx) { return tx.GetLink(nodeID); });
}

Result<std::optional<StoreNode>> SyncStoreV2::GetNode(const ID& nodeID) {
  return run<std::optional<StoreNode>>(false, [&](SyncTxV2& tx) -> Result<std::optional<StoreNode>> {
    // Absence is recognised by comparing the error's text with that of KeyNotFound for the same
    // id. If the two wordings drift apart, a missing node turns into a failure.
    auto node = tx.GetNode(nodeID);
    if (node) return std::optional<StoreNode>(std::move(*node));
    // Absence is no failure here: no record, nothing for Finish to roll back.
    if (node.error().message() == KeyNotFound(nodeID).message()) return std::optional<StoreNode>();
    return fail(node.error());
  });
}

Result<std::unordered_map<ID, std::string>> SyncStoreV2::GetNodeChildren(const ID& nodeID) {
  return run<std::unordered_map<ID, std::string>>(false, [&](SyncTxV2& tx) { return tx.GetNodeChildren(nodeID); });
}

Result<std::unordered_map<std::string, ID>> SyncStoreV2::GetNodeChildrenNames(const ID& nodeID) {
  return run<std::unordered_map<std::string, ID>>(false,
                                                  [&](SyncTxV2& tx) { return tx.GetNodeChildrenNames(nodeID); });
}

Result<std::optional<StoreNode>> SyncStoreV2::GetNodeFromPath(std::string_view path) {
  return run<std::optional<StoreNode>>(false, [&](SyncTxV2& tx) { return tx.GetNodeFromPath(path); });
}

Result<std::optional<StoreNode>> SyncStoreV2::GetNodeFromPathCaseInsensitive(std::string_view path) {
  return run<std::optional<StoreNode>>(false, [&](SyncTxV2& tx) { return tx.GetNodeFromPathCaseInsensitive(path); });
}

// Makes two reads, each in a transaction of its own, so a write may fall between them. The result
// is empty when the node is not stored, when it has no parent, or when the parent is not stored.
Result<std::optional<StoreNode>> SyncStoreV2::GetNodeParent(const ID& nodeID) {
  auto node = GetNode(nodeID);
  if (!node) return fail(node.error());
  if (!*node || (*node)->ParentID.IsZero()) return std::optional<StoreNode>();
  return GetNode((*node)->ParentID);
}

Result<std::string> SyncStoreV2::GetNodePath(const ID& nodeID) {
  return run<std::string>(false, [&](SyncTxV2& tx) { return tx.GetNodePath(nodeID); });
}

Result<std::unordered_map<ID, StoreNode>> SyncStoreV2::GetNodes() {
  return run<std::unordered_map<ID, StoreNode>>(false, [&](SyncTxV2& tx) { return tx.GetNodes(); });
}

Result<std::vector<StoreNode>> SyncStoreV2::GetPathNodes(std::string_view path, std::string_view userID) {
  return run<std::vector<StoreNode>>(false, [&](SyncTxV2& tx) { return tx.GetPathNodes(path, userID); });
}

// --- writes -----------------------------------------------------------------------------------

Status SyncStoreV2::DeleteRecursively(const ID& nodeID) {
  return run<void>(true, [&](SyncTxV2& tx) { return tx.DeleteRecursively(nodeID); });
}

Status SyncStoreV2::MoveNode(const ID& nodeID, FSType kind, const Version& newVersion, const ID& newParentID) {
  return run<void>(true, [&](SyncTxV2& tx) { return tx.MoveNode(nodeID, kind, newVersion, newParentID); });
}

Status SyncStoreV2::RenameNode(const ID& nodeID, FSType kind, std::string_view newName, const Version& newVersion) {
  return run<void>(true, [&](SyncTxV2& tx) { return tx.RenameNode(nodeID, kind, newName, newVersion); });
}

Status SyncStoreV2::UpsertACLTree(const collection::CollectionI& coll, std::string_view syncRoot) {
  return run<void>(true, [&](SyncTxV2& tx) { return tx.UpsertACLTree(coll, syncRoot); });
}

Status SyncStoreV2::UpsertNodeFSIdentifier(std::string_view identity, const ID& nodeID) {
  return run<void>(true, [&](SyncTxV2& tx) { return tx.UpsertNodeFSIdentifier(identity, nodeID); });
}

Status SyncStoreV2::reroot(std::string_view newRoot) {
  return run<void>(true, [&](SyncTxV2& tx) { return tx.reroot(newRoot); });
}

Status SyncStoreV2::UpsertDir(const ID& nodeID, const ID& parentID, std::string_view name, const Version& version,
                              std::string_view dirKey, const ID& maintainerID, std::string_view identity) {
  // The node record and the directory record are written in one transaction: if either step fails,
  // neither is kept.
  return run<void>(true, [&](SyncTxV2& tx) -> Status {
    StoreNode node;
    node.ID = nodeID;
    node.Name = name;
    node.FStype = kDir;
    node.MaintainerID = maintainerID;
    node.FSNodeID = identity;
    if (auto s = tx.UpsertNode(node, parentID); !s) return s;
    return tx.UpdateDir(nodeID, dirKey, version);
  });
}

Status SyncStoreV2::UpsertFile(const ID& nodeID, const ID& parentID, std::string_view name, const Version& version,
                               std::string_view hash, const ID& maintainerID, std::string_view identity,
                               std::uint64_t lastModificationDate, std::uint64_t msecsModTime) {
  const FileRecord file{nodeID,      parentID, std::string(name),    version,     std::string(hash),
                        maintainerID, std::string(identity), lastModificationDate, msecsModTime};
  // The span points at the local record above, so UpsertFiles must be done with it when it
  // returns.
  return UpsertFiles({&file, 1});
}

// Hands commits_ two ways to get a write done. The first runs a given function inside an ordinary
// run, with its lock and tag file check; the second, alone, is the caller's own and may follow
// other rules, as the one in Track does.
Status SyncStoreV2::shared(SharedCommit<SyncTxV2>::Write write, const std::function<Status()>& alone) {
  const auto together = [this](const std::function<Status(SyncTxV2&)>& writes) {
    return run<void>(true, [&](SyncTxV2& tx) { return writes(tx); });
  };
  return commits_.Run(together, std::move(write), alone);
}

Status SyncStoreV2::UpsertFiles(std::span<const FileRecord> files) {
  // Captures the span, not the records, so the caller's array must stay alive and unchanged until
  // UpsertFiles returns. An empty span writes nothing and succeeds.
  const auto write = [files](SyncTxV2& tx) -> Status {
    for (const auto& f : files) {
      StoreNode node;
      node.ID = f.ID;
      node.Name = f.Name;
      node.FStype = kFile;
      node.LastModificationDate = f.LastModificationDate;
      node.MsecsModTime = f.MsecsModTime;
      node.MaintainerID = f.MaintainerID;
      node.FSNodeID = f.FSNodeID;
      // Returning at the first failure makes the transaction roll back, which also takes back the
      // files already written in this loop.
      if (auto s = tx.UpsertNode(node, f.ParentID); !s) return s;
      if (auto s = tx.UpdateFile(f.ID, f.Hash, f.Version, f.LastModificationDate, f.MsecsModTime); !s) return s;
    }
    return {};
  };
  // The same function serves both ways, so a file is stored alike whether its commit is shared or
  // its own.
  return shared(write, [&] { return run<void>(true, write); });
}

Status SyncStoreV2::UpsertLink(const ID& nodeID, const ID& parentID, std::string_view name, const Version& version,
                               const ID& linkedCollID) {
  return run<void>(true, [&](SyncTxV2& tx) -> Status {
    // No file-system identity is set, so UpsertNode takes over the one stored for this node.
    StoreNode node;
    node.ID = nodeID;
    node.Name = name;
    node.FStype = kLink;
    if (auto s = tx.UpsertNode(node, parentID); !s) return s;
    return tx.UpdateLink(nodeID, linkedCollID, version);
  });
}

// --- the snapshot cursor ----------------------------------------------------------------------

Result<SnapshotSeqCursor> SyncStoreV2::readCursor() {
  // Uses begin and InTx instead of run because LastSeq and UpdateSeq already hold mu_, and a
  // thread must not lock a std::shared_mutex it already holds.
  auto tx = begin(true);  // read-write: the cursor's bucket is made when missing
  if (!tx) return fail(tx.error());
  return InTx<SnapshotSeqCursor>(**tx, [](SyncTxV2& t) { return t.LastSeq(); });
}

Status SyncStoreV2::writeCursor(const SnapshotSeqCursor& cursor) {
  // Through runDirect, so the write needs no tag file, and the caller must hold mu_.
  return runDirect<void>(true, [&](kv::Tx& tx) -> Status {
    // The bucket's name comes from the shared table, so that this write and the transaction's
    // LastSeq meet in the same bucket.
    auto seqs = tx.CreateBucketIfNotExists(kNodeBuckets[static_cast<std::size_t>(NodeBucket::lastSeq)]);
    if (!seqs) return fail(seqs.error());
    return seqs->Put("lastSeq", codec::EncodeCursor(cursor));
  });
}

Result<SnapshotSeqCursor> SyncStoreV2::LastSeq() {
  std::shared_lock lock(mu_);
  return readCursor();
}

Status SyncStoreV2::UpdateSeq(const SnapshotSeqCursor& cursor) {
  std::shared_lock lock(mu_);
  auto stored = readCursor();
  if (!stored) return fail(stored.error());
  // Only a lower number is refused: with 10 stored, 9 fails, while 10 and 11 are written. The read
  // and the write are two transactions, and the read still needs the tag file.
  if (cursor.Seq < stored->Seq) return fail("new seq should be higher");
  return writeCursor(cursor);
}

Status SyncStoreV2::ResetSeq() {
  std::shared_lock lock(mu_);
  // Writes a default cursor without comparing, so this can take the position back where UpdateSeq
  // would refuse.
  return writeCursor(SnapshotSeqCursor{});
}

// --- this client's own requests, the uid and the device -----------------------------------

Status SyncStoreV2::Track(const Version& v, bool isDelete) {
  // The key is built once and captured by value, so each copy of the function carries its own and
  // does not depend on v.
  const auto put = [key = RequestKey(v, isDelete)](kv::Tx& tx) -> Status {
    auto requests = tx.GetBucket("request");
    if (!requests) return fail(requests.error());
    // The key alone is the record; Tracked asks only whether it is present.
    return requests->Put(key, "");
  };
  // Alone, it writes even once the tag file is gone.
  return shared([put](SyncTxV2& tx) { return put(tx.raw()); }, [&] {
    // Locked here because runDirect does not lock. Taking it before the call to shared would lock
    // mu_ twice on one thread, since the shared way goes through run.
    std::shared_lock lock(mu_);
    return runDirect<void>(true, put);
  });
}

Result<bool> SyncStoreV2::Tracked(const Version& v, bool isDelete) {
  std::shared_lock lock(mu_);
  return runDirect<bool>(false, [&](kv::Tx& tx) -> Result<bool> {
    auto requests = tx.GetBucket("request");
    if (!requests) return fail(requests.error());
    auto value = requests->Get(RequestKey(v, isDelete));
    if (!value) return fail(value.error());
    // An untracked request is a successful false; an error means that the lookup itself failed.
    return value->has_value();
  });
}

Status SyncStoreV2::RemoveRequest(const Version& v, bool isDelete) {
  std::shared_lock lock(mu_);
  return runDirect<void>(true, [&](kv::Tx& tx) -> Status {
    auto requests = tx.GetBucket("request");
    if (!requests) return fail(requests.error());
    return requests->Delete(RequestKey(v, isDelete));
  });
}

Status SyncStoreV2::ClearRequests() {
  std::shared_lock lock(mu_);
  return runDirect<void>(true, [&](kv::Tx& tx) -> Status {
    // Dropped and made again in one transaction, so no other one sees the store without the
    // bucket, which Track, Tracked and RemoveRequest expect to exist. If the second step fails,
    // nothing is committed and the old entries stay.
    if (auto s = tx.DeleteBucket("request"); !s) return s;
    auto made = tx.CreateBucket("request");
    if (!made) return fail(made.error());
    return {};
  });
}

Result<ID> SyncStoreV2::getUID() {
  std::shared_lock lock(mu_);
  return runDirect<ID>(false, [&](kv::Tx& tx) -> Result<ID> {
    auto stash = tx.GetBucket("stash");
    // A store without the bucket counts as one whose uid was never recorded, as does a bucket
    // without the key; both give a zero id.
    if (!stash) return stash.error().is(kv::kErrBucketNotFound) ? Result<ID>(ID{}) : fail(stash.error());
    auto value = stash->Get("stash");
    if (!value) return fail(value.error());
    return *value ? collection::ToID(**value) : ID{};
  });
}

Result<std::string> SyncStoreV2::getDeviceID() {
  std::shared_lock lock(mu_);
  return runDirect<std::string>(false, [&](kv::Tx& tx) -> Result<std::string> {
    auto stash = tx.GetBucket("stash");
    if (!stash) return stash.error().is(kv::kErrBucketNotFound) ? Result<std::string>("") : fail(stash.error());
    auto value = stash->Get("deviceID");
    if (!value) return fail(value.error());
    // Copied into a string of its own before the read transaction ends. An empty result also
    // stands for a missing bucket or key.
    return *value ? std::string(**value) : std::string();
  });
}

Status SyncStoreV2::setDeviceID(std::string_view deviceID) {
  // The shared side like every other write: holding the exclusive side while waiting for the
  // key-value store's writer slot could wait for ever on a transaction whose owner needs the lock.
  std::shared_lock lock(mu_);
  return runDirect<void>(true, [&](kv::Tx& tx) -> Status {
    // Makes the bucket when it is missing, so a store for which getDeviceID finds nothing can
    // still be given its id.
    auto stash = tx.CreateBucketIfNotExists("stash");
    if (!stash) return fail(stash.error());
    return stash->Put("deviceID", deviceID);
  });
}

}  // namespace zx::appdata
