// How a syncer comes into being and goes away: the load with its checks, the registration
// under the manager's lock, the set-up of stores and start, the user-root watch, the unloads
// and the demotion of link folders.

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "drive/filesync_daemon/csclient/block_download.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/download/sync_tree.hpp"
#include "drive/filesync_daemon/filesync/rename_events.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "drive/filesync_daemon/fsutil/linkinfo.hpp"
#include "drive/filesync_daemon/logging/panic_guard.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "platform/fs/fs.hpp"

namespace zx::filesync {

namespace pfs = platform::fs;
using namespace std::chrono_literals;

namespace {

bool sameFolderIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool serverErrorOrEmptyTree(const Error& err) {
  return err.message().find("SERVER_ERROR") != std::string::npos ||
         err.message() == download::ErrSyncTreeIsEmpty.text;
}

std::string tagFileOf(std::string_view root) { return pfs::Join(root, fsutil::kTagFileName); }

}  // namespace

Status SyncerManager::initiateSyncerLoad(const initiateNewSyncerLoadEventData& data, bool forSelectiveSync,
                                         bool isFirstSyncerLoad) {
  auto log = logging::UserField(userID())
                 .WithField("collRoot", data.collRoot)
                 .WithField("collID", data.collID.UUID())
                 .WithField("trace", data.trace);
  if (auto stale = hasStaleLocalLinkName(*this, data.collID, data.collRoot, log); !stale) {
    return fail(stale.error());
  } else if (*stale) {
    auto coll = ws->FetchCollection(data.collID);
    if (!coll) return fail(coll.error());
    return requestLinkRenameWithFetchLastUpdate(*this, **coll, data.trace);
  }
  if (data.collID != defaultCollID()) {
    auto synced = GetCollectionRootSyncStatus(data.collID, data.collID);
    log.WithField("forSelectiveSync", forSelectiveSync)
        .WithField("localSync", synced ? *synced : false)
        .WithField("err", synced ? std::string() : synced.error().message())
        .Info("get collection root sync status result");
    if ((!synced || !*synced) && !forSelectiveSync) {
      log.Info("has sync OFF on this device");
      auto coll = ws->FetchCollection(data.collID);
      if (!coll) return fail(coll.error());
      return requestLinkRenameIfChanged(*this, data.collRoot, **coll, data.trace);
    }
  }
  log.Info("STARTING a syncer");
  return createAndRegisterSyncer(data.ctx, data.collRoot, data.collID, data.trace, isFirstSyncerLoad);
}

Status SyncerManager::createAndRegisterSyncer(const Context& loadCtx, const std::string& collRoot, const ID& collID,
                                              const std::string& trace, bool isFirstSyncerLoad) {
  std::lock_guard lock(mu);
  auto log = logging::UserField(userID())
                 .WithField("newRoot", collRoot)
                 .WithField("collID", collID.UUID())
                 .WithField("trace", trace);
  if (auto current = syncControllerMap.Load(collID)) {
    const std::string oldRoot = (*current)->Root();
    if (oldRoot == collRoot) {
      log.Warn("syncer already loaded");
      return {};
    }
    log.WithField("oldRoot", oldRoot).Warn("syncer already loaded with different root");
    auto oldTag = pfs::Stat(tagFileOf(oldRoot));
    log.WithField("err", oldTag ? std::string() : oldTag.error().message()).Info("check if the old path exists");
    // A change of letter case names the same folder: the old syncer goes, the folder stays.
    const bool caseOnly = sameFolderIgnoringCase(oldRoot, collRoot);
    if (caseOnly || (!oldTag && osutil::StatErrNotFound(oldTag.error()))) {
      log.Info("syncer's root has been moved or renamed");
      (void)stopSyncerWithRootKeeping(collID, oldRoot, true, trace, caseOnly);
    } else if (!oldTag) {
      log.WithField("err", oldTag.error()).Error("failed to look up the old root's tag file");
      return fail(oldTag.error());
    } else {
      log.Info("syncer's root has been duplicated");
      if (auto demoted = demoteLinkToDir(collRoot, userID(), trace); !demoted) {
        log.WithField("err", demoted.error()).Warn("failed to remove syncer's metadata");
        return demoted;
      }
      return fail(errDuplicatedSharedColl);
    }
  }

  // Paused by hand while this load waited for the lock: the collection is left alone until its
  // resume, which clears the mark before it loads.
  if (IsCollInManualResetMode(collID)) {
    log.Warn("skipping manually paused syncer");
    return {};
  }

  auto client = newWS();
  if (!client) return fail(client.error());
  // Until the syncer is registered the client is ours to stop.
  bool registered = false;
  struct StopUnlessRegistered {
    std::shared_ptr<csclient::CSClientI>& c;
    bool& registered;
    ~StopUnlessRegistered() {
      if (!registered && c) c->Stop();
    }
  } stopClient{*client, registered};

  auto fetched = (*client)->FetchCollection(collID);
  if (!fetched) {
    const Error& err = fetched.error();
    if (err.is(csclient::ErrReaderKeyNil)) {
      log.WithField("err", err).Error("");
      if (auto demoted = demoteLinkToDir(collRoot, userID(), trace); !demoted)
        log.WithField("err", demoted.error()).Error("no reader key, so demoting this link to a dir");
      return fail(csclient::ErrReaderKeyNil);
    }
    if (err.is(csclient::ErrUnauthorizedCollAccess)) log.WithField("err", err).Error("no access to this collection");
    return fail(err);
  }
  std::shared_ptr<const collection::CollectionI> coll = *fetched;
  bool viewOnly = false;
  switch (coll->ProtocolVersion()) {
    case 1: {
      auto keys = coll->GetKeys();
      if (!keys || !keys->ReaderKey(-1)) return fail(csclient::ErrReaderKeyNil);
      viewOnly = coll->IsViewOnly();
      break;
    }
    case 2: {
      auto keys = coll->GetKeys();
      if (!keys || !keys->AccessKey(-1)) return fail(csclient::ErrAccessKeyNil);
      if (!collection::ToV2(*coll)) return fail(collection::ErrExpectedCollectionV2);
      viewOnly = coll->IsViewOnly();
      break;
    }
    default:
      break;
  }
  if (viewOnly) {
    if (auto cleaned = cleanUpViewOnlyIfExists(*this, collRoot, *coll, trace); !cleaned) return cleaned;
    log.Info(coll->ProtocolVersion() == 2 ? "not loading a syncer for a view only v2 collection"
                                          : "not loading a syncer for a view only collection");
    return requestLinkRenameIfChanged(*this, collRoot, *coll, trace);
  }

  log.Info("createAndRegisterSyncer: STARTING a syncer");
  if (auto linked = newFSLink(config->GetUserRoot(), config->TempDir(), userID(), collRoot, collID,
                              collRoot == config->GetUserRoot(), trace);
      !linked)
    return linked;
  // Downloads write beside their target; what a crash left there would otherwise stay for good.
  csclient::SweepStaleDownloadFolders(collRoot);
  const auto loading = markSyncerLoad(collID);
  auto syncer = configureSyncerSettings(loadCtx, *client, coll, collRoot, collID, trace, isFirstSyncerLoad);
  if (!syncer) return fail(syncer.error());
  registered = true;
  syncControllerMap.Store(collID, *syncer);
  if (collID != defaultCollID()) syncerRootPaths.Store(collRoot, collID);
  // A manager stopped meanwhile (a start that failed while this load ran) leaves no syncer
  // running on the root, or the next manager would load a second one on the same stores.
  if (stopped.load()) (*syncer)->Stop(true, trace);
  return {};
}

Result<std::shared_ptr<ISyncController>> SyncerManager::configureSyncerSettings(
    const Context& loadCtx, std::shared_ptr<csclient::CSClientI> client,
    std::shared_ptr<const collection::CollectionI> coll, const std::string& collRoot, const ID& collID,
    const std::string& trace, bool isFirstSyncerLoad) {
  auto log = logging::UserField(userID())
                 .WithField("trace", trace)
                 .WithField("collID", collID.UUID())
                 .WithField("collRoot", collRoot);
  const bool isDefault = collID == defaultCollID();
  std::shared_ptr<Syncer> syncer;
  try {
    auto store = appdata::NewSyncStore(config->DataDir(), userID(), client->GetDeviceID(), *coll, collRoot);
    if (!store) return fail(store.error());
    log.Debug("store opened successfully");
    auto existed = appdata::SyncTreeStoreExists(config->DataDir(), userID(), *coll);
    if (!existed) {
      (void)(*store)->Close();
      return fail(existed.error());
    }
    auto tree = appdata::NewSyncTreeStore(config->DataDir(), userID(), *coll);
    if (!tree) {
      (void)(*store)->Close();
      return fail(tree.error());
    }
    log.Debug("sync tree store opened successfully");

    SyncerSettings settings;
    settings.tracker = entryStateTracker.get();
    settings.collection = coll;
    settings.userID = userID();
    settings.root = collRoot;
    settings.tempDir = config->TempDir();
    settings.rootPaths = &syncerRootPaths;
    settings.syncTreeStore = std::move(*tree);
    settings.eventChan = &newEventChan;
    settings.collectionsMonitor = collectionsMonitor.get();
    settings.isFirstSyncerLoad = isFirstSyncerLoad;
    settings.updateDefaultCollectionSyncTree = [this] { return UpdateDefaultCollectionSyncTree(); };
    settings.runUpdateSyncRules = [this](const appdata::SyncTreeNodes& changed, const collection::CollectionI& c,
                                         bool resync, std::string_view t, std::string_view jobID) {
      return ProcessSyncUpdateForNode(changed, c, resync, t, jobID);
    };
    auto made = ConstructSyncer(
        loadCtx, *config, client, *store,
        [this](const ID& c, const ID& n) { return ShouldSyncedToLocalDeviceFS(c, n); }, settings);
    if (!made) {
      if (*store) (void)(*store)->Close();
      if (settings.syncTreeStore) (void)settings.syncTreeStore->Close();
      return fail(made.error());
    }
    syncer = *made;

    if (isDefault && ShouldSync()) go("sm-watch-root", [this, trace] { watchSyncer(trace); });
    auto loadStatus = [&] {
      if (auto loaded = syncer->LoadStatusNodes(); !loaded)
        log.WithField("err", loaded.error()).Error("could not load status nodes to update sync map");
    };
    loadStatus();
    if (isDefault) {
      if (*existed) {
        (void)syncer->UpdateSyncTreeOnLoad(true, trace);
      } else if (auto filled = download::UpdateLocalSyncTree(
                     syncer->wsclient(), *coll, syncer->SyncTreeStore(),
                     [s = syncer.get()](const ID& id, std::optional<StatusNode> sn, bool isNext) {
                       s->UpdateSyncMap(id, std::move(sn), isNext);
                     });
                 !filled && serverErrorOrEmptyTree(filled.error())) {
        log.WithField("err", filled.error()).Error("could not update default collection sync tree store for the first time");
        syncer->Stop(true, trace);
        return fail(download::ErrSyncTreeIsEmpty);
      }
      loadStatus();
    } else if (auto tree = download::CheckIfTreeExists(syncer->wsclient(), *coll, trace);
               !tree && serverErrorOrEmptyTree(tree.error())) {
      syncer->Stop(true, trace);
      return fail(download::ErrSyncTreeIsEmpty);
    }
    syncer->run(isDefault, !*existed, trace, isFirstSyncerLoad);
  } catch (...) {
    // A set-up that broke off half-way registers nothing.
    logging::LogCaughtPanic(log, std::current_exception());
    if (syncer) syncer->Stop(true, trace);
    return fail("setting up the syncer failed");
  }
  return std::shared_ptr<ISyncController>(syncer);
}

void SyncerManager::watchSyncer(const std::string& trace) {
  auto log = logging::UserField(userID())
                 .WithField("root", config->GetUserRoot())
                 .WithField("collID", defaultCollID().UUID())
                 .WithField("trace", trace);
  const std::string tag = tagFileOf(config->GetUserRoot());
  bool signalled = false;
  while (true) {
    if (signalWatcherStop->try_receive()) {
      log.Info("drive root is hidden cause of global sync");
      signalled = true;
      break;
    }
    auto bytes = pfs::ReadFile(tag);
    if (!bytes) break;
    auto info = fsutil::DecodeLinkInfo(*bytes);
    if (!info) break;
    if (info->CollID != defaultCollID()) {
      log.WithField("err", "default collection id changed").Error("");
      (void)ctx.wait_for(2s);
      break;
    }
    if (ctx.wait_for(2s)) return;
  }
  if (signalled || !ShouldSync() || ctx.done()) return;
  log.Info("drive root dir has been moved or deleted");
  Stop();
}

Status SyncerManager::stopSyncerWithRoot(const ID& linkedCollID, const std::string& root, bool fullUnlink,
                                         const std::string& trace) {
  return stopSyncerWithRootKeeping(linkedCollID, root, fullUnlink, trace, false);
}

Status SyncerManager::stopSyncerWithRootKeeping(const ID& linkedCollID, const std::string& root, bool fullUnlink,
                                                const std::string& trace, bool keepRootFolder) {
  auto log = logging::UserField(userID())
                 .WithField("root", root)
                 .WithField("linkedCollID", linkedCollID.UUID())
                 .WithField("trace", trace);
  log.Info("stopping the syncer at");
  auto collID = root == config->GetUserRoot() ? std::optional<ID>(defaultCollID()) : syncerRootPaths.Load(root);
  if (!collID) {
    log.Warn("lost permission to the collection, because syncer not loaded in syncerRootPaths. Will just smart delete "
             "the root");
    return unlinkOfflineSyncer(*this, log, fullUnlink, root, linkedCollID, trace);
  }
  auto syncer = syncControllerMap.Load(*collID);
  if (!syncer) return unlinkOfflineSyncer(*this, log, fullUnlink, root, *collID, trace);
  (*syncer)->Stop(false, trace);
  syncControllerMap.Delete(*collID);
  if (fullUnlink) syncerRootPaths.Delete(root);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(*syncer)->ReadyForEvents()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log.Error("waiting for the syncer to be stable timed out");
      return fail(errSyncerTimedOutWaitingStable);
    }
    log.Debug("presync() loop not done...");
    if (ctx.wait_for(1s)) return fail(*ctx.err());
  }
  if (!keepRootFolder) {
    if (auto removed = osutil::RemoveAll(root); !removed) {
      log.WithField("err", removed.error()).Error("failed to stopped the syncer at");
      if (auto again = osutil::RemoveAllIfExist(root); !again)
        return fail(again.error().wrap("failed to remove syncer root dir"));
    }
  }
  log.Info("stopped the syncer at");
  return {};
}

