#pragma once

// The per-user owner of background jobs. It keeps every live job in memory and every job that
// must survive a restart in the user's job store, and runs one loop that starts each job handed
// to it under its kind's concurrency limiter and records the failure reports of sync-rule jobs.
// Each attempt reports its state changes as AsyncJob items on the notification pipe.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/limiter.hpp"
#include "drive/filesync_daemon/asyncjob/cloud_file_job.hpp"
#include "drive/filesync_daemon/asyncjob/collection_rename_job.hpp"
#include "drive/filesync_daemon/asyncjob/edit_job.hpp"
#include "drive/filesync_daemon/asyncjob/job.hpp"
#include "drive/filesync_daemon/asyncjob/job_map.hpp"
#include "drive/filesync_daemon/asyncjob/share_job.hpp"
#include "drive/filesync_daemon/asyncjob/sync_on_job.hpp"
#include "drive/filesync_daemon/asyncjob/sync_rule_job.hpp"
#include "drive/filesync_daemon/asyncjob/task_group.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"

namespace google::protobuf {
class Message;
}

namespace zx::csclient {
class CSClientI;
}

namespace zx::asyncjob {

class JobStore;
class JobTxn;
class NotificationPipe;

// A fresh collection-server client for the user, or the connection error.
using NewWSFunc = std::function<Result<std::shared_ptr<csclient::CSClientI>>()>;

// One failure of a part of a sync-rule job; with no error, the part succeeded after all.
struct FailedSyncRuleJob {
  std::string JobID;
  ID CollID;
  ID DirID;
  std::optional<Error> Err;
};

// The "asyncjob" module of the module configuration.
Result<util::AsyncJobConfigYaml> getAsyncJobConfig(const util::ModuleConfigMapI& moduleConfigMap);

struct AsyncJobManagerArgs {
  Context ctx;  // the user's stopper context: its end stops the run loop
  std::shared_ptr<csclient::CSClientI> ws;
  std::string userSyncRoot;
  std::string userID;
  std::string dbDir;
  std::string userInitials;
  NewWSFunc newWSFunc;
  const util::ModuleConfigMapI* moduleConfigMap = nullptr;
  NotificationPipe* notificationPipe = nullptr;  // the daemon's; outlives the manager
  std::mutex* handleExeMutex = nullptr;          // the daemon's; outlives the manager
  // The daemon's folder of edit-session copies: an edit job's local copy must lie inside it.
  std::string editDir;
};

class AsyncJobManager {
 public:
  // Creates the store's folder and opens the store, reads the configuration, and starts the
  // run loop.
  static Result<std::unique_ptr<AsyncJobManager>> New(AsyncJobManagerArgs args);
  // Ends the run loop and every task of the manager, then stops it.
  ~AsyncJobManager();
  AsyncJobManager(const AsyncJobManager&) = delete;
  AsyncJobManager& operator=(const AsyncJobManager&) = delete;

  // Stops the server client and closes the store; store calls afterwards fail. A second call
  // does nothing.
  zx::Status Stop();

  std::int64_t GetMaxJobRetries() const { return config_.MaxJobRetries; }
  Clock::duration GetHardLockDuration() const { return config_.HardLockDuration; }
  Clock::duration CheckFileClosedInterval() const { return config_.CheckFileClosedInterval; }
  const std::string& UserInitials() const { return userInitials_; }
  const std::string& UserID() const { return userID_; }
  const std::string& UserSyncRoot() const { return userSyncRoot_; }
  std::mutex& MutexHandleExe() const { return *mutexHandleExe_; }
  // The daemon's pipe, which every report and event of the user goes out on.
  NotificationPipe& Pipe() const { return pipe_; }
  // Live jobs of every kind.
  std::size_t Count() const { return jobs_.Count(); }
  std::shared_ptr<AsyncJobI> Get(JobType kind, const std::string& key) const { return jobs_.Get({kind, key}); }

