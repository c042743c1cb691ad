#include "drive/filesync_daemon/asyncjob/cloud_file_job.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/asyncjob/job_store.hpp"
#include "drive/filesync_daemon/asyncjob/schema.hpp"
#include "drive/filesync_daemon/asyncjob/sync_root_paths.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/name_conflicts.hpp"
#include "proto/async_job.pb.h"
#include "proto/collections.pb.h"

namespace zx::asyncjob {

namespace pb = ::filesync_daemon;

namespace {

constexpr JobType kCloudFile = pb::AsyncJob_Type_CLOUD_FILE;

Result<std::string_view> bucketOf(std::string_view fileOp) {
  if (fileOp == kCloudFileOpUpload) return kUploadCloudFileJobBucket;
  if (fileOp == kCloudFileOpUpdate) return kUpdateCloudFileJobBucket;
  return fail(fmt::format("unknown cloud file op: {}", fileOp));
}

std::string encodeCloudFileJobVal(const cloudFileJobVal& v) {
  kv::cbor::Value rec = kv::cbor::Value::object();
  rec["CollID"] = kv::cbor::Bytes(v.CollID.view());
  rec["DirID"] = kv::cbor::Bytes(v.DirID.view());
  rec["FileID"] = kv::cbor::Bytes(v.FileID.view());
  rec["FileVersion"] = kv::cbor::Bytes(v.FileVersion.view());
  rec["CloudFileOp"] = v.CloudFileOp;
  rec["FilePath"] = v.FilePath;
  rec["LastModificationDate"] = v.LastModificationDate;
  rec["RequestID"] = v.RequestID;
  return encode(rec);
}

}  // namespace

CloudFileOptionFunc WithUploadJobFields(UploadCloudFileFunc f) {
  return [f = std::move(f)](cloudFileOption& o) { o.uploadCloudFileFunc = f; };
}

CloudFileOptionFunc WithUpdateJobFields(UpdateCloudFileFunc f) {
  return [f = std::move(f)](cloudFileOption& o) { o.updateCloudFileFunc = f; };
}

Result<std::string> getcloudFileJobID(const ID& collID, const ID& fileID, std::string_view fileOp) {
  if (auto bucket = bucketOf(fileOp); !bucket) return fail(bucket.error());
  return fmt::format("{}*{}*{}", fileOp, collID.UUID(), fileID.UUID());
}

Result<std::vector<csclient::CallOption>> cloudFileJobCallOptions(const std::string& requestID) {
  std::vector<csclient::CallOption> opts;
  if (requestID.empty()) return opts;
  auto id = collection::UUIDToID(requestID);
  if (!id) return fail(id.error());
  opts.push_back(csclient::WithRequestID(*id));
  return opts;
}

bool shouldFetchServerEntryInfoForHardFailCRUD(const Error& err) {
  const std::string& text = err.message();
  return text.find("NAME_CONFLICT") != std::string::npos ||
         text.find("(method=CREATE, err=CONFLICT)") != std::string::npos;
}

void to_json(nlohmann::ordered_json& j, const ActiveCloudFileJob& a) {
  j = nlohmann::ordered_json::object();
  j["coll_id"] = a.CollID;
  j["dir_id"] = a.DirID;
  j["entry_id"] = a.FileID;
  j["file_version"] = a.FileVersion;
  j["file_path"] = a.FilePath;
  j["status"] = a.Status;
  j["cloud_file_op"] = a.CloudFileOp;
  j["request_id"] = a.RequestID;
  j["percentage"] = a.Percentage;
  j["last_modification_date"] = a.LastModificationDate;
  j["user_id"] = a.UserID;
  j["trace"] = a.Trace;
}

cloudFileJob::cloudFileJob(cloudFileJobVal val, cloudFileOption bodies, std::string trace, util::Backoff retryTime,
                           std::uint32_t maxRetry, std::string userID, const Context& parentCtx)
    : jobBase(kCloudFile, val.RequestID, std::move(userID), std::move(trace), std::move(retryTime), maxRetry,
              parentCtx),
      val_(std::move(val)),
      bodies_(std::move(bodies)),
      bar_(std::make_shared<SilentProgress>()) {}

logging::Entry cloudFileJob::LogEntry() const {
  return logging::UserField(UserID())
      .WithField("requestID", RequestID())
      .WithField("collID", val_.CollID.UUID())
      .WithField("fileID", val_.FileID.UUID())
      .WithField("fileOp", val_.CloudFileOp)
      .WithField("trace", Trace())
      .WithField("retry", RetryCount());
}

zx::Status AsyncJobManager::TrackCloudFileJob(const ID& collID, const ID& dirID, const ID& fileID,
                                              const Version& fileVersion, const std::string& filePath,
                                              const std::string& requestID, const std::string& trace,
                                              const std::string& lastModificationDate, util::Backoff retryTime,
                                              const CloudFileOp& fileOp,
                                              const std::vector<CloudFileOptionFunc>& options) {
  // The path comes from a loopback caller and is opened and uploaded later: it must lie in the
  // user's sync root, also once symbolic links are followed.
  if (auto st = checkInsideSyncRoot(userSyncRoot_, filePath); !st) return st;
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  auto id = getcloudFileJobID(collID, fileID, fileOp);
  if (!id) return db_->endTransaction(*txn, fail(id.error()), userID_);
  const std::string_view bucket = *bucketOf(fileOp);
  auto stored = txn->Has(bucket, *id);
  if (!stored) return db_->endTransaction(*txn, fail(stored.error()), userID_);
  auto refuse = [&](std::string text) -> zx::Status {
    (void)db_->endTransaction(*txn, {}, userID_);
    return fail(std::move(text));
  };
  if (*stored && jobs_.Get({kCloudFile, *id}))
    return refuse(fmt::format("cloudFile job with jobID={} is already in progress", *id));
  cloudFileOption bodies;
  for (const auto& apply : options) apply(bodies);
  if (fileOp == kCloudFileOpUpdate && !bodies.updateCloudFileFunc)
    return refuse(fmt::format("updateJobFields is required for an update job, requestID={}", requestID));
  if (fileOp == kCloudFileOpUpload && !bodies.uploadCloudFileFunc)
    return refuse(fmt::format("uploadJobFields is required for an upload job, requestID={}", requestID));
  cloudFileJobVal val{collID, dirID, fileID, fileVersion, fileOp, filePath, lastModificationDate, requestID};
  if (auto st = txn->Put(bucket, *id, encodeCloudFileJobVal(val)); !st) return db_->endTransaction(*txn, st, userID_);
  auto job = std::make_shared<cloudFileJob>(std::move(val), std::move(bodies), trace, std::move(retryTime),
                                            static_cast<std::uint32_t>(config_.MaxJobRetries), userID_, ctx_);
  return trackCommitted({kCloudFile, *id}, std::move(job), *txn);
}

void AsyncJobManager::runCloudFileJob(const std::shared_ptr<cloudFileJob>& job) {
  const logging::Entry entry = job->LogEntry();
  entry.Info("Processing a cloudFile job");
  job->SetStatus(pb::AsyncJob_Status_IN_PROGRESS);
  const bool update = job->GetCloudFileOp() == kCloudFileOpUpdate;
  const int eventType = update ? pb::UPDATE_FILE : pb::CREATE;
  auto deleteJob = [&] {
    if (auto st = deleteCloudFileJob(job->CollID(), job->FileID(), job->GetCloudFileOp()); !st)
      entry.WithError(st.error()).Error("failed to delete cloud file job");
  };
  // The job is gone before its end is told: the provider acts on the news at once (it checks
  // the file again, and sends what changed meanwhile), and a job of the same file still tracked
  // would refuse that send as already in progress.
  auto hardFail = [&](const Error& err) {
    job->SetErr(err);
    deleteJob();
    entry.WithError(err).Error("[CLOUD_FILE_JOB] hard failed");
    sendHardFailCRUDNotification(*job, eventType);
  };
  auto opts = cloudFileJobCallOptions(job->RequestID());
  if (!opts) {
    entry.WithError(opts.error()).Error("[CLOUD_FILE_JOB] invalid requestID");
    hardFail(opts.error());
    return;
  }
  std::shared_ptr<csclient::CSClientI> ws = client();
  zx::Status result = fail("the job manager has stopped");
  if (ws) {
    const Cancellable cancel = job->Controller();
    auto bar = job->Bar();
    result = update ? job->Bodies().updateCloudFileFunc(cancel, job->CollID(), job->FileID(), job->FileVersion(), *ws,
                                                        job->FilePath(), job->Trace(), job->LastModificationDate(),
                                                        bar.get(), entry, *opts)
                    : job->Bodies().uploadCloudFileFunc(cancel, job->CollID(), job->DirID(), job->FileID(),
                                                        job->FileVersion(), *ws, job->FilePath(), job->Trace(),
                                                        job->LastModificationDate(), bar.get(), *opts);
  }
  if (!result) {
    hardFail(result.error());
    return;
  }
  deleteJob();
  queueAsyncJobNotification(*job, pb::AsyncJob_Status_COMPLETED);
  entry.Info("cloudFile job completed");
}

void AsyncJobManager::sendHardFailCRUDNotification(const cloudFileJob& job, int eventType) {
  auto send = [&]() -> zx::Status {
    auto nodes = pathNodesBelow(userSyncRoot_, job.FilePath());
    if (!nodes)
      return fail(nodes.error().wrap_as(fmt::format("failed to get relative path, userSyncRoot={}, filePath={}: {}",
                                                    userSyncRoot_, job.FilePath(), nodes.error().message())));
    const std::string fileName = nodes->back();
    auto event = std::make_shared<pb::CloudEvent>();
    event->set_eventtype(static_cast<pb::EventType>(eventType));
    event->set_colluuid(job.CollID().str());
    event->set_parentuuid(job.DirID().str());
    event->set_maintaineruuid(ID{}.str());
    event->set_entryuuid(job.FileID().str());
    event->set_fstype(collection::EnumText(::collection::FSType_descriptor(), ::collection::FILE));
    event->set_version(job.FileVersion().str());
    event->set_oldversion("");
    event->set_filesize(0);
    for (const auto& n : *nodes) event->add_newpathnodes(n);
    event->set_lastlocalfsupdate(job.LastModificationDate());
    event->set_linkedcolluuid(ID{}.str());
    event->set_linkedcollrootuuid(ID{}.str());
    event->set_userid(job.UserID());
    event->set_status(pb::CloudEvent_Status_HARD_FAILED);
    event->set_lockbyuserid("");
    event->set_error(getErrString(job));
    if (auto err = job.Err(); err && shouldFetchServerEntryInfoForHardFailCRUD(*err)) {
      // The provider keeps the server's entry of that name in place of its own file.
      std::shared_ptr<csclient::CSClientI> ws = client();
      if (!ws) return fail("the job manager has stopped");
      auto existing = csclient::FetchEntryInfoByName(*ws, job.CollID(), job.DirID(), fileName);
      if (!existing) return fail(existing.error());
      event->set_entryuuid(existing->EntryID.str());
      event->set_version(existing->Version);
      event->set_filesize(existing->Size);
      event->set_lastlocalfsupdate(existing->LastModTime);
    }
    queueNotification(std::move(event), job.LogEntry());
    return {};
  };
  if (auto st = send(); !st) job.LogEntry().WithError(st.error()).Error("failed to send hard-fail CRUD notification");
}

zx::Status AsyncJobManager::deleteCloudFileJob(const ID& collID, const ID& fileID, const CloudFileOp& fileOp) {
  auto id = getcloudFileJobID(collID, fileID, fileOp);
  if (!id) return fail(id.error());
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  if (auto st = db_->endTransaction(*txn, txn->Delete(*bucketOf(fileOp), *id), userID_); !st) return st;
  jobs_.Remove({kCloudFile, *id});
  return {};
}

zx::Status AsyncJobManager::CancelACloudFileJob(const ID& collID, const ID& fileID, const CloudFileOp& fileOp) {
  auto id = getcloudFileJobID(collID, fileID, fileOp);
  if (!id) return fail(id.error());
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  if (auto job = std::dynamic_pointer_cast<jobBase>(jobs_.Remove({kCloudFile, *id}))) {
    job->Cancel();
  } else {
    userLog().WithField("collID", collID.UUID()).WithField("fileID", fileID.UUID()).Warn("cloudFile job not found");
  }
  return db_->endTransaction(*txn, txn->Delete(*bucketOf(fileOp), *id), userID_);
}

Result<std::vector<ActiveCloudFileJob>> AsyncJobManager::ListActiveCloudFileJobs(const CloudFileOp& fileOp) const {
  std::vector<ActiveCloudFileJob> out;
  for (const auto& [key, j] : jobs_.Snapshot()) {
    if (key.kind != kCloudFile) continue;
    auto job = std::dynamic_pointer_cast<cloudFileJob>(j);
    if (!job || job->GetCloudFileOp() != fileOp) continue;
    double percentage = job->Bar()->Fraction() * 100;
    percentage = std::isnan(percentage) ? 0 : std::clamp(percentage, 0.0, 100.0);
    out.push_back(ActiveCloudFileJob{job->CollID().UUID(), job->DirID().UUID(), job->FileID().UUID(),
                                     job->FileVersion().String(), job->FilePath(), AsyncJobStatusName(job->Status()),
                                     job->GetCloudFileOp(), job->RequestID(), percentage,
                                     job->LastModificationDate(), job->UserID(), job->Trace()});
  }
  return out;
}

bool AsyncJobManager::HasActiveCloudFileJobs() const {
  for (const auto& [key, job] : jobs_.Snapshot())
    if (key.kind == kCloudFile) return true;
  return false;
}

Result<std::shared_ptr<cloudFileJob>> AsyncJobManager::GetCloudFileJob(const ID& collID, const ID& fileID,
                                                                       const CloudFileOp& fileOp) const {
  auto id = getcloudFileJobID(collID, fileID, fileOp);
  if (!id) return fail(id.error());
  auto job = std::dynamic_pointer_cast<cloudFileJob>(jobs_.Get({kCloudFile, *id}));
  if (!job) return fail("cloudFile job not found");
  return job;
}

zx::Status AsyncJobManager::CreateCloudFileJobBuckets() {
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  auto create = [&]() -> zx::Status {
    if (auto st = txn->CreateBucketIfNotExists(kUpdateCloudFileJobBucket); !st)
      return fail(st.error().wrap("failed to create updateCloudFileJobBucket"));
    if (auto st = txn->CreateBucketIfNotExists(kUploadCloudFileJobBucket); !st)
      return fail(st.error().wrap("failed to create uploadCloudFileJobBucket"));
    return {};
  };
  return db_->endTransaction(*txn, create(), userID_);
}

}  // namespace zx::asyncjob
