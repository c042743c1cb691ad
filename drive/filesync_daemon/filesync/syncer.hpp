#pragma once

// One syncer per local collection root: it keeps the collection's folder in step with the
// server (snapshot passes and push notifications through the download side), hands batches of
// local changes to its local-change handler, and keeps the in-memory map of selective-sync
// status nodes. The manager sees it only through ISyncController.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/concurrent_map.hpp"
#include "common/sharded_map.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/download/fetch_ahead.hpp"
#include "drive/filesync_daemon/download/notification.hpp"
#include "drive/filesync_daemon/download/snapshot.hpp"
#include "drive/filesync_daemon/filesync/ack_sender.hpp"
#include "drive/filesync_daemon/filesync/diff_sync_tree.hpp"
#include "drive/filesync_daemon/filesync/local_changes_handler.hpp"
#include "drive/filesync_daemon/filesync/sync_config.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager_event.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"
#include "drive/filesync_daemon/watcher/event.hpp"

namespace collection {
class FSMessage_Notification;
}  // namespace collection

namespace zx::csclient {
class CSClientI;
}  // namespace zx::csclient

namespace zx::cmonitor {
class CollectionsMonitorI;
}  // namespace zx::cmonitor

namespace zx::filesync {

// A notification that the syncer cannot place in sequence: a full pass follows.
inline constexpr ErrorKind errSubscribe{"need to subscribe"};

using collection::StatusNode;
using collection::SyncTreeNode;

class ISyncController {
 public:
  virtual ~ISyncController() = default;
  virtual std::shared_ptr<const collection::CollectionI> Coll() const = 0;
  virtual ID CollID() const = 0;
  // The local items the node store does not know, as Create events; not queued.
  virtual Result<watcher::FSEvents> GetUnsyncedLocalChanges(std::string_view trace) = 0;
  virtual std::shared_ptr<SyncTreeNode> IsNextStatusNode(const ID& id) const = 0;
  virtual std::optional<StatusNode> IsStatusNode(const ID& id) const = 0;
  virtual Status LoadStatusNodes() = 0;
  virtual appdata::SyncStoreI& NodeStore() = 0;
  virtual bool ReadyForEvents() const = 0;
  virtual const std::string& Root() const = 0;
  virtual void Stop(bool skipRescanTimedOut, std::string_view trace) = 0;
  virtual appdata::SyncTreeStore& SyncTreeStore() = 0;
  virtual const std::string& UID() const = 0;
  virtual Status UpdateStatusNode(const ID& id, std::shared_ptr<SyncTreeNode> node, bool dirty) = 0;
  virtual void UpdateSyncMap(const ID& id, std::optional<StatusNode> statusNode, bool isNextStatusNode) = 0;
  virtual Status UpdateSyncTreeOnLoad(bool isDefaultCollection, std::string_view trace) = 0;
  virtual void injectLocalChanges(const watcher::FSEvents& changes, std::string_view trace) = 0;
  virtual void reportFailures(const watcher::EventsMap& changes) = 0;
  // Starts the syncer's task: its first pass, then its loop.
  virtual void run(bool isDefaultCollection, bool populateSyncTreeStore, std::string trace,
                   bool isFirstSyncerLoad) = 0;
  virtual csclient::CSClientI& wsclient() = 0;
};

// The manager's application of changed sync rules: (nodes by id, collection, flag, trace, origin).
using RunUpdateSyncRulesFunc =
    std::function<Status(const appdata::SyncTreeNodes&, const collection::CollectionI&, bool,
                         std::string_view, std::string_view)>;

struct SyncerSettings {
  syncstatetracker::IEntryStateTracker* tracker = nullptr;
  std::shared_ptr<const collection::CollectionI> collection;
  std::string userID;
  std::string root;
  std::string tempDir;
  RootPaths* rootPaths = nullptr;  // the manager's, shared
  std::function<Status()> updateDefaultCollectionSyncTree;
  RunUpdateSyncRulesFunc runUpdateSyncRules;
  std::unique_ptr<appdata::SyncTreeStore> syncTreeStore;
  syncerManagerEventChan* eventChan = nullptr;
  cmonitor::CollectionsMonitorI* collectionsMonitor = nullptr;
  bool isFirstSyncerLoad = false;
};

// The "filesync" record of the module configuration, as the syncer reads it.
Result<util::FilesyncConfigYaml> SyncerFilesyncConfig(const util::ModuleConfigMapI& moduleConfig);

// The status key of a node id in the syncer's map: the id's own 16 bytes, so that no two ids
// share an entry (the map lives in memory only).
std::string createSyncerMapKey(const ID& id);
std::string createSyncerMapKeyForNextStatusNode(const ID& id);

class Syncer;

// Whether a batch looks like a scanner touching every file: 30 events or more that came on
// average less than 3 s apart (by their creation times).
bool isPossibleAVScan(std::vector<watcher::Event> events, std::string_view userID);

// Builds, without starting, the syncer of the collection at settings.root. It owns the client
// and both stores from then on; when it fails the stores stay with the caller.
Result<std::shared_ptr<Syncer>> ConstructSyncer(const Context& ctx, const SyncConfig& config,
                                                std::shared_ptr<csclient::CSClientI> client,
                                                std::unique_ptr<appdata::SyncStoreI>& store,
                                                download::ShouldSyncedToLocalDeviceFSFunc shouldSyncedToLocalDeviceFS,
                                                SyncerSettings& settings);

class Syncer final : public ISyncController, public std::enable_shared_from_this<Syncer> {
 public:
  ~Syncer() override;

