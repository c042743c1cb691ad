#include "drive/filesync_daemon/ediscovery/jobs_manager.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/ediscovery/jobsstore.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/logging/panic_guard.hpp"
#include "drive/filesync_daemon/osutil/userroot.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "platform/fs/paths.hpp"

namespace zx::ediscovery {

namespace pfs = platform::fs;
using namespace std::chrono_literals;

namespace {

constexpr auto kRunRetryWait = 5s;
constexpr int kCompleteAttempts = 5;
constexpr auto kCompleteRetryWait = 1s;
constexpr auto kOrgRetryWait = 1s;

Error notRunning(const collection::ID& id) {
  return Error(ErrJobNotRunning, fmt::format("job {} not running", id.String()));
}

}  // namespace

JobsManager::JobsManager(std::string userID, std::unique_ptr<jobsStore> store,
                         std::shared_ptr<userkeys::UserKeySource> eks, Clock& clock)
    : userID_(std::move(userID)),
      store_(std::move(store)),
      eks_(std::move(eks)),
      stopper_(with_cancel(Context::background(clock))) {}

JobsManager::~JobsManager() {
  Stop();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

Result<std::unique_ptr<JobsManager>> NewJobsManager(std::shared_ptr<const jobsManagerConfig> config,
                                                    std::shared_ptr<userkeys::UserKeySource> eks,
                                                    std::string_view adminUserID, Clock& clock) {
  // The user id names a folder of the data folder: it must stay one path element.
  if (auto ok = osutil::CheckUserIDPathElement(adminUserID); !ok) return fail(ok.error());
  std::string userDataDir = pfs::Join(config->DataDir(), adminUserID);
  logging::UserField(adminUserID).WithField("userDataDir", userDataDir).Info("NewJobsManager");

  auto store = newJobsStore(userDataDir, adminUserID);
  if (!store) return fail(store.error());
  auto jobs = (*store)->fetchJobs();
  if (!jobs) {
    (*store)->close();
    return fail(jobs.error());
  }
  std::unique_ptr<JobsManager> m(new JobsManager(std::string(adminUserID), std::move(*store), std::move(eks), clock));
  // Not prepared again: each job finds the on-disk state it made when it was added.
  for (const auto& jobConfig : *jobs) m->runJob(config, jobConfig->ToJob());
  return m;
}

Status JobsManager::AddJob(std::shared_ptr<const jobsManagerConfig> config, const JobConfig& jobConfig) {
  const collection::ID id = jobConfig.GetID();
  {
    std::lock_guard lock(mu_);
    if (activeJobs_.contains(id)) return fail(ErrJobAlreadyAdded);
  }
  auto job = jobConfig.ToJob();
  if (auto st = job->Prepare(userID_); !st) return st;
  if (auto st = store_->insertJob(jobConfig); !st) {
    if (auto aborted = job->Abort(); !aborted) {
      logging::UserField(userID_).WithField("err", aborted.error()).Error("failed to abort job");
    }
    return st;
  }
  runJob(std::move(config), std::move(job));
  return {};
}

void JobsManager::runJob(std::shared_ptr<const jobsManagerConfig> config, std::shared_ptr<AsyncJob> job) {
  const collection::ID id = job->GetID();
  auto log = logging::UserField(userID_);
  log.Infof("jobID: {}", id.String());
  Context cancelled;
  {
    std::lock_guard lock(mu_);
    if (activeJobs_.contains(id)) return;  // a job id never has two tasks
    Cancellable signal = with_cancel(stopper_.ctx);
    cancelled = signal.ctx;
    activeJobs_.emplace(id, activeJob{job, std::move(signal)});
    log.WithField("jobID", id.UUID()).Info("added job");
  }
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back([this, log, config = std::move(config), job = std::move(job), cancelled] {
    logging::SingleStackTrace(log, [&] { jobTask(config, job, cancelled); });
  });
}

void JobsManager::jobTask(const std::shared_ptr<const jobsManagerConfig>& config,
                          const std::shared_ptr<AsyncJob>& job, const Context& cancelled) {
  const collection::ID id = job->GetID();
  auto log = logging::UserField(userID_).WithField("jobID", id.UUID());
  // A stop is no completion: the row stays and the next manager runs the job again.
  auto endIfStopped = [&] {
    if (stopped()) log.Info("jobs manager stopped; the job runs again with the next manager");
    return stopped();
  };
  for (;;) {
    if (endIfStopped()) return;
    log.Info("running job");
    auto ran = job->Run(config, userID_, eks_);
    if (endIfStopped()) return;
    if (ran) {
      log.Info("job ran");
      break;
    }
    if (!cancelled.done()) {
      log.WithField("err", ran.error()).Error("error running job. try again...");
      cancelled.wait_for(kRunRetryWait);
      if (endIfStopped()) return;
      if (!cancelled.done()) continue;
    }
    // Cancelled: a failing run is not repeated, and the job ends as a finished one.
    log.WithField("err", ran.error()).Info("cancelled job is not run again");
    break;
  }
  completeFromCrypto(*config, *job);
  if (endIfStopped()) return;
  log.Info("completeFromCrypto called");
  if (auto removed = removeJob(id, job.get()); !removed) {
    log.WithField("err", removed.error()).Error("failed to remove job");
  }
}

void JobsManager::completeFromCrypto(const jobsManagerConfig& config, const AsyncJob& job) {
  auto orgID = getOrgID();
  if (!orgID) return;
  const std::string endpoint =
      fmt::format("/put/users/{}/orgs/{}/exportrequests/{}/complete", httpclient::PathSegment(userID_),
                  httpclient::PathSegment(*orgID), job.GetID().UUID());
  const nlohmann::ordered_json body = nlohmann::ordered_json::object();
  for (int attempt = 0; attempt < kCompleteAttempts; ++attempt) {
    auto sent = httpclient::HTTPJSONWithClient("PUT", config.CryptoAddress(), endpoint, &body, nullptr,
                                               httpclient::httpClient(), userID_);
    if (sent) return;
    logging::UserField(userID_).WithField("err", sent.error()).Error("delete request failed ");
    if (stopper_.ctx.wait_for(kCompleteRetryWait)) return;
  }
}

std::optional<std::string> JobsManager::getOrgID() {
  for (;;) {
    auto users = eks_->GetAvailableUsers();
    logging::UserField(userID_).WithField("users", static_cast<std::uint64_t>(users.size())).Info("getOrgID");
    for (const auto& u : users) {
      if (utf8::EqualIgnoringCase(u.UserID, userID_)) return u.Org.OrgID;
    }
    if (stopper_.ctx.wait_for(kOrgRetryWait)) return std::nullopt;
  }
}

Status JobsManager::CancelJob(const collection::ID& jobID) {
  std::lock_guard lock(mu_);
  auto it = activeJobs_.find(jobID);
  if (it == activeJobs_.end()) return fail(notRunning(jobID));
  it->second.job->Cancel();
  it->second.cancelled.cancel();
  return {};
}

Status JobsManager::DeleteJob(const collection::ID& jobID) {
  if (auto cancelled = CancelJob(jobID); !cancelled) {
    logging::UserField(userID_).WithField("err", cancelled.error()).Error("failed to cancel job");
  }
  return removeJob(jobID);
}

Result<Progress> JobsManager::JobProgress(const collection::ID& jobID) {
  std::lock_guard lock(mu_);
  auto it = activeJobs_.find(jobID);
  if (it == activeJobs_.end()) return fail(notRunning(jobID));
  return it->second.job->Progress();
}

Status JobsManager::removeJob(const collection::ID& jobID, const AsyncJob* only) {
  std::lock_guard lock(mu_);
  auto it = activeJobs_.find(jobID);
  auto log = logging::UserField(userID_).WithField("jobID", jobID.UUID());
  if (only != nullptr && it != activeJobs_.end() && it->second.job.get() != only) {
    log.Info("job was added again while it ran; the newer one stays");
    return {};
  }
  auto removed = store_->removeJob(jobID);
  if (!removed) log.WithField("err", removed.error()).Error("done with job. failed to remove it though");
  if (it != activeJobs_.end()) activeJobs_.erase(it);
  log.Error("remove job");
  return removed;
}

void JobsManager::Stop() {
  std::lock_guard lock(mu_);
  // First, so that a task whose run returns on the cancellation below sees the stop.
  stopper_.cancel();
  for (auto& [id, active] : activeJobs_) active.job->Cancel();
  store_->close();
}

std::string tmpPath(std::string_view path) {
  std::string clean = pfs::Clean(path);
  return pfs::Join(pfs::Dir(clean), pfs::Base(clean) + ".tmp");
}

}  // namespace zx::ediscovery
