#pragma once

// One user's sync engine controller: it holds the user's subscribe-all connection, knows the
// local folders of the linked shared collections, answers what the local-API operations ask of
// loaded syncers, and is the one place where syncers are loaded, unloaded and stopped.
// Version 1 (local sync on) keeps the user's own folder in step: a folder watcher over the user
// root, one syncer per local collection root, a watcher-routing task and a command loop.
// Version 2 (local sync off) runs one notification loop for the cloud-files provider.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/channel.hpp"
#include "common/concurrent_map.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "drive/filesync_daemon/asyncjob/sync_rule_job.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/download/sync_state.hpp"
#include "drive/filesync_daemon/download/sync_tree.hpp"
#include "drive/filesync_daemon/filesync/ack_sender.hpp"
#include "drive/filesync_daemon/filesync/diff_sync_tree.hpp"
#include "drive/filesync_daemon/filesync/folder_path_cache.hpp"
#include "drive/filesync_daemon/filesync/sync_config.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager_event.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/backoff.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"
#include "drive/filesync_daemon/watcher/event.hpp"
#include "drive/filesync_daemon/watcher/watcher.hpp"

namespace collection {
class FSMessage_Notification;
}  // namespace collection

namespace zx::asyncjob {
class AsyncJobManager;
}  // namespace zx::asyncjob

namespace zx::cmonitor {
class CollectionsMonitorI;
}  // namespace zx::cmonitor

namespace zx::csclient {
class BackendHTTPClientI;
class CSClientI;
class csConfigI;
}  // namespace zx::csclient

namespace zx::syncstatetracker {
class IEntryStateTracker;
}  // namespace zx::syncstatetracker

namespace zx::filesync {

using collection::ID;
using collection::PathNode;

class ISyncController;

// A concurrent map keyed by collection id.
template <class V>
using IDMap = ConcurrentMap<ID, V, std::unordered_map<ID, V>>;

inline constexpr ErrorKind errSyncerTimedOutWaitingStable{"waiting for the syncer to be stable timed out"};
inline constexpr ErrorKind errCannotRetrieveSyncer{"cannot retrieve syncer"};
inline constexpr ErrorKind errFailedToRetrieveSyncer{"failed to retrieve syncer"};
inline constexpr ErrorKind ErrSyncerTimedOut{"syncer is timed out"};
inline constexpr ErrorKind errLocalSyncLocked{"local sync is cloud locked"};

// The tuning the manager and its syncers read from the "filesync" module record.
struct filesyncConfig {
  Clock::duration minSubscribeSleep{};
  Clock::duration maxSubscribeSleep{};
  std::int64_t maxUploadFailures = 0;
  Clock::duration syncStatusTrackerPollingPeriod{};
  Clock::duration syncerIdledTimedOut{};
};

// The "filesync" record, refused when the idle time-out is not positive (a syncer would ask to
// be unloaded on every idle tick).
Result<filesyncConfig> getFilesyncConfig(const util::ModuleConfigMapI& moduleConfig);

// The collection whose root holds the path: a link folder itself and every path outside the
// link folders belong to the default collection.
ID getSyncerCollID(std::string_view path, const RootPaths& rootPaths, const ID& defaultCollID);

// The active links of the default collection and, by linked collection, the id of its link.
struct ActiveLinks {
  std::map<std::string, collection::SharedCollection> links;
  std::unordered_map<ID, ID> linkIDs;
};
Result<ActiveLinks> FetchAndUpdateActiveLinks(csclient::CSClientI& ws, const collection::CollectionV1& defaultCollection,
                                              std::string_view userID);

// What a manager is started with; the collections monitor and the job manager outlive it.
struct SyncerManagerArgs {
  Context ctx;  // the user's: its end ends the manager's loops
  std::shared_ptr<const SyncConfig> config;
  std::shared_ptr<cmonitor::CollectionsMonitorI> collectionsMonitor;
  std::shared_ptr<asyncjob::AsyncJobManager> asyncJobGM;
  std::shared_ptr<csclient::CSClientI> ws;
  CloudLockStatusUpdater updateCloudLockStatus;
  std::shared_ptr<csclient::BackendHTTPClientI> csHTTPClient;
  // The user root's watcher; the defaults are production's.
  watcher::WatcherSettings watcherSettings;
};

class SyncerManager {
 public:
  SyncerManager();
  ~SyncerManager();
  SyncerManager(const SyncerManager&) = delete;
  SyncerManager& operator=(const SyncerManager&) = delete;

