#pragma once

// One user's organisation exports: each job's configuration is kept in the user's jobs store,
// the job runs in a task of its own until a run succeeds, the local crypto service is told
// that the export request is complete, and the job is forgotten. Stored jobs start again
// whenever a manager is made, so an export survives a restart of the daemon.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "drive/filesync_daemon/ediscovery/job.hpp"

namespace zx::ediscovery {

class jobsStore;

inline constexpr ErrorKind ErrJobAlreadyAdded{"already added this job"};
// The message names the job: "job <padded standard base64 of the id> not running".
inline constexpr ErrorKind ErrJobNotRunning{"job not running"};

class JobsManager {
 public:
  // Stops the manager and waits for the jobs' tasks, which use the clock and key source it
  // was given.
  ~JobsManager();
  JobsManager(const JobsManager&) = delete;
  JobsManager& operator=(const JobsManager&) = delete;

  // Prepares the job, stores it and starts it.
  Status AddJob(std::shared_ptr<const jobsManagerConfig> config, const JobConfig& jobConfig);
  // Raises the job's signal; the job leaves when its current run returns, as a finished job.
  Status CancelJob(const collection::ID& jobID);
  // Cancels the job when it runs and deletes its stored row.
  Status DeleteJob(const collection::ID& jobID);
  Result<Progress> JobProgress(const collection::ID& jobID);
  // Cancels every job and closes the store, without waiting for the tasks. A job stopped this
  // way is not reported complete: its row stays, and the next manager runs it again.
  void Stop();

 private:
  friend Result<std::unique_ptr<JobsManager>> NewJobsManager(std::shared_ptr<const jobsManagerConfig> config,
                                                             std::shared_ptr<userkeys::UserKeySource> eks,
                                                             std::string_view adminUserID, Clock& clock);
  JobsManager(std::string userID, std::unique_ptr<jobsStore> store, std::shared_ptr<userkeys::UserKeySource> eks,
              Clock& clock);

  struct activeJob {
    std::shared_ptr<AsyncJob> job;
    Cancellable cancelled;  // raised by CancelJob and DeleteJob, and with the manager's stop
  };

  void runJob(std::shared_ptr<const jobsManagerConfig> config, std::shared_ptr<AsyncJob> job);
  void jobTask(const std::shared_ptr<const jobsManagerConfig>& config, const std::shared_ptr<AsyncJob>& job,
               const Context& cancelled);
  // Deletes the row and forgets the job. With `only`, both happen only while that job is the
  // one active under the id: a job deleted while it ran must not take away a newer job added
  // again under the same id.
  Status removeJob(const collection::ID& jobID, const AsyncJob* only = nullptr);
  // The organisation of the manager's user; empty once the manager is stopped.
  std::optional<std::string> getOrgID();
  void completeFromCrypto(const jobsManagerConfig& config, const AsyncJob& job);
  bool stopped() const { return stopper_.ctx.done(); }

  std::mutex mu_;
  std::unordered_map<collection::ID, activeJob> activeJobs_;
  const std::string userID_;
  const std::unique_ptr<jobsStore> store_;
  const std::shared_ptr<userkeys::UserKeySource> eks_;
  const Cancellable stopper_;  // ends with Stop, and every wait of the tasks with it

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

// The manager of the user adminUserID, whose store lives in DataDir joined with the user id.
// The caller tries again (every second) until this succeeds.
Result<std::unique_ptr<JobsManager>> NewJobsManager(std::shared_ptr<const jobsManagerConfig> config,
                                                    std::shared_ptr<userkeys::UserKeySource> eks,
                                                    std::string_view adminUserID, Clock& clock = Clock::system());

// The sibling of a folder that a job builds before it takes the folder's place: "x" gives "x.tmp".
std::string tmpPath(std::string_view path);

}  // namespace zx::ediscovery
