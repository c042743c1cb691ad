// The syncer's push notifications: in-sequence entry changes are applied through the download
// side, permission changes refresh the collection, the rest is acknowledged or asks for a pass.

#include <fmt/format.h>

#include "common/base64.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/download/notification.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/util/names.hpp"
#include "platform/fs/fs.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

namespace pb = ::collection;
namespace pfs = platform::fs;
using Notification = pb::FSMessage_Notification;

namespace {

// The seed of the back-off, not the first pause: it is doubled before the first sleep, which
// therefore lasts 2 seconds.
constexpr auto kPermissionRetryStart = std::chrono::seconds(1);
constexpr auto kPermissionRetryCeiling = std::chrono::seconds(60);

}  // namespace

// Filters first, then applies. Overflows, foreign events and permission changes leave early,
// before the stored sequence number is consulted; only what remains is judged against it. Reaching
// the end means the notification is dealt with: its number is stored and it is acknowledged.
// errSubscribe tells the caller that single notifications no longer suffice.
Status Syncer::HandleNotification(std::string_view loopTrace, const Notification& n,
                                  std::unique_ptr<download::FetchedEntry> fetched) {
  // Absent fields become 0 or an empty topic, so the code below needs no further presence checks
  // for them.
  const std::uint64_t seq = n.has_seq() ? n.seq() : 0;
  const int event = n.has_event() ? static_cast<int>(n.event()) : 0;
  const ID collID = CollID();
  const ID notifColl = collection::ToID(n.collection_id());
  const bool forThisSyncer = notifColl == collID;
  const std::string trace = notificationTrace(loopTrace, n);
  const std::string topic = n.has_topic() ? n.topic() : "";
  auto log = logNotification(trace, n, collID);

  // Tested before the collection is compared, so an overflow asks for a new subscription whichever
  // collection it names. It is neither acknowledged nor recorded.
  if (event == Notification::OVERFLOW) {
    log.WithField("notifNodeCollID", notifColl.UUID()).Warn("must resubscribe");
    return fail(errSubscribe);
  }
  // Acknowledged without touching the store: these events are not applied by this syncer, so its
  // last sequence number must not move because of them.
  if (!forThisSyncer || event == Notification::USER_KEY || event == Notification::SHARE ||
      event == Notification::HANDLE_SHARE || event == Notification::PERMISSIONS_LOST) {
    log.WithField("notifNodeCollID", notifColl.UUID()).Warn("skip events from the key topic");
    return ws_->Ack(seq, topic);
  }
  // Handled ahead of the sequence check, so a permission change refreshes the collection whatever
  // its number. The called method also sends the acknowledgement.
  if (event == Notification::PERMISSIONS || event == Notification::NODE_GRANT || event == Notification::NODE_UNSHARE)
    return updateCollPermissionWithRetry(seq, topic, event, trace);

  auto last = store_->LastSeq();
  if (!last) return fail(last.error());
  const int action = download::NotifEventAction(seq, event, last->Seq, userID_, trace);
  log.WithField("notif event action ", action).Info("event action");
  switch (action) {
    case 0:
      log.Info("must resubscribe");
      return fail(errSubscribe);
    case 1:
      // Only an unshare by this very user stops the syncer, and then nothing is stored or
      // acknowledged. One by somebody else is merely recorded as seen.
      if (n.user_id() == userID_) {
        log.Info("stop syncer due to an unshare event");
        Stop(false, trace);
        return {};
      }
      break;
    case 2:
      log.Info("received an unsupport event");
      break;
    default: {
      if (alreadyInPlace(n)) break;
      // The handler keeps a plain pointer to this snapshot and to the fetched entry, so both must
      // live until Sync() has returned.
      auto snap = newFSSnapshot(trace);
      auto handler = notificationHandler(*snap);
      handler.fetched = fetched.get();
      auto applied = handler.Sync(trace, n);
      if (applied) break;
      const Error& err = applied.error();
      // Three failures have a remedy here. After a successful refresh or subtree resync the
      // notification counts as handled and is not applied a second time. If the remedy fails too,
      // the first error is returned with the second one's message added.
      if (err.is(download::ErrNeedACLTreeRefresh)) {
        if (auto refreshed = updateCollPermission(trace); !refreshed) return fail(err.wrap(refreshed.error().message()));
      } else if (err.is(download::ErrNeedResyncACLNodeSnapshotHistory)) {
        if (auto resynced = resyncACLNodeSubtree(collection::ToID(n.node().id()), trace); !resynced)
          return fail(err.wrap(resynced.error().message()));
      } else if (err.is(download::ErrViewOnlyACLNode)) {
        log.Info("view only collection syncer self terminating");
        return requestStopASyncer(collID, root_, trace);
      } else {
        // Returning here skips both the store and the acknowledgement, so the sequence number does
        // not move past a change that was not applied.
        return applied;
      }
    }
  }
  // The number is stored before the acknowledgement is sent. The other way round, a failed write
  // would leave the server told of a change the store does not know as done.
  if (auto stored = store_->UpdateSeq({seq, 0}); !stored) return stored;
  acks_->Send(seq, topic, stopper_.ctx);
  return {};
}

