#pragma once

// What the user's services need of a syncer manager, and how one is started. The bring-up keeps
// one alive per user; the engine's manager of version 1 or 2 is started through InitAndRunFunc.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/asyncjob/sync_rule_job.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/filesync/sync_config.hpp"

namespace zx::appdata {
class SyncStoreI;
class SyncTreeStore;
}  // namespace zx::appdata
namespace zx::cmonitor {
class CollectionsMonitor;
}
namespace zx::asyncjob {
class AsyncJobManager;
}
namespace zx::csclient {
class Client;
class BackendHTTPClientI;
}  // namespace zx::csclient
namespace zx::syncstatetracker {
class IEntryStateTracker;
}

namespace zx::cached {

class SyncManagerI {
 public:
  virtual ~SyncManagerI() = default;
  // 1 with local sync, 2 without.
  virtual std::uint64_t Version() const = 0;
  virtual bool IsStopped() const = 0;
  // Idempotent; must not call back into the user that holds the manager.
  virtual void Stop() = 0;

  // Sets every listed entry's local sync status and answers the listed node's; a node id equal
  // to the collection id stands for the collection's root. A manager without local sync (as
  // here) shows every entry and the node OFF.
  virtual Result<collection::LocalSyncStatus> FillEntryLocalSyncStatus(std::vector<collection::Entry>& entries,
                                                                       bool inTrash, const collection::ID& collID,
                                                                       const collection::ID& nodeID) {
    (void)inTrash, (void)collID, (void)nodeID;
    for (auto& e : entries) e.LocalSyncStatus = collection::LocalSyncStatus::OFF;
    return collection::LocalSyncStatus::OFF;
  }

  // The linked collection whose local sync root holds the path; none for the default
  // collection's.
  virtual std::optional<collection::ID> GetSyncerCollID(std::string_view path) const {
    (void)path;
    return std::nullopt;
  }
  // The stores of the collection's running syncer.
  virtual Result<std::shared_ptr<appdata::SyncStoreI>> RetrieveNodeStore(const collection::ID& collID) {
    (void)collID;
    return fail("failed to retrieve syncer");
  }
  virtual Result<std::shared_ptr<appdata::SyncTreeStore>> RetrieveSyncTreeStore(const collection::ID& collID) {
    (void)collID;
    return fail("failed to retrieve syncer");
  }
  // Whether the node is synced to this device: OFF for a collection without a syncer.
  virtual Result<collection::SyncType> ShouldSyncedToLocalDeviceFS(const collection::ID& collID,
                                                                   const collection::ID& nodeID) {
    (void)collID, (void)nodeID;
    return collection::SyncType::OFF;
  }
  // The stores of a locally synced collection whose syncer is not running, opened from disk for
  // one caller, who closes them.
  virtual Result<std::shared_ptr<appdata::SyncStoreI>> ReloadNodeStore(const collection::ID& collID) {
    (void)collID;
    return fail("collection not found in SyncRootPaths");
  }
  virtual Result<std::shared_ptr<appdata::SyncTreeStore>> ReloadSyncTreeStore(const collection::ID& collID) {
    (void)collID;
    return fail("collection not found in SyncRootPaths");
  }
  // The local path of the collection's node; a manager without syncers (as here) knows none.
  virtual Result<std::string> GetPathForNode(const collection::ID& collID, const collection::ID& nodeID) {
    (void)collID, (void)nodeID;
    return fail("cannot retrieve syncer");
  }
  // Stops every syncer and removes the user's root, application-data folder and log file; a
  // manager without syncers of its own (as here) has nothing to wipe with.
  virtual Status StopSyncerAndWipeData(std::string_view mode, std::string_view logDir, std::string_view userRoot,
                                       std::string_view appDataDir, std::string_view trace) {
    (void)mode, (void)logDir, (void)userRoot, (void)appDataDir, (void)trace;
    return fail("this syncer manager cannot wipe device data");
  }
  // Whether a syncer of the collection runs; a manager without syncers (as here) follows none.
  virtual bool IsSubscribedTo(const collection::ID& collID) {
    (void)collID;
    return false;
  }
  // Forgets the selective-sync state of every running syncer's collection root.
  virtual Status ClearSyncTreeStore() { return {}; }
  // The local sync state of every tracked path; none without local sync.
  virtual syncstatetracker::IEntryStateTracker* EntryStateTracker() { return nullptr; }
  // Whether the collection's loaded syncer has finished its presync; none when no syncer of the
  // collection is loaded (as here).
  virtual std::optional<bool> SyncerReadyForEvents(const collection::ID& collID) {
    (void)collID;
    return std::nullopt;
  }
  // Whether sync-status requests log the paths they were asked for.
  virtual bool IsEnableGetSyncStatusPathLogging() const { return false; }
  // How many local items of the collection's loaded syncer never reached the server.
  virtual Result<std::size_t> UnsyncedLocalChangeCount(const collection::ID& collID, std::string_view trace) {
    (void)collID, (void)trace;
    return fail("cannot retrieve syncer");
  }

