// While the syncer applies one notification, the records and blocks of the files that the
// notifications queued behind it create or change are fetched on a few threads. They are still
// applied one at a time in their order, each stored and acknowledged as before: only the
// fetching runs ahead, and whatever a fetch no longer fits takes the ordinary way.

#include <algorithm>

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

namespace pb = ::collection;
using Notification = pb::FSMessage_Notification;

namespace {

// Inputs looked at behind the one in hand: a burst of another client's uploads keeps this
// many fetches under way, few enough that what a full pass drops costs little.
constexpr std::size_t kLookAhead = 48;
// Fetches at once: each is two round trips to the server, a file key's unwrap and a block's
// decryption.
constexpr std::size_t kFetchWorkers = 8;

const Notification* notificationOf(const auto& in) {
  auto* n = std::get_if<std::shared_ptr<Notification>>(&in);
  return n ? n->get() : nullptr;
}

}  // namespace

void Syncer::lookAhead(std::string_view trace) {
  while (ahead_.size() < kLookAhead) {
    auto in = inbox_->try_receive();
    if (!in) return;
    if (auto* n = std::get_if<std::shared_ptr<Notification>>(&*in)) startFetch(*n, trace);
    ahead_.push_back(std::move(*in));
  }
}

void Syncer::startFetch(const std::shared_ptr<Notification>& n, std::string_view trace) {
  const auto& node = n->node();
  if ((n->event() != Notification::CREATE && n->event() != Notification::UPDATE) || node.type() != pb::FILE) return;
  const ID collID = CollID();
  if (collection::ToID(n->collection_id()) != collID) return;
  const ID id = collection::ToID(node.id());
  if (fetchedFor_.contains(id)) return;
  // This device's own upload, or a version already stored: applying it fetches nothing.
  const collection::Version version = collection::ToVersion(node.version());
  if (auto own = store_->Tracked(version, false); !own || *own) return;
  if (auto stored = store_->GetFile(id); stored && stored->Version == version) return;
  // A guess from the folder's rule as it stands: a wrong one costs a download, never a change.
  const bool withBlocks = !shouldSyncedToLocalDeviceFS_ ||
                          shouldSyncedToLocalDeviceFS_(collID, collection::ToID(node.parent_id())).Type != SyncType::OFF;
  if (!fetches_) fetches_ = std::make_unique<download::FetchAhead<std::unique_ptr<download::FetchedEntry>>>(kFetchWorkers);
  fetchedFor_[id] = n->seq();
  std::shared_ptr<const download::FSSnapshot> snap = newFSSnapshot(trace);
  fetches_->Start(id, [ctx = stopper_.ctx, ws = ws_, coll = Coll(), snap, n, withBlocks] {
    return download::FetchEntryAhead(ctx, *ws, *coll, *snap, *n, withBlocks);
  });
}

std::unique_ptr<download::FetchedEntry> Syncer::takeFetched(const Notification& n) {
  const ID id = collection::ToID(n.node().id());
  auto it = fetchedFor_.find(id);
  if (it == fetchedFor_.end()) return nullptr;
  const bool forThis = it->second == n.seq();
  fetchedFor_.erase(it);
  // A later event of the entry waits behind: the record fetched may be its state, not this one's.
  const bool changedAgain = std::any_of(ahead_.begin(), ahead_.end(), [&](const Input& in) {
    const Notification* later = notificationOf(in);
    return later && collection::ToID(later->node().id()) == id;
  });
  if (!forThis || changedAgain) {
    fetches_->Forget(id);
    return nullptr;
  }
  auto got = fetches_->Take(id);
  return got ? std::move(*got) : nullptr;
}

void Syncer::forgetFetches() {
  for (const auto& [id, seq] : fetchedFor_) fetches_->Forget(id);
  fetchedFor_.clear();
}

}  // namespace zx::filesync