  std::shared_ptr<const collection::CollectionI> Coll() const override;
  ID CollID() const override;
  Result<watcher::FSEvents> GetUnsyncedLocalChanges(std::string_view trace) override;
  std::shared_ptr<SyncTreeNode> IsNextStatusNode(const ID& id) const override;
  std::optional<StatusNode> IsStatusNode(const ID& id) const override;
  Status LoadStatusNodes() override;
  appdata::SyncStoreI& NodeStore() override { return *store_; }
  bool ReadyForEvents() const override { return ready_.load(); }
  const std::string& Root() const override { return root_; }
  void Stop(bool skipRescanTimedOut, std::string_view trace) override;
  appdata::SyncTreeStore& SyncTreeStore() override { return *syncTreeStore_; }
  const std::string& UID() const override { return userID_; }
  Status UpdateStatusNode(const ID& id, std::shared_ptr<SyncTreeNode> node, bool dirty) override;
  void UpdateSyncMap(const ID& id, std::optional<StatusNode> statusNode, bool isNextStatusNode) override;
  Status UpdateSyncTreeOnLoad(bool isDefaultCollection, std::string_view trace) override;
  void injectLocalChanges(const watcher::FSEvents& changes, std::string_view trace) override;
  void reportFailures(const watcher::EventsMap& changes) override;
  void run(bool isDefaultCollection, bool populateSyncTreeStore, std::string trace, bool isFirstSyncerLoad) override;
  csclient::CSClientI& wsclient() override { return *ws_; }

  // Handles one push notification of the syncer's client; fetched: what was fetched for it
  // while the notifications before it were applied.
  Status HandleNotification(std::string_view trace, const ::collection::FSMessage_Notification& notification,
                            std::unique_ptr<download::FetchedEntry> fetched = nullptr);

 private:
  friend Result<std::shared_ptr<Syncer>> ConstructSyncer(const Context&, const SyncConfig&,
                                                         std::shared_ptr<csclient::CSClientI>,
                                                         std::unique_ptr<appdata::SyncStoreI>&,
                                                         download::ShouldSyncedToLocalDeviceFSFunc, SyncerSettings&);
  explicit Syncer(const Context& ctx) : ctxFillDefaultTracker_(with_cancel(ctx)), stopper_(with_cancel(ctx)) {}

