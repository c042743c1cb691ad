#include "drive/filesync_daemon/asyncjob/sync_rule_job.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/duration.hpp"
#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/asyncjob/job_store.hpp"
#include "drive/filesync_daemon/asyncjob/schema.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "proto/async_job.pb.h"
#include "proto/collections.pb.h"

namespace zx::asyncjob {

namespace pb = ::filesync_daemon;

namespace {

constexpr JobType kSyncRule = pb::AsyncJob_Type_SYNC_V2;
constexpr std::uint32_t kSyncRuleJobMaxRetry = 2;

// Collections are keyed by their base64url text: a record's map keys are texts.
std::string encodeSyncRuleJobVal(const SyncRulesMap& rules, const std::string& requestID) {
  kv::cbor::Value byColl = kv::cbor::Value::object();
  for (const auto& [collID, list] : rules) {
    kv::cbor::Value encoded = kv::cbor::Value::array();
    for (const auto& rule : list) {
      kv::cbor::Value r = kv::cbor::Value::object();
      r["NodeId"] = kv::cbor::Bytes(rule.node_id());
      if (rule.has_sync()) r["Sync"] = rule.sync();
      encoded.push_back(std::move(r));
    }
    byColl[collID.URLEncode()] = std::move(encoded);
  }
  kv::cbor::Value rec = kv::cbor::Value::object();
  rec["SyncRulesMap"] = std::move(byColl);
  rec["RequestID"] = requestID;
  return encode(rec);
}

struct syncRuleJobVal {
  asyncjob::SyncRulesMap SyncRulesMap;
  std::string RequestID;
};

Result<syncRuleJobVal> decodeSyncRuleJobVal(std::string_view bytes) {
  auto record = decode(bytes);
  if (!record) return fail(record.error());
  kv::cbor::Reader r(*record, "syncRuleJobVal");
  syncRuleJobVal v;
  v.RequestID = r.Text("RequestID");
  if (const auto* byColl = r.Field("SyncRulesMap"); byColl && byColl->is_object()) {
    for (const auto& [collText, list] : byColl->items()) {
      auto collID = collection::Base64URLIDToID(collText);
      if (!collID || !list.is_array()) {
        r.Fail("SyncRulesMap", "not a map of collections to rules");
        break;
      }
      auto& rules = v.SyncRulesMap[*collID];
      for (const auto& rule : list) {
        kv::cbor::Reader rr(rule, "SyncRule");
        ::collection::SyncRule decoded;
        decoded.set_node_id(rr.ByteString("NodeId"));
        if (const auto* sync = rr.Field("Sync"); sync && !sync->is_null()) decoded.set_sync(rr.Bool("Sync"));
        if (auto st = rr.status(); !st) return fail(st.error());
        rules.push_back(std::move(decoded));
      }
    }
  } else if (byColl && !byColl->is_null()) {
    r.Fail("SyncRulesMap", "not a map");
  }
  if (auto st = r.status(); !st) return fail(st.error());
  return v;
}

}  // namespace

void to_json(nlohmann::json& j, const ActiveSyncRuleJob& a) {
  nlohmann::json rules = nlohmann::json::object();
  for (const auto& [coll, list] : a.SyncRulesMap) {
    nlohmann::json encoded = nlohmann::json::array();
    for (const auto& r : list) encoded.push_back({{"nodeID", r.NodeID}, {"sync", r.Sync}});
    rules[coll] = std::move(encoded);
  }
  j = {{"job_id", a.JobID},
       {"sync_rules_map", std::move(rules)},
       {"status", a.Status},
       {"job_type", a.JobType},
       {"retry_time", {{"current", a.Retry.Current}, {"max", a.Retry.Max}, {"sleep_count", a.Retry.SleepCount}}},
       {"max_retry", a.MaxRetry},
       {"user_id", a.UserID},
       {"trace", a.Trace}};
}

syncRuleJob::syncRuleJob(SyncRulesMap rules, UpdateSyncRulesFunc body, std::string requestID, std::string trace,
                         util::Backoff retryTime, std::string userID, const Context& parentCtx)
    : jobBase(kSyncRule, std::move(requestID), std::move(userID), std::move(trace), std::move(retryTime),
              kSyncRuleJobMaxRetry, parentCtx),
      rules_(std::move(rules)),
      body_(std::move(body)) {}

syncRuleJob::~syncRuleJob() = default;

bool syncRuleJob::HoldsCollection(const ID& collID) const { return rules_.contains(collID); }

logging::Entry syncRuleJob::LogEntry() const {
  return logging::UserField(UserID())
      .WithField("requestID", RequestID())
      .WithField("trace", Trace())
      .WithField("retry", RetryCount());
}

logging::Entry AsyncJobManager::logSyncRuleJob(const syncRuleJob& job) const {
  return userLog().WithField("jobID", job.RequestID()).WithField("number of retries", job.RetryCount());
}

std::shared_ptr<syncRuleJob> AsyncJobManager::syncRuleJobOf() const {
  for (const auto& [key, job] : jobs_.Snapshot())
    if (key.kind == kSyncRule) return std::dynamic_pointer_cast<syncRuleJob>(job);
  return nullptr;
}

zx::Status AsyncJobManager::TracksyncRuleJob(const SyncRulesMap& syncRulesMap, UpdateSyncRulesFunc updateSyncRulesFunc,
                                             const std::string& requestID, const std::string& trace,
                                             util::Backoff retryTime) {
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  auto refuse = [&](std::string_view text) -> zx::Status {
    (void)db_->endTransaction(*txn, {}, userID_);
    return fail(std::string(text));
  };
  if (syncRuleJobOf()) return refuse("there is already a pending sync rule job for this collection");
  std::string record = encodeSyncRuleJobVal(syncRulesMap, requestID);
  auto stored = txn->Has(kSyncRuleJobBucket, requestID);
  if (!stored) return db_->endTransaction(*txn, fail(stored.error()), userID_);
  if (*stored) return refuse("sync on is already in progress");
  if (auto st = txn->Put(kSyncRuleJobBucket, requestID, record); !st) return db_->endTransaction(*txn, st, userID_);
  auto job = std::make_shared<syncRuleJob>(syncRulesMap, std::move(updateSyncRulesFunc), requestID, trace,
                                           std::move(retryTime), userID_, ctx_);
  return trackCommitted({kSyncRule, requestID}, std::move(job), *txn);
}

zx::Status AsyncJobManager::LoadPendingsyncRuleJobs(UpdateSyncRulesFunc updateSyncRulesFunc) {
  return loadPending(kSyncRuleJobBucket, kSyncRule,
                     [&](const std::string&, const std::string& value) -> Result<JobPtr> {
                       auto val = decodeSyncRuleJobVal(value);
                       if (!val) return fail(val.error());
                       return std::make_shared<syncRuleJob>(std::move(val->SyncRulesMap), updateSyncRulesFunc,
                                                            val->RequestID,
                                                            "local-sync-reload-" + util::RandString(5, userID_),
                                                            newJobBackoff(), userID_, ctx_);
                     });
}

void AsyncJobManager::runSyncRulesJob(const std::shared_ptr<syncRuleJob>& job) {
  job->LogEntry().Info("Processing a sync rule update job");
  job->SetStatus(pb::AsyncJob_Status_IN_PROGRESS);
  const std::string jobID = job->RequestID();
  zx::Status result = job->Body()(job->Ctx(), job->Rules(), jobID);
  // The parts have sent their reports when the body returns; they may still wait in the
  // failure queue, so the list is read once the loop has recorded everything sent before.
  if (auto recorded = awaitSyncRuleReports(job->Ctx()); !recorded && !result) result = recorded;
  const auto reported = SyncRuleErrors(jobID);
  if (result && !reported) {
    queueAsyncJobNotification(*job, pb::AsyncJob_Status_COMPLETED);
    job->LogEntry().Info("sync rule job ran successfully");
    (void)deleteSyncRuleJob(jobID);
    return;
  }
  job->SetErr(reported ? Error(fmt::format("{}", fmt::join(*reported, ", "))) : result.error());
  if (endedWithoutVerdict(*job)) return;
  if (job->RetryCount() == 0) {
    if (job->Err()->message() != ErrSyncerTimedOut)
      queueAsyncJobNotification(*job, reported ? pb::AsyncJob_Status_ACCESS_DENIED : pb::AsyncJob_Status_FAILED);
    job->SetStatus(pb::AsyncJob_Status_QUEUED);
    requeueJob(job);
    clearSyncRuleErrors(jobID);
    return;
  }
  logSyncRuleJob(*job).Error(job->Err()->message());
  handleError(job);
}

void AsyncJobManager::handleError(const std::shared_ptr<syncRuleJob>& job) {
  job->Cancel();
  job->LogEntry().Error("sync rule job failed, hit max retries");
  queueAsyncJobNotification(*job, pb::AsyncJob_Status_HARD_FAILED);
  (void)deleteSyncRuleJob(job->RequestID());
}

zx::Status AsyncJobManager::deleteSyncRuleJob(const std::string& jobID) {
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  if (auto st = db_->endTransaction(*txn, txn->Delete(kSyncRuleJobBucket, jobID), userID_); !st) return st;
  jobs_.Remove({kSyncRule, jobID});
  clearSyncRuleErrors(jobID);
  return {};
}

zx::Status AsyncJobManager::CancelSyncRuleJob() {
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  auto job = syncRuleJobOf();
  if (!job) {
    (void)db_->endTransaction(*txn, {}, userID_);
    return fail("no pending sync rule job found");
  }
  job->Cancel();
  jobs_.Remove({kSyncRule, job->RequestID()});
  if (auto st = db_->endTransaction(*txn, txn->Delete(kSyncRuleJobBucket, job->RequestID()), userID_); !st) return st;
  logSyncRuleJob(*job).Info("deleted sync rule job from database");
  return {};
}

Result<JobStatus> AsyncJobManager::GetSyncRuleJobProgress() const {
  // A write transaction, so the answer waits for the job operations in flight.
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  auto job = syncRuleJobOf();
  JobStatus status = job ? job->Status() : pb::AsyncJob_Status_NOT_IN_DB;
  (void)db_->endTransaction(*txn, {}, userID_);
  return status;
}

bool AsyncJobManager::HasActiveSyncRuleJob() const { return syncRuleJobOf() != nullptr; }

bool AsyncJobManager::HasPendingSyncUpdateJobForCollection(const ID& collID) const {
  auto job = syncRuleJobOf();
  return job && job->HoldsCollection(collID);
}

Result<std::vector<ActiveSyncRuleJob>> AsyncJobManager::ListActiveSyncRuleJob() const {
  std::vector<ActiveSyncRuleJob> out;
  for (const auto& [key, j] : jobs_.Snapshot()) {
    if (key.kind != kSyncRule) continue;
    auto job = std::dynamic_pointer_cast<syncRuleJob>(j);
    if (!job) continue;
    ActiveSyncRuleJob a;
    a.JobID = job->RequestID();
    for (const auto& [collID, rules] : job->Rules()) {
      auto& listed = a.SyncRulesMap[collID.URLEncode()];
      for (const auto& rule : rules)
        listed.push_back({collection::ToID(rule.node_id()).URLEncode(), rule.sync() ? "true" : "false"});
    }
    a.Status = AsyncJobStatusName(job->Status());
    a.JobType = AsyncJobTypeName(job->Type());
    const auto retry = job->Retry();
    a.Retry = {duration::format(retry.current), duration::format(retry.max), retry.sleepCount};
    a.MaxRetry = job->MaxRetry();
    a.UserID = job->UserID();
    a.Trace = job->Trace();
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace zx::asyncjob