std::string Syncer::notificationTrace(std::string_view loopTrace, const Notification& n) {
  return fmt::format("{}-{}", loopTrace, base64::encode(n.id()));
}

logging::Entry Syncer::logNotification(const std::string& trace, const Notification& n, const ID& collID) {
  auto log = logging::UserField(userID_).WithField("trace", trace);
  log.WithField("nodeSeq", n.seq())
      .WithField("collID", collID.UUID())
      .WithField("event", Notification::Event_Name(static_cast<Notification::Event>(n.has_event() ? n.event() : 0)))
      .WithField("eventID", collection::ToID(n.id()).UUID())
      .WithField("is event for syncer", collection::ToID(n.collection_id()) == collID)
      .Info("notification details");
  return log;
}

// The handler borrows the store, the connection and the snapshot, so it must not outlive the
// syncer or the snapshot. The collection is read once and shared with the view-only check, so both
// see the same one even if replaceColl() swaps it meanwhile.
download::NotificationHandler Syncer::notificationHandler(download::FSSnapshot& snap) {
  const auto coll = Coll();
  download::NotificationHandler handler;
  handler.userRoot = userRoot_;
  handler.store = store_.get();
  handler.syncer = &snap;
  handler.ws = ws_.get();
  handler.coll = coll;
  handler.tracker = tracker_;
  handler.shouldSyncedToLocalDeviceFS = shouldSyncedToLocalDeviceFS_;
  handler.isViewOnlyACLNodeFunc = [coll](const ID& id) { return coll->IsViewOnlyACLNode(id); };
  handler.updateDefaultCollectionSyncTree = updateDefaultCollectionSyncTree_;
  return handler;
}

// This device's own upload coming back: the store holds that very version of the file, under
// that folder, and the file is on disk, so there is nothing to fetch or put in place. Anything
// else, also an upload whose record is not written yet, takes the full way.
bool Syncer::alreadyInPlace(const Notification& n) {
  // Only created or updated files qualify; folders and other events take the full way at once,
  // without a store lookup.
  const auto& node = n.node();
  if ((n.event() != Notification::CREATE && n.event() != Notification::UPDATE) || node.type() != pb::FILE)
    return false;
  const collection::Version version = collection::ToVersion(node.version());
  // A failed lookup counts as no, here and below: at worst a file is handled again, whereas a
  // wrong yes would skip a real change.
  if (auto own = store_->Tracked(version, false); !own || !*own) return false;
  const ID id = collection::ToID(node.id());
  if (auto file = store_->GetFile(id); !file || file->Version != version) return false;
  auto stored = store_->GetNode(id);
  // The same version under another parent is a move, which still has to be carried out on disk.
  if (!stored || !*stored || (*stored)->ParentID != collection::ToID(node.parent_id())) return false;
  auto path = store_->GetNodePath(id);
  return path && pfs::Stat(*path).has_value();
}

// Replaces the content known below one node with a fresh server snapshot, without a pass over the
// whole collection. The tracker is filled last, because it reads from the store the snapshot has
// just updated.
Status Syncer::resyncACLNodeSubtree(const ID& nodeID, std::string_view trace) {
  logging::UserField(userID_).WithField("trace", std::string(trace)).WithField("nodeID", nodeID.UUID())
      .Info("need to resync an acl node's content tree snapshot");
  const auto coll = Coll();
  auto keys = coll->GetKeys();
  // Without keys the snapshot could not be requested, so this fails before any traffic.
  if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
  auto bar = collection::NewProgressBar(1);
  auto page = ws_->DirSnapshot(*bar, coll->GetID(), nodeID, {}, *keys, false, false, false);
  if (!page) return fail(page.error());
  auto snap = newFSSnapshot(trace);
  auto opts = snapshotOptions(trace, false);
  // Limits the pass to this node's subtree; the other options are those of an ordinary snapshot.
  opts.startNodeID = nodeID;
  if (auto applied = download::SyncSnapshot(*ws_, *coll, *page, *snap, *store_, opts); !applied) return applied;
  if (tracker_)
    download::FillEntryStateTracker(*coll, *store_, *tracker_, trace, nullptr, nodeID,
                                    [this](const ID& id) { return IsStatusNode(id); },
                                    [this](const ID& id) { return IsNextStatusNode(id); }, userID_);
  return {};
}

