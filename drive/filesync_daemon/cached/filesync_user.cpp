#include "drive/filesync_daemon/cached/filesync_user.hpp"

#include <fmt/format.h>

#include "common/rfc3339.hpp"
#include "drive/filesync_daemon/asyncjob/sync_root_paths.hpp"
#include "drive/filesync_daemon/cached/errors.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/backend_http.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/ediscovery/jobs_manager.hpp"
#include "drive/filesync_daemon/logging/hook.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/backoff.hpp"
#include "platform/fs/fs.hpp"

namespace zx::cached {
namespace {

using namespace std::chrono_literals;

// The back-off between a tracked job's retries.
util::Backoff jobBackoff() { return util::NewBackoff(2s, 120s); }

// Case folding as the requested time's letters compare: the text is ASCII when it matches at all.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = static_cast<unsigned char>(a[i]), lb = static_cast<unsigned char>(b[i]);
    if (std::tolower(la) != std::tolower(lb)) return false;
  }
  return true;
}

}  // namespace

std::size_t selectWSIndex(const std::vector<std::int32_t>& waiting) {
  std::size_t chosen = 0;
  if (waiting.empty()) return chosen;
  std::int32_t lowest = waiting[0];
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (waiting[i] < lowest) {
      lowest = waiting[i];
      chosen = i;
    }
  }
  return chosen;
}

std::string formatModTime(std::int64_t mtimeNs) {
  return rfc3339::format_utc(rfc3339::TimePoint(std::chrono::nanoseconds(mtimeNs)), rfc3339::Fraction::none);
}

FilesyncUser::FilesyncUser(Parts p)
    : stopper_(std::move(p.stopper)),
      userContext_(std::move(p.userContext)),
      userID_(std::move(p.userID)),
      root_(std::move(p.root)),
      userKey_(std::move(p.userKey)),
      deviceKey_(std::move(p.deviceKey)),
      defaultCollectionID_(p.defaultCollectionID),
      mailCID_(p.mailCID),
      isCloudLocked_(p.isCloudLocked),
      wsPool_(std::move(p.wsPool)),
      csHTTPClient_(std::move(p.csHTTPClient)),
      collectionsMonitor_(std::move(p.collectionsMonitor)),
      uks_(std::move(p.uks)),
      asyncJobGM_(std::move(p.asyncJobGM)),
      mainLogger_(std::move(p.mainLogger)),
      mainLogHook_(std::move(p.mainLogHook)),
      csConfig_(std::move(p.csConfig)),
      shareACLNodes_(std::move(p.shareACLNodes)) {}

FilesyncUser::~FilesyncUser() {
  stopper_.cancel();
  tasks_.Join();
  std::shared_ptr<SyncManagerI> manager;
  {
    std::lock_guard lock(mu_);
    manager = std::move(syncManager_);
  }
  if (manager) manager->Stop();
}

void FilesyncUser::go(std::string name, std::function<void()> task) { tasks_.Spawn(std::move(name), std::move(task)); }

void FilesyncUser::stopServices() {
  std::call_once(stopOnce_, [this] {
    auto log = logging::UserField(userID_);
    stopper_.cancel();
    if (collectionsMonitor_) collectionsMonitor_->Stop();
    std::shared_ptr<ediscovery::JobsManager> jobs;
    {
      std::lock_guard lock(mu_);
      jobs = jobsManager_;
    }
    if (jobs) jobs->Stop();
    if (asyncJobGM_) {
      if (auto st = asyncJobGM_->Stop(); !st) log.WithField("err", st.error()).Error("Failed to stop async job GM");
    }
    // A user brought up again gets a new pool and a new hook on the same files: the old ones
    // must not linger, or every record of the returning user is written twice.
    for (auto& c : wsPool_) c->Stop();
    if (mainLogHook_) {
      logging::StandardLogger().RemoveHook(mainLogHook_.get());
      mainLogHook_->DisableMainWriter();
    }
    if (mainLogger_) mainLogger_->Close();
    if (mainLogHook_ && mainLogHook_->FallOutWriter()) {
      if (auto f = std::dynamic_pointer_cast<logging::RotatingFileSink>(mainLogHook_->FallOutWriter())) f->Close();
    }
  });
}

bool FilesyncUser::IsCloudLocked() const {
  std::lock_guard lock(mu_);
  return isCloudLocked_;
}

std::string FilesyncUser::GetDeviceID() const {
  std::lock_guard lock(mu_);
  return deviceKey_ ? deviceKey_->GetDeviceID() : std::string();
}

void FilesyncUser::SetDeviceID(std::string id) {
  std::lock_guard lock(mu_);
  if (deviceKey_) deviceKey_->SetDeviceID(std::move(id));
}

Result<std::shared_ptr<ediscovery::JobsManager>> FilesyncUser::JobsManager() const {
  std::lock_guard lock(mu_);
  if (!jobsManager_) return fail(ErrNotInitialized);
  return jobsManager_;
}

void FilesyncUser::setJobsManager(std::shared_ptr<ediscovery::JobsManager> manager) {
  std::lock_guard lock(mu_);
  jobsManager_ = std::move(manager);
}

