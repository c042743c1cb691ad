// The manager's subscription to all of the user's notifications: the shared inbox, the retried
// subscribe-all, acknowledgements, overflows, and the version-1 loop with its notification
// handling and reloads.

#include <fmt/format.h>

#include <chrono>

#include "common/backoff.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/filesync/manager_inbox.hpp"
#include "drive/filesync_daemon/filesync/rename_events.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/util/random.hpp"

namespace zx::filesync {

namespace pb = ::collection;
using Notification = pb::FSMessage_Notification;

std::shared_ptr<Channel<managerInput>> startManagerInbox(SyncerManager& m) {
  auto inbox = std::make_shared<Channel<managerInput>>(0);
  Context stop = m.ctx;
  auto ws = m.ws;
  m.go("sm-notify", [inbox, ws, stop] {
    while (auto n = ws->NotifyCh().receive(stop))
      if (!inbox->send(std::move(*n), stop)) return;
  });
  m.go("sm-connect", [inbox, ws, stop] {
    while (ws->ConnectCh().receive(stop))
      if (!inbox->send(managerConnected{}, stop)) return;
  });
  m.go("sm-commands", [inbox, &queue = m.newEventChan, stop] {
    while (auto cmd = queue.receive(stop))
      if (!inbox->send(std::move(*cmd), stop)) return;
  });
  return inbox;
}

bool SyncerManager::retrySubscribeAll() {
  // Notifications may have been lost before this subscription: what they changed is unknown.
  folderPaths.Clear();
  // The server may refuse for long (a removed user): the waits end with the manager.
  Backoff backoff(std::chrono::seconds(2), std::chrono::seconds(120), ctx.clock());
  while (true) {
    auto subscribed = ws->SubscribeAll();
    if (subscribed) return true;
    logging::UserField(userID()).WithField("error", subscribed.error()).Error("");
    if (!backoff.next_sleep(ctx)) return false;
  }
}

void SyncerManager::ackEvent(const Notification& n) {
  if (n.event() == Notification::OVERFLOW) return;
  const ID collID = collection::ToID(n.collection_id());
  const std::string trace =
      fmt::format("subscribe-all-{}-seq-{}", Notification::Event_Name(n.event()), n.seq());
  logging::UserField(userID())
      .WithField("collUUID", collID.UUID())
      .WithField("seq", n.seq())
      .WithField("topic", n.topic())
      .WithField("trace", trace)
      .Info("received a subscribe all event");
  if (!acks)
    acks = std::make_unique<AckSender>(ws, [user = userID()](const Error& err) {
      logging::UserField(user).WithField("error", err).Warn("");
    });
  acks->Send(n.seq(), n.topic(), ctx);
}

void SyncerManager::notifyOverflow(const logging::Entry& logEntry, const Notification& n) {
  if (n.event() != Notification::OVERFLOW) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string trace = fmt::format("overflow-event-received-{}", secs);
  logEntry.WithField("trace", trace).Info("[OVERFLOW_EVENT]");
  notifyReconnect(trace);
  (void)retrySubscribeAll();
}

void SyncerManager::listenForEvents() {
  auto inbox = startManagerInbox(*this);
  while (true) {
    auto in = inbox->receive(ctx);
    if (!in) return;
    if (std::holds_alternative<managerConnected>(*in)) {
      if (!retrySubscribeAll()) return;
      const std::string trace = "subscribe-all-reconnect-" + util::RandString(8, userID());
      notifyReconnect(trace);
      reloadAllSyncers(trace);
    } else if (auto* n = std::get_if<Notification>(&*in)) {
      notifySkyfold(eventLogEntry(*this, *n), *n);
      handleSubscribeAllEvents(*n);
    } else {
      processEvent(std::get<syncerManagerEvent>(*in));
    }
  }
}

namespace {

// Loads the syncer of a linked root from a task of its own, as a reload after a reconnect, an
// overflow or a notification does; a failure is only logged.
void startLinkedLoad(SyncerManager& m, const ID& collID, const std::string& collRoot, const std::string& trace) {
  m.go("sm-reload", [&m, collID, collRoot, trace] {
    initiateNewSyncerLoadEventData data{m.ctx, m.defaultCollID(), collID, collRoot, trace};
    if (auto loaded = m.initiateSyncerLoad(data, false, false); !loaded)
      logging::UserField(m.userID())
          .WithField("err", loaded.error())
          .WithField("trace", trace)
          .WithField("collID", collID.UUID())
          .WithField("collRoot", collRoot)
          .Error("unable to start a syncer via the subscribe_all event");
  });
}

}  // namespace

void SyncerManager::reloadAllSyncers(const std::string& trace) {
  if (!ShouldSync()) return;
  for (const auto& [root, collID] : syncerRootPaths.Snapshot()) {
    if (syncControllerMap.Load(collID)) continue;
    if (IsCollInManualResetMode(collID)) {
      logging::UserField(userID())
          .WithField("collID", collID.UUID())
          .WithField("trace", trace)
          .Warn("skipping manually paused syncer");
      continue;
    }
    startLinkedLoad(*this, collID, root, trace);
  }
}

void SyncerManager::handleSubscribeAllEvents(const Notification& n) {
  ackEvent(n);
  const std::string trace = fmt::format("subscribe-all-{}-seq-{}", Notification::Event_Name(n.event()), n.seq());
  const ID collID = collection::ToID(n.collection_id());
  auto log = logging::UserField(userID()).WithField("collID", collID.UUID()).WithField("trace", trace);
  switch (n.event()) {
    case Notification::OVERFLOW:
      notifyOverflow(eventLogEntry(*this, n), n);
      if (ShouldSync()) reloadAllSyncers(trace);
      return;
    case Notification::COLLECTION_RENAME:
      if (IsCollInManualResetMode(collID)) {
        log.Warn("skipping manually paused syncer");
        return;
      }
      if (auto renamed = handleCollectionRenameEvent(*this, eventLogEntry(*this, n), n); !renamed)
        log.WithField("err", renamed.error()).Warn("");
      return;
    case Notification::GLOBAL_SYNC_CHANGE:
      switchGlobalSync(n, trace);
      return;
    case Notification::CREATE:
    case Notification::UPDATE:
    case Notification::DELETE:
      break;
    default:
      return;
  }
  if (collID == defaultCollID() || !ShouldSync() || syncControllerMap.Load(collID)) return;
  if (IsCollInManualResetMode(collID)) {
    log.Warn("skipping manually paused syncer");
    return;
  }
  for (const auto& [root, id] : syncerRootPaths.Snapshot()) {
    if (id != collID) continue;
    startLinkedLoad(*this, collID, root, trace);
    return;
  }
}

}  // namespace zx::filesync