  // 1 with local sync on, 2 without.
  std::uint64_t version = 0;
  // The user's context: its end stops the manager's loops.
  Context ctx;
  // Guards the test-and-set of `stopped`, serialises registrations and pauses. The command loop
  // never takes it.
  std::mutex mu;
  std::atomic<bool> stopped{false};
  std::shared_ptr<const SyncConfig> config;
  std::shared_ptr<csclient::BackendHTTPClientI> csHTTPClient;
  // The manager's own connection: subscribe-all, acknowledgements, collection fetches.
  std::shared_ptr<csclient::CSClientI> ws;
  // The local folder of each linked shared collection to its collection id; the user root is
  // never an entry.
  RootPaths syncerRootPaths;
  // The registered syncer of each loaded collection. Its own lock is held for single lookups,
  // inserts and deletes only, so the command loop can change it while a registration or a pause
  // holds the manager's lock.
  IDMap<std::shared_ptr<ISyncController>> syncControllerMap;
  // Collections paused by hand: UUID text to the syncer's root.
  ConcurrentMap<std::string, std::string> collInManualResetMode;
  // Linked collection to the id of its link entry in the default collection.
  IDMap<ID> activeCollIDToLinkIDs;
  std::unique_ptr<syncstatetracker::IEntryStateTracker> entryStateTracker;
  std::unique_ptr<watcher::Watcher> watcher;
  // A cloud lock ends the user-root watch with one value, offered without waiting: no task may
  // be there to take it.
  std::shared_ptr<Channel<bool>> signalWatcherStop = std::make_shared<Channel<bool>>(1);
  std::mutex failuresMux;
  // The command queue: every syncer and local-change handler of this manager holds it.
  syncerManagerEventChan newEventChan{0};
  std::mutex localSyncMutex;
  ConcurrentMap<std::string, bool> syncMap;
  // Its notification pipe carries the provider's events.
  std::shared_ptr<asyncjob::AsyncJobManager> asyncJobGM;
  // The folders the subscribe-all stream's cloud events name; only that stream reads and
  // changes it, also where the manager is otherwise only read.
  mutable FolderPathCache folderPaths;
  // The acknowledgements of the subscribe-all stream, made with its first.
  std::unique_ptr<AckSender> acks;
  // True while the user may sync; false while cloud locked.
  std::atomic<bool> globalSyncState{true};
  std::shared_ptr<cmonitor::CollectionsMonitorI> collectionsMonitor;
  util::FeatureFlagConfig featureFlagConfig;
  CloudLockStatusUpdater updateCloudLockStatus;
  filesyncConfig tuning;
  // The user's settings as new connections read them.
  std::shared_ptr<const csclient::csConfigI> csConfig;

  // ---- queries
  std::uint64_t Version() const { return version; }
  const SyncConfig& Config() const { return *config; }
  bool IsStopped() const { return stopped.load(); }
  bool ShouldSync() const { return globalSyncState.load(); }
  bool CanStartLocalSync() const { return globalSyncState.load(); }
  bool IsEnableGetSyncStatusPathLogging() const { return featureFlagConfig.EnableGetSyncStatusPathLogging; }
  RootPaths& GetSyncRootPaths() { return syncerRootPaths; }
  syncstatetracker::IEntryStateTracker* GetEntryStateTracker() const { return entryStateTracker.get(); }
  Result<std::shared_ptr<const collection::CollectionI>> Collection(const ID& collID) const;
  Result<bool> IsViewOnlyCollection(const ID& collID) const;
  std::optional<std::shared_ptr<ISyncController>> RetrieveSyncer(const ID& collID) const;
  Result<appdata::SyncTreeStore*> RetrieveSyncTreeStore(const ID& collID) const;
  Result<appdata::SyncStoreI*> RetrieveNodeStore(const ID& collID) const;
  Result<std::string> GetPathForNode(const ID& collID, const ID& nodeID) const;
  Result<watcher::FSEvents> GetUnsyncedLocalChanges(const ID& collID, std::string_view trace) const;
  ID GetSyncerCollID(std::string_view path) const;
  bool IsCollInManualResetMode(const ID& collID) const;
  bool HasActiveSyncRuleJob() const;
  bool IsSubscribedTo(const ID& collID);
  std::size_t NumActiveSyncers();
  Status ClearSyncTreeStore();
  // Once only: stops the watcher, the tracker and every syncer (each looks for unsent local
  // items first). The loops run on until the context ends.
  void Stop();

