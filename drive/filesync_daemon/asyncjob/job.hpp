#pragma once

// What every background job of the job manager is: the interface the run loop and the reports
// use, and the fields every kind shares. A job record is read by listings and cancels on other
// threads while its own task runs it, so every field that changes is guarded here.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/backoff.hpp"
#include "drive/filesync_daemon/util/controller.hpp"

namespace filesync_daemon {
enum AsyncJob_Type : int;
enum AsyncJob_Status : int;
}  // namespace filesync_daemon

namespace zx::asyncjob {

using JobType = ::filesync_daemon::AsyncJob_Type;
using JobStatus = ::filesync_daemon::AsyncJob_Status;

class AsyncJobI {
 public:
  virtual ~AsyncJobI() = default;
  // The last error; none while the job has not failed.
  virtual std::optional<Error> Err() const = 0;
  // A record carrying the user id and the kind's identifiers, request id and retry count.
  virtual logging::Entry LogEntry() const = 0;
  // Waits the back-off's next delay, then counts one retry; false when `stop` ended first (the
  // manager is going away). A kind without back-off returns at once.
  virtual bool NextSleep(const Context& stop) = 0;
  virtual std::string RequestID() const = 0;
  // Ends the current cancellation context and derives a new one from parentCtx; a job that was
  // cancelled for good keeps its ended context.
  virtual void Reset(const Context& parentCtx) = 0;
  virtual void SetErr(std::optional<Error> err) = 0;
  virtual void SetStatus(JobStatus status) = 0;
  virtual JobStatus Status() const = 0;
  virtual JobType Type() const = 0;
  virtual std::string UserID() const = 0;
};

// The shared fields: request id, kind, status, back-off, cancellation context, retry limit,
// error, user and trace.
class jobBase : public AsyncJobI {
 public:
  std::optional<Error> Err() const override;
  bool NextSleep(const Context& stop) override;
  std::string RequestID() const override { return requestID_; }
  void Reset(const Context& parentCtx) override;
  void SetErr(std::optional<Error> err) override;
  void SetStatus(JobStatus status) override { status_.store(status); }
  JobStatus Status() const override { return status_.load(); }
  JobType Type() const override { return jobType_; }
  std::string UserID() const override { return userID_; }

  // The context the job's body runs under, and the same with its cancel.
  Context Ctx() const;
  Cancellable Controller() const;
  // Ends the job's context with no cause, for good: a later Reset does not revive it.
  void Cancel();
  bool Cancelled() const;

  const std::string& Trace() const { return trace_; }
  std::uint32_t MaxRetry() const { return maxRetry_; }
  // Retries made so far (the back-off's sleep count).
  std::int64_t RetryCount() const;
  // The back-off's current delay, its cap and its count, read together.
  struct RetryState {
    Clock::duration current;
    Clock::duration max;
    std::int64_t sleepCount;
  };
  RetryState Retry() const;

 protected:
  jobBase(JobType type, std::string requestID, std::string userID, std::string trace, util::Backoff retryTime,
          std::uint32_t maxRetry, const Context& parentCtx);
  // Kinds with a progress counter start a new one here; runs under the job's lock.
  virtual void onReset() {}

 private:
  const JobType jobType_;
  const std::string requestID_;
  const std::string userID_;
  const std::string trace_;
  const std::uint32_t maxRetry_;
  std::atomic<JobStatus> status_;
  mutable std::mutex mu_;
  util::Backoff retryTime_;
  util::CancelCtx controller_;
  bool cancelled_ = false;
  std::optional<Error> err_;
};

// The text of the job's error, or "" when it has none.
std::string getErrString(const AsyncJobI& job);

}  // namespace zx::asyncjob