namespace {

// The collection's root as both store loaders find and log it.
Result<std::string> storesRoot(SyncerManager& m, const collection::CollectionI& coll, const std::string& trace) {
  auto root = m.getCollRoot(coll.GetID(), trace);
  if (!root) return fail(root.error());
  logging::UserField(m.userID())
      .WithField("collRoot", *root)
      .WithField("coll ID", coll.GetID().UUID())
      .WithField("trace", trace)
      .Info("loadStores");
  return root;
}

}  // namespace

Result<std::unique_ptr<appdata::SyncTreeStore>> SyncerManager::loadSyncTreeStore(const collection::CollectionI& coll,
                                                                                 const std::string& trace) {
  if (auto root = storesRoot(*this, coll, trace); !root) return fail(root.error());
  return appdata::NewSyncTreeStore(config->DataDir(), userID(), coll);
}

Result<SyncerManager::collStores> SyncerManager::loadStores(const collection::CollectionI& coll,
                                                            const std::string& trace) {
  auto root = storesRoot(*this, coll, trace);
  if (!root) return fail(root.error());
  auto store = appdata::NewSyncStore(config->DataDir(), userID(), ws->GetDeviceID(), coll, *root);
  if (!store) return fail(store.error());
  auto tree = appdata::NewSyncTreeStore(config->DataDir(), userID(), coll);
  if (!tree) {
    (void)(*store)->Close();
    return fail(tree.error());
  }
  return collStores{std::move(*store), std::move(*tree)};
}