  // ---- selective sync
  // The effective sync type of a node on this device: ON while a sync-on job is queued for it;
  // OFF for a collection without a syncer unless its idle syncer was unloaded (then its stores
  // answer).
  download::SyncAnswer ShouldSyncedToLocalDeviceFS(const ID& collID, const ID& nodeID);
  download::SyncAnswer IsNodeSyncOn(const ID& collID, const ID& nodeID);
  // The root is synced here but its syncer was unloaded after idling.
  bool collectionIsTimedOut(const ID& collID);
  download::SyncAnswer getSyncStateFromTimedOutCollection(const ID& collID, const ID& nodeID,
                                                          const std::string& trace);
  // The listing state of a directory's entries (changed in place) and of the directory.
  Result<collection::LocalSyncStatus> FillEntryLocalSyncStatus(const ID& collID, const ID& nodeID,
                                                               std::vector<collection::Entry>& entries, bool inTrash);
  Status UpdateDefaultCollectionSyncTree();
  // One switch of a node's local sync at a time: on registers a sync-on job, off removes it now.
  Status UpdateLocalSyncFor(const ID& collID, const ID& dirID, const std::vector<PathNode>& pathNodes, bool sync,
                            const std::string& trace, const std::string& requestID, util::Backoff retryTime);
  Status startLocalSyncFor(const ID& collID, const ID& dirID, const std::vector<PathNode>& pathNodes,
                           const std::string& requestID, util::Backoff retryTime);
  // The body of a sync-on job.
  Status syncOn(const Context& ctx, const ID& collID, const ID& dirID, bool resync, const std::string& trace);
  Status updateDBStateForCollectionRoot(const ID& collID, const ID& nodeID, const std::string& trace);
  Status TracksyncRuleJob(const asyncjob::SyncRulesMap& syncRulesMap, asyncjob::UpdateSyncRulesFunc updateSyncRulesFunc,
                          const std::string& jobID, const std::string& trace);
  Status stopLocalSyncFor(const ID& collID, const ID& dirID, const std::vector<PathNode>& pathNodes,
                          const std::string& trace);
  Status syncOFF(const ID& collID, const ID& dirID, const std::string& trace);
  // A syncer being set up holds its collection's stores before it is registered, and a sync-off
  // without a registered syncer opens them itself: each waits for the other to end, or one would
  // wait on the other's stores until that syncer stops. Both marks last as long as the returned
  // value.
  [[nodiscard]] std::shared_ptr<void> markSyncerLoad(const ID& collID);
  [[nodiscard]] std::shared_ptr<void> markInactiveSyncOff(const ID& collID);
  // Loads the collection's syncer at its root through the loop and waits for it. Syncers loaded
  // for selective sync live with the manager, never with the job that asked for them.
  Status LoadSyncerForCollection(const ID& collID, const std::string& trace);
  // Applies the server's changed rules of a loaded collection to its local copy.
  Status RunSyncUpdateForCollection(const ID& collID, bool resync, const std::string& jobID);
  // A sync-on or sync-off per changed node, on tasks of their own, awaited; the nodes whose
  // switch failed are given back when asked for.
  Status ProcessSyncUpdateForNode(const appdata::SyncTreeNodes& changedNodes, const collection::CollectionI& coll,
                                  bool resync, std::string_view trace, std::string_view jobID,
                                  std::unordered_set<ID>* failedNodes = nullptr);
  // Whether the collection's root is synced to this device at all.
  Result<bool> GetCollectionRootSyncStatus(const ID& collID, const ID& nodeID);
  Status UpdateActiveLinks();
  // The local root folder of a collection: the user root, or its active link's folder.
  Result<std::string> getCollRoot(const ID& collID, const std::string& trace);
  // Removes a local tree for good: renamed aside to a name that is never synced, then deleted.
  Status smartDelete(const std::string& path, const std::string& trace);
  // Before a folder leaves the local copy, its never-uploaded items go to the recycle bin.
  void recoverUnsyncedNodeToOSTrash(const std::string& path, const std::string& trace, appdata::SyncStoreI& store);