  // Share jobs.
  zx::Status TrackSharingJob(const ID& collID, const ID& nodeID, const std::string& nodeName,
                             const collection::FSRoles& roles, const std::vector<std::string>& sharees,
                             const ShareeRoles& rolesBySharee, const std::string& expiration,
                             ShareACLNodesFunc shareACLNodesFunc, const std::string& requestID,
                             util::Backoff retryTime);
  zx::Status LoadPendingShareJobs(ShareACLNodesFunc shareFunc);
  zx::Status CancelAShareJob(const ID& collID, const ID& nodeID);
  Result<std::vector<PendingShare>> ListPendingShareJobs() const;

  // Cloud-file jobs. Tracking refuses a path outside the user's sync root.
  zx::Status TrackCloudFileJob(const ID& collID, const ID& dirID, const ID& fileID, const Version& fileVersion,
                               const std::string& filePath, const std::string& requestID, const std::string& trace,
                               const std::string& lastModificationDate, util::Backoff retryTime,
                               const CloudFileOp& fileOp, const std::vector<CloudFileOptionFunc>& options);
  zx::Status CancelACloudFileJob(const ID& collID, const ID& fileID, const CloudFileOp& fileOp);
  Result<std::vector<ActiveCloudFileJob>> ListActiveCloudFileJobs(const CloudFileOp& fileOp) const;
  bool HasActiveCloudFileJobs() const;
  Result<std::shared_ptr<cloudFileJob>> GetCloudFileJob(const ID& collID, const ID& fileID,
                                                        const CloudFileOp& fileOp) const;
  zx::Status CreateCloudFileJobBuckets();

  // Sync-on jobs.
  zx::Status TrackSyncOn(const ID& collID, const ID& nodeID, const std::vector<PathNode>& pathNodes, SyncOnFunc run,
                         const std::string& trace, const std::string& requestID, util::Backoff retryTime);
  // Cancels the node's job and those tracked below it; the collection's id as node cancels
  // every job of the collection.
  zx::Status CancelSyncOn(const ID& collID, const ID& nodeID, const std::vector<PathNode>& pathNodes);
  Result<bool> TrackedSyncOn(const ID& collID, const ID& nodeID, const std::vector<PathNode>& pathNodes) const;
  zx::Status LoadPendingSyncOnJobs(SyncOnFunc syncOnFunc);
  bool HasPendingSyncOnJob(const ID& collID, const ID& nodeID) const;
  bool HasPendingSyncOnJobForCollection(const ID& collID) const;

  // The sync-rule job, one per user.
  zx::Status TracksyncRuleJob(const SyncRulesMap& syncRulesMap, UpdateSyncRulesFunc updateSyncRulesFunc,
                              const std::string& requestID, const std::string& trace, util::Backoff retryTime);
  zx::Status LoadPendingsyncRuleJobs(UpdateSyncRulesFunc updateSyncRulesFunc);
  zx::Status CancelSyncRuleJob();
  Result<JobStatus> GetSyncRuleJobProgress() const;
  bool HasActiveSyncRuleJob() const;
  bool HasPendingSyncUpdateJobForCollection(const ID& collID) const;
  Result<std::vector<ActiveSyncRuleJob>> ListActiveSyncRuleJob() const;

  // Edit jobs. Tracking refuses a local copy outside the edit folder, and a start while
  // `maxEditJobs` sessions run.
  zx::Status TrackEditJob(std::shared_ptr<const csclient::csConfigI> config,
                          std::shared_ptr<const collection::PrivateKeyI> userKey,
                          std::shared_ptr<collection::DeviceKeyI> deviceKey, const ID& collID, const ID& fileID,
                          const std::string& fp, EditFuncs editFuncs, const std::string& trace,
                          std::shared_ptr<watcher::SWatcherQueue> swatcherEventChan, const std::string& requestID,
                          util::Backoff retryTime, bool inSharedColl);
  zx::Status LoadPendingEditJobs(std::shared_ptr<const csclient::csConfigI> config,
                                 std::shared_ptr<const collection::PrivateKeyI> userKey,
                                 std::shared_ptr<collection::DeviceKeyI> deviceKey, EditFuncs editFuncs);
  Result<EditSession> GetEditSession(const ID& collID, const ID& fileID) const;
  // None (JSON null) when there is no edit job.
  std::optional<std::vector<ActiveEditJob>> ListActiveEditJobs() const;
  zx::Status CancelAEditJob(const ID& collID, const ID& fileID);
  // Whether an edit job of the default collection edits a file directly in the directory.
  Result<bool> HasActiveEditJobsV1(const ID& dirID, csclient::CSClientI& ws,
                                   const collection::CollectionI& defaultCollectionI) const;
  // The session's progress, kept in its record; a job cancelled for good writes nothing.
  zx::Status UpdateJobStage(EditJob& job, JobStage jobStage);
  zx::Status UpdateJobFileVersionAndHash(EditJob& job, const Version& version, const std::string& hash);