Result<std::shared_ptr<SyncManagerI>> FilesyncUser::SyncManager() const {
  std::lock_guard lock(mu_);
  if (!syncManager_) return fail(ErrNotInitialized);
  if (syncManager_->IsStopped()) return fail(ErrSyncManagerStopped);
  return syncManager_;
}

bool FilesyncUser::SyncManagerReady() const {
  std::lock_guard lock(mu_);
  return syncManager_ && !syncManager_->IsStopped();
}

void FilesyncUser::setSyncManager(std::shared_ptr<SyncManagerI> manager) {
  auto log = logging::UserField(userID_);
  log.Debug("u.setSyncManager");
  {
    std::lock_guard lock(mu_);
    if (syncManager_) syncManager_->Stop();
    syncManager_ = std::move(manager);
  }
  log.Debug("u.setSyncManager: done");
}

std::pair<bool, Status> FilesyncUser::RefreshCloudLockStatus() {
  auto globalSync = csHTTPClient_->GetGlobalSync(userID_);
  if (!globalSync) return {IsCloudLocked(), fail(globalSync.error())};
  std::lock_guard lock(mu_);
  isCloudLocked_ = !*globalSync;
  logging::UserField(userID_).WithField("isCloudLocked", isCloudLocked_).Info("Updated cloud lock status in cache");
  return {isCloudLocked_, {}};
}

Status FilesyncUser::StopMainLogger() {
  logging::StandardLogger().SetOutput(nullptr, true);
  if (mainLogHook_) mainLogHook_->DisableMainWriter();
  if (mainLogger_) mainLogger_->Close();
  return {};
}

std::shared_ptr<csclient::Client> FilesyncUser::WS() const {
  if (wsPool_.size() == 1) return wsPool_[0];
  std::vector<std::int32_t> waiting;
  waiting.reserve(wsPool_.size());
  for (const auto& c : wsPool_) waiting.push_back(c->WaitingForResponse());
  auto index = selectWSIndex(waiting);
  logging::UserField(userID_)
      .WithField("WSIndex", static_cast<std::int64_t>(index))
      .WithField("WaitingLoad", static_cast<std::int64_t>(waiting[index]))
      .Info("Selected WS connection");
  return wsPool_[index];
}

Result<cmonitor::CollectionPtr> FilesyncUser::Collection(const ID& id) const {
  return collectionsMonitor_->Collection(id);
}

std::vector<cmonitor::CollectionPtr> FilesyncUser::Collections() const {
  std::vector<cmonitor::CollectionPtr> out;
  for (auto& [id, c] : collectionsMonitor_->Collections()) out.push_back(c);
  return out;
}

std::vector<cmonitor::CollectionPtr> FilesyncUser::GroupCollections() const {
  std::vector<cmonitor::CollectionPtr> out;
  for (auto& [id, c] : collectionsMonitor_->GroupCollections()) out.push_back(c);
  return out;
}

void FilesyncUser::UpdateCollection(cmonitor::CollectionPtr collection) {
  collectionsMonitor_->UpdateCollection(std::move(collection));
}

Status FilesyncUser::TrackSharingJob(const ID& collID, const ID& nodeID, const std::string& nodeName,
                                     const collection::FSRoles& roles, const std::vector<std::string>& sharees,
                                     const asyncjob::ShareeRoles& rolesBySharee, const std::string& expiration,
                                     asyncjob::ShareACLNodesFunc shareFunc, const std::string& requestID) {
  return asyncJobGM_->TrackSharingJob(collID, nodeID, nodeName, roles, sharees, rolesBySharee, expiration,
                                      std::move(shareFunc), requestID, jobBackoff());
}

Status FilesyncUser::TrackEditJob(std::shared_ptr<const csclient::csConfigI> config,
                                  std::shared_ptr<const collection::PrivateKeyI> userKey,
                                  std::shared_ptr<collection::DeviceKeyI> deviceKey, const ID& collID,
                                  const ID& fileID, const std::string& fp, asyncjob::EditFuncs editFuncs,
                                  const std::string& trace, std::shared_ptr<watcher::SWatcherQueue> swatcherEventChan,
                                  const std::string& requestID) {
  bool inSharedColl = collID != defaultCollectionID_;
  return asyncJobGM_->TrackEditJob(std::move(config), std::move(userKey), std::move(deviceKey), collID, fileID, fp,
                                   std::move(editFuncs), trace, std::move(swatcherEventChan), requestID,
                                   jobBackoff(), inSharedColl);
}

Status FilesyncUser::TracksyncRuleJob(const asyncjob::SyncRulesMap& syncRulesMap,
                                      asyncjob::UpdateSyncRulesFunc updateSyncRulesFunc, const std::string& jobID,
                                      const std::string& trace) {
  return asyncJobGM_->TracksyncRuleJob(syncRulesMap, std::move(updateSyncRulesFunc), jobID, trace, jobBackoff());
}

