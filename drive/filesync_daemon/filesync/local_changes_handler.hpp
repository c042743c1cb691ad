#pragma once

// The local-change handler of one syncer: each batch of debounced local events is decided event
// by event (pending sync-rule updates, selective sync, the syncer the event belongs to, the kind
// of entry on disk, write rights) and handed to the uploader; what cannot be done now goes back
// to the syncer as failed or held-back events.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/download/restore.hpp"
#include "drive/filesync_daemon/download/snapshot.hpp"
#include "drive/filesync_daemon/download/sync_state.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager_event.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"
#include "drive/filesync_daemon/watcher/event.hpp"

namespace zx::csclient {
class CSClientI;
}  // namespace zx::csclient

namespace zx::cmonitor {
class CollectionsMonitorI;
}  // namespace zx::cmonitor

namespace zx::upload {
class Uploader;
}  // namespace zx::upload

namespace zx::filesync {

inline constexpr ErrorKind errItemHasASyncRuleUpdateInProcess{"can't get item's sync state"};
inline constexpr ErrorKind errTreatRenameOrMoveAsDeleteCreate{"can't handle rename so fall back"};
inline constexpr ErrorKind errRenameReadOnly{"no auth to rename a read only collection"};
inline constexpr ErrorKind errDuplicatedSharedColl{"can't duplicate a shared collection folder"};

// The error is of the kind, or some error in its chain of wrappings has the kind's text as its
// message or as the context in front of its cause's text.
bool IsOfKind(const Error& err, const ErrorKind& kind);

// Whether some event of the running batch has exactly this path.
using ItemInChangeListFunc = std::function<bool(std::string_view path)>;

struct ProcessedBatch {
  watcher::EventsMap failed;    // to be tried again
  watcher::EventsMap heldBack;  // waiting for a sync-rule update of their node
};

class localChangesHandlerI {
 public:
  virtual ~localChangesHandlerI() = default;
  // Uploads running or files waiting.
  virtual bool IsBusy() const = 0;
  // Queued files are not uploaded any more.
  virtual void Stop() = 0;
  virtual Status initiateSyncerLoad(const ID& linkedCollectionID, std::string_view collRoot,
                                    std::string_view trace) = 0;
  virtual ProcessedBatch processBatch(const watcher::EventsMap& changelist, std::string_view trace) = 0;
  virtual Status processChangedPathname(const watcher::Event& event, const ItemInChangeListFunc& inBatch,
                                        std::uint64_t batchTime, std::string_view trace) = 0;
  virtual void updateColl(std::shared_ptr<const collection::CollectionI> recentColl) = 0;
};

struct LocalChangesHandlerDeps {
  syncstatetracker::IEntryStateTracker* tracker = nullptr;
  appdata::SyncStoreI* store = nullptr;
  std::string userRoot;
  syncerManagerEventChan* eventChan = nullptr;
  download::ShouldSyncedToLocalDeviceFSFunc shouldSyncedToLocalDeviceFS;
  download::StopASyncerFunc stopASyncer;
  const util::ModuleConfigMapI* moduleConfig = nullptr;
  appdata::SyncTreeStore* syncTreeStore = nullptr;
  cmonitor::CollectionsMonitorI* collectionsMonitor = nullptr;
  download::UpdateSyncMapFunc updateSyncMap;
  download::IsStatusNodeFunc isStatusNode;
};

// The handler with its own restore handler and uploader; a module configuration without its
// feature flags or upload settings is refused.
Result<std::unique_ptr<localChangesHandlerI>> newLocalChangesHandler(
    Cancellable stopper, std::string root, std::string tempDir, std::shared_ptr<const collection::CollectionI> coll,
    csclient::CSClientI& ws, LocalChangesHandlerDeps deps);

// The folder's entries on disk that may be uploaded, as paths in ascending byte order.
Result<std::vector<std::string>> getFSAndSyncChildren(std::string_view path);
// The batch's paths in ascending byte order.
std::vector<std::string> getSortedEventPath(const watcher::EventsMap& events);
// The linked collection named by a link folder's tag file.
Result<ID> readCollIDFromTagFile(std::string_view path);

class localChangesHandler final : public localChangesHandlerI {
 public:
  localChangesHandler(Cancellable stopper, std::string root, std::string tempDir,
                      std::shared_ptr<const collection::CollectionI> coll, csclient::CSClientI& ws,
                      LocalChangesHandlerDeps deps, util::FeatureFlagConfig flags);
  ~localChangesHandler() override;