  // The pending local changes: many queues between two pops wake the loop once.
  class changesAggregator {
   public:
    // True when the loop needs a wake-up for what was queued.
    bool Queue(const watcher::FSEvents& changes);
    std::pair<std::vector<watcher::Event>, int> Pop();

   private:
    std::mutex mu_;
    std::vector<watcher::Event> changes_;
    int source_ = -1;
    bool waiting_ = false;
  };

  // What wakes the loop: a reconnection, a notification, local changes (with their trace).
  struct Connected {};
  struct LocalChanges {
    std::string trace;
  };
  using Input = std::variant<Connected, std::shared_ptr<::collection::FSMessage_Notification>, LocalChanges>;

  // Task and loop.
  void presyncAndListen(bool isDefaultCollection, bool populateSyncTreeStore, std::string trace,
                        bool isFirstSyncerLoad);
  Status presync(bool updateTree, bool populateSyncTreeStore, std::string_view trace, bool isFirstSyncerLoad);
  void listenForEvents();
  // 0 stop, 1 reconnect or idle, 2 notification, 3 local changes.
  std::pair<int, Status> next(std::string_view trace);
  void startRescan(std::string trace);
  void rescan(std::string_view trace);
  UnsyncedLocalChanges unsyncedWalk(std::string_view trace, bool offWhenDirty);
  void startTrackerFill(std::string trace);
  void forwardClientQueues();
  void dropPendingServerInputs();
  // Looking ahead of the notification in hand.
  void lookAhead(std::string_view trace);
  void startFetch(const std::shared_ptr<::collection::FSMessage_Notification>& notification, std::string_view trace);
  bool fetchWithBlocks(const ID& collID, const ID& folder);
  std::unique_ptr<download::FetchedEntry> takeFetched(const ::collection::FSMessage_Notification& notification);
  Status handleFetched(std::string_view trace, std::shared_ptr<::collection::FSMessage_Notification> first,
                       std::unique_ptr<download::FetchedEntry> fetched);
  bool joinsRun(const ::collection::FSMessage_Notification& n, std::uint64_t seq) const;
  struct Fetched {
    std::shared_ptr<::collection::FSMessage_Notification> notification;
    std::unique_ptr<download::FetchedEntry> entry;
  };
  Status applyRun(std::string_view loopTrace, std::vector<Fetched>& run);
  // This device's own uploads coming back in sequence, each already in place; nothing when the
  // notification in hand starts no such run.
  std::optional<Status> applyOwnRun(std::string_view trace, const std::shared_ptr<::collection::FSMessage_Notification>& first);
  void logRun(std::string_view loopTrace, const std::vector<const ::collection::FSMessage_Notification*>& run);
  // The run's last number stored once, then each of its notifications acknowledged.
  Status storeRun(const std::vector<const ::collection::FSMessage_Notification*>& run);
  void forgetFetches();
  bool sleepFor(std::chrono::milliseconds d);

  // Commands to the manager.
  Status unsubscribe(std::string_view trace);
  Status requestStopASyncer(const ID& collID, std::string_view collRoot, std::string_view trace);

  // Notifications.
  Status updateCollPermission(std::string_view trace);
  Status updateCollPermissionWithRetry(std::uint64_t seq, const std::string& topic, int event, std::string_view trace);
  bool alreadyInPlace(const ::collection::FSMessage_Notification& n);
  std::string notificationTrace(std::string_view loopTrace, const ::collection::FSMessage_Notification& n);
  logging::Entry logNotification(const std::string& trace, const ::collection::FSMessage_Notification& n,
                                 const ID& collID);
  download::NotificationHandler notificationHandler(download::FSSnapshot& snap);
  Status resyncACLNodeSubtree(const ID& nodeID, std::string_view trace);
  void replaceColl(std::shared_ptr<const collection::CollectionI> coll);