  // ---- selective sync: sync-rule updates and their local apply
  // The body of a sync-rule job: each collection's rules reduced and stored as a new revision
  // (the default collection first, linked collections inside a changed folder last), then
  // applied here; after a cancellation the revisions it stored are stepped back.
  Status UpdateSyncRulesMap(const Context& ctx, const asyncjob::SyncRulesMap& syncRulesMap, const std::string& jobID);
  // One collection's rules as an update stored them.
  struct storedSyncRules {
    std::vector<download::SyncRule> stored;   // what the local apply acts on
    std::vector<download::SyncRule> updated;  // the added rules that change a node's state
    std::uint64_t revision = 0;               // the revision this update stored; 0: none known
  };
  // The same, with a background load of the collection's syncer when it was unloaded for
  // idleness (ErrSyncerTimedOut).
  Result<storedSyncRules> optimizeAndUpdateSyncRulesForCollection(const ID& collID,
                                                                  const std::vector<download::SyncRule>& syncRules,
                                                                  const std::optional<download::SyncRule>& rootRule);
  Result<storedSyncRules> optimizeAndUpdateSyncRules(const ID& collID, const std::vector<download::SyncRule>& newRules,
                                                     const std::optional<download::SyncRule>& rootRule);
  // Puts back the revision before each one stored, while it is still the collection's newest.
  Status revertSyncRulesMap(const std::unordered_map<ID, std::uint64_t>& storedRevisions);
  // Loads the syncers the collections need, re-reads their trees and switches each changed node;
  // the default collection's tree is always re-read. A cancelled job's apply runs to its end.
  Status ApplyUpdatedSyncRules(const std::unordered_set<ID>& collIDs, const std::string& jobID);
  // The collections whose syncer a call loaded (with the flag: the default collection only).
  Result<std::unordered_set<ID>> LoadSyncersForSyncRuleUpdate(const std::unordered_set<ID>& collIDs,
                                                              bool loadDefaultCollection, const std::string& trace);
  Status LoadSyncerForCollections(const ID& collID,
                                  const std::map<std::string, collection::SharedCollection>& activeLinks,
                                  const std::string& trace);
  // For each linked root inside a default-collection folder whose rule changed, that folder's
  // rule (the nearest enclosing one).
  Result<std::unordered_map<ID, download::SyncRule>> FindLinksWithUpdatedParentSync(
      const std::vector<download::SyncRule>& syncRules);
  // Starts, without waiting, the load of a collection's syncer at its known root.
  void initiateSyncerLoadForSelectiveSync(const ID& collID, const std::string& trace);

  // ---- selective sync: special nodes
  // The collection's keys say so; a failure counts as view-only for its callers.
  Result<bool> IsAViewOnly(const ID& collID);
  // The rules, all with the one state, that stand for the root of a collection: its root
  // directory, or each top node a protocol-2 user reaches.
  Result<std::unordered_map<ID, download::SyncRule>> SetRuleForRootOfSyncedOffCollection(
      const collection::CollectionI& coll, bool syncState);
  // The user root PARTIAL in the default collection's stores: never wholly off.
  Status UpdateUserRootSyncState();
  Status UnhideUserRoot(const std::string& trace);
  // The rule stored when a share is accepted; nothing while cloud locked.
  Status SetSyncStateForAcceptedSharedCollection(const ID& collID, const ID& dirID, bool syncState, bool respondShare,
                                                 const std::string& trace);
  // What the start does once the default collection's syncer is loaded: its tree brought up to
  // date with the server before the linked roots are judged by it, then the sync-on and
  // sync-rule jobs left from the last run replayed.
  Status resumeSelectiveSync(const std::string& trace);

  // ---- the provider's events
  // Writes the provider's event for a server notification, when it is one the provider shows;
  // every failure is logged here.
  void notifySkyfold(const logging::Entry& logEntry, const ::collection::FSMessage_Notification& notification);
  // Tells the provider to rescan; never waits on the subscribers.
  void notifyReconnect(const std::string& trace);

  // ---- subscribe-all (both versions)
  // Until the manager's connection subscribed to all notifications; false when the context
  // ended first.
  bool retrySubscribeAll();
  void ackEvent(const ::collection::FSMessage_Notification& notification);
  void notifyOverflow(const logging::Entry& logEntry, const ::collection::FSMessage_Notification& notification);
  // One cloud-lock notice for the provider; the wake-up is sent from the pipe's own task.
  Status sendCloudLockNotification(bool sync, const std::string& user);

