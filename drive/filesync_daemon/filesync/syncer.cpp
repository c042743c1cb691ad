// The syncer's construction, start, first pass, stop, status-node map and its commands to the
// manager.

#include "common/elapsed.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/download/sync_state.hpp"
#include "drive/filesync_daemon/download/sync_tree.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

namespace {

}  // namespace

Result<util::FilesyncConfigYaml> SyncerFilesyncConfig(const util::ModuleConfigMapI& moduleConfig) {
  return util::GetModuleConfig<util::FilesyncConfigYaml>(moduleConfig, util::kModuleFilesync);
}

std::string createSyncerMapKey(const ID& id) { return id.str(); }
std::string createSyncerMapKeyForNextStatusNode(const ID& id) { return "next_" + createSyncerMapKey(id); }

Result<std::shared_ptr<Syncer>> ConstructSyncer(const Context& ctx, const SyncConfig& config,
                                                std::shared_ptr<csclient::CSClientI> client,
                                                std::unique_ptr<appdata::SyncStoreI>& store,
                                                download::ShouldSyncedToLocalDeviceFSFunc shouldSyncedToLocalDeviceFS,
                                                SyncerSettings& settings) {
  if (!client || !store || !settings.syncTreeStore || !settings.collection)
    return fail("a syncer needs its client, both stores and its collection");
  auto filesync = SyncerFilesyncConfig(config.ModuleConfigMap());
  if (!filesync) return fail(filesync.error());
  auto flags = util::GetFeatureFlagConfig(config.ModuleConfigMap());
  if (!flags) return fail(flags.error());

  std::shared_ptr<Syncer> s(new Syncer(ctx));
  s->userRoot_ = config.GetUserRoot();
  s->userID_ = settings.userID;
  s->root_ = settings.root;
  s->tempDir_ = settings.tempDir;
  s->collection_ = settings.collection;
  s->ws_ = std::move(client);
  s->acks_ = std::make_unique<AckSender>(s->ws_, [user = s->userID_, coll = s->collection_->GetID()](const Error& err) {
    logging::UserField(user).WithField("collID", coll.UUID()).WithError(err).Warn("failed to ack notification");
  });
  s->exclusionPaths_ = settings.rootPaths;
  s->tracker_ = settings.tracker;
  if (!settings.isFirstSyncerLoad) s->ctxFillDefaultTracker_.cancel();
  s->eventChan_ = settings.eventChan;
  s->shouldSyncedToLocalDeviceFS_ = std::move(shouldSyncedToLocalDeviceFS);
  s->filesyncConfig_ = *filesync;
  s->featureFlagConfig_ = *flags;
  s->updateDefaultCollectionSyncTree_ = settings.updateDefaultCollectionSyncTree;
  s->runUpdateSyncRules_ = settings.runUpdateSyncRules;
  s->collectionsMonitor_ = settings.collectionsMonitor;
  s->inbox_ = std::make_shared<Channel<Syncer::Input>>(64);

  // The handler's callbacks reach the syncer weakly: the handler never keeps it alive.
  std::weak_ptr<Syncer> self = s;
  LocalChangesHandlerDeps deps;
  deps.tracker = settings.tracker;
  deps.store = store.get();
  deps.userRoot = s->userRoot_;
  deps.eventChan = settings.eventChan;
  deps.shouldSyncedToLocalDeviceFS = s->shouldSyncedToLocalDeviceFS_;
  deps.stopASyncer = [self](const ID& collID, std::string_view root, std::string_view trace) -> Status {
    auto me = self.lock();
    if (!me) return fail(errSyncerStopped);
    return me->requestStopASyncer(collID, root, trace);
  };
  deps.moduleConfig = &config.ModuleConfigMap();
  deps.syncTreeStore = settings.syncTreeStore.get();
  deps.collectionsMonitor = settings.collectionsMonitor;
  deps.updateSyncMap = [self](const ID& id, std::optional<StatusNode> sn, bool isNext) {
    if (auto me = self.lock()) me->UpdateSyncMap(id, std::move(sn), isNext);
  };
  deps.isStatusNode = [self](const ID& id) -> std::optional<StatusNode> {
    auto me = self.lock();
    return me ? me->IsStatusNode(id) : std::nullopt;
  };
  auto handler = newLocalChangesHandler(s->stopper_, s->root_, s->tempDir_, s->collection_, *s->ws_, std::move(deps));
  if (!handler) return fail(handler.error());
  s->localChangesHandler_ = std::move(*handler);
  s->store_ = std::move(store);
  s->syncTreeStore_ = std::move(settings.syncTreeStore);
  return s;
}

