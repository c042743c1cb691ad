// The version-1 loop's commands: each is answered exactly once, loads from a task of their own.

#include <fmt/format.h>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/filesync/rename_events.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"

namespace zx::filesync {

namespace {

logging::Entry invalidEvent(const SyncerManager& m, const syncerManagerEvent& event, std::string_view trace) {
  return logging::UserField(m.userID()).WithField("event", event.name).WithField("trace", std::string(trace));
}

}  // namespace

void SyncerManager::processEvent(const syncerManagerEvent& event) {
  const std::string_view name = event.name;
  if (name == kRenameALinkEvent) return processLinkRenameEvent(event);
  if (name == kUnsubscribeSyncerEvent) return handleUnsubscribeASyncerRequest(event);

  if (name == kLoadNewSyncerEvent) {
    // Locked: nothing is loaded, yet the requester gets its one answer.
    if (!ShouldSync()) return AnswerSyncerManagerEvent(event, fail(Error(errLocalSyncLocked).wrap("load a syncer")));
    const auto* data = std::any_cast<initiateNewSyncerLoadEventData>(&event.data);
    if (!data) {
      invalidEvent(*this, event, "").Warn("detect an invalid event");
      return AnswerSyncerManagerEvent(event, fail(errInvalidLoadSyncerEventData));
    }
    if (data->linkerCollID == defaultCollID()) return initiateSyncerLoadAsync(event, *data);
    logging::UserField(userID())
        .WithField("linkerCollID", data->linkerCollID.UUID())
        .WithField("collID", data->collID.UUID())
        .WithField("collRoot", data->collRoot)
        .WithField("trace", data->trace)
        .Warn("move a shared coll into another shared coll");
    auto demoted = demoteLinkToDir(data->collRoot, userID(), data->trace);
    return AnswerSyncerManagerEvent(event, demoted ? Status(fail(errMoveSharedColl)) : demoted);
  }

  if (name == kReportFailuresEvent) {
    if (!ShouldSync()) return AnswerSyncerManagerEvent(event, {});
    const auto* data = std::any_cast<syncerFailuresEventData>(&event.data);
    if (!data) {
      invalidEvent(*this, event, "").Warn("detect an invalid event");
      return AnswerSyncerManagerEvent(event, fail(errInvalidSyncFailuresEventData));
    }
    reportFailures(data->changes);
    return AnswerSyncerManagerEvent(event, {});
  }

  if (name == kStopASyncerEvent) {
    const auto* data = std::any_cast<stopASyncerEventData>(&event.data);
    if (!data) {
      invalidEvent(*this, event, "").Warn("detect an invalid event");
      return AnswerSyncerManagerEvent(event, fail(errInvalidStopASyncerEventData));
    }
    auto log = logging::UserField(userID()).WithField("collRoot", data->collRoot).WithField("trace", data->trace);
    if (data->linkerCollID == defaultCollID()) {
      log.Info("delete link of a running syncer");
      return AnswerSyncerManagerEvent(event, stopSyncerWithRoot(data->collID, data->collRoot, true, data->trace));
    }
    if (auto known = syncerRootPaths.Load(data->collRoot); known && *known == data->collID) {
      log.Info("stop view only syncer");
      return AnswerSyncerManagerEvent(event, stopSyncerWithRoot(data->collID, data->collRoot, false, data->trace));
    }
    return AnswerSyncerManagerEvent(event, fail(errOnlyDefaultCollectionHasLinks));
  }

  AnswerSyncerManagerEvent(event, fail(errInvalidSyncerManagerEvent));
}

void SyncerManager::handleUnsubscribeASyncerRequest(const syncerManagerEvent& event) {
  const auto* data = std::any_cast<unsubscribeSyncerEventData>(&event.data);
  if (!data) {
    invalidEvent(*this, event, "").Warn("detect an invalid event");
    return AnswerSyncerManagerEvent(event, fail(errInvalidLoadSyncerEventData));
  }
  auto log = logging::UserField(userID()).WithField("trace", data->trace).WithField("collRoot", data->collRoot);
  auto known = syncerRootPaths.Load(data->collRoot);
  if (!known) {
    log.Warn("syncer not found");
    return AnswerSyncerManagerEvent(event, {});
  }
  if (*known != data->collID) {
    log.WithField("expectedCollID", known->UUID()).WithField("gotCollID", data->collID.UUID()).Warn("collID mismatches");
    return AnswerSyncerManagerEvent(event,
                                    fail(fmt::format("expectedCollID {}, got {}", known->UUID(), data->collID.UUID())));
  }
  log = log.WithField("collID", data->collID.UUID());
  auto syncer = syncControllerMap.Load(data->collID);
  if (!syncer) {
    log.Warn("syncer not found in syncControllerMap");
    return AnswerSyncerManagerEvent(event, {});
  }
  if (!IsCollInManualResetMode(data->collID) && asyncJobGM &&
      (asyncJobGM->HasPendingSyncOnJobForCollection(data->collID) ||
       asyncJobGM->HasPendingSyncUpdateJobForCollection(data->collID))) {
    log.Info("skip timing out syncer because there is a pending sync on job");
    return AnswerSyncerManagerEvent(event, fail(errStillProcessingSyncJob));
  }
  (*syncer)->Stop(true, data->trace);
  syncControllerMap.Delete(data->collID);
  AnswerSyncerManagerEvent(event, {});
}

void SyncerManager::initiateSyncerLoadAsync(const syncerManagerEvent& event, initiateNewSyncerLoadEventData data) {
  auto reply = event.responseChan;
  go("sm-load", [this, reply, data = std::move(data)] {
    auto loaded = initiateSyncerLoad(data, true, false);
    if (reply) (void)reply->send(syncerManagerEventResponse{std::move(loaded)});
  });
}

void SyncerManager::reportFailures(const watcher::EventsMap& changes) {
  go("sm-failures", [this, changes] {
    std::lock_guard lock(failuresMux);
    if (watcher) watcher->InjectChanges(changes);
  });
}

}  // namespace zx::filesync