  // ---- cloud lock (version 1)
  // The switch, on the loop: the state, the user store and the provider learn of it at once; the
  // sync-off of a lock or the restart of an unlock follows on the cloud-lock task.
  void switchGlobalSync(const ::collection::FSMessage_Notification& notification, const std::string& trace);
  // The sync-off of a lock: an empty rule list for the default collection, every linked root
  // synced off, the watcher stopped (not at a start, onLoad) and the user root hidden.
  Status handleGlobalSyncChange(const std::string& jobID, bool globalSync, bool onLoad, const std::string& trace);
  // The end of a lock: the user root PARTIAL and visible, the watcher and the root watch started
  // again, what was made meanwhile queued, the linked roots loaded again.
  void liftCloudLock(const std::string& trace);
  // A start while cloud locked: the user root hidden and, unless it is all but empty, the
  // sync-off of a lock.
  void startCloudLocked();
  // Runs the work after the cloud-lock work posted before it, on a task of the manager's.
  void runCloudLockWork(std::function<void()> work);
  // Local changes wait while cloud locked or while a switch is still being carried out.
  bool localWatchPaused() const;

  // ---- version 2
  void listenForEventsV2();
  // What both versions do with a GLOBAL_SYNC_CHANGE of a known type meant for this user: the
  // state set, the user store and the provider told. Its sync flag, or none when it was ignored.
  std::optional<bool> notifyGlobalSyncChange(const logging::Entry& logEntry,
                                             const ::collection::FSMessage_Notification& notification);

  // ---- version 1: loops and commands
  void runSyncerManager();
  void listenForEvents();
  void pollWatcherChanges();
  void reloadAllSyncers(const std::string& trace);
  void handleSubscribeAllEvents(const ::collection::FSMessage_Notification& notification);
  // Answers the command exactly once (from a task of its own for loads).
  void processEvent(const syncerManagerEvent& event);
  void handleUnsubscribeASyncerRequest(const syncerManagerEvent& event);
  void initiateSyncerLoadAsync(const syncerManagerEvent& event, initiateNewSyncerLoadEventData data);
  void reportFailures(const watcher::EventsMap& changes);
  std::vector<ID> reportChangesToSyncers(const watcher::EventsMap& batch, const std::string& trace);
  bool isEventInManuallyPausedColl(const watcher::Event& event, const logging::Entry& log, const ID& collID) const;
  Status startWatcher();

  // ---- version 1: syncer registration and loading
  Status initiateSyncerLoad(const initiateNewSyncerLoadEventData& data, bool forSelectiveSync, bool isFirstSyncerLoad);
  Status createAndRegisterSyncer(const Context& loadCtx, const std::string& collRoot, const ID& collID,
                                 const std::string& trace, bool isFirstSyncerLoad);
  Result<std::shared_ptr<ISyncController>> configureSyncerSettings(const Context& loadCtx,
                                                                   std::shared_ptr<csclient::CSClientI> client,
                                                                   std::shared_ptr<const collection::CollectionI> coll,
                                                                   const std::string& collRoot, const ID& collID,
                                                                   const std::string& trace, bool isFirstSyncerLoad);
  void watchSyncer(const std::string& trace);
  Status stopSyncerWithRoot(const ID& linkedCollID, const std::string& root, bool fullUnlink, const std::string& trace);
  // The same, keeping the root folder on disk when asked.
  Status stopSyncerWithRootKeeping(const ID& linkedCollID, const std::string& root, bool fullUnlink,
                                   const std::string& trace, bool keepRootFolder);
  // The stores of a collection at its root, opened for a caller who closes them.
  struct collStores {
    std::unique_ptr<appdata::SyncStoreI> nodeStore;
    std::unique_ptr<appdata::SyncTreeStore> syncTreeStore;
  };
  Result<collStores> loadStores(const collection::CollectionI& coll, const std::string& trace);
  Result<std::unique_ptr<appdata::SyncTreeStore>> loadSyncTreeStore(const collection::CollectionI& coll,
                                                                    const std::string& trace);
  // A new connection of the user for one syncer.
  Result<std::shared_ptr<csclient::CSClientI>> newWS() const;

  // ---- pausing by hand (version 1; a version-2 manager only keeps the marks)
  Result<std::string> GetSyncerRoot(const ID& collID) const;
  // Cancels the collection's sync-on jobs, marks it paused and unloads its syncer.
  Status PauseSyncer(const ID& collID, const std::string& syncerRoot, const std::string& trace);
  // Removes the mark and loads the syncer again; a failed load leaves the collection paused.
  Status ResumeSyncer(const ID& collID, const std::string& syncerRoot, const std::string& trace);

  // ---- link renames
  void processLinkRenameEvent(const syncerManagerEvent& event);

