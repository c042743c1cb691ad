#include "drive/filesync_daemon/asyncjob/sync_on_job.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/asyncjob/job_store.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "proto/async_job.pb.h"

namespace zx::asyncjob {

namespace pb = ::filesync_daemon;

namespace {

constexpr JobType kSyncOn = pb::AsyncJob_Type_SYNC;

std::string encodeSyncOnJobVal(const std::string& requestID) {
  kv::cbor::Value rec = kv::cbor::Value::object();
  rec["RequestID"] = requestID;
  return encode(rec);
}

// An empty value is a record with an empty request id.
Result<std::string> decodeSyncOnJobVal(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  auto record = decode(bytes);
  if (!record) return fail(record.error());
  kv::cbor::Reader r(*record, "syncOnJobVal");
  std::string requestID = r.Text("RequestID");
  if (auto st = r.status(); !st) return fail(st.error());
  return requestID;
}

// What one cancel reaches: the node's key, or the whole collection when the node is its root.
std::string cancelPrefix(const ID& collID, const ID& nodeID, const std::vector<PathNode>& pathNodes) {
  if (nodeID == collID) return collID.URLEncode();
  return UUIDKey(collID, nodeID, pathNodes);
}

}  // namespace

std::string UUIDKey(const ID& collID, const ID& nodeID, const std::vector<PathNode>& pathNodes) {
  std::string key = collID.URLEncode();
  for (const auto& ancestor : pathNodes) key += "*" + ancestor.ID.URLEncode();
  return key + "*" + nodeID.URLEncode();
}

Result<SyncOnJobID> ParseID(std::string_view key) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto star = key.find('*', start);
    parts.push_back(key.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  if (parts.size() < 2) return fail(fmt::format("corrupted key: {}", key));
  SyncOnJobID out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto id = collection::Base64URLIDToID(parts[i]);
    if (!id) return fail(id.error());
    if (i == 0) {
      out.collID = *id;
    } else if (i + 1 == parts.size()) {
      out.nodeID = *id;
    } else {
      PathNode ancestor;
      ancestor.ID = *id;
      out.ancestors.push_back(std::move(ancestor));
    }
  }
  return out;
}

bool SyncOnJobIDMatch(std::string_view key, const ID& collID, const ID& nodeID) {
  return key.starts_with(collID.URLEncode()) && key.ends_with("*" + nodeID.URLEncode());
}

SyncOnJob::SyncOnJob(SyncOnJobID id, SyncOnFunc body, std::string trace, std::string requestID,
                     util::Backoff retryTime, std::uint32_t maxRetry, std::string userID, const Context& parentCtx)
    : jobBase(kSyncOn, std::move(requestID), std::move(userID), std::move(trace), std::move(retryTime), maxRetry,
              parentCtx),
      id_(std::move(id)),
      body_(std::move(body)) {}

logging::Entry SyncOnJob::LogEntry() const {
  return logging::UserField(UserID())
      .WithField("collID", id_.collID.UUID())
      .WithField("nodeID", id_.nodeID.UUID())
      .WithField("requestID", RequestID())
      .WithField("trace", Trace())
      .WithField("retry", RetryCount());
}

zx::Status AsyncJobManager::TrackSyncOn(const ID& collID, const ID& nodeID, const std::vector<PathNode>& pathNodes,
                                        SyncOnFunc run, const std::string& trace, const std::string& requestID,
                                        util::Backoff retryTime) {
  const std::string key = UUIDKey(collID, nodeID, pathNodes);
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  auto stored = txn->Has(kSyncOnBucket, key);
  if (!stored) return db_->endTransaction(*txn, fail(stored.error()), userID_);
  if (*stored && jobs_.Get({kSyncOn, key})) {
    (void)db_->endTransaction(*txn, {}, userID_);
    return fail("sync on is already in progress");
  }
  if (auto st = txn->Put(kSyncOnBucket, key, encodeSyncOnJobVal(requestID)); !st)
    return db_->endTransaction(*txn, st, userID_);
  auto job = std::make_shared<SyncOnJob>(SyncOnJobID{collID, nodeID, pathNodes}, std::move(run), trace, requestID,
                                         std::move(retryTime), static_cast<std::uint32_t>(config_.MaxJobRetries),
                                         userID_, ctx_);
  return trackCommitted({kSyncOn, key}, std::move(job), *txn);
}

