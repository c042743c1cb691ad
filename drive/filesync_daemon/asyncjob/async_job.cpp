/*
 * Runs one user's background jobs through a single loop thread fed by an inbox. New, reloaded and
 * retried jobs enter the inbox from tasks of their own, and dispatch starts each runnable one in a
 * further task once its kind's limiter gives a ticket. Failure reports of sync-rule jobs take a
 * second, bounded queue, which a forwarding thread empties into the same inbox, so the loop
 * records them one by one. A job is kept in the map under its key, and its record is committed
 * before it is queued. Ending the manager's context stops both threads, and the loop closes the
 * store on its way out.
 */
#include "drive/filesync_daemon/asyncjob/async_job.hpp"

#include <limits>

#include "drive/filesync_daemon/asyncjob/job_store.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/asyncjob/schema.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/panic_guard.hpp"
#include "proto/async_job.pb.h"

namespace zx::asyncjob {

namespace pb = ::filesync_daemon;

namespace {

constexpr std::size_t kSyncRuleJobFailuresCapacity = 10;
constexpr std::int64_t kTicketsWhenUnlimited = 100;

// A configured count of zero or below selects the default, so 0 and -1 both give 100 tickets while
// 4 gives 4. Because of the check, a negative number never reaches the cast to an unsigned type,
// where it would become a huge count.
std::size_t tickets(std::int64_t configured) {
  return static_cast<std::size_t>(configured > 0 ? configured : kTicketsWhenUnlimited);
}

}  // namespace

Result<util::AsyncJobConfigYaml> getAsyncJobConfig(const util::ModuleConfigMapI& moduleConfigMap) {
  return util::GetModuleConfig<util::AsyncJobConfigYaml>(moduleConfigMap, util::kModuleAsyncJob);
}

// The three pointers are checked first because the configuration is read through one of them and
// the constructor dereferences another. The configuration must also be read before args is moved
// into the manager.
Result<std::unique_ptr<AsyncJobManager>> AsyncJobManager::New(AsyncJobManagerArgs args) {
  if (!args.notificationPipe || !args.moduleConfigMap || !args.handleExeMutex)
    return fail("async job manager needs a notification pipe, a module configuration and a handle-tool mutex");
  auto db = JobStore::Open(args.dbDir);
  if (!db) return fail(db.error());
  auto config = getAsyncJobConfig(*args.moduleConfigMap);
  if (!config) {
    (void)(*db)->Close();
    return fail(config.error());
  }
  std::unique_ptr<AsyncJobManager> m(new AsyncJobManager(std::move(args), std::move(*db), *config));
  // The threads start only after the constructor has finished, so they see every member
  // initialized. They hold a plain pointer to the manager, which stays valid because the
  // destructor joins both before the members go away.
  m->loop_ = std::thread([mgr = m.get()] { mgr->run(); });
  m->failuresForwarder_ = std::thread([mgr = m.get()] { mgr->forwardFailures(); });
  return m;
}

// The four runner limiters take the same setting but count separately: with MaxJobRunners at 5,
// five share jobs and five sync-on jobs can run side by side. The inbox has capacity 0, so a
// sender waits until the loop takes its item.
AsyncJobManager::AsyncJobManager(AsyncJobManagerArgs args, std::unique_ptr<JobStore> db,
                                 util::AsyncJobConfigYaml config)
    : userID_(std::move(args.userID)),
      userSyncRoot_(std::move(args.userSyncRoot)),
      dbDir_(std::move(args.dbDir)),
      userInitials_(std::move(args.userInitials)),
      config_(config),
      newWSFunc_(std::move(args.newWSFunc)),
      pipe_(*args.notificationPipe),
      mutexHandleExe_(args.handleExeMutex),
      life_(with_cancel(args.ctx)),
      clock_(args.ctx.clock()),
      ws_(std::move(args.ws)),
      db_(std::move(db)),
      inbox_(0, clock_),
      syncRuleJobFailures_(kSyncRuleJobFailuresCapacity, clock_),
      limitSyncOn_(tickets(config.MaxJobRunners), clock_),
      limitShare_(tickets(config.MaxJobRunners), clock_),
      limitUpdateSyncRule_(tickets(config.MaxJobRunners), clock_),
      limitUploadCloudFile_(tickets(config.MaxJobRunners), clock_),
      limitEdit_(tickets(config.MaxEditJobs), clock_) {}

AsyncJobManager::~AsyncJobManager() {
  // The cancel has to come first, since both threads block on channels under this context and the
  // joins would otherwise wait forever. The loop is joined before the wait for tasks because
  // dispatch adds tasks to the group.
  life_.cancel();
  if (loop_.joinable()) loop_.join();
  if (failuresForwarder_.joinable()) failuresForwarder_.join();
  tasks_.Wait();
  (void)Stop();
}

// Reached from the loop when the context ends and again from the destructor. The exchange leaves a
// null client behind, so the client itself is stopped by one caller alone.
zx::Status AsyncJobManager::Stop() {
  std::shared_ptr<csclient::CSClientI> ws;
  {
    std::lock_guard lock(stopMu_);
    ws = std::exchange(ws_, nullptr);
  }
  // Called after the lock is released, so client() does not have to wait while the connection
  // shuts down.
  if (ws) ws->Stop();
  return db_->Close();
}

// The result is a shared copy, so a step that already holds it keeps the object alive after Stop
// has emptied ws_. Callers must expect null once the manager has stopped.
std::shared_ptr<csclient::CSClientI> AsyncJobManager::client() const {
  std::lock_guard lock(stopMu_);
  return ws_;
}

logging::Entry AsyncJobManager::userLog() const { return logging::UserField(userID_); }

void AsyncJobManager::run() {
  for (;;) {
    // A failed receive is the loop's one way out, so the store is closed below even when the
    // user's context ends long before the manager is destroyed.
    auto item = inbox_.receive(ctx_);
    if (!item) break;
    if (auto* job = std::get_if<JobPtr>(&*item)) {
      dispatch(*job);
    } else if (auto* failure = std::get_if<FailedSyncRuleJob>(&*item)) {
      populateSyncRuleErrMap(*failure);
      auto entry = userLog().WithField("JobID", failure->JobID);
      if (failure->Err) entry = entry.WithError(*failure->Err);
      entry.Warn("SyncRuleJob failure");
    } else {
      (void)std::get<RecordedAck>(*item)->try_send(std::monostate{});
    }
  }
  userLog().Info("shutting down the async job manager");
  if (auto st = Stop(); !st) userLog().WithError(st.error()).Error("failed to stop async job manager");
}

// The failure queue has places of its own; what waits there reaches the loop in order, through
// the loop's one inbox.
void AsyncJobManager::forwardFailures() {
  for (;;) {
    auto item = syncRuleJobFailures_.receive(ctx_);
    if (!item) return;
    // Both variants hold the same report and acknowledgement types, so the visit only moves the
    // value into the wider one. A single thread forwards one item at a time, which keeps an
    // acknowledgement behind the reports sent before it.
    InboxItem forwarded = std::visit([](auto&& v) -> InboxItem { return std::move(v); }, std::move(*item));
    if (!inbox_.send(std::move(forwarded), ctx_)) return;
  }
}

void AsyncJobManager::start(Limiter& limiter, const logging::Entry& entry, std::function<void()> step) {
  // A full limiter holds up the loop, but never past the manager's end; the job keeps its record.
  auto ticket = limiter.acquire(ctx_);
  if (!ticket) return;
  // The task owns the ticket, so the place stays taken while the step runs, not just while it is
  // being started.
  tasks_.Go([ticket = std::move(*ticket), entry, step = std::move(step)] {
    logging::SingleStackTrace(entry, step);
  });
}

void AsyncJobManager::dispatch(const JobPtr& job) {
  // State is checked here and not only when the job was queued, because a job can be cancelled or
  // change status while it waits for the loop. The sync-rule case makes the same two checks
  // separately so that it can log which one applied.
  auto queuedAndLive = [](const jobBase& j) {
    return j.Status() == pb::AsyncJob_Status_QUEUED && !j.Ctx().done();
  };
  switch (job->Type()) {
    case pb::AsyncJob_Type_SHARE: {
      auto share = std::dynamic_pointer_cast<shareJob>(job);
      if (!share) userLog().Fatal("invalid share job");
      if (!queuedAndLive(*share)) return;
      start(limitShare_, share->LogEntry(), [this, share] { runShareJob(share); });
      return;
    }
    case pb::AsyncJob_Type_SYNC: {
      auto syncOn = std::dynamic_pointer_cast<SyncOnJob>(job);
      if (!syncOn) userLog().Fatal("invalid sync on job");
      if (!queuedAndLive(*syncOn)) return;
      start(limitSyncOn_, syncOn->LogEntry(), [this, syncOn] { runSyncOnJob(syncOn); });
      return;
    }
    case pb::AsyncJob_Type_SYNC_V2: {
      auto rules = std::dynamic_pointer_cast<syncRuleJob>(job);
      if (!rules) userLog().Fatal("invalid sync rule update job");
      if (rules->Status() != pb::AsyncJob_Status_QUEUED) {
        logSyncRuleJob(*rules).Warn("skipping a sync rule update job, because job's progress is not queued");
        return;
      }
      if (rules->Ctx().done()) {
        logSyncRuleJob(*rules).Warn("skipping a sync rule update job due to context cancelled");
        return;
      }
      start(limitUpdateSyncRule_, rules->LogEntry(), [this, rules] { runSyncRulesJob(rules); });
      return;
    }
    case pb::AsyncJob_Type_CLOUD_FILE: {
      auto cloudFile = std::dynamic_pointer_cast<cloudFileJob>(job);
      if (!cloudFile) userLog().Fatal("invalid cloud file job");
      if (!queuedAndLive(*cloudFile)) return;
      start(limitUploadCloudFile_, cloudFile->LogEntry(), [this, cloudFile] { runCloudFileJob(cloudFile); });
      return;
    }
    case pb::AsyncJob_Type_COLLECTION_RENAME:
      return;  // these jobs are reported by the sync engine, never run here
    default:
      userLog().Fatal("invalid job type");
  }
}

void AsyncJobManager::queue(JobPtr job) {
  // Sending directly would block the caller until the loop is free, and would never return if the
  // loop itself were the caller. Since each send is a separate task, jobs queued close together
  // may reach the loop in another order.
  tasks_.Go([this, job = std::move(job)]() mutable { (void)inbox_.send(InboxItem(std::move(job)), ctx_); });
}

void AsyncJobManager::requeueJob(JobPtr job) {
  tasks_.Go([this, job = std::move(job)]() mutable {
    if (!job->NextSleep(ctx_)) return;
    auto* base = dynamic_cast<jobBase*>(job.get());
    if (base && base->Cancelled()) return;  // its kind's cancel removed it while it waited
    // dispatch skips a job whose context is done, so the job needs a fresh one under the manager's
    // context before it goes back.
    job->Reset(ctx_);
    (void)inbox_.send(InboxItem(std::move(job)), ctx_);
  });
}

// The status is set on the job before anything is logged or published, so a reader of the job
// never lags behind the report. Statuses other than the three below are published without a log
// line.
void AsyncJobManager::queueAsyncJobNotification(AsyncJobI& job, JobStatus status) {
  job.SetStatus(status);
  const std::string kind = AsyncJobTypeName(job.Type());
  const logging::Entry entry = job.LogEntry();
  const std::string errText = getErrString(job);
  switch (status) {
    case pb::AsyncJob_Status_COMPLETED:
      entry.Infof("{} job completed successfully", kind);
      break;
    case pb::AsyncJob_Status_FAILED:
      entry.WithField("error", errText).Errorf("{} job failed", kind);
      break;
    case pb::AsyncJob_Status_HARD_FAILED:
      entry.WithField("error", errText).Errorf("{} job hard failed", kind);
      break;
    default:
      break;
  }
  auto report = std::make_shared<pb::AsyncJob>();
  report->set_requestid(job.RequestID());
  report->set_userid(job.UserID());
  report->set_job_type(job.Type());
  report->set_status(status);
  // A success carries no error, even when an earlier attempt of the job failed.
  report->set_error_message(status == pb::AsyncJob_Status_COMPLETED ? std::string() : errText);
  queueNotification(std::move(report), entry);
}

void AsyncJobManager::queueNotification(std::shared_ptr<const google::protobuf::Message> item,
                                        const logging::Entry& entry) {
  // A failed publish is logged and goes no further, so it changes neither the job's status nor its
  // retries.
  if (auto st = pipe_.Publish(std::move(item)); !st)
    entry.WithError(st.error()).Error("failed to put edit job to notification queue");
}

// Texts are appended in arrival order under the job's ID. A report without an error erases the
// whole list: after two errors and then such a report, SyncRuleErrors gives nothing for that job.
void AsyncJobManager::populateSyncRuleErrMap(const FailedSyncRuleJob& failure) {
  std::lock_guard lock(errMapMu_);
  if (failure.Err) {
    syncRuleErrMap_[failure.JobID].push_back(failure.Err->message());
    userLog().WithError(*failure.Err).WithField("JobID", failure.JobID).Info("SyncRuleJob added to error map with error");
  } else {
    syncRuleErrMap_.erase(failure.JobID);
    userLog().WithField("JobID", failure.JobID).Warn("SyncRuleJob succeeded however an error was reporterd");
  }
}

// Returns a copy made under the lock, so the caller can read it while the loop adds more. A list
// that is present holds at least one text, because an entry is created only by appending.
std::optional<std::vector<std::string>> AsyncJobManager::SyncRuleErrors(const std::string& jobID) const {
  std::lock_guard lock(errMapMu_);
  auto it = syncRuleErrMap_.find(jobID);
  if (it == syncRuleErrMap_.end()) return std::nullopt;
  return it->second;
}

void AsyncJobManager::clearSyncRuleErrors(const std::string& jobID) {
  std::lock_guard lock(errMapMu_);
  syncRuleErrMap_.erase(jobID);
}

zx::Status AsyncJobManager::ReportSyncRuleJobFailure(FailedSyncRuleJob failure, const Context& ctx) {
  return syncRuleJobFailures_.send(FailureItem(std::move(failure)), ctx);
}

zx::Status AsyncJobManager::awaitSyncRuleReports(const Context& ctx) {
  // One place in the channel lets the loop's try_send succeed even if this caller is not yet
  // receiving. Shared ownership keeps the channel alive for the loop when the caller's context
  // ends first.
  auto ack = std::make_shared<Channel<std::monostate>>(1, clock_);
  if (auto st = syncRuleJobFailures_.send(FailureItem(ack), ctx); !st) return st;
  auto got = ack->receive(ctx);
  if (!got) return fail(got.error());
  return {};
}

void AsyncJobManager::retryOrGiveUp(const JobPtr& job, const std::function<void()>& deleteJob) {
  // A retry limit below 1 allows one attempt rather than wrapping around.
  const std::int64_t maxRetries = std::max<std::int64_t>(config_.MaxJobRetries, 1);
  auto* base = dynamic_cast<jobBase*>(job.get());
  const std::int64_t retries = base ? base->RetryCount() : 0;
  // With a limit of 3, retry counts 0 and 1 requeue the job and count 2 gives it up. With a limit
  // of 1, count 0 already fails 0 < 0, so the first failure is final.
  if (retries < maxRetries - 1) {
    queueAsyncJobNotification(*job, pb::AsyncJob_Status_FAILED);
    // The notification above left the job FAILED, and dispatch runs only QUEUED jobs, so without
    // this step the retry would be skipped.
    job->SetStatus(pb::AsyncJob_Status_QUEUED);
    requeueJob(job);
    return;
  }
  queueAsyncJobNotification(*job, pb::AsyncJob_Status_HARD_FAILED);
  deleteJob();
}

zx::Status AsyncJobManager::trackCommitted(const JobKey& key, JobPtr job, JobTxn& txn) {
  // In the map before the commit, so a second tracking of the key (waiting for the write
  // transaction) sees it; queued only once the record is sure to survive a restart.
  JobPtr previous = jobs_.Store(key, job);
  if (auto st = db_->endTransaction(txn, {}, userID_); !st) {
    // Puts back whatever the key held before, so a failed commit does not cost an earlier job its
    // place in the map.
    jobs_.Restore(key, job.get(), std::move(previous));
    return st;
  }
  queue(std::move(job));
  return {};
}

// The transaction is a write one even though records are only read, because a new store may still
// lack the bucket. The outcome of the load is handed to endTransaction, which settles the
// transaction by it.
zx::Status AsyncJobManager::loadPending(std::string_view bucket, JobType kind, const JobFromRecord& rebuild) {
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  auto load = [&]() -> zx::Status {
    if (auto st = txn->CreateBucketIfNotExists(bucket); !st) return st;
    auto entries = txn->Entries(bucket);
    if (!entries) return fail(entries.error());
    for (const auto& [key, value] : *entries) {
      auto job = rebuild(key, value);
      if (!job) return fail(job.error());
      jobs_.Store({kind, key}, *job);
      // Unlike in trackCommitted, queuing need not wait for the transaction to end: the record was
      // read from the store and so already survives a restart.
      queue(std::move(*job));
    }
    return {};
  };
  return db_->endTransaction(*txn, load(), userID_);
}

// Each call gives a new back-off, so a job reloaded after a restart begins again at the shortest
// wait, whatever it had reached before.
util::Backoff AsyncJobManager::newJobBackoff() const {
  return util::Backoff(std::chrono::seconds(2), std::chrono::seconds(120), clock_);
}

}  // namespace zx::asyncjob