Status FilesyncUser::TrackUploadCloudFileJob(const ID& collID, const ID& dirID, const ID& fileID,
                                             const Version& version, asyncjob::UploadCloudFileFunc uploadFunc,
                                             const std::string& localPath, const std::string& trace,
                                             const std::string& requestLastModTime, const std::string& requestID) {
  auto backoff = jobBackoff();
  // The path comes from a loopback caller: nothing outside the user's sync root is opened.
  if (auto inside = asyncjob::checkInsideSyncRoot(asyncJobGM_->UserSyncRoot(), localPath); !inside) return inside;
  auto file = platform::fs::Open(localPath, platform::fs::kRead);
  if (!file) return fail(file.error());
  auto closeFile = [&] {
    if (auto st = file->Close(); !st)
      logging::UserField(userID_).WithField("err", st.error()).WithField("filePath", localPath).Error("Failed to close file");
  };
  auto info = file->Stat();
  if (!info) {
    closeFile();
    return fail(info.error());
  }
  auto osStatModTime = formatModTime(info->mtime_ns);
  if (!equalFoldASCII(osStatModTime, requestLastModTime)) {
    logging::UserField(userID_)
        .WithField("requestLastModTime", requestLastModTime)
        .WithField("osStatModTime", osStatModTime)
        .WithField("requestID", requestID)
        .Debug("Time mismatch");
    closeFile();
    return fail(fmt::format(
        "lastModificationDate does not match the file's last modification date, rejecting the upload request: {}, "
        "requestLastModTime: {}, osStatModTime: {}",
        requestID, requestLastModTime, osStatModTime));
  }
  auto st = asyncJobGM_->TrackCloudFileJob(collID, dirID, fileID, version, localPath, requestID, trace,
                                           requestLastModTime, std::move(backoff),
                                           std::string(asyncjob::kCloudFileOpUpload),
                                           {asyncjob::WithUploadJobFields(std::move(uploadFunc))});
  closeFile();
  return st;
}

Status FilesyncUser::TrackUpdateCloudFileJob(const ID& collID, const ID& dirID, const ID& fileID,
                                             const Version& version, asyncjob::UpdateCloudFileFunc updateFunc,
                                             const std::string& localPath, const std::string& trace,
                                             const std::string& requestLastModTime, const std::string& requestID) {
  return asyncJobGM_->TrackCloudFileJob(collID, dirID, fileID, version, localPath, requestID, trace,
                                        requestLastModTime, jobBackoff(), std::string(asyncjob::kCloudFileOpUpdate),
                                        {asyncjob::WithUpdateJobFields(std::move(updateFunc))});
}

Result<bool> FilesyncUser::HasActiveEditJobsV1(const ID& dirID) const {
  auto coll = DefaultCollection();
  if (!coll) return fail(ErrNotInitialized);
  return asyncJobGM_->HasActiveEditJobsV1(dirID, *WS(), *coll);
}

Status FilesyncUser::CancelSyncRuleJob() { return asyncJobGM_->CancelSyncRuleJob(); }
Status FilesyncUser::CancelAShareJob(const ID& collID, const ID& nodeID) {
  return asyncJobGM_->CancelAShareJob(collID, nodeID);
}
Status FilesyncUser::CancelAEditJob(const ID& collID, const ID& fileID) {
  return asyncJobGM_->CancelAEditJob(collID, fileID);
}
Status FilesyncUser::CancelACloudFileJob(const ID& collID, const ID& fileID, const asyncjob::CloudFileOp& op) {
  return asyncJobGM_->CancelACloudFileJob(collID, fileID, op);
}
Result<asyncjob::EditSession> FilesyncUser::GetEditSession(const ID& collID, const ID& fileID) const {
  return asyncJobGM_->GetEditSession(collID, fileID);
}
Result<std::vector<asyncjob::PendingShare>> FilesyncUser::ListPendingShareJobs() const {
  return asyncJobGM_->ListPendingShareJobs();
}
Result<std::vector<asyncjob::ActiveSyncRuleJob>> FilesyncUser::ListActiveSyncRuleJob() const {
  return asyncJobGM_->ListActiveSyncRuleJob();
}
std::optional<std::vector<asyncjob::ActiveEditJob>> FilesyncUser::ListActiveEditJobs() const {
  return asyncJobGM_->ListActiveEditJobs();
}
Result<std::vector<asyncjob::ActiveCloudFileJob>> FilesyncUser::ListActiveCloudFileJobs(
    const asyncjob::CloudFileOp& op) const {
  return asyncJobGM_->ListActiveCloudFileJobs(op);
}
bool FilesyncUser::HasPendingSyncOnJob(const ID& collID, const ID& nodeID) const {
  return asyncJobGM_->HasPendingSyncOnJob(collID, nodeID);
}

SkyfoldUser newSkyfoldUser(const FilesyncUser& user) {
  ID rootID;
  Version rootVersion;
  if (auto coll = user.DefaultCollection(); coll && coll->RootDirInfo) {
    rootID = coll->RootDirInfo->ID;
    rootVersion = coll->RootDirInfo->Version;
  }
  return SkyfoldUser(user.UID(), user.GetDeviceID(), user.DefaultCollectionID(), rootID, rootVersion,
                     user.IsCloudLocked());
}

}  // namespace zx::cached