Syncer::~Syncer() {
  stopper_.cancel();
  ctxFillDefaultTracker_.cancel();
  if (inbox_) inbox_->close();
  if (ws_ && !stopped_.load()) ws_->Stop();
  if (task_.joinable()) {
    if (task_.get_id() == std::this_thread::get_id())
      task_.detach();
    else
      task_.join();
  }
  helpers_.Join();
  if (localChangesHandler_) localChangesHandler_->Stop();
}

std::shared_ptr<const collection::CollectionI> Syncer::Coll() const {
  std::lock_guard lock(collMu_);
  return collection_;
}

ID Syncer::CollID() const { return Coll()->GetID(); }

void Syncer::replaceColl(std::shared_ptr<const collection::CollectionI> coll) {
  {
    std::lock_guard lock(collMu_);
    collection_ = coll;
  }
  localChangesHandler_->updateColl(std::move(coll));
}

// ---- status-node map

void Syncer::UpdateSyncMap(const ID& id, std::optional<StatusNode> statusNode, bool isNextStatusNode) {
  const std::string key = isNextStatusNode ? createSyncerMapKeyForNextStatusNode(id) : createSyncerMapKey(id);
  if (!statusNode) {
    syncMap_.Delete(key);
    return;
  }
  syncMap_.Store(key, std::move(*statusNode));
}

std::optional<StatusNode> Syncer::IsStatusNode(const ID& id) const { return syncMap_.Load(createSyncerMapKey(id)); }

std::shared_ptr<SyncTreeNode> Syncer::IsNextStatusNode(const ID& id) const {
  auto sn = syncMap_.Load(createSyncerMapKeyForNextStatusNode(id));
  if (!sn) return nullptr;
  return sn->SyncTreeNode;
}

Status Syncer::LoadStatusNodes() {
  const ID collID = CollID();
  download::PrintDBSyncState(*syncTreeStore_, userID_, collID);
  auto log = logging::UserField(userID_).WithField("collID", collID.UUID());
  auto status = syncTreeStore_->GetStatusNodes();
  if (!status) {
    log.WithError(status.error()).Info("failed to load status nodes");
    return fail(status.error());
  }
  for (const auto& [id, sn] : *status) UpdateSyncMap(sn.SyncTreeNode->ID, sn, false);
  auto next = syncTreeStore_->GetNextSyncNodes();
  if (!next) {
    log.WithError(next.error()).Info("failed to load next status nodes");
    return fail(next.error());
  }
  // A pending rule takes the status key, marked dirty.
  for (const auto& [id, node] : *next)
    UpdateSyncMap(node.ID, StatusNode{std::make_shared<SyncTreeNode>(node), true}, false);
  return {};
}

Status Syncer::UpdateStatusNode(const ID& id, std::shared_ptr<SyncTreeNode> node, bool dirty) {
  if (auto added = syncTreeStore_->AddStatusNode(node, dirty); !added) return added;
  UpdateSyncMap(id, StatusNode{std::move(node), dirty}, false);
  return {};
}

// ---- start and first pass

void Syncer::run(bool isDefaultCollection, bool populateSyncTreeStore, std::string trace, bool isFirstSyncerLoad) {
  if (task_.joinable() || stopped_.load()) return;
  forwardClientQueues();
  task_ = std::thread([this, isDefaultCollection, populateSyncTreeStore, trace = std::move(trace), isFirstSyncerLoad] {
    presyncAndListen(isDefaultCollection, populateSyncTreeStore, trace, isFirstSyncerLoad);
  });
  taskID_ = task_.get_id();
}

