/*
 * Unwraps the directory key with the reader keys, then decrypts and converts the listing's records
 * on a bounded set of threads. ParseEntries makes one result slot per record up front; each worker
 * claims an index from a shared atomic counter and lets parseOne fill that slot, so the order
 * follows the listing whichever thread finishes first. Errors meet in one variable behind a mutex.
 * The key is wiped once the workers have joined, and then either the error or the full vector goes
 * back.
 */
#include "drive/filesync_daemon/collection/parse_entries.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

namespace pb = ::collection;

ParseEntriesOption WithGetLinkedCollRootID(GetCollFunc getCollFunc) {
  // Copies f rather than moving it out, so the same option can be applied to more than one call.
  return [f = std::move(getCollFunc)](parseEntriesOption& o) {
    o.withGetLinkedCollRootID = true;
    o.getCollFunc = f;
  };
}

namespace {

struct LinkedRoot {
  ID rootID;
  std::optional<ACLNodeInfo> rights;
};

Result<LinkedRoot> getLinkedCollRootInfo(const parseEntriesOption& o, const pb::FSMessage_Dir_Entry& entry) {
  // A non-link, a missing option or an empty callback is not an error: the caller gets a default
  // root ID and no rights.
  if (!o.withGetLinkedCollRootID || entry.type() != pb::LINK || !o.getCollFunc) return LinkedRoot{};
  auto coll = o.getCollFunc(ToID(entry.linked_collection_id()));
  if (!coll) return fail(coll.error().wrap("failed to get linked collection"));
  LinkedRoot out;
  out.rootID = (*coll)->RootNodeID();
  auto rights = GetCollRootACLDetail(**coll);
  if (!rights) return fail(rights.error().wrap("failed to get ACL node info for linked collection root"));
  out.rights = std::move(*rights);
  return out;
}

// Every check that can fail runs before the first write to the slot, so a failed or skipped record
// leaves it in its default state.
Status parseOne(const pb::FSMessage_Dir_Entry& entry, const std::string& dirKey, const CollectionI& collection,
                bool trashMode, std::string_view userID, const parseEntriesOption& o, Entry& slot) {
  auto name = DecryptFilename(dirKey, entry.name(), userID);
  if (!name) return fail(name.error().wrap("failed to decrypt an entry name"));
  auto date = GetLastModificationDate(entry.last_local_fs_update(), entry.last_update());
  if (!date) return fail(date.error().wrap("failed to get last modification date"));
  const std::string type = EnumText(pb::FSType_descriptor(), entry.type());

  if (trashMode) {
    if (!entry.is_deleted() || entry.type() == pb::LINK) return {};
    slot.ID = ToID(entry.id());
    slot.Name = std::move(*name);
    slot.Type = type;
    slot.Deleted = true;
    slot.Size = entry.file_size();
    slot.LastModificationDate = std::move(*date);
    // Null stands for "no lock"; the plain accessor would hand over a default message instead.
    slot.LockInfo = AsLockInfo(entry.has_lock_info() ? &entry.lock_info() : nullptr);
    slot.LinkedCollectionID = ToID(entry.linked_collection_id());
    slot.DeletedAt = entry.deleted_at();
    slot.userID = std::string(userID);
    slot.TransactionID = entry.transaction_id();
    return {};
  }

  auto linked = getLinkedCollRootInfo(o, entry);
  if (!linked) return fail(linked.error().wrap("failed to get linked collection root id"));
  ID maintainer;
  if (entry.has_maintainer_id()) {
    maintainer = ToID(entry.maintainer_id());
  } else {
    // Only protocol 1 has a fallback for a missing maintainer, the collection's root node; any
    // other version fails the record, and with it the whole call.
    switch (collection.ProtocolVersion()) {
      case 1: maintainer = collection.RootNodeID(); break;
      case 2: return fail("maintainerID is not set for v2 node");
      default: return fail(ErrInvalidProtocolVersion);
    }
  }
  slot.ID = ToID(entry.id());
  slot.Name = std::move(*name);
  slot.Type = type;
  slot.Size = entry.file_size();
  slot.LastModificationDate = std::move(*date);
  slot.LockInfo = AsLockInfo(entry.has_lock_info() ? &entry.lock_info() : nullptr);
  slot.LinkedCollectionID = ToID(entry.linked_collection_id());
  slot.LinkedCollRootID = linked->rootID;
  slot.LinkedRootACL = std::move(linked->rights);
  slot.MaintainerID = maintainer;
  if (entry.has_version()) slot.Version = entry.version();
  slot.userID = std::string(userID);
  slot.Starred = entry.is_favorite();
  slot.TransactionID = entry.transaction_id();
  return {};
}

}  // namespace

Result<std::vector<Entry>> ParseEntries(const pb::FSMessage_Dir& listing, const CollectionI& collection,
                                        const ReaderKeysI& readerKeys, bool trashMode, std::string_view userID,
                                        const std::vector<ParseEntriesOption>& options) {
  // Comes before the entries are looked at, so even an empty listing fails when its key can't be
  // unwrapped.
  auto dirKey = UnwrapFSKWithKeyVersion(listing.wrapped_dir_key(), readerKeys.GetReaderKeys(), userID);
  if (!dirKey) return fail(dirKey.error());
  parseEntriesOption o;
  for (const auto& apply : options) apply(o);

  const std::size_t n = static_cast<std::size_t>(listing.entries_size());
  // Sized once and never grown: workers hold references to distinct elements, which is why filling
  // them needs no lock.
  std::vector<Entry> result(n);
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::optional<Error> firstFailure;
  auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) {
      auto st = parseOne(listing.entries(static_cast<int>(i)), *dirKey, collection, trashMode, userID, o, result[i]);
      if (!st) {
        std::lock_guard lock(mu);
        // Keeps the failure that takes the lock first, not the one with the lowest index. The
        // other workers carry on through the remaining entries.
        if (!firstFailure) firstFailure = st.error();
      }
    }
  };
  {
    // A fixed set of workers takes the entries in turn, so no more than the limit run at once.
    std::vector<std::jthread> workers;
    // 3 entries start 3 threads, 120 start 50, and none start for an empty listing.
    const std::size_t count = std::min(n, kParseEntriesParallelism);
    workers.reserve(count);
    for (std::size_t w = 0; w < count; ++w) workers.emplace_back(work);
  }
  // Has to follow the block above: its end destroys the jthreads, which joins them, and until then
  // they still read the key. The join also lets firstFailure be read without the lock.
  wipeBytes(*dirKey);
  if (firstFailure) return fail(*firstFailure);
  return result;
}

}  // namespace zx::collection
