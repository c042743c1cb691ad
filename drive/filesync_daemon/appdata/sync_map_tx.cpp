// The operations of a sync-tree store transaction.

#include "drive/filesync_daemon/appdata/sync_map_tx.hpp"

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "drive/filesync_daemon/appdata/codec.hpp"
#include "drive/filesync_daemon/appdata/sync_store_v2.hpp"

namespace zx::appdata {
namespace {

using collection::ID;

// Sync trees are keyed by their version as 8 bytes, little-endian.
std::string VersionKey(std::uint64_t version) {
  // Byte i of the key holds bits 8*i to 8*i+7 of the version: 258 (0x0102) gives the bytes 2 and
  // 1, then six zeros. Compared as bytes, 256 comes before 1, so key order is not version order.
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>((version >> (8 * i)) & 0xff);
  return key;
}

// AddLatestVersion writes under this key and getVersion reads it back; a changed text would hide
// the version in existing files.
constexpr std::string_view kLatestVersionKey = "latestVersion";

// The record under the id's UUID text, or none.
template <class Record, class Decode>
Result<std::optional<Record>> ReadByUUID(Result<kv::Bucket> bucket, const ID& id, Decode decode) {
  // Callers pass the result of bucket() straight in, so a failed bucket lookup is reported here
  // instead of at each call.
  if (!bucket) return fail(bucket.error());
  auto raw = bucket->Get(id.UUID());
  if (!raw) return fail(raw.error());
  // A missing key is a success with an empty optional; an error means that the read or the
  // decoding failed.
  if (!*raw) return std::optional<Record>();
  auto record = decode(**raw);
  if (!record) return fail(record.error());
  return std::optional<Record>(std::move(*record));
}

// Every record of a bucket keyed by UUID text, from the first key to the last.
template <class Record, class Decode>
Result<std::unordered_map<ID, Record>> ReadAllByUUID(Result<kv::Bucket> bucket, Decode decode) {
  if (!bucket) return fail(bucket.error());
  std::unordered_map<ID, Record> out;
  // One record or key that does not decode fails the whole read; a partly filled map is not
  // returned.
  auto walked = bucket->ForEach([&](std::string_view key, std::string_view value) -> Status {
    auto record = decode(value);
    if (!record) return fail(record.error());
    auto id = collection::UUIDToID(key);
    if (!id) return fail(id.error());
    out.insert_or_assign(*id, std::move(*record));
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

}  // namespace

SyncMapTx::SyncMapTx(kv::Tx tx, std::string userID, ID collID)
    : tx_(std::move(tx)), userID_(std::move(userID)), collID_(collID) {}

// Swaps the key-value store's own not-found error for one that names the bucket; other errors pass
// through unchanged.
Result<kv::Bucket> SyncMapTx::bucket(std::string_view name) {
  auto b = tx_.GetBucket(name);
  if (!b && b.error().is(kv::kErrBucketNotFound)) return fail(BucketNotFound(name));
  return b;
}

// --- the hierarchy ----------------------------------------------------------------------------

Status SyncMapTx::addToSyncTreeHierarchy(const ID& parentID, const ID& nodeID) {
  // The child set is stored as one value, so adding an id means reading, decoding and rewriting
  // all of it. A parent without an entry starts from an empty set.
  auto hierarchy = bucket(kSyncTreeHierarchyBucket);
  if (!hierarchy) return fail(hierarchy.error());
  auto raw = hierarchy->Get(parentID.UUID());
  if (!raw) return fail(raw.error());
  codec::IDSet set;
  if (*raw) {
    auto decoded = codec::DecodeIDSet(**raw);
    if (!decoded) return fail(decoded.error());
    set = std::move(*decoded);
  }
  // Inserting an id that is already there changes nothing, so UpsertStatusNode can call this for a
  // node it merely rewrites.
  set.insert(nodeID);
  return hierarchy->Put(parentID.UUID(), codec::EncodeIDSet(set));
}

Status SyncMapTx::removeFromSyncTreeHierarchy(const ID& parentID, const ID& nodeID) {
  auto hierarchy = bucket(kSyncTreeHierarchyBucket);
  if (!hierarchy) return fail(hierarchy.error());
  auto raw = hierarchy->Get(parentID.UUID());
  if (!raw) return fail(raw.error());
  // A parent without an entry has nothing to remove, and no empty set is written for it.
  if (!*raw) return {};
  auto set = codec::DecodeIDSet(**raw);
  if (!set) return fail(set.error());
  // A set emptied by removals stays stored, empty.
  set->erase(nodeID);
  return hierarchy->Put(parentID.UUID(), codec::EncodeIDSet(*set));
}

Status SyncMapTx::RemoveChildNodeFromHierarchy(const ID& parentID, const ID& nodeID) {
  // A zero parent id stands for no parent, so there is no child set to change.
  if (parentID.IsZero()) return {};
  return removeFromSyncTreeHierarchy(parentID, nodeID);
}

Result<IDs> SyncMapTx::readSyncTreeChildren(const ID& nodeID) {
  auto hierarchy = bucket(kSyncTreeHierarchyBucket);
  if (!hierarchy) return fail(hierarchy.error());
  auto raw = hierarchy->Get(nodeID.UUID());
  if (!raw) return fail(raw.error());
  // A leaf and an unknown node look alike to the caller: both give an empty set, not an error.
  if (!*raw) return IDs{};
  return codec::DecodeIDSet(**raw);
}

// Walks down with an explicit stack and leaves the start out of the result. With A holding B and
// C, and B holding D, the result for A is B, C and D.
Result<IDs> SyncMapTx::collectSyncTreeDescendants(const ID& nodeID) {
  // Each id is visited once, so child sets that lead back up end the walk instead of looping.
  IDs found;
  std::vector<ID> pending{nodeID};
  while (!pending.empty()) {
    ID current = pending.back();
    pending.pop_back();
    auto children = readSyncTreeChildren(current);
    if (!children) return fail(children.error());
    for (const auto& child : *children) {
      // When A holds B, and B holds A and C, the walk from A meets A again, skips it through the
      // first test and ends with B and C.
      if (child != nodeID && found.insert(child).second) pending.push_back(child);
    }
  }
  return found;
}

// --- status nodes -----------------------------------------------------------------------------

Result<std::optional<collection::StatusNode>> SyncMapTx::GetStatusNode(const ID& nodeID) {
  return ReadByUUID<collection::StatusNode>(bucket(kStatusNodesBucket), nodeID, codec::DecodeStatusNode);
}

Status SyncMapTx::UpsertStatusNode(const ID& parentID, const collection::StatusNode& statusNode) {
  if (!statusNode.SyncTreeNode) return fail("status node without its sync-tree node");
  // The node is reached through a pointer in the const argument, so setting ParentID below also
  // changes the caller's record. That happens before the encoding, so the stored record carries
  // the new parent.
  collection::SyncTreeNode& node = *statusNode.SyncTreeNode;
  auto stored = GetStatusNode(node.ID);
  if (!stored) return fail(stored.error());
  if (*stored) {
    const ID& oldParent = (*stored)->SyncTreeNode->ParentID;
    // A node that changes parent must leave the old parent's set, or it would be listed under
    // both.
    if (!oldParent.IsZero() && oldParent != parentID) {
      if (auto s = removeFromSyncTreeHierarchy(oldParent, node.ID); !s) return s;
    }
    node.ParentID = parentID;
  }
  auto nodes = bucket(kStatusNodesBucket);
  if (!nodes) return fail(nodes.error());
  if (auto s = nodes->Put(node.ID.UUID(), codec::EncodeStatusNode(statusNode)); !s) return s;
  return addToSyncTreeHierarchy(node.ParentID, node.ID);
}

Status SyncMapTx::DeleteStatusNode(const ID& nodeID) {
  auto nodes = bucket(kStatusNodesBucket);
  if (!nodes) return fail(nodes.error());
  // Read before the deletion, because the record names the parent whose child set has to lose this
  // id.
  auto stored = GetStatusNode(nodeID);
  if (!stored) return fail(stored.error());
  if (*stored && !(*stored)->SyncTreeNode->ParentID.IsZero()) {
    if (auto s = removeFromSyncTreeHierarchy((*stored)->SyncTreeNode->ParentID, nodeID); !s) return s;
  }
  if (auto s = nodes->Delete(nodeID.UUID()); !s) return s;
  // The node's own child set goes too, even when no record was stored. The children's records
  // stay; DeleteSyncTreeNodesRecursively removes those first.
  auto hierarchy = bucket(kSyncTreeHierarchyBucket);
  if (!hierarchy) return fail(hierarchy.error());
  return hierarchy->Delete(nodeID.UUID());
}

Status SyncMapTx::DeleteStatusNodes() {
  auto nodes = bucket(kStatusNodesBucket);
  if (!nodes) return fail(nodes.error());
  return nodes->Clear();
}

// For A holding B: A is popped and pushed back as done with B on top; B goes through the same two
// steps and is deleted, then A is. A failure stops the walk midway, and the deletions already made
// are undone only when the transaction is rolled back.
Status SyncMapTx::DeleteSyncTreeNodesRecursively(const ID& nodeID) {
  // Children before their parent, with a stack of its own; each id once, so that child sets
  // that lead back up cannot make the walk loop.
  struct Step {
    ID id;
    // False on the first pop, when the children still have to be read; true on the second, when
    // the node itself is deleted.
    bool childrenDone;
  };
  std::vector<Step> stack{{nodeID, false}};
  IDs seen{nodeID};
  while (!stack.empty()) {
    Step step = stack.back();
    stack.pop_back();
    if (step.childrenDone) {
      if (auto s = DeleteStatusNode(step.id); !s) return s;
      continue;
    }
    auto children = readSyncTreeChildren(step.id);
    if (!children) return fail(children.error());
    // Pushed before its children, so that the last-in, first-out stack returns to it only after
    // they are gone.
    stack.push_back({step.id, true});
    for (const auto& child : *children) {
      if (seen.insert(child).second) stack.push_back({child, false});
    }
  }
  return {};
}

Result<StatusNodes> SyncMapTx::FetchStatusNodes() {
  return ReadAllByUUID<collection::StatusNode>(bucket(kStatusNodesBucket), codec::DecodeStatusNode);
}

// --- next-sync nodes --------------------------------------------------------------------------

Status SyncMapTx::addNextSyncNode(const ID& nodeID, const collection::SyncTreeNode& syncNode) {
  auto next = bucket(kNextStateBucket);
  if (!next) return fail(next.error());
  // Keyed by the nodeID argument, not by the id inside syncNode.
  return next->Put(nodeID.UUID(), codec::EncodeSyncTreeNode(syncNode));
}

Result<std::optional<collection::SyncTreeNode>> SyncMapTx::getNextSyncNode(const ID& nodeID) {
  return ReadByUUID<collection::SyncTreeNode>(bucket(kNextStateBucket), nodeID, codec::DecodeSyncTreeNode);
}

Status SyncMapTx::removeNextSyncNode(const ID& nodeID) {
  auto next = bucket(kNextStateBucket);
  if (!next) return fail(next.error());
  return next->Delete(nodeID.UUID());
}

Status SyncMapTx::DeleteAllEntriesInNextStateBucket() {
  auto next = bucket(kNextStateBucket);
  if (!next) return fail(next.error());
  return next->Clear();
}

Result<SyncTreeNodes> SyncMapTx::FetchNextSyncNodes() {
  return ReadAllByUUID<collection::SyncTreeNode>(bucket(kNextStateBucket), codec::DecodeSyncTreeNode);
}

// --- versions and sync trees ------------------------------------------------------------------

Status SyncMapTx::AddLatestVersion(std::uint64_t version) {
  auto versions = bucket(kVersionBucket);
  if (!versions) return fail(versions.error());
  // Overwrites without comparing, so a lower version replaces a higher one.
  return versions->Put(kLatestVersionKey, codec::EncodeUint(version));
}

Result<std::uint64_t> SyncMapTx::getVersion() {
  auto versions = bucket(kVersionBucket);
  if (!versions) return fail(versions.error());
  auto raw = versions->Get(kLatestVersionKey);
  if (!raw) return fail(raw.error());
  // An absent key is an error rather than 0, which keeps "no version yet" apart from version 0.
  if (!*raw) return fail(ErrVersionKeyNotFound);
  return codec::DecodeUint(**raw);
}

Status SyncMapTx::UpsertSyncTreeNodes(std::uint64_t version, const collection::SyncTree& syncTree) {
  auto trees = bucket(kSyncTreeBucket);
  if (!trees) return fail(trees.error());
  return trees->Put(VersionKey(version), codec::EncodeSyncTree(syncTree));
}

Result<collection::SyncTree> SyncMapTx::getSyncTreeNodes(std::uint64_t version) {
  auto trees = bucket(kSyncTreeBucket);
  if (!trees) return fail(trees.error());
  auto raw = trees->Get(VersionKey(version));
  if (!raw) return fail(raw.error());
  // The message shows the version in decimal, as in "key 7 not found", not the eight key bytes.
  if (!*raw) return fail(Error(ErrKeyNotFound, fmt::format("key {} not found", version)));
  return codec::DecodeSyncTree(**raw);
}

Status SyncMapTx::deleteSyncTreeNodes(std::uint64_t version) {
  auto trees = bucket(kSyncTreeBucket);
  if (!trees) return fail(trees.error());
  return trees->Delete(VersionKey(version));
}

// --- ending -----------------------------------------------------------------------------------

Status SyncMapTx::Finish(Status* err, const LogOption& opt) {
  // std::uncaught_exceptions counts exceptions that are still unwinding, so Finish notices one
  // when a destructor calls it, but not from a catch block that has already taken it. The count
  // says nothing about the exception itself, hence the fixed text.
  static const std::string kEscaped = "exception";
  return finish(err, opt, std::uncaught_exceptions() > 0 ? &kEscaped : nullptr);
}

// The first case that applies decides: an escaped exception, then an error in *err, then a
// read-only transaction, then the commit.
Status SyncMapTx::finish(Status* err, const LogOption& opt, const std::string* panic) {
  if (finished_) return fail(kv::kErrTxClosed);
  // Set before the transaction is ended, so an ending whose commit or rollback fails still counts
  // and cannot be tried again.
  finished_ = true;
  logging::Entry log = opt.logEntry ? opt.logEntry->WithField("collID", collID_.UUID())
                                    : logging::UserField(userID_).WithField("collID", collID_.UUID());
  // A failed rollback is only logged; it does not change what finish returns.
  auto rollback = [&] {
    if (auto s = tx_.Rollback(); !s) log.WithError(s.error()).Error("FINISH.ROLLBACK");
  };
  if (panic != nullptr) {
    rollback();
    log.Errorf("recovered from panic: {}", *panic);
    Error recorded(fmt::format("panic: {}", *panic));
    if (err != nullptr) *err = fail(recorded);
    return fail(recorded);
  }
  // The caller already holds its error in *err, so the return value after this rollback is
  // success.
  if (err != nullptr && !*err) {
    log.Infof("transaction failed with error {}, rolling back", err->error().message());
    rollback();
    return {};
  }
  if (!tx_.writable()) {
    if (auto s = tx_.Rollback(); !s) log.WithError(s.error().wrap("closing readonly transaction error")).Warn("");
    return {};
  }
  // Reached only when err is null or holds success, so storing the commit's failure there hides no
  // earlier error.
  auto committed = tx_.Commit();
  if (committed) return {};
  log.WithError(committed.error().wrap("FINISH.COMMIT: error")).Warn("");
  // Nothing of the operation is kept: it must not look like success.
  if (err != nullptr) *err = fail(committed.error());
  return fail(committed.error());
}

}  // namespace zx::appdata
