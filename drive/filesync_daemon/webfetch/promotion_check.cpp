#include "drive/filesync_daemon/webfetch/promotion_check.hpp"

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "drive/filesync_daemon/webfetch/errors.hpp"

namespace zx::webfetch {
namespace {

using Answer = std::pair<CanDirBePromotedResponse, Status>;

Answer answer(bool can, std::string_view reason) { return {{can, std::string(reason)}, {}}; }
Answer failed(const Error& err) { return {{false, err.message()}, fail(err)}; }

}  // namespace

void to_json(nlohmann::ordered_json& j, const CanDirBePromotedResponse& r) {
  j = nlohmann::ordered_json{{"can_be_promoted", r.CanBePromoted}, {"reason", r.Reason}};
}

Answer CanDirBePromoted(cached::FilesyncUser& user, const collection::ID& dirID) {
  const auto log = logging::UserField(user.UID());
  auto logged = [&](const Error& err, std::string_view what) {
    log.WithField("error", err).Error(what);
    return failed(err);
  };
  auto manager = user.SyncManager();
  if (!manager) return logged(manager.error(), "failed to get sync manager");
  auto& m = **manager;
  if (m.Version() > 1) {
    log.Info("CanDirBePromoted is always available for skyfold context");
    return answer(true, "Skyfold context, can always be promoted");
  }

  auto editing = user.HasActiveEditJobsV1(dirID);
  if (!editing) return logged(editing.error(), "failed to check for active edit jobs");
  if (*editing) return answer(false, ErrHasActiveEditJobs.text);

  const auto& dc = user.DefaultCollectionID();
  auto ready = m.SyncerReadyForEvents(dc);
  if (!ready) {
    log.WithField("error", ErrRetriveSyncer.text).Error("");
    return failed(Error(ErrRetriveSyncer));
  }
  if (!*ready) return failed(Error(ErrSyncerNotReady));

  auto type = m.ShouldSyncedToLocalDeviceFS(dc, dirID);
  if (!type) return failed(type.error());
  if (*type == collection::SyncType::OFF || *type == collection::SyncType::PARTIAL)
    return answer(true, "Dir is synced OFF");

  if (auto coll = collection::ToV1LegacyAPI(user.CollectionsMonitor(), dc); !coll)
    return logged(coll.error(), "failed to get default collection in cache");
  auto store = m.RetrieveNodeStore(dc);
  if (!store) return logged(store.error(), "failed to retrieve node store");
  auto path = (*store)->GetNodePath(dirID);
  if (!path) return logged(path.error(), "failed to get node path in node store");
  auto* tracker = m.EntryStateTracker();
  if (!tracker) return logged(Error(ErrPathNotFoundInTracker), "failed to get sync status from entryStateTracker");
  auto status = tracker->GetSyncStatus(*path, false, 0, -1, true);
  if (!status) return logged(status.error(), "failed to get sync status from entryStateTracker");
  auto it = status->StatusMap.find(*path);
  if (it == status->StatusMap.end()) return failed(Error(ErrPathNotFoundInTracker));
  if (it->second.SyncStatus == "Synced") return answer(true, "Path is fully synced and there is no active edit session");
  return answer(false, ErrDirNotFullySynced.text);
}

}  // namespace zx::webfetch