  bool IsBusy() const override;
  void Stop() override;
  Status initiateSyncerLoad(const ID& linkedCollectionID, std::string_view collRoot, std::string_view trace) override;
  ProcessedBatch processBatch(const watcher::EventsMap& changelist, std::string_view trace) override;
  Status processChangedPathname(const watcher::Event& event, const ItemInChangeListFunc& inBatch,
                                std::uint64_t batchTime, std::string_view trace) override;
  void updateColl(std::shared_ptr<const collection::CollectionI> recentColl) override;

  Status makeUploader();

 private:
  using StoredNode = std::optional<appdata::StoreNode>;

  Status sync(const watcher::Event& event, const ItemInChangeListFunc& inBatch, std::uint64_t batchTime,
              std::string_view trace);
  Status restore(std::string_view path, std::string_view trace);
  download::SyncAnswer shouldDownload(std::string_view path, const std::optional<ID>& nodeID);

  // Folders, files, links and deletes.
  Status processDirChange(const StoredNode& localNode, std::string_view path, collection::SyncType syncState,
                          const ItemInChangeListFunc& inBatch, std::uint64_t batchTime, std::string_view trace);
  Status processFileChange(const watcher::Event& event, std::uint64_t batchTime, std::string_view trace);
  Status processLinkChange(const StoredNode& localNode, const watcher::Event& event, const ItemInChangeListFunc& inBatch,
                           std::uint64_t batchTime, std::string_view trace);
  Status handleLinkNameChanged(const watcher::Event& event, const collection::CollectionI& collI,
                               std::uint64_t batchTime, const ItemInChangeListFunc& inBatch,
                               std::string_view collName, std::string_view linkName, std::string_view trace);
  Status renameLinkFolderBack(std::string_view path, std::string_view collName, std::string_view trace);
  Status processDelete(const watcher::Event& event, std::string_view trace);
  Status deleteProcessMode(const watcher::Event& event, const StoredNode& node, const ItemInChangeListFunc& inBatch,
                           std::uint64_t batchTime, std::string_view trace);
  Status processPartialDelete(const watcher::Event& event, const appdata::StoreNode& node,
                              const ItemInChangeListFunc& inBatch, std::uint64_t batchTime, std::string_view trace);

  // Renames and moves.
  Status processRenameOrMove(const watcher::Event& event, const StoredNode& localNode, osutil::FSType fstype,
                             const ItemInChangeListFunc& inBatch, std::uint64_t batchTime, std::string_view trace);
  Status renameOrMove(const watcher::Event& ev, osutil::FSType fstype, std::string_view trace);
  Status undoRenameOrMove(const watcher::Event& ev, std::string_view trace);
  Status fallBackToCreateDelete(const watcher::Event& event, std::string_view trace);

  std::string eventTrace(std::string_view trace, const watcher::Event& event) const;

  csclient::CSClientI& ws_;
  Cancellable stopper_;
  std::string userRoot_;
  std::string root_;
  std::string tempDir_;
  std::shared_ptr<const collection::CollectionI> coll_;
  std::unique_ptr<upload::Uploader> uploader_;
  LocalChangesHandlerDeps deps_;
  watcher::EventsMap failures_;
  watcher::EventsMap syncRuleUpdateInProcess_;
  bool updateSyncTree_ = false;
  std::string userID_;
  std::unique_ptr<download::RestoreHandler> restorer_;
  util::FeatureFlagConfig featureFlagConfig_;
};

}  // namespace zx::filesync