  // Collection-rename jobs, in memory only.
  Result<std::shared_ptr<CollectionRenameJob>> TrackCollectionRename(const ID& linkedCollectionID, const ID& linkID,
                                                                     const std::string& newName,
                                                                     const std::string& oldName,
                                                                     const std::string& userID,
                                                                     const std::string& trace,
                                                                     const std::string& requestID);
  bool HasCollectionRenameJob(const ID& collID, const std::string& newName) const;
  Result<std::shared_ptr<CollectionRenameJob>> GetCollectionRenameJob(const ID& collID,
                                                                      const std::string& newName) const;
  // Reports FAILED with the error, or COMPLETED, and forgets the job.
  void ReportCollectionRename(const std::shared_ptr<CollectionRenameJob>& job, const std::optional<Error>& err);
  void DeleteCollectionRenameJob(const ID& collID, const std::string& newName);

  // The parts of a running sync-rule job report here; waits while the 10 places of the failure
  // queue are taken, until ctx ends.
  zx::Status ReportSyncRuleJobFailure(FailedSyncRuleJob failure, const Context& ctx);
  // The texts the parts of a sync-rule job reported, in order; none when there are none.
  std::optional<std::vector<std::string>> SyncRuleErrors(const std::string& jobID) const;

 private:
  using JobPtr = std::shared_ptr<AsyncJobI>;
  // Sent through the failure queue behind a sync-rule attempt's reports; the loop answers it
  // once everything before it has been recorded.
  using RecordedAck = std::shared_ptr<Channel<std::monostate>>;
  using FailureItem = std::variant<FailedSyncRuleJob, RecordedAck>;
  using InboxItem = std::variant<JobPtr, FailedSyncRuleJob, RecordedAck>;

  AsyncJobManager(AsyncJobManagerArgs args, std::unique_ptr<JobStore> db, util::AsyncJobConfigYaml config);

  void run();
  void forwardFailures();
  void dispatch(const JobPtr& job);
  // Takes a ticket of the limiter (the wait ends with the manager) and runs the step in a task
  // of its own that catches any abnormal failure.
  void start(Limiter& limiter, const logging::Entry& entry, std::function<void()> step);

  // Hands the job to the run loop from a task of its own.
  void queue(JobPtr job);
  // Waits the job's back-off, gives it a new context and hands it back; a job cancelled
  // meanwhile is dropped.
  void requeueJob(JobPtr job);
  // Sets the status, logs it and puts an AsyncJob report on the pipe.
  void queueAsyncJobNotification(AsyncJobI& job, JobStatus status);
  void queueNotification(std::shared_ptr<const google::protobuf::Message> item, const logging::Entry& entry);
  void populateSyncRuleErrMap(const FailedSyncRuleJob& failure);
  // Blocks until the loop has recorded every failure report sent before this call.
  zx::Status awaitSyncRuleReports(const Context& ctx);

