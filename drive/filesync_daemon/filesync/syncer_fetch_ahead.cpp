// While the syncer applies one notification, the records and blocks of the files that the
// notifications queued behind it create or change are fetched on a few threads. They are still
// applied in their order: a run of in-sequence files that were all fetched as their
// notifications' versions is applied as one page, its last number stored, and each of them
// acknowledged then, so that the store waits for the disk once a run rather than twice a file.
// Whatever a fetch no longer fits takes the ordinary way, one notification at a time.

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
constexpr std::size_t kLookAhead = 64;
// Files applied as one page at most: their records go in one commit of the store.
constexpr std::size_t kRunLength = 32;
// Fetches at once: each is two round trips to the server, a file key's unwrap, a block's
// decryption and the wait for the plaintext to reach the disk, which on a busy machine is most
// of it (~60 ms a file at a load of 35, where 12 of them kept up with 190 files a second and 24
// with 350).
constexpr std::size_t kFetchWorkers = 24;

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
  const bool withBlocks = fetchWithBlocks(collID, collection::ToID(node.parent_id()));
  if (!fetches_) fetches_ = std::make_unique<download::FetchAhead<std::unique_ptr<download::FetchedEntry>>>(kFetchWorkers);
  fetchedFor_[id] = n->seq();
  std::shared_ptr<const download::FSSnapshot> snap = newFSSnapshot(trace);
  fetches_->Start(id, [ctx = stopper_.ctx, ws = ws_, coll = Coll(), snap, n, withBlocks] {
    return download::FetchEntryAhead(ctx, *ws, *coll, *snap, *n, withBlocks);
  });
}

// A guess from the folder's rule as it stood when the burst began: a wrong one costs a
// download, never a change.
bool Syncer::fetchWithBlocks(const ID& collID, const ID& folder) {
  if (!shouldSyncedToLocalDeviceFS_) return true;
  auto [guess, first] = blocksGuess_.try_emplace(folder, true);
  if (first) guess->second = shouldSyncedToLocalDeviceFS_(collID, folder).Type != SyncType::OFF;
  return guess->second;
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

Status Syncer::handleFetched(std::string_view trace, std::shared_ptr<Notification> first,
                             std::unique_ptr<download::FetchedEntry> fetched) {
  if (!fetched) {
    if (auto own = applyOwnRun(trace, first)) return *own;
  }
  if (!fetched || !download::AppliesAsFetched(*Coll(), *first, *fetched))
    return HandleNotification(trace, *first, std::move(fetched));
  auto last = store_->LastSeq();
  if (!last) return fail(last.error());
  // Out of sequence: the ordinary way says what follows.
  if (!joinsRun(*first, last->Seq + 1)) return HandleNotification(trace, *first, std::move(fetched));
  std::vector<Fetched> run;
  run.push_back({std::move(first), std::move(fetched)});
  Fetched breaker;
  while (run.size() < kRunLength && !ahead_.empty()) {
    const Notification* next = notificationOf(ahead_.front());
    if (!next || !joinsRun(*next, run.back().notification->seq() + 1)) break;
    if (auto it = fetchedFor_.find(collection::ToID(next->node().id())); it == fetchedFor_.end() || it->second != next->seq())
      break;
    auto n = std::get<std::shared_ptr<Notification>>(std::move(ahead_.front()));
    ahead_.pop_front();
    lookAhead(trace);
    auto entry = takeFetched(*n);
    if (!entry || !download::AppliesAsFetched(*Coll(), *n, *entry)) {
      breaker = {std::move(n), std::move(entry)};
      break;
    }
    run.push_back({std::move(n), std::move(entry)});
  }
  auto applied = run.size() == 1 ? HandleNotification(trace, *run.front().notification, std::move(run.front().entry))
                                 : applyRun(trace, run);
  if (!applied || !breaker.notification) return applied;
  return HandleNotification(trace, *breaker.notification, std::move(breaker.entry));
}

// A CREATE or UPDATE of a file of this collection with the number given.
bool Syncer::joinsRun(const Notification& n, std::uint64_t seq) const {
  return (n.event() == Notification::CREATE || n.event() == Notification::UPDATE) && n.node().type() == pb::FILE &&
         n.seq() == seq && collection::ToID(n.collection_id()) == CollID();
}

Status Syncer::applyRun(std::string_view loopTrace, std::vector<Fetched>& run) {
  std::vector<const Notification*> notifications;
  std::vector<download::FetchedEntry*> entries;
  for (auto& f : run) {
    notifications.push_back(f.notification.get());
    entries.push_back(f.entry.get());
  }
  logRun(loopTrace, notifications);
  const std::string trace = notificationTrace(loopTrace, *run.front().notification);
  auto snap = newFSSnapshot(trace);
  if (auto applied = notificationHandler(*snap).SyncFetched(trace, notifications, entries); !applied) return applied;
  return storeRun(notifications);
}

// A burst of this device's own uploads comes back as a run of notifications that change nothing
// here: storing each one's number would make the syncer wait for the disk once a file, slower
// than the uploads it follows.
std::optional<Status> Syncer::applyOwnRun(std::string_view trace, const std::shared_ptr<Notification>& first) {
  auto last = store_->LastSeq();
  if (!last) return fail(last.error());
  if (!joinsRun(*first, last->Seq + 1) || !alreadyInPlace(*first)) return std::nullopt;
  std::vector<std::shared_ptr<Notification>> run{first};
  while (run.size() < kRunLength && !ahead_.empty()) {
    const Notification* next = notificationOf(ahead_.front());
    if (!next || !joinsRun(*next, run.back()->seq() + 1) || fetchedFor_.contains(collection::ToID(next->node().id())) ||
        !alreadyInPlace(*next))
      break;
    run.push_back(std::get<std::shared_ptr<Notification>>(std::move(ahead_.front())));
    ahead_.pop_front();
    lookAhead(trace);
  }
  if (run.size() == 1) return std::nullopt;
  std::vector<const Notification*> notifications;
  for (const auto& n : run) notifications.push_back(n.get());
  logRun(trace, notifications);
  return storeRun(notifications);
}

void Syncer::logRun(std::string_view loopTrace, const std::vector<const Notification*>& run) {
  const ID collID = CollID();
  for (const auto* n : run)
    logNotification(notificationTrace(loopTrace, *n), *n, collID).WithField("notif event action ", 3).Info("event action");
}

Status Syncer::storeRun(const std::vector<const Notification*>& run) {
  if (auto stored = store_->UpdateSeq({run.back()->seq(), 0}); !stored) return stored;
  for (const auto* n : run) acks_->Send(n->seq(), n->topic(), stopper_.ctx);
  return {};
}

void Syncer::forgetFetches() {
  for (const auto& [id, seq] : fetchedFor_) fetches_->Forget(id);
  fetchedFor_.clear();
  blocksGuess_.clear();
}

}  // namespace zx::filesync
