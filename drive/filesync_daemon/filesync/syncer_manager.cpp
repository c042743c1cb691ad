// The syncer manager's record: its tuning, the path-to-root rule, the active links, the
// queries on loaded syncers and the stop.

#include "drive/filesync_daemon/filesync/syncer_manager.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "drive/filesync_daemon/util/names.hpp"

namespace zx::filesync {

// Answers lookups about a user's loaded syncers, maps local paths to collections, refreshes the
// table of active links and shuts the manager down. Most queries go through syncControllerMap: a
// collection without an entry gives an error or an empty result, never a load. Path lookups use
// syncerRootPaths and fall back to the default collection. The link refresh fetches through the
// shared connection and then brings activeCollIDToLinkIDs into line. Stop() ends the watcher, the
// tracker and the syncers, while the destructor also cancels the context and joins the manager's
// tasks.
Result<filesyncConfig> getFilesyncConfig(const util::ModuleConfigMapI& moduleConfig) {
  auto found = moduleConfig.RetrieveModuleConfig(util::kModuleFilesync);
  if (!found) return fail(fmt::format("failed to fetch module config: {}", util::kModuleFilesync));
  // A record of another type gives null here, so it is reported as an error instead of throwing.
  const auto* record = std::get_if<util::FilesyncConfigYaml>(&*found);
  if (!record) return fail(fmt::format("expected struct of type {}", util::kModuleFilesync));
  if (record->SyncerIdledTimedOut.count() <= 0) return fail("syncerIdledTimedOut must be positive");
  return filesyncConfig{record->MinSubscribeSleep, record->MaxSubscribeSleep, record->MaxUploadFailures,
                        record->SyncStatusTrackerPollingPeriod, record->SyncerIdledTimedOut};
}

ID getSyncerCollID(std::string_view path, const RootPaths& rootPaths, const ID& defaultCollID) {
  // The exact match has to come before the descendant scan. With /u/Team mapped to collection T,
  // /u/Team itself gives the default collection, while /u/Team/a.txt gives T.
  if (rootPaths.Load(std::string(path))) return defaultCollID;
  for (const auto& [root, collID] : rootPaths.Snapshot())
    if (util::IsDescendant(path, root)) return collID;
  return defaultCollID;
}

// All or nothing: one id that cannot be decoded fails the whole call, so a caller never works from
// a partial link table.
Result<ActiveLinks> FetchAndUpdateActiveLinks(csclient::CSClientI& ws, const collection::CollectionV1& defaultCollection,
                                              std::string_view userID) {
  auto links = ws.FetchActiveLinks(defaultCollection);
  if (!links) return fail(links.error());
  ActiveLinks out;
  for (const auto& [collText, link] : *links) {
    auto collID = collection::Base64URLIDToID(link.ID);
    auto linkID = collection::Base64URLIDToID(link.LinkID);
    if (!collID || !linkID) {
      // When both ids are bad, the collection id's error is the one reported.
      const Error& err = !collID ? collID.error() : linkID.error();
      logging::UserField(userID)
          .WithField("linkedID", link.LinkID)
          .WithField("collID", collID ? collID->UUID() : collText)
          .WithField("err", err)
          .Info("failed decoding linkedID");
      return fail(err);
    }
    out.linkIDs[*collID] = *linkID;
  }
  // Moved only after the loop, which still reads the links by reference.
  out.links = std::move(*links);
  return out;
}

SyncerManager::SyncerManager() = default;

// The order matters: cancelling and closing the channels comes first so that the tasks can end,
// and Join comes before the tracker and syncers are stopped, so no task of the manager is still
// using them. After an earlier Stop() the same objects are stopped again here, so their stops must
// tolerate a repeat.
SyncerManager::~SyncerManager() {
  life.cancel();
  newEventChan.close();
  signalWatcherStop->close();
  // Re-injections wait on a running watcher only.
  if (watcher) watcher->Stop();
  tasks_.Join();
  if (entryStateTracker) entryStateTracker->Stop();
  for (auto& [id, syncer] : syncControllerMap.Snapshot()) syncer->Stop(true, "sm-destroy");
}

const ID& SyncerManager::defaultCollID() const { return config->GetDefaultCollection()->ID; }

std::string SyncerManager::userID() const { return config->GetUserID(); }

Result<std::shared_ptr<const collection::CollectionI>> SyncerManager::Collection(const ID& collID) const {
  auto coll = collectionsMonitor->Collection(collID);
  if (!coll) return fail(coll.error());
  return std::shared_ptr<const collection::CollectionI>(*coll);
}

Result<bool> SyncerManager::IsViewOnlyCollection(const ID& collID) const {
  auto coll = Collection(collID);
  if (!coll) return fail(coll.error());
  return (*coll)->IsViewOnly();
}

std::optional<std::shared_ptr<ISyncController>> SyncerManager::RetrieveSyncer(const ID& collID) const {
  return syncControllerMap.Load(collID);
}

// The pointer does not keep the syncer alive, as the local shared pointer is released on return. A
// caller that uses it for longer should hold the syncer through RetrieveSyncer.
Result<appdata::SyncTreeStore*> SyncerManager::RetrieveSyncTreeStore(const ID& collID) const {
  auto s = RetrieveSyncer(collID);
  if (!s) return fail(errFailedToRetrieveSyncer);
  return &(*s)->SyncTreeStore();
}

Result<appdata::SyncStoreI*> SyncerManager::RetrieveNodeStore(const ID& collID) const {
  auto s = RetrieveSyncer(collID);
  if (!s) return fail(errFailedToRetrieveSyncer);
  return &(*s)->NodeStore();
}

// A missing syncer is errSyncerStopped here, but errFailedToRetrieveSyncer from the store lookups
// and errCannotRetrieveSyncer from GetUnsyncedLocalChanges; callers that compare kinds must expect
// the right one.
Result<std::string> SyncerManager::GetPathForNode(const ID& collID, const ID& nodeID) const {
  auto s = RetrieveSyncer(collID);
  if (!s) return fail(errSyncerStopped);
  return (*s)->NodeStore().GetNodePath(nodeID);
}

Result<watcher::FSEvents> SyncerManager::GetUnsyncedLocalChanges(const ID& collID, std::string_view trace) const {
  auto s = RetrieveSyncer(collID);
  if (!s) {
    logging::UserField(userID())
        .WithField("collID", collID.UUID())
        .WithField("trace", std::string(trace))
        .Error("cannot retrieve syncer");
    return fail(errCannotRetrieveSyncer);
  }
  return (*s)->GetUnsyncedLocalChanges(trace);
}

ID SyncerManager::GetSyncerCollID(std::string_view path) const {
  return getSyncerCollID(path, syncerRootPaths, defaultCollID());
}

bool SyncerManager::IsCollInManualResetMode(const ID& collID) const {
  return collInManualResetMode.Load(collID.UUID()).has_value();
}

bool SyncerManager::HasActiveSyncRuleJob() const { return asyncJobGM && asyncJobGM->HasActiveSyncRuleJob(); }

// Takes the manager's lock, unlike RetrieveSyncer, so it waits for whoever holds it. The mutex is
// not recursive: calling this with mu already held would deadlock.
bool SyncerManager::IsSubscribedTo(const ID& collID) {
  std::lock_guard lock(mu);
  return syncControllerMap.Load(collID).has_value();
}

std::size_t SyncerManager::NumActiveSyncers() {
  std::lock_guard lock(mu);
  return syncControllerMap.Snapshot().size();
}

// Stops at the first failure, leaving the collections handled before it cleared. With no syncer
// loaded it succeeds without doing anything.
Status SyncerManager::ClearSyncTreeStore() {
  for (const auto& [collID, syncer] : syncControllerMap.Snapshot()) {
    auto coll = ws->FetchCollection(collID);
    if (!coll) return fail(coll.error());
    if (auto removed = syncer->SyncTreeStore().RemoveStatusNodes((*coll)->RootNodeID()); !removed) return removed;
  }
  return {};
}

void SyncerManager::Stop() {
  {
    std::lock_guard lock(mu);
    // A second caller returns at once, possibly while the first is still stopping things. The lock
    // is released before the stops below, so they do not hold up lookups that need it.
    if (stopped.exchange(true)) return;
  }
  if (watcher) watcher->Stop();
  if (entryStateTracker) entryStateTracker->Stop();
  // The manager may only be rebuilt: local work not yet sent stays where it is, for the next
  // manager's syncers to find.
  for (const auto& [collID, syncer] : syncControllerMap.Snapshot()) syncer->Stop(true, "sm-stop-all");
}

Result<std::shared_ptr<csclient::CSClientI>> SyncerManager::newWS() const {
  auto client = csclient::NewWS(*csConfig, config->GetUserID(), config->GetUserKey(), config->GetDeviceKey());
  if (!client) return fail(client.error());
  return std::shared_ptr<csclient::CSClientI>(*client);
}

// The fetch comes first, so a failure leaves the current table untouched.
Status SyncerManager::UpdateActiveLinks() {
  auto links = FetchAndUpdateActiveLinks(*ws, *config->GetDefaultCollection(), userID());
  if (!links) return fail(links.error());
  // Only stale entries are deleted, so a collection that stays linked never drops out during the
  // refresh. With A:1 and B:2 held and B:3 and C:4 fetched, A goes, B becomes 3 and C is added.
  for (const auto& [collID, linkID] : activeCollIDToLinkIDs.Snapshot())
    if (!links->linkIDs.contains(collID)) activeCollIDToLinkIDs.Delete(collID);
  for (const auto& [collID, linkID] : links->linkIDs) activeCollIDToLinkIDs.Store(collID, linkID);
  return {};
}

}  // namespace zx::filesync
