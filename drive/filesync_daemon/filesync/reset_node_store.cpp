// Pausing a linked collection's syncer by hand, so that its local stores can be reset while
// nothing touches them, and resuming it.

#include <fmt/format.h>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"

namespace zx::filesync {

Result<std::string> SyncerManager::GetSyncerRoot(const ID& collID) const {
  if (collID == defaultCollID()) return config->GetUserRoot();
  for (const auto& [root, id] : syncerRootPaths.Snapshot())
    if (id == collID) return root;
  return fail(fmt::format("syncer root not found for collection {}", collID.UUID()));
}

Status SyncerManager::PauseSyncer(const ID& collID, const std::string& syncerRoot, const std::string& trace) {
  // Held through the unload's answer, so no registration can bring the syncer back meanwhile.
  std::lock_guard lock(mu);
  auto log = logging::UserField(userID())
                 .WithField("collID", collID.UUID())
                 .WithField("syncerRoot", syncerRoot)
                 .WithField("trace", trace);
  log.Info("pausing syncer");
  auto paused = [&]() -> Status {
    if (asyncJobGM)
      if (auto cancelled = asyncJobGM->CancelSyncOn(collID, collID, {}); !cancelled) return cancelled;
    collInManualResetMode.Store(collID.UUID(), syncerRoot);
    if (!syncControllerMap.Load(collID)) {
      log.Info("syncer already not subscribed");
      return {};
    }
    // The loop may have ended with the manager: the wait ends with it.
    if (auto unloaded = SendSyncerManagerEvent(newEventChan, kUnsubscribeSyncerEvent,
                                               unsubscribeSyncerEventData{collID, syncerRoot, trace}, ctx);
        !unloaded)
      return unloaded;
    log.Info("syncer paused successfully");
    return {};
  }();
  if (!paused) {
    logging::UserField(userID()).WithField("error", paused.error()).Error("failed to pause syncer");
    collInManualResetMode.Delete(collID.UUID());
  }
  return paused;
}

Status SyncerManager::ResumeSyncer(const ID& collID, const std::string& syncerRoot, const std::string& trace) {
  auto log = logging::UserField(userID())
                 .WithField("collID", collID.UUID())
                 .WithField("syncerRoot", syncerRoot)
                 .WithField("trace", trace);
  {
    std::lock_guard lock(mu);
    log.Info("resuming syncer");
    collInManualResetMode.Delete(collID.UUID());
    if (syncControllerMap.Load(collID)) {
      log.Info("syncer already subscribed");
      return {};
    }
  }
  // Without local sync no loop loads syncers: the mark is all there is.
  if (version != 1) return {};
  // The load registers under the manager's lock, so the lock is not held while it runs.
  auto loaded = SendSyncerManagerEvent(newEventChan, kLoadNewSyncerEvent,
                                       initiateNewSyncerLoadEventData{ctx, defaultCollID(), collID, syncerRoot, trace},
                                       ctx);
  if (!loaded) {
    log.WithField("err", loaded.error()).Error("failed to resume syncer");
    collInManualResetMode.Store(collID.UUID(), syncerRoot);
    return loaded;
  }
  log.Info("syncer resumed successfully");
  return {};
}

}  // namespace zx::filesync
