#include "drive/filesync_daemon/asyncjob/job.hpp"

#include "proto/async_job.pb.h"

namespace zx::asyncjob {

jobBase::jobBase(JobType type, std::string requestID, std::string userID, std::string trace,
                 util::Backoff retryTime, std::uint32_t maxRetry, const Context& parentCtx)
    : jobType_(type),
      requestID_(std::move(requestID)),
      userID_(std::move(userID)),
      trace_(std::move(trace)),
      maxRetry_(maxRetry),
      status_(::filesync_daemon::AsyncJob_Status_QUEUED),
      retryTime_(std::move(retryTime)),
      controller_(util::NewCancelCtx(parentCtx)) {}

std::optional<Error> jobBase::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void jobBase::SetErr(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}

bool jobBase::NextSleep(const Context& stop) {
  Clock::duration delay;
  {
    std::lock_guard lock(mu_);
    delay = retryTime_.GetNextDelay();
  }
  // The job's own cancellation does not cut the wait short; only the manager's end does.
  return !stop.wait_for(delay);
}

void jobBase::Reset(const Context& parentCtx) {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  controller_.CancelCauseFunc();
  controller_ = util::NewCancelCtx(parentCtx);
  onReset();
}

Context jobBase::Ctx() const {
  std::lock_guard lock(mu_);
  return controller_.Ctx;
}

Cancellable jobBase::Controller() const {
  std::lock_guard lock(mu_);
  return Cancellable{controller_.Ctx, controller_.CancelCauseFunc};
}

void jobBase::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  controller_.CancelCauseFunc();
}

bool jobBase::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::int64_t jobBase::RetryCount() const {
  std::lock_guard lock(mu_);
  return retryTime_.SleepCount();
}

jobBase::RetryState jobBase::Retry() const {
  std::lock_guard lock(mu_);
  return {retryTime_.GetCurrent(), retryTime_.GetMaxDelay(), retryTime_.SleepCount()};
}

std::string getErrString(const AsyncJobI& job) {
  auto err = job.Err();
  return err ? err->message() : std::string();
}

}  // namespace zx::asyncjob