void Syncer::presyncAndListen(bool isDefaultCollection, bool populateSyncTreeStore, std::string trace,
                              bool isFirstSyncerLoad) {
  const auto start = std::chrono::steady_clock::now();
  auto log = logging::UserField(userID_)
                 .WithField("collID", CollID().UUID())
                 .WithField("trace", trace)
                 .WithField("syncerRoot", root_);
  if (auto st = presync(!isDefaultCollection, populateSyncTreeStore, trace, isFirstSyncerLoad); !st)
    log.WithField("err", st.error()).Error(fmt::format("presync failed after {}ms", MillisSince(start)));
  ready_ = true;
  log.Info(fmt::format("took {}ms to be ready to accept changes", MillisSince(start)));
  listenForEvents();
}

Status Syncer::presync(bool updateTree, bool populateSyncTreeStore, std::string_view trace, bool isFirstSyncerLoad) {
  const auto start = std::chrono::steady_clock::now();
  auto log = logging::UserField(userID_).WithField("trace", std::string(trace));
  const auto coll = Coll();
  if (tracker_)
    tracker_->AddSyncing(root_, coll->GetID(), coll->RootNodeID(), false, nullptr, syncstatetracker::Downloading, trace);
  if (updateTree) {
    if (populateSyncTreeStore) {
      auto filled = download::UpdateLocalSyncTree(
          *ws_, *coll, *syncTreeStore_,
          [this](const ID& id, std::optional<StatusNode> sn, bool isNext) { UpdateSyncMap(id, std::move(sn), isNext); });
      if (!filled) {
        log.WithError(filled.error()).Error("could not update sync tree store for the first time");
        return filled;
      }
    } else if (auto updated = UpdateSyncTreeOnLoad(false, trace); !updated) {
      return updated;
    }
  }
  log.Info(fmt::format("took {}ms to update sync store", MillisSince(start)));
  log.Info(" presync sync snapshot with retry");
  if (auto synced = syncFromSnapshotWithRetry(trace, isFirstSyncerLoad); !synced) {
    log.WithError(synced.error()).Error("presync's syncFromSnapshotWithRetry errored");
    return synced;
  }
  if (tracker_) tracker_->AddSynced(root_, coll->GetID(), coll->RootNodeID(), false, trace);
  startTrackerFill(std::string(trace));
  startRescan(std::string(trace));
  return {};
}

void Syncer::startTrackerFill(std::string trace) {
  if (!tracker_) return;
  helpers_.Spawn("syncer-fill", [this, trace = std::move(trace)] {
    if (stopper_.ctx.done()) return;
    download::FillEntryStateTracker(
        *Coll(), *store_, *tracker_, trace, &ctxFillDefaultTracker_, std::nullopt,
        [this](const ID& id) { return IsStatusNode(id); }, [this](const ID& id) { return IsNextStatusNode(id); },
        userID_);
  });
}

Status Syncer::UpdateSyncTreeOnLoad(bool isDefaultCollection, std::string_view trace) {
  auto log = logging::UserField(userID_).WithField("trace", std::string(trace));
  if (auto removed = syncTreeStore_->RemoveAllNextSyncTreeNodes(); !removed)
    log.WithError(removed.error()).Error("could not remove nextTreeSync Store");
  if (isDefaultCollection) return {};
  const auto coll = Coll();
  const download::UpdateSyncMapFunc updateSyncMap = [this](const ID& id, std::optional<StatusNode> sn, bool isNext) {
    UpdateSyncMap(id, std::move(sn), isNext);
  };
  auto changed = download::RunDiffTree(*ws_, *coll, *syncTreeStore_, updateSyncMap, trace);
  if (!changed) {
    log.WithError(changed.error()).Error("could not fetch the sync tree from backend");
    return fail(changed.error());
  }
  if (runUpdateSyncRules_) {
    if (auto applied = runUpdateSyncRules_(*changed, *coll, false, trace, "presync"); !applied) {
      log.WithError(applied.error()).Error("could not run sync rules update in presync process");
      return applied;
    }
  }
  // The changed rules are applied now: left pending, they would hold back every local change
  // below them, and no job comes back for them.
  download::UpdateSyncStoreNodes(*syncTreeStore_, updateSyncMap, userID_, trace);
  return {};
}

