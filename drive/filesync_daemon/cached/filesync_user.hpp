#pragma once

// One loaded user of the drive client: keys, the pool of server clients, the signed REST client,
// the collections monitor, the job managers and the kept-alive syncer manager, with the per-user
// operations of the loopback interface.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/cached/syncer_manager.hpp"
#include "drive/filesync_daemon/cached/user_context.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"

namespace zx::csclient {
class Client;
class BackendHTTPClientI;
class csConfigI;
}  // namespace zx::csclient
namespace zx::ediscovery {
class JobsManager;
}
namespace zx::log {
class RotatingFileSink;
}
namespace zx::logging {
class Hook;
using zx::log::RotatingFileSink;
}  // namespace zx::logging

namespace zx::cached {

using collection::ID;
using collection::Version;

// Picks the pool client with the fewest calls in progress; the lowest index wins a tie.
std::size_t selectWSIndex(const std::vector<std::int32_t>& waiting);

// The RFC 3339 text (UTC, whole seconds, "Z") that a requested modification time is compared
// with.
std::string formatModTime(std::int64_t mtimeNs);

class FilesyncUser {
 public:
  // What the bring-up made, in the record's order.
  struct Parts {
    Cancellable stopper;
    UserContext userContext;
    std::string userID;
    std::string root;
    std::shared_ptr<const collection::PrivateKeyI> userKey;
    std::shared_ptr<collection::DeviceKeyI> deviceKey;
    ID defaultCollectionID;
    ID mailCID;
    bool isCloudLocked = false;
    std::vector<std::shared_ptr<csclient::Client>> wsPool;
    std::shared_ptr<csclient::BackendHTTPClientI> csHTTPClient;
    std::shared_ptr<cmonitor::CollectionsMonitor> collectionsMonitor;
    std::shared_ptr<userkeys::UserKeySource> uks;
    std::shared_ptr<asyncjob::AsyncJobManager> asyncJobGM;
    std::shared_ptr<logging::RotatingFileSink> mainLogger;
    std::shared_ptr<logging::Hook> mainLogHook;
    // The settings every server client of the user reads; lives as long as the clients.
    std::shared_ptr<const csclient::csConfigI> csConfig;
    // What a share job of the user runs: the node shared with the sharees in the roles.
    asyncjob::ShareACLNodesFunc shareACLNodes;
  };

  explicit FilesyncUser(Parts parts);
  // Ends the user's tasks and stops the syncer manager it still holds.
  ~FilesyncUser();
  FilesyncUser(const FilesyncUser&) = delete;
  FilesyncUser& operator=(const FilesyncUser&) = delete;

  const std::string& UID() const { return userID_; }
  const std::string& RootDirPath() const { return root_; }
  const ID& MailCID() const { return mailCID_; }
  const ID& DefaultCollectionID() const { return defaultCollectionID_; }
  std::shared_ptr<const collection::CollectionV1> DefaultCollection() const {
    return userContext_.GetDefaultCollection();
  }
  std::shared_ptr<const collection::PrivateKeyI> UserKey() const { return userKey_; }
  asyncjob::AsyncJobManager& AGM() const { return *asyncJobGM_; }
  cmonitor::CollectionsMonitor& CollectionsMonitor() const { return *collectionsMonitor_; }
  const UserContext& GetUserContext() const { return userContext_; }
  const zx::Context& StopContext() const { return stopper_.ctx; }
  std::shared_ptr<csclient::BackendHTTPClientI> CSHTTPClient() const { return csHTTPClient_; }
  std::shared_ptr<const csclient::csConfigI> CSConfig() const { return csConfig_; }
  const std::shared_ptr<logging::Hook>& MainLogHook() const { return mainLogHook_; }

  bool IsCloudLocked() const;
  std::string GetDeviceID() const;
  void SetDeviceID(std::string id);
  Result<std::shared_ptr<ediscovery::JobsManager>> JobsManager() const;
  Result<std::shared_ptr<SyncManagerI>> SyncManager() const;
  bool SyncManagerReady() const;
  void setSyncManager(std::shared_ptr<SyncManagerI> manager);
  void setJobsManager(std::shared_ptr<ediscovery::JobsManager> manager);
  // Asks the server; on failure the flag held so far comes back beside the error.
  std::pair<bool, Status> RefreshCloudLockStatus();
  Status StopMainLogger();

  // The least busy client of the pool.
  std::shared_ptr<csclient::Client> WS() const;
  const std::vector<std::shared_ptr<csclient::Client>>& WSPool() const { return wsPool_; }

  Result<cmonitor::CollectionPtr> Collection(const ID& id) const;
  std::vector<cmonitor::CollectionPtr> Collections() const;
  std::vector<cmonitor::CollectionPtr> GroupCollections() const;
  void UpdateCollection(cmonitor::CollectionPtr collection);