zx::Status AsyncJobManager::CancelSyncOn(const ID& collID, const ID& nodeID, const std::vector<PathNode>& pathNodes) {
  const std::string prefix = cancelPrefix(collID, nodeID, pathNodes);
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  auto cancel = [&]() -> zx::Status {
    auto entries = txn->Entries(kSyncOnBucket);
    if (!entries) return fail(entries.error());
    for (const auto& [key, value] : *entries) {
      if (!key.starts_with(prefix)) continue;
      auto job = std::dynamic_pointer_cast<jobBase>(jobs_.Remove({kSyncOn, key}));
      if (job) job->Cancel();
      if (auto st = txn->Delete(kSyncOnBucket, key); !st) return st;
      if (job) userLog().WithField("jobID", key).Info("canceled sync on job");
    }
    return {};
  };
  return db_->endTransaction(*txn, cancel(), userID_);
}

Result<bool> AsyncJobManager::TrackedSyncOn(const ID& collID, const ID& nodeID,
                                            const std::vector<PathNode>& pathNodes) const {
  auto txn = db_->newTransaction(false);
  if (!txn) return fail(txn.error());
  auto stored = txn->Has(kSyncOnBucket, UUIDKey(collID, nodeID, pathNodes));
  if (auto st = db_->endTransaction(*txn, stored ? zx::Status{} : fail(stored.error()), userID_); !st)
    return fail(st.error());
  return *stored;
}

zx::Status AsyncJobManager::LoadPendingSyncOnJobs(SyncOnFunc syncOnFunc) {
  return loadPending(kSyncOnBucket, kSyncOn, [&](const std::string& key, const std::string& value) -> Result<JobPtr> {
    auto id = ParseID(key);
    if (!id) return fail(id.error());
    auto requestID = decodeSyncOnJobVal(value);
    if (!requestID) return fail(requestID.error());
    return std::make_shared<SyncOnJob>(std::move(*id), syncOnFunc, "local-sync-reload-" + util::RandString(5, userID_),
                                       std::move(*requestID), newJobBackoff(),
                                       static_cast<std::uint32_t>(config_.MaxJobRetries), userID_, ctx_);
  });
}

bool AsyncJobManager::HasPendingSyncOnJob(const ID& collID, const ID& nodeID) const {
  for (const auto& [key, job] : jobs_.Snapshot())
    if (key.kind == kSyncOn && SyncOnJobIDMatch(key.key, collID, nodeID)) return true;
  return false;
}

bool AsyncJobManager::HasPendingSyncOnJobForCollection(const ID& collID) const {
  for (const auto& [key, job] : jobs_.Snapshot()) {
    if (key.kind != kSyncOn) continue;
    if (auto syncOn = std::dynamic_pointer_cast<SyncOnJob>(job); syncOn && syncOn->CollID() == collID) return true;
  }
  return false;
}

void AsyncJobManager::runSyncOnJob(const std::shared_ptr<SyncOnJob>& job) {
  job->LogEntry().Info("Processing a syncOn job");
  job->SetStatus(pb::AsyncJob_Status_IN_PROGRESS);
  auto deleteJob = [&] { (void)deleteSyncOnJob(job->CollID(), job->NodeID(), job->NodeAncestors()); };
  zx::Status result = job->Body()(job->Ctx(), job->CollID(), job->NodeID(), true, job->Trace());
  if (result) {
    queueAsyncJobNotification(*job, pb::AsyncJob_Status_COMPLETED);
    job->LogEntry().Info("syncOn job completed");
    deleteJob();
    return;
  }
  job->SetErr(result.error());
  if (endedWithoutVerdict(*job)) return;
  retryOrGiveUp(job, deleteJob);
}

zx::Status AsyncJobManager::deleteSyncOnJob(const ID& collID, const ID& nodeID,
                                            const std::vector<PathNode>& pathNodes) {
  const std::string key = UUIDKey(collID, nodeID, pathNodes);
  jobs_.Remove({kSyncOn, key});
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  return db_->endTransaction(*txn, txn->Delete(kSyncOnBucket, key), userID_);
}

}  // namespace zx::asyncjob