Status unlinkOfflineSyncer(SyncerManager& m, const logging::Entry& logEntry, bool fullUnlink,
                           const std::string& collRoot, const ID& collID, const std::string& trace) {
  logEntry.Info("unlinking offline syncer at");
  if (fullUnlink) m.syncerRootPaths.Delete(collRoot);
  auto tagged = osutil::Exists(tagFileOf(collRoot));
  if (!tagged) return fail(tagged.error().wrap("failed to check if tag file exists"));
  if (!*tagged) {
    logEntry.Warn("tag file not found, will just do smart delete for the collection root directory");
    return osutil::TrashAllIfExist(collRoot, trace, m.userID());
  }
  auto coll = m.ws->FetchCollection(collID);
  if (!coll) {
    if (coll.error().message().find(csclient::ErrFailedToParseCollKey.text) != std::string::npos)
      return m.smartDelete(collRoot, trace);
    return fail(coll.error());
  }
  return cleanUpViewOnlyIfExists(m, collRoot, **coll, trace);
}

Status cleanUpViewOnlyIfExists(SyncerManager& m, const std::string& collRoot, const collection::CollectionI& coll,
                               const std::string& trace) {
  auto exists = osutil::Exists(collRoot);
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  auto store = appdata::NewSyncStore(m.config->DataDir(), m.userID(), m.ws->GetDeviceID(), coll, collRoot);
  if (!store) return fail(store.error());
  m.recoverUnsyncedNodeToOSTrash(collRoot, trace, **store);
  auto deleted = m.smartDelete(collRoot, trace);
  (void)(*store)->Close();
  return deleted;
}

Status demoteLinkToDir(const std::string& linkpath, std::string_view userID, std::string_view trace) {
  auto log = logging::UserField(userID).WithField("linkpath", linkpath).WithField("trace", std::string(trace));
  log.Info("turning a link into a dir");
  if (auto removed = osutil::RemoveIfExist(tagFileOf(linkpath)); !removed) {
    log.Info("failed to remove tag file");
    return removed;
  }
  return {};
}

}  // namespace zx::filesync
