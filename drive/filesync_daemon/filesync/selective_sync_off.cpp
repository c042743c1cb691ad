// Turning a node's local sync off: its local subtree goes (never-uploaded items to the recycle
// bin first), its rule is applied, and the syncers of linked collections inside it stop; for a
// collection's root the syncer stops and its whole local root goes.

#include <fmt/format.h>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/download/sync_tree.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "drive/filesync_daemon/util/names.hpp"

namespace zx::filesync {

namespace {

// Where no syncer is loaded, no in-memory rules follow the store.
void noSyncMap(const ID&, std::optional<StatusNode>, bool) {}

}  // namespace

// Cancels sync-on work for the node before anything is removed, so that a running download does
// not put files back into the folder being deleted. If the cancellation fails, nothing has been
// touched yet.
Status SyncerManager::stopLocalSyncFor(const ID& collID, const ID& dirID, const std::vector<PathNode>& pathNodes,
                                       const std::string& trace) {
  if (asyncJobGM)
    if (auto cancelled = asyncJobGM->CancelSyncOn(collID, dirID, pathNodes); !cancelled) return cancelled;
  return syncOFF(collID, dirID, trace);
}

// Picks one of three routes: no syncer loaded, a directory inside a loaded collection, or the
// whole collection. The last stops the syncer, updates its rules and then removes its folder, in
// that order.
Status SyncerManager::syncOFF(const ID& collID, const ID& dirID, const std::string& trace) {
  auto log = logging::UserField(userID()).WithField("collID", collID.UUID()).WithField("dirID", dirID.UUID());
  log.Info(" started syncOFF process");
  auto syncer = syncControllerMap.Load(collID);
  if (!syncer) {
    // A set-up under way has ended, with its syncer registered, by the time the mark is made,
    // and none starts until the mark goes.
    const auto syncingOff = markInactiveSyncOff(collID);
    // A set-up may have finished between the first lookup and the mark, so the table is read
    // again. If there is still no syncer, the mark stays held until the inactive route returns;
    // otherwise it goes at the end of this block.
    syncer = syncControllerMap.Load(collID);
    if (!syncer) return syncOffForInactiveSyncer(*this, collID, dirID, trace);
  }
  ISyncController& s = **syncer;
  // The collection's own id stands for its root: the whole collection goes off.
  if (dirID != s.Coll()->RootNodeID() && dirID != collID)
    return syncOFFDir(*this, dirID, s.NodeStore(), s.SyncTreeStore(),
                      [&s](const ID& id, std::optional<StatusNode> sn, bool isNext) { s.UpdateSyncMap(id, std::move(sn), isNext); },
                      trace);

  const std::string path = s.Root();
  // The whole local root goes: never the user root itself.
  if (!util::IsDescendant(path, config->GetUserRoot()))
    return fail(fmt::format("refusing to remove {}: it is not inside the user root", path));
  // Held on to: the stop takes the syncer out of the table, and its sync-tree store goes last.
  auto keep = *syncer;
  // The stop comes before the removal. When it fails, the rules and the folder stay as they are.
  if (auto stopped = stopSyncerWithRoot(collID, path, false, trace); !stopped) return stopped;
  download::UpdateSyncStoreNodesForCollectionSyncOff(&keep->SyncTreeStore(), userID(), trace);
  // Should smartDelete fail, the plain recursive removal is tried, and its result becomes the
  // answer.
  if (auto deleted = smartDelete(path, trace); !deleted) return osutil::RemoveAllIfExist(path);
  if (entryStateTracker) entryStateTracker->Delete(path, trace);
  log.WithField("trace", trace).Info("done with sync off process");
  return {};
}

// The caller holds the lock on entry and holds it again on return, so it can add its own mark with
// no gap after the check. The wait also ends when the manager's ctx is done, which is noticed
// within about 200 ms, even if the other mark is still there.
void SyncerManager::awaitSyncerLoads(std::unique_lock<std::mutex>& lock, const std::unordered_set<ID>& busy,
                                     const ID& collID, std::string_view waiting) {
  if (!busy.contains(collID)) return;
  logging::UserField(userID()).WithField("collID", collID.UUID()).Info(waiting);
  // The other side ends with the manager, which this wait checks now and then.
  while (busy.contains(collID) && !ctx.done()) syncerLoads_.cv.wait_for(lock, std::chrono::milliseconds(200));
}

namespace {

// Must be called with mu held. The returned pointer holds no object: a shared_ptr built from
// nullptr and a deleter still runs the deleter when its last copy goes, and that is what removes
// the mark. Testing it for null says nothing, and mu, cv and marks must outlive it.
std::shared_ptr<void> markUntilDropped(std::mutex& mu, std::condition_variable& cv, std::unordered_set<ID>& marks,
                                       const ID& collID) {
  marks.insert(collID);
  return std::shared_ptr<void>(nullptr, [&mu, &cv, &marks, collID](void*) {
    {
      // The deleter takes the mutex itself, so dropping the mark while holding mu would deadlock.
      std::lock_guard lock(mu);
      marks.erase(collID);
    }
    // Notifies after the lock is released, so that a woken waiter can take it at once.
    cv.notify_all();
  });
}

}  // namespace

// Waits for sync-offs, then marks a load, while markInactiveSyncOff does the reverse. Both check
// and mark under one mutex, so for one collection neither can slip in between the other's check
// and mark.
std::shared_ptr<void> SyncerManager::markSyncerLoad(const ID& collID) {
  std::unique_lock lock(syncerLoads_.mu);
  awaitSyncerLoads(lock, syncerLoads_.syncOffs, collID, "syncer set-up waits for a sync off of its collection");
  return markUntilDropped(syncerLoads_.mu, syncerLoads_.cv, syncerLoads_.collIDs, collID);
}

std::shared_ptr<void> SyncerManager::markInactiveSyncOff(const ID& collID) {
  std::unique_lock lock(syncerLoads_.mu);
  awaitSyncerLoads(lock, syncerLoads_.collIDs, collID, "sync off waits for its syncer's set-up");
  return markUntilDropped(syncerLoads_.mu, syncerLoads_.cv, syncerLoads_.syncOffs, collID);
}

// Reads the path first, as the later steps work by path. Linked collections' syncers stop next,
// unsynced items are rescued, the rules change, and the folder goes last. It uses whatever stores
// it is given, so it serves loaded and unloaded syncers alike.
Status syncOFFDir(SyncerManager& m, const ID& dirID, appdata::SyncStoreI& nodeStore,
                  appdata::SyncTreeStore& syncTreeStore, const download::UpdateSyncMapFunc& updateSyncMap,
                  const std::string& trace) {
  auto dirPath = nodeStore.GetNodePath(dirID);
  auto log = logging::UserField(m.userID()).WithField("trace", trace);
  log.WithField("dirPath", dirPath ? *dirPath : std::string())
      .WithField("err", dirPath ? std::string() : dirPath.error().message())
      .Info(" sync off dir ");
  if (!dirPath) return fail(dirPath.error());
  // A failure here, as in the rule update below, is logged and does not hold up the removal of the
  // folder.
  if (auto linked = syncOffASyncerForForcedSyncRuleUpdate(m, *dirPath, trace); !linked)
    log.WithField("err", linked.error()).Error("failed to sync off collection");
  // Has to come before smartDelete, since these items have no other copy to restore from.
  m.recoverUnsyncedNodeToOSTrash(*dirPath, trace, nodeStore);
  if (auto applied = download::UpdateSyncTreeStoreForSyncOFF(syncTreeStore, updateSyncMap, m.userID(), trace, dirID);
      !applied)
    log.WithField("err", applied.error()).Error("failed to update sync tree store for sync off");
  return m.smartDelete(*dirPath, trace);
}

// Finds the collections by where their local roots lie: for the folder /u/a, a root at /u/a/b/c is
// turned off and one at /u/d is passed over.
Status syncOffASyncerForForcedSyncRuleUpdate(SyncerManager& m, const std::string& dirPath, const std::string& trace) {
  for (const auto& [collRoot, cid] : m.syncerRootPaths.Snapshot()) {
    if (!util::IsDescendant(collRoot, dirPath)) continue;
    auto log = logging::UserField(m.userID()).WithField("collID", cid.UUID()).WithField("trace", trace);
    log.WithField("collRoot", collRoot).WithField("dirPath", dirPath).Info("turn off syncer");
    // A timed-out collection has no loaded syncer to lend its sync-tree store, so the store is
    // opened for this one update. If that fails, its rules stay as they were and the stop below
    // still runs.
    if (m.collectionIsTimedOut(cid)) {
      if (auto coll = m.ws->FetchCollection(cid); !coll) {
        log.WithField("err", coll.error()).Info("could not fetch collection");
      } else if (auto tree = m.loadSyncTreeStore(**coll, trace); !tree) {
        log.WithField("err", tree.error()).Info("failed to laod sync tree store for syncing off collection");
      } else {
        download::UpdateSyncStoreNodesForCollectionSyncOff(tree->get(), m.userID(), trace);
      }
    } else if (auto syncer = m.syncControllerMap.Load(cid)) {
      download::UpdateSyncStoreNodesForCollectionSyncOff(&(*syncer)->SyncTreeStore(), m.userID(), trace);
    }
    // The first stop that fails ends the loop, and the roots after it keep running.
    if (auto stopped = m.stopSyncerWithRoot(cid, collRoot, false, trace); !stopped) return stopped;
  }
  return {};
}

// Does the work of a sync-off without a controller: finds the local root, opens both stores
// itself, and closes them before it returns.
Status syncOffForInactiveSyncer(SyncerManager& m, const ID& collID, const ID& dirID, const std::string& trace) {
  std::optional<std::string> collRoot;
  // The table is keyed by root path, so the collection is searched for by value.
  for (const auto& [root, id] : m.syncerRootPaths.Snapshot())
    if (id == collID) collRoot = root;
  // No local root: nothing to remove.
  if (!collRoot) return {};
  auto log = logging::UserField(m.userID()).WithField("trace", trace).WithField("collRoot", *collRoot);
  log.Warn("sync off for an inactive syncer");
  auto coll = m.ws->FetchCollection(collID);
  if (!coll) return fail(coll.error());
  auto nodeStore = appdata::NewSyncStore(m.config->DataDir(), m.userID(), m.ws->GetDeviceID(), **coll, *collRoot);
  if (!nodeStore) return fail(nodeStore.error());
  auto treeStore = appdata::NewSyncTreeStore(m.config->DataDir(), m.userID(), **coll);
  if (!treeStore) {
    (void)(*nodeStore)->Close();
    // The node store is already open at this point and was closed just above; past this exit both
    // stores are closed at the end.
    return fail(treeStore.error());
  }
  // Rules read from the store take the place of the ones a loaded syncer would hold in memory.
  auto tables = LoadStatusNodes(**treeStore, collID, m.userID());
  // Kept in a variable rather than returned from the branches, so that both stores are closed
  // whatever the outcome. A failed close is logged and does not change the result.
  Status result;
  if (dirID == (*coll)->RootNodeID() || dirID == collID) {
    log.Info("sync off for collection root");
    // The same order as for a directory: rescue the unsynced items, apply the rule, then delete.
    m.recoverUnsyncedNodeToOSTrash(*collRoot, trace, **nodeStore);
    if (auto applied = download::UpdateSyncTreeStore(**treeStore, noSyncMap, tables.isStatusNode(),
                                                     tables.isNextStatusNode(), m.userID(), trace,
                                                     (*coll)->RootNodeID());
        !applied)
      log.WithField("err", applied.error()).Error("failed to update sync tree store");
    result = m.smartDelete(*collRoot, trace);
  } else {
    log.WithField("dirID", dirID.UUID()).Info("sync off for a directory");
    result = syncOFFDir(m, dirID, **nodeStore, **treeStore, noSyncMap, trace);
  }
  if (auto closed = (*treeStore)->Close(); !closed)
    log.WithField("err", closed.error()).Error("failed to close sync tree store");
  if (auto closed = (*nodeStore)->Close(); !closed)
    log.WithField("err", closed.error()).Error("failed to close node store");
  return result;
}

}  // namespace zx::filesync