  // The standard retry rule after a failed attempt of a share or sync-on job.
  void retryOrGiveUp(const JobPtr& job, const std::function<void()>& deleteJob);
  // Keeps the job in the map, commits the transaction and only then queues it; a failed
  // commit leaves the job untracked.
  zx::Status trackCommitted(const JobKey& key, JobPtr job, JobTxn& txn);
  // The load step of a kind: in one write transaction that first makes the bucket, rebuilds a
  // job from every record in key order, keeps it under its key and queues it; the first failure
  // stops the load, and the jobs queued before it stay queued. A record for which the rebuild
  // gives no job is dropped.
  using JobFromRecord = std::function<Result<JobPtr>(const std::string& key, const std::string& value)>;
  zx::Status loadPending(std::string_view bucket, JobType kind, const JobFromRecord& rebuild);
  // The back-off of a job loaded from the store: 2 s doubling up to 120 s.
  util::Backoff newJobBackoff() const;
  // A failed attempt of a job that was cancelled, or of a manager that is going away, is neither
  // retried nor given up: the cancel removed it, or the next start loads it again.
  bool endedWithoutVerdict(const jobBase& job) const { return job.Cancelled() || ctx_.done(); }

  logging::Entry userLog() const;

  // The manager's own server client; none once stopped.
  std::shared_ptr<csclient::CSClientI> client() const;
  void clearSyncRuleErrors(const std::string& jobID);

  void runShareJob(const std::shared_ptr<shareJob>& job);
  zx::Status deleteShareJob(const ID& collID, const ID& nodeID);

  void runCloudFileJob(const std::shared_ptr<cloudFileJob>& job);
  void sendHardFailCRUDNotification(const cloudFileJob& job, int eventType);
  zx::Status deleteCloudFileJob(const ID& collID, const ID& fileID, const CloudFileOp& fileOp);

  void runSyncOnJob(const std::shared_ptr<SyncOnJob>& job);
  zx::Status deleteSyncOnJob(const ID& collID, const ID& nodeID, const std::vector<PathNode>& pathNodes);

  std::shared_ptr<EditJob> newEditJob(EditJobVal val, EditJobArgs args, util::Backoff retryTime);
  // Settles the record of a file that is started again: gives the replaced session's version,
  // or why the start is refused.
  Result<Version> handleEditJobPreExistInDB(JobTxn& txn, const std::string& key);
  zx::Status UpdateEditJob(JobTxn& txn, EditJob& job);
  zx::Status deleteEditJob(EditJob& job);
  void runEditJob(const std::shared_ptr<EditJob>& job);
  zx::Status checkHardFailAndHandle(EditJob& job, const Error& err);

  // The live sync-rule job, or none.
  std::shared_ptr<syncRuleJob> syncRuleJobOf() const;
  void runSyncRulesJob(const std::shared_ptr<syncRuleJob>& job);
  // Gives the job up: its context ends and it is reported HARD_FAILED and deleted.
  void handleError(const std::shared_ptr<syncRuleJob>& job);
  zx::Status deleteSyncRuleJob(const std::string& jobID);
  logging::Entry logSyncRuleJob(const syncRuleJob& job) const;

  const std::string userID_;
  const std::string userSyncRoot_;
  const std::string dbDir_;
  const std::string userInitials_;
  const std::string editDir_;
  const util::AsyncJobConfigYaml config_;
  const NewWSFunc newWSFunc_;
  NotificationPipe& pipe_;
  std::mutex* const mutexHandleExe_;
  Cancellable life_;  // the user's context, also ended when the manager is destroyed
  const Context& ctx_ = life_.ctx;
  Clock& clock_;

  mutable std::mutex stopMu_;  // guards ws_ and the store's closing
  std::shared_ptr<csclient::CSClientI> ws_;
  std::unique_ptr<JobStore> db_;

  JobMap jobs_;
  Channel<InboxItem> inbox_;  // hand-over: a sender waits until the loop takes its item
  Channel<FailureItem> syncRuleJobFailures_;

  mutable std::mutex errMapMu_;
  std::map<std::string, std::vector<std::string>> syncRuleErrMap_;

  Limiter limitSyncOn_;
  Limiter limitShare_;
  Limiter limitUpdateSyncRule_;
  Limiter limitUploadCloudFile_;
  Limiter limitEdit_;

  TaskGroup tasks_;
  std::thread loop_;
  std::thread failuresForwarder_;
};

}  // namespace zx::asyncjob