  // Snapshot passes.
  Status syncFromSnapshotWithRetry(std::string_view trace, bool isFirstSyncerLoad);
  Status syncFromSnapshot(std::string_view trace, bool isHardReset, bool isFirstSyncerLoad);
  Result<collection::IndexedSnapshot> getSnapshotPage(const collection::SnapshotSeqCursor& cursor, bool includeDeleted,
                                                      std::string_view trace);
  Status checkAndHandleCollectionRename(const collection::IndexedSnapshot& page, std::string_view trace);
  std::unique_ptr<download::FSSnapshot> newFSSnapshot(std::string_view trace);
  download::SyncSnapshotOptions snapshotOptions(std::string_view trace, bool isFirstSyncerLoad) const;

  std::string userRoot_;
  std::string userID_;
  std::string root_;
  std::string tempDir_;
  mutable std::mutex collMu_;
  std::shared_ptr<const collection::CollectionI> collection_;
  std::shared_ptr<csclient::CSClientI> ws_;
  // The acknowledgements of applied notifications.
  std::unique_ptr<AckSender> acks_;
  std::unique_ptr<appdata::SyncStoreI> store_;
  std::unique_ptr<appdata::SyncTreeStore> syncTreeStore_;
  RootPaths* exclusionPaths_ = nullptr;
  ShardedMap<std::string, StatusNode, 32> syncMap_;
  std::int64_t uploadFailureCount_ = 0;
  std::int64_t uploadFailureSyncUpdateCount_ = 0;
  // When the last batch was done with the disk, on the watcher's event clock: an event made
  // later of a file that matches the store may be a scanner's touch; one made earlier is of a
  // file that a batch met and took up.
  std::uint64_t lastBatchDone_ = 0;
  std::unique_ptr<localChangesHandlerI> localChangesHandler_;
  changesAggregator localChanges_;
  syncstatetracker::IEntryStateTracker* tracker_ = nullptr;
  Cancellable ctxFillDefaultTracker_;
  Cancellable stopper_;
  syncerManagerEventChan* eventChan_ = nullptr;
  std::atomic<bool> ready_{false};
  download::ShouldSyncedToLocalDeviceFSFunc shouldSyncedToLocalDeviceFS_;
  util::FilesyncConfigYaml filesyncConfig_;
  util::FeatureFlagConfig featureFlagConfig_;
  std::function<Status()> updateDefaultCollectionSyncTree_;
  RunUpdateSyncRulesFunc runUpdateSyncRules_;
  cmonitor::CollectionsMonitorI* collectionsMonitor_ = nullptr;

  std::shared_ptr<Channel<Input>> inbox_;
  // Inputs taken from the inbox behind the notification in hand, in their order; the files of
  // the notifications among them are fetched meanwhile, one fetch an entry (by the seq of the
  // notification it was begun for).
  std::deque<Input> ahead_;
  std::unordered_map<ID, std::uint64_t> fetchedFor_;
  std::unique_ptr<download::FetchAhead<std::unique_ptr<download::FetchedEntry>>> fetches_;
  // Whether a folder's files are fetched ahead with their blocks, asked once while a burst
  // queues up: each asking reads the sync-tree store, and asking for every file kept the loop
  // behind a burst of uploads. Forgotten whenever the loop has caught up with its inbox.
  std::unordered_map<ID, bool> blocksGuess_;
  std::thread task_;
  std::thread::id taskID_;
  TaskGroup helpers_;
  std::atomic<bool> stopped_{false};
};

// Makes sure the folder carries a tag file naming the collection; one that already names it
// is left alone.
// The stored content hash of a file node of the store.
StoredHashFunc storedFileHashes(appdata::SyncStoreI& store);

Status newFSLink(std::string_view userRoot, std::string_view tempDir, std::string_view userID, std::string_view collRoot,
                 const ID& collID, bool isDefaultCollectionPath, std::string_view trace);

}  // namespace zx::filesync
