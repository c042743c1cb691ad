#include "drive/filesync_daemon/cached/engine_managers.hpp"

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"
#include "drive/filesync_daemon/csclient/backend_http.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/filesync/device_wipe.hpp"
#include "drive/filesync_daemon/filesync/reload_stores.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"

namespace zx::cached {
namespace {

// The user holds what it hands over and stops the manager before letting go of it.
template <class T>
std::shared_ptr<T> borrowed(T* p) {
  return std::shared_ptr<T>(p, [](T*) {});
}

class engineManager final : public SyncManagerI {
 public:
  explicit engineManager(std::shared_ptr<filesync::SyncerManager> m) : m_(std::move(m)) {}

  std::uint64_t Version() const override { return m_->Version(); }
  bool IsStopped() const override { return m_->IsStopped(); }
  void Stop() override { m_->Stop(); }

  std::optional<collection::ID> GetSyncerCollID(std::string_view path) const override {
    auto id = m_->GetSyncerCollID(path);
    if (id == m_->defaultCollID()) return std::nullopt;
    return id;
  }
  Result<std::shared_ptr<appdata::SyncStoreI>> RetrieveNodeStore(const collection::ID& collID) override {
    auto syncer = m_->RetrieveSyncer(collID);
    if (!syncer) return fail(filesync::errFailedToRetrieveSyncer);
    return std::shared_ptr<appdata::SyncStoreI>(*syncer, &(*syncer)->NodeStore());
  }
  Result<std::shared_ptr<appdata::SyncTreeStore>> RetrieveSyncTreeStore(const collection::ID& collID) override {
    auto syncer = m_->RetrieveSyncer(collID);
    if (!syncer) return fail(filesync::errFailedToRetrieveSyncer);
    return std::shared_ptr<appdata::SyncTreeStore>(*syncer, &(*syncer)->SyncTreeStore());
  }
  Result<collection::SyncType> ShouldSyncedToLocalDeviceFS(const collection::ID& collID,
                                                           const collection::ID& nodeID) override {
    auto answer = m_->ShouldSyncedToLocalDeviceFS(collID, nodeID);
    if (!answer.Err) return fail(answer.Err.error());
    return answer.Type;
  }
  Result<std::shared_ptr<appdata::SyncStoreI>> ReloadNodeStore(const collection::ID& collID) override {
    auto store = filesync::ReloadNodeStore(*m_, collID);
    if (!store) return fail(store.error());
    return std::shared_ptr<appdata::SyncStoreI>(std::move(*store));
  }
  Result<std::shared_ptr<appdata::SyncTreeStore>> ReloadSyncTreeStore(const collection::ID& collID) override {
    auto store = filesync::ReloadSyncTreeStore(*m_, collID);
    if (!store) return fail(store.error());
    return std::shared_ptr<appdata::SyncTreeStore>(std::move(*store));
  }
  Result<std::string> GetPathForNode(const collection::ID& collID, const collection::ID& nodeID) override {
    return m_->GetPathForNode(collID, nodeID);
  }
  Status StopSyncerAndWipeData(std::string_view mode, std::string_view logDir, std::string_view userRoot,
                               std::string_view appDataDir, std::string_view trace) override {
    return filesync::StopSyncerAndWipeData(*m_, mode, logDir, userRoot, appDataDir, trace);
  }
  bool IsSubscribedTo(const collection::ID& collID) override { return m_->IsSubscribedTo(collID); }
  Status ClearSyncTreeStore() override { return m_->ClearSyncTreeStore(); }
  syncstatetracker::IEntryStateTracker* EntryStateTracker() override { return m_->GetEntryStateTracker(); }
  std::optional<bool> SyncerReadyForEvents(const collection::ID& collID) override {
    auto syncer = m_->RetrieveSyncer(collID);
    if (!syncer) return std::nullopt;
    return (*syncer)->ReadyForEvents();
  }
  bool IsEnableGetSyncStatusPathLogging() const override { return m_->IsEnableGetSyncStatusPathLogging(); }
  Result<std::size_t> UnsyncedLocalChangeCount(const collection::ID& collID, std::string_view trace) override {
    auto changes = m_->GetUnsyncedLocalChanges(collID, trace);
    if (!changes) return fail(changes.error());
    return changes->Events.size();
  }
  bool ShouldSync() const override { return m_->ShouldSync(); }
  Status TracksyncRuleJob(const asyncjob::SyncRulesMap& syncRulesMap, const std::string& jobID,
                          const std::string& trace) override {
    // The job may outlive a request, never the manager: the user stops the manager first,
    // which ends its jobs.
    std::weak_ptr<filesync::SyncerManager> weak = m_;
    return m_->TracksyncRuleJob(
        syncRulesMap,
        [weak](const Context& ctx, const asyncjob::SyncRulesMap& rules, const std::string& id) -> Status {
          auto m = weak.lock();
          if (!m) return fail("user sync manager stopped");
          return m->UpdateSyncRulesMap(ctx, rules, id);
        },
        jobID, trace);
  }
  Status SetSyncStateForAcceptedSharedCollection(const collection::ID& collID, const collection::ID& nodeID,
                                                 bool syncState, bool respondShare, const std::string& trace) override {
    return m_->SetSyncStateForAcceptedSharedCollection(collID, nodeID, syncState, respondShare, trace);
  }
  Result<std::string> GetSyncerRoot(const collection::ID& collID) const override { return m_->GetSyncerRoot(collID); }
  bool IsCollInManualResetMode(const collection::ID& collID) const override {
    return m_->IsCollInManualResetMode(collID);
  }
  Status PauseSyncer(const collection::ID& collID, const std::string& syncerRoot, const std::string& trace) override {
    return m_->PauseSyncer(collID, syncerRoot, trace);
  }
  Status ResumeSyncer(const collection::ID& collID, const std::string& syncerRoot, const std::string& trace) override {
    return m_->ResumeSyncer(collID, syncerRoot, trace);
  }

 private:
  std::shared_ptr<filesync::SyncerManager> m_;
};

filesync::SyncerManagerArgs engineArgs(const SyncerManagerArgs& args) {
  filesync::SyncerManagerArgs a;
  a.ctx = args.ctx;
  a.config = args.config;
  a.collectionsMonitor = borrowed<cmonitor::CollectionsMonitorI>(args.collectionsMonitor);
  a.asyncJobGM = borrowed(args.asyncJobGM);
  a.ws = args.ws;
  a.updateCloudLockStatus = args.updateCloudLockStatus;
  a.csHTTPClient = args.csHTTPClient;
  return a;
}

InitAndRunFunc starter(Result<std::shared_ptr<filesync::SyncerManager>> (*start)(const filesync::SyncerManagerArgs&)) {
  return [start](const SyncerManagerArgs& args) -> Result<std::shared_ptr<SyncManagerI>> {
    auto m = start(engineArgs(args));
    if (!m) return fail(m.error());
    return std::shared_ptr<SyncManagerI>(std::make_shared<engineManager>(*m));
  };
}

}  // namespace

SyncerManagerStarters EngineSyncerManagers() {
  return {starter(&filesync::InitAndRunSyncerManager), starter(&filesync::InitAndRunSyncerManagerV2)};
}

}  // namespace zx::cached
