// The version-1 watcher-poll task: every local event to the syncer of the root that holds it,
// what this device does not sync dropped, moves between roots split, what cannot be delivered
// now handed back to the watcher, and missing syncers loaded.

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "drive/filesync_daemon/util/random.hpp"

namespace zx::filesync {

using namespace std::chrono_literals;
using watcher::Event;
using watcher::EventsMap;

// Listens on a task of its own and polls on the calling thread. Whatever makes the polling return
// also leads to Stop(), so a return inside pollWatcherChanges() ends the whole manager, while a
// continue only skips a batch.
void SyncerManager::runSyncerManager() {
  go("sm-listen", [this] { listenForEvents(); });
  pollWatcherChanges();
  Stop();
}

void SyncerManager::pollWatcherChanges() {
  while (true) {
    if (stopped.load() || ctx.done()) return;
    // Locked, or a switch under way: the watcher is stopped and its queue closed; wait until
    // sync is allowed again.
    if (localWatchPaused()) {
      if (ctx.wait_for(200ms)) return;
      continue;
    }
    // Kept in a variable so that, once it closes, it can be compared with the queue the watcher
    // hands out by then.
    auto queue = watcher->OutgoingEvents();
    auto batch = queue->receive(ctx);
    if (ctx.done() || stopped.load()) return;
    // Checked again because receive() can block for long and a pause may have begun meanwhile. The
    // batch in hand is then not routed.
    if (localWatchPaused()) continue;
    const std::string trace = util::RandString(8, userID());
    auto log = logging::UserField(userID()).WithField("trace", trace);
    if (!batch) {
      // A lock and its end came and went while this queue was read: the watcher has a new one.
      if (watcher->OutgoingEvents() != queue) continue;
      log.Warn("watcherEventChan closed");
      return;
    }
    std::string events;
    for (const auto& [path, e] : *batch) events += fmt::format("{}:{}<-{}; ", static_cast<int>(e.Action), path, e.OldPath);
    log.WithField("events", events).Trace("");
    if (batch->empty()) continue;
    auto missing = reportChangesToSyncers(*batch, trace);
    if (missing.empty()) continue;
    auto links = ws->FetchActiveLinks(*config->GetDefaultCollection());
    if (!links) {
      log.WithField("err", links.error()).Error("failed to fetch active links");
      return;
    }
    // The events of these collections have already been handed back to the watcher, so this loop
    // only has to get the syncers loaded. A collection that no active link names is passed over.
    for (const auto& collID : missing) {
      for (const auto& [text, link] : *links) {
        // Link IDs are base64url text and have to be decoded before comparing. A link whose ID
        // does not decode is skipped without ending the search.
        auto id = collection::Base64URLIDToID(link.ID);
        if (!id || *id != collID) continue;
        auto root = collection::JoinLinkPath(link, config->GetUserRoot());
        if (!root) {
          log.WithField("err", root.error()).Error("failed to reload a missing syncer");
          break;
        }
        // The load's trace begins with the batch's trace, so its log lines can be tied to the
        // events that caused it.
        initiateNewSyncerLoadEventData data{ctx, defaultCollID(), collID, *root,
                                            fmt::format("{}-missing-{}", trace, util::RandString(3, userID()))};
        if (auto loaded = initiateSyncerLoad(data, false, false); !loaded)
          log.WithField("err", loaded.error())
              .WithField("collID", collID.UUID())
              .WithField("syncerRoot", *root)
              .Error("failed to reload a missing syncer");
        break;
      }
    }
  }
}

// Tests the collection first, then both ends of the event against the paused roots. The paths are
// compared whole, so this part catches only the root folder itself. For example, renaming a paused
// root "Team" to "Team2" may give a new path that belongs to the parent's collection, but the old
// path still matches.
bool SyncerManager::isEventInManuallyPausedColl(const Event& event, const logging::Entry& log, const ID& collID) const {
  auto entry = log.WithField("event", event.Path).WithField("collID", collID.UUID());
  if (IsCollInManualResetMode(collID)) {
    entry.Info("skipping reporting changes to syncer because syncer is manually paused");
    return true;
  }
  for (const auto& [uuid, root] : collInManualResetMode.Snapshot()) {
    if (event.OldPath == root) {
      entry.Info("old path is the root of a manually paused collection");
      return true;
    }
    if (event.Path == root) {
      entry.Info("new path is the root of a manually paused collection");
      return true;
    }
  }
  return false;
}

// Sorts each event into one of three outcomes: dropped, grouped for a syncer, or handed back for a
// later batch. Delivery waits until the whole batch is sorted, so a syncer gets its events in one
// call. Returns the collections that had events but no syncer, for the caller to load.
std::vector<ID> SyncerManager::reportChangesToSyncers(const EventsMap& batch, const std::string& trace) {
  auto log = logging::UserField(userID()).WithField("trace", trace);
  std::unordered_map<ID, EventsMap> perSyncer;
  std::unordered_map<ID, bool> viewOnly;
  std::vector<EventsMap> reinject;
  auto again = [&](std::initializer_list<Event> events) {
    EventsMap m;
    for (const auto& e : events) m[e.Path] = e;
    reinject.push_back(std::move(m));
  };
  // Whether the collection is view only, asked once per batch; none when the lookup failed.
  auto isViewOnly = [&](const ID& collID) -> std::optional<bool> {
    // Only successful answers are remembered. After a failed lookup the next event of the same
    // collection asks again.
    if (auto it = viewOnly.find(collID); it != viewOnly.end()) return it->second;
    auto answer = IsViewOnlyCollection(collID);
    if (!answer) return std::nullopt;
    return viewOnly[collID] = *answer;
  };

  for (const auto& [path, event] : batch) {
    const ID s = GetSyncerCollID(path);
    // A hit means that the path is itself the root of a linked collection. The linked collection's
    // own state then decides whether the event passes, yet the event is still filed under s
    // further down.
    if (auto linked = syncerRootPaths.Load(path)) {
      // A paused collection's own folder is left alone too: the default collection's syncer
      // would load the paused syncer again for it.
      if (isEventInManuallyPausedColl(event, log, *linked)) {
        log.WithField("collID", linked->UUID()).WithField("path", path).Info("isEventInManuallyPausedColl returned true");
        continue;
      }
      auto synced = GetCollectionRootSyncStatus(*linked, *linked);
      // A failed status lookup drops the event just as "not synced" does, whereas a failed
      // view-only lookup below hands it back to be tried again.
      if (!synced || !*synced) {
        log.WithField("collID", linked->UUID()).WithField(synced ? "collRoot" : "path", path)
            .Info("coll not selected for local sync on this device");
        continue;
      }
      auto vo = isViewOnly(*linked);
      if (!vo) {
        again({event});
        continue;
      }
      if (*vo) {
        log.WithField("collID", linked->UUID()).WithField("collRoot", path).Info("ignore view only collection");
        continue;
      }
    } else {
      if (isEventInManuallyPausedColl(event, log, s)) {
        log.WithField("collID", s.UUID()).WithField("path", path).Info("isEventInManuallyPausedColl returned true");
        continue;
      }
      auto synced = GetCollectionRootSyncStatus(s, s);
      if (!synced) {
        log.WithField("collID", s.UUID()).WithField("path", path).WithField("err", synced.error())
            .Info("GetCollectionRootSyncStatus failed");
        continue;
      }
      if (!*synced) {
        log.WithField("collID", s.UUID()).WithField("path", path).Info("coll item not selected for local sync on this device");
        continue;
      }
      auto vo = isViewOnly(s);
      if (!vo) {
        again({event});
        continue;
      }
      if (*vo) {
        log.WithField("collID", s.UUID()).WithField("path", path).Info("ignore view only path");
        continue;
      }
    }
    // The checks above looked at the collection of the new path. A move that stays within one
    // collection goes on whole, and one from "A\x.txt" to "B\x.txt", with A and B synced as
    // separate roots, is split.
    if (event.Action == watcher::Op::Move) {
      const ID from = GetSyncerCollID(event.OldPath);
      if (from != s) {
        auto split = watcher::RenameOrMoveAsDeleteCreateEvents(event);
        if (!split) {
          again({event});
        } else {
          log.WithField("ToCollID", s.UUID()).WithField("FromCollID", from.UUID()).WithField("event", path)
              .Info("move between two collections becomes delete + create");
          // Each half goes into a map of its own, so they are reported in the order of the split.
          // When they come back, each is routed and checked by its own path.
          again({(*split)[0]});
          again({(*split)[1]});
        }
        continue;
      }
    }
    perSyncer[s][path] = event;
  }

  std::vector<ID> missing;
  for (auto& [collID, events] : perSyncer) {
    if (auto syncer = syncControllerMap.Load(collID)) {
      (*syncer)->injectLocalChanges(watcher::FSEvents{std::move(events), watcher::Source::Watcher}, trace);
      continue;
    }
    log.WithField("collID", collID.UUID()).Warn("detect a missing syncer");
    // These events are handed back whole before the caller starts loading the syncer. If they
    // return before it is there, they take this same route again.
    reinject.push_back(std::move(events));
    missing.push_back(collID);
  }
  for (const auto& m : reinject) reportFailures(m);
  return missing;
}

}  // namespace zx::filesync