// ---- stop

void Syncer::Stop(bool skipRescanTimedOut, std::string_view trace) {
  if (stopped_.exchange(true)) return;
  stopper_.cancel();
  // Ends the client's waits, so that the syncer's task reaches its next wait soon.
  ws_->Stop();
  if (inbox_) inbox_->close();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  helpers_.Join();
  DetectedUnsynced rescued;
  if (!skipRescanTimedOut) {
    rescued = detectUnsyncedLocalChanges(
        root_, root_ == userRoot_, [this](std::string_view p) { return store_->GetNodeFromPath(p); }, exclusionPaths_,
        storedFileHashes(*store_));
    if (!rescued.err)
      logging::UserField(userID_)
          .WithError(rescued.err.error())
          .WithField("trace", std::string(trace))
          .Warn("failed to detect and account for unsyncted items");
  }
  // The uploader's workers use the store: they end before it closes.
  localChangesHandler_->Stop();
  (void)store_->Close();
  (void)syncTreeStore_->Close();
  std::vector<std::string> items(rescued.paths.begin(), rescued.paths.end());
  logging::UserField(userID_)
      .WithField("recoveredItems", fmt::format("{}", fmt::join(items, ", ")))
      .WithField("root", root_)
      .WithField("skipRescanTimedOut", skipRescanTimedOut)
      .WithField("trace", std::string(trace))
      .Info("");
  // Deepest first, so that a folder's own items are rescued one by one before the folder.
  std::sort(items.begin(), items.end(), std::greater<>());
  for (const auto& path : items) {
    if (auto trashed = osutil::TrashAllIfExist(path, "syncerStopTrace", userID_); !trashed)
      logging::UserField(userID_).WithError(trashed.error()).WithField("path", path).Warn(
          fmt::format("failed to save: {}", path));
  }
}

// ---- commands to the manager

Status Syncer::unsubscribe(std::string_view trace) {
  logging::UserField(userID_)
      .WithField("trace", fmt::format("{}-{}", trace, CollID().UUID()))
      .Info("unsubscribe due to timed out");
  if (!eventChan_) return fail("no syncer manager");
  return SendSyncerManagerEvent(*eventChan_, kUnsubscribeSyncerEvent,
                                unsubscribeSyncerEventData{CollID(), root_, std::string(trace)}, stopper_.ctx);
}

Status Syncer::requestStopASyncer(const ID& collID, std::string_view collRoot, std::string_view trace) {
  if (!eventChan_) return fail("no syncer manager");
  return SendSyncerManagerEvent(*eventChan_, kStopASyncerEvent,
                                stopASyncerEventData{CollID(), std::string(collRoot), collID, std::string(trace)},
                                stopper_.ctx);
}

void Syncer::reportFailures(const watcher::EventsMap& changes) {
  if (!eventChan_) return;
  (void)SendSyncerManagerEvent(*eventChan_, kReportFailuresEvent, syncerFailuresEventData{changes}, stopper_.ctx);
}

StoredHashFunc storedFileHashes(appdata::SyncStoreI& store) {
  return [&store](const ID& id) -> Result<std::string> {
    auto f = store.GetFile(id);
    if (!f) return fail(f.error());
    return f->Hash;
  };
}

Status newFSLink(std::string_view userRoot, std::string_view tempDir, std::string_view userID, std::string_view collRoot,
                 const ID& collID, bool isDefaultCollectionPath, std::string_view trace) {
  fsutil::FSUtil fs{std::string(userRoot), std::string(tempDir), std::string(userID), collID};
  return fs.CreateLink(collRoot, collID, isDefaultCollectionPath, trace);
}

}  // namespace zx::filesync