  // Starts a task of the manager; false once the manager is being destroyed.
  bool go(std::string name, std::function<void()> fn) { return tasks_.Spawn(std::move(name), std::move(fn)); }
  const ID& defaultCollID() const;
  std::string userID() const;

  // Set by the constructors: the end of `ctx` and of everything the manager started.
  Cancellable life = with_cancel(Context::background());
  watcher::WatcherSettings watcherSettings;

 private:
  // The cloud-lock work queued or running, one at a time in the order of the switches.
  struct cloudLockWork {
    std::mutex mu;
    std::deque<std::function<void()>> queue;
    bool running = false;
    std::atomic<int> pending{0};
  };
  cloudLockWork cloudLock_;
  struct syncerLoads {
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_set<ID> collIDs;
    std::unordered_set<ID> syncOffs;
  };
  // Waits, under the lock, until `busy` no longer holds the collection or the manager ends.
  void awaitSyncerLoads(std::unique_lock<std::mutex>& lock, const std::unordered_set<ID>& busy, const ID& collID,
                        std::string_view waiting);
  syncerLoads syncerLoads_;
  TaskGroup tasks_;
};

// Builds a manager with local sync on; it runs nothing but its tracker's poller yet.
Result<std::shared_ptr<SyncerManager>> newSyncerManager(const SyncerManagerArgs& args);
// Builds and starts a manager with local sync on: the default collection's syncer, the linked
// ones while sync is allowed, the watcher, subscribe-all and both loops.
Result<std::shared_ptr<SyncerManager>> InitAndRunSyncerManager(const SyncerManagerArgs& args);

// Builds and starts a manager without local sync: its notification loop runs on success.
Result<std::shared_ptr<SyncerManager>> InitAndRunSyncerManagerV2(const SyncerManagerArgs& args);

// The device sync map's key forms: V0 (padded base64url of both ids, lower-cased, 49
// characters) and V1 (both UUID texts, 73 characters).
std::string CreateSyncerMapKeyV0(const ID& collID, const ID& nodeID);
std::string CreateSyncerMapKeyV1(const ID& collID, const ID& nodeID);

// A sync-tree store's applied and pending rules, copied; lookups answer from the copies.
struct statusTables {
  std::unordered_map<ID, collection::StatusNode> status;
  std::unordered_map<ID, std::shared_ptr<collection::SyncTreeNode>> next;
  download::IsStatusNodeFunc isStatusNode() const;
  download::IsNextStatusNodeFunc isNextStatusNode() const;
};
statusTables LoadStatusNodes(appdata::SyncTreeStore& syncTree, const ID& collID, std::string_view userID);

// The listing state of a node from its own rule or the nearest one above it.
collection::LocalSyncStatus getLocalSyncStatus(const ID& nodeID, appdata::SyncStoreI& nodeStore,
                                               const download::IsStatusNodeFunc& isStatusNode);
// The rule that governs a node for the listings: below a PARTIAL folder OFF, a top node without
// a rule PARTIAL.
download::SyncAnswer GetSyncType(const ID& id, appdata::SyncStoreI& nodeStore,
                                 const download::IsStatusNodeFunc& isStatusNode);

// Sync-off steps that take the manager.
Status syncOFFDir(SyncerManager& m, const ID& dirID, appdata::SyncStoreI& nodeStore,
                  appdata::SyncTreeStore& syncTreeStore, const download::UpdateSyncMapFunc& updateSyncMap,
                  const std::string& trace);
Status syncOffASyncerForForcedSyncRuleUpdate(SyncerManager& m, const std::string& dirPath, const std::string& trace);
Status syncOffForInactiveSyncer(SyncerManager& m, const ID& collID, const ID& dirID, const std::string& trace);

// Link-folder operations of the loads.
Status unlinkOfflineSyncer(SyncerManager& m, const logging::Entry& logEntry, bool fullUnlink,
                           const std::string& collRoot, const ID& collID, const std::string& trace);
Status cleanUpViewOnlyIfExists(SyncerManager& m, const std::string& collRoot, const collection::CollectionI& coll,
                               const std::string& trace);
// Turns a link folder into a plain folder of the collection around it: its tag file goes.
Status demoteLinkToDir(const std::string& linkpath, std::string_view userID, std::string_view trace);

// The notification's fields as a log record of the manager's user.
logging::Entry eventLogEntry(const SyncerManager& manager, const ::collection::FSMessage_Notification& notification);

}  // namespace zx::filesync