  // Jobs, handed to the async job manager.
  const asyncjob::ShareACLNodesFunc& ShareACLNodes() const { return shareACLNodes_; }
  Status TrackSharingJob(const ID& collID, const ID& nodeID, const std::string& nodeName,
                         const collection::FSRoles& roles, const std::vector<std::string>& sharees,
                         const asyncjob::ShareeRoles& rolesBySharee, const std::string& expiration,
                         asyncjob::ShareACLNodesFunc shareFunc, const std::string& requestID);
  Status TrackEditJob(std::shared_ptr<const csclient::csConfigI> config,
                      std::shared_ptr<const collection::PrivateKeyI> userKey,
                      std::shared_ptr<collection::DeviceKeyI> deviceKey, const ID& collID, const ID& fileID,
                      const std::string& fp, asyncjob::EditFuncs editFuncs, const std::string& trace,
                      std::shared_ptr<watcher::SWatcherQueue> swatcherEventChan, const std::string& requestID);
  Status TracksyncRuleJob(const asyncjob::SyncRulesMap& syncRulesMap,
                          asyncjob::UpdateSyncRulesFunc updateSyncRulesFunc, const std::string& jobID,
                          const std::string& trace);
  // Refuses a path outside the user's sync root before opening it, and a file whose
  // modification time differs from the requested one.
  Status TrackUploadCloudFileJob(const ID& collID, const ID& dirID, const ID& fileID, const Version& version,
                                 asyncjob::UploadCloudFileFunc uploadFunc, const std::string& localPath,
                                 const std::string& trace, const std::string& requestLastModTime,
                                 const std::string& requestID);
  Status TrackUpdateCloudFileJob(const ID& collID, const ID& dirID, const ID& fileID, const Version& version,
                                 asyncjob::UpdateCloudFileFunc updateFunc, const std::string& localPath,
                                 const std::string& trace, const std::string& requestLastModTime,
                                 const std::string& requestID);
  Result<bool> HasActiveEditJobsV1(const ID& dirID) const;
  Status CancelSyncRuleJob();
  Status CancelAShareJob(const ID& collID, const ID& nodeID);
  Status CancelAEditJob(const ID& collID, const ID& fileID);
  Status CancelACloudFileJob(const ID& collID, const ID& fileID, const asyncjob::CloudFileOp& op);
  Result<asyncjob::EditSession> GetEditSession(const ID& collID, const ID& fileID) const;
  Result<std::vector<asyncjob::PendingShare>> ListPendingShareJobs() const;
  Result<std::vector<asyncjob::ActiveSyncRuleJob>> ListActiveSyncRuleJob() const;
  std::optional<std::vector<asyncjob::ActiveEditJob>> ListActiveEditJobs() const;
  Result<std::vector<asyncjob::ActiveCloudFileJob>> ListActiveCloudFileJobs(const asyncjob::CloudFileOp& op) const;
  bool HasPendingSyncOnJob(const ID& collID, const ID& nodeID) const;

  // The user's own tasks (the jobs-manager loader and the keep-alive loop); they end with the
  // stop context.
  void go(std::string name, std::function<void()> task);
  // Ends the stop context and stops the services, the pool and the log hook; the tasks are
  // joined by the destructor.
  void stopServices();

 private:
  mutable std::mutex mu_;  // guards isCloudLocked_, jobsManager_, syncManager_ and deviceKey_'s id
  Cancellable stopper_;
  UserContext userContext_;
  std::string userID_;
  std::string root_;
  std::shared_ptr<const collection::PrivateKeyI> userKey_;
  std::shared_ptr<collection::DeviceKeyI> deviceKey_;
  ID defaultCollectionID_;
  ID mailCID_;
  bool isCloudLocked_;
  std::vector<std::shared_ptr<csclient::Client>> wsPool_;
  std::shared_ptr<csclient::BackendHTTPClientI> csHTTPClient_;
  std::shared_ptr<cmonitor::CollectionsMonitor> collectionsMonitor_;
  std::shared_ptr<userkeys::UserKeySource> uks_;
  std::shared_ptr<ediscovery::JobsManager> jobsManager_;
  std::shared_ptr<SyncManagerI> syncManager_;
  std::shared_ptr<asyncjob::AsyncJobManager> asyncJobGM_;
  std::shared_ptr<logging::RotatingFileSink> mainLogger_;
  std::shared_ptr<logging::Hook> mainLogHook_;
  std::shared_ptr<const csclient::csConfigI> csConfig_;
  asyncjob::ShareACLNodesFunc shareACLNodes_;
  std::once_flag stopOnce_;
  TaskGroup tasks_;  // last: joined first
};

// The provider's view of a loaded user.
class SkyfoldUser {
 public:
  SkyfoldUser() = default;
  SkyfoldUser(std::string userID, std::string deviceID, ID collID, ID rootDirID, Version rootDirVersion,
              bool isCloudLocked)
      : userID_(std::move(userID)),
        deviceID_(std::move(deviceID)),
        collID_(collID),
        rootDirID_(rootDirID),
        rootDirVersion_(rootDirVersion),
        isCloudLocked_(isCloudLocked) {}

  const std::string& GetUserID() const { return userID_; }
  const std::string& GetDeviceID() const { return deviceID_; }
  const ID& GetCollID() const { return collID_; }
  const ID& GetRootDirID() const { return rootDirID_; }
  const Version& GetRootDirVersion() const { return rootDirVersion_; }
  bool IsCloudLocked() const { return isCloudLocked_; }
  void setCloudLocked(bool locked) { isCloudLocked_ = locked; }

 private:
  std::string userID_;
  std::string deviceID_;
  ID collID_;
  ID rootDirID_;
  Version rootDirVersion_;
  bool isCloudLocked_ = false;
};

SkyfoldUser newSkyfoldUser(const FilesyncUser& user);

}  // namespace zx::cached