// Fetches the collection anew and swaps it in, after acting on what the change means for local
// data. On any early return the syncer keeps the collection it had.
Status Syncer::updateCollPermission(std::string_view trace) {
  auto log = logging::UserField(userID_).WithField("trace", std::string(trace));
  const auto current = Coll();
  auto fetched = ws_->FetchCollection(current->GetID());
  if (!fetched) return fail(fetched.error());
  // A view-only collection gets no syncer, so a stop is requested and the fetched collection is
  // not adopted.
  if ((*fetched)->IsViewOnly()) {
    log.Info("view only collection syncer self terminating");
    return requestStopASyncer(current->GetID(), root_, trace);
  }
  switch ((*fetched)->ProtocolVersion()) {
    case 1: {
      auto had = current->GetKeys();
      auto has = (*fetched)->GetKeys();
      // Missing keys count as no write access. Only the step from writing to not writing triggers
      // the clean-up: a user who could not write before, or still can, loses nothing.
      const bool couldWrite = had && had->WriterKey(-1).has_value();
      const bool canWrite = has && has->WriterKey(-1).has_value();
      if (couldWrite && !canWrite) {
        // Write access is gone: what waits to be sent cannot reach the server.
        // Only this root's own items: a queued path elsewhere is not this collection's to discard.
        auto [pending, source] = localChanges_.Pop();
        // Best effort: an item that cannot be moved to the trash does not hold up the refresh.
        for (const auto& ev : pending)
          if (util::IsDescendant(ev.Path, root_))
            (void)osutil::TrashAllIfExist(ev.Path, fmt::format("loseWriteAccessTrace-{}", source), userID_);
      }
      break;
    }
    case 2:
      if (current->ProtocolVersion() < 2)
        log.WithField("currProtocolVersion", static_cast<int>(current->ProtocolVersion()))
            .WithField("newProtocolVersion", 2)
            .Info("detect an upgraded collection");
      break;
    // An unknown protocol version is refused before the swap.
    default:
      return fail(collection::ErrInvalidProtocolVersion);
  }
  // Comes last because the comparisons above need the old collection next to the new one.
  replaceColl(std::shared_ptr<const collection::CollectionI>(*fetched));
  return {};
}

// Repeats the refresh until it succeeds, access is denied, or the connection or the syncer stops.
// The first two end in an acknowledgement; a stop returns an error and leaves the notification
// unacknowledged.
Status Syncer::updateCollPermissionWithRetry(std::uint64_t seq, const std::string& topic, int event,
                                             std::string_view trace) {
  auto log = logging::UserField(userID_)
                 .WithField("collID", CollID().UUID())
                 .WithField("trace", std::string(trace))
                 .WithField("event", event)
                 .WithField("collRoot", root_);
  std::chrono::milliseconds wait = kPermissionRetryStart;
  while (true) {
    auto refreshed = updateCollPermission(trace);
    // Checked after a successful refresh as well, since the acknowledgement needs a connection
    // that still runs.
    if (ws_->Stopped()) {
      Error err = refreshed ? Error(csclient::ErrStopped) : refreshed.error();
      log.WithError(err).Error("");
      return fail(err);
    }
    if (refreshed) break;
    // Denied access is an answer, not a passing failure, so it is not retried. The event is still
    // acknowledged, and the collection stays as it was.
    if (refreshed.error().is(csclient::ErrUnauthorizedCollAccess)) {
      log.WithError(refreshed.error()).Error("");
      break;
    }
    // Doubled before sleeping, so the pauses are 2, 4, 8, 16 and 32 seconds, then 60, as 64
    // exceeds the ceiling.
    wait = std::min<std::chrono::milliseconds>(wait * 2, kPermissionRetryCeiling);
    if (!sleepFor(wait)) return fail(errSyncerStopped);
  }
  return ws_->Ack(seq, topic);
}

}  // namespace zx::filesync