  // False while the administrator has locked the user's cloud: nothing may be synced.
  virtual bool ShouldSync() const { return true; }
  // Records a sync-rule job whose body is the manager's rule update; refused while a job of
  // the same collections is live.
  virtual Status TracksyncRuleJob(const asyncjob::SyncRulesMap& syncRulesMap, const std::string& jobID,
                                  const std::string& trace) {
    (void)syncRulesMap, (void)jobID, (void)trace;
    return fail("this syncer manager cannot update sync rules");
  }
  // Sends this device's sync rule for a node of a share being accepted (nodeID equal to the
  // collection id: its root); nothing while cloud locked.
  virtual Status SetSyncStateForAcceptedSharedCollection(const collection::ID& collID, const collection::ID& nodeID,
                                                         bool syncState, bool respondShare, const std::string& trace) {
    (void)collID, (void)nodeID, (void)syncState, (void)respondShare, (void)trace;
    return fail("this syncer manager cannot set sync rules");
  }
  // Pausing a collection's syncer by hand.
  virtual Result<std::string> GetSyncerRoot(const collection::ID& collID) const {
    return fail("syncer root not found for collection " + collID.UUID());
  }
  virtual bool IsCollInManualResetMode(const collection::ID& collID) const {
    (void)collID;
    return false;
  }
  virtual Status PauseSyncer(const collection::ID& collID, const std::string& syncerRoot, const std::string& trace) {
    (void)collID, (void)syncerRoot, (void)trace;
    return fail("this syncer manager cannot pause syncers");
  }
  virtual Status ResumeSyncer(const collection::ID& collID, const std::string& syncerRoot, const std::string& trace) {
    (void)collID, (void)syncerRoot, (void)trace;
    return fail("this syncer manager cannot resume syncers");
  }
};

// Everything a manager is started with; the pointers outlive the manager (the user holds them
// and stops the manager first).
struct SyncerManagerArgs {
  Context ctx;  // the user's stop context
  std::shared_ptr<const filesync::SyncConfig> config;
  cmonitor::CollectionsMonitor* collectionsMonitor = nullptr;
  asyncjob::AsyncJobManager* asyncJobGM = nullptr;
  std::shared_ptr<csclient::Client> ws;
  filesync::CloudLockStatusUpdater updateCloudLockStatus;
  std::shared_ptr<csclient::BackendHTTPClientI> csHTTPClient;
};

// Starts a manager whose loops run on success.
using InitAndRunFunc = std::function<Result<std::shared_ptr<SyncManagerI>>(const SyncerManagerArgs& args)>;

// The two versions; each may be left empty, which makes every start of that version fail.
struct SyncerManagerStarters {
  InitAndRunFunc v1;  // local sync on
  InitAndRunFunc v2;  // local sync off
};

}  // namespace zx::cached
