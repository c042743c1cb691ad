/*
 * Manages editing sessions for cloud files: each is a job in the manager's map and a record in the
 * editing bucket, both under a key made from the collection and file ids. TrackEditJob() creates
 * the pair, LoadPendingEditJobs() rebuilds jobs from the records after a restart, and runEditJob()
 * runs the session function, retries it and finally deletes both. Stage, version and hash change
 * in memory first and are then written out as a whole record. Tracking, cancelling and deleting
 * look at the map inside a write transaction, which keeps map and record in step. A cancelled job
 * no longer writes its record.
 */
#include "drive/filesync_daemon/asyncjob/edit_job.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/asyncjob/job_store.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/reads.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "platform/fs/paths.hpp"
#include "proto/async_job.pb.h"
#include "proto/collections.pb.h"

namespace zx::asyncjob {

namespace pb = ::filesync_daemon;
namespace pfs = zx::platform::fs;

namespace {

constexpr JobType kEdit = pb::AsyncJob_Type_EDIT;

// The field names and types are the stored format and must match decodeEditJobVal(), or records
// from an earlier run cannot be loaded. The stage is stored as its number, so renumbering JobStage
// would change the meaning of existing records.
std::string encodeEditJobVal(const EditJobVal& v) {
  kv::cbor::Value rec = kv::cbor::Value::object();
  rec["RequestID"] = v.RequestID;
  rec["CollID"] = kv::cbor::Bytes(v.CollID.view());
  rec["FileID"] = kv::cbor::Bytes(v.FileID.view());
  rec["ParentID"] = kv::cbor::Bytes(v.ParentID.view());
  rec["FileVersion"] = kv::cbor::Bytes(v.FileVersion.view());
  rec["LastUpdatedHash"] = v.LastUpdatedHash;
  rec["JobStage"] = static_cast<std::int64_t>(v.Stage);
  rec["Filepath"] = v.Filepath;
  rec["InSharedColl"] = v.InSharedColl;
  return encode(rec);
}

Result<EditJobVal> decodeEditJobVal(std::string_view bytes) {
  auto record = decode(bytes);
  if (!record) return fail(record.error());
  kv::cbor::Reader r(*record, "EditJobVal");
  EditJobVal v;
  v.RequestID = r.Text("RequestID");
  r.Bytes("CollID", v.CollID.data(), v.CollID.size());
  r.Bytes("FileID", v.FileID.data(), v.FileID.size());
  r.Bytes("ParentID", v.ParentID.data(), v.ParentID.size());
  r.Bytes("FileVersion", v.FileVersion.data(), v.FileVersion.size());
  v.LastUpdatedHash = r.Text("LastUpdatedHash");
  v.Stage = static_cast<JobStage>(r.Int("JobStage"));
  v.Filepath = r.Text("Filepath");
  v.InSharedColl = r.Bool("InSharedColl");
  // The reader is asked for its status once, after the last field, so one check covers them all
  // and a half-filled value is never returned.
  if (auto st = r.status(); !st) return fail(st.error());
  return v;
}

// Whether the path lies below the folder. Paths from the store or a caller are cleaned first,
// so ".." cannot climb out; Windows paths compare without regard to letter case.
bool insideFolder(std::string_view path, std::string_view folder) {
  // An empty folder contains nothing, and a POSIX path is never inside a Windows folder or the
  // reverse. Both answers are given before the text is compared.
  if (folder.empty() || pfs::IsNativePath(path) != pfs::IsNativePath(folder)) return false;
  const std::string p = pfs::Clean(path), f = pfs::Clean(folder);
  const char sep = pfs::IsNativePath(p) ? '/' : '\\';
  // Cleaning can leave a separator at the end of a root such as "/", and it is not counted in the
  // cut. For folder "/e" the cut is 2: "/e/a.txt" has its separator at index 2 and passes,
  // "/e2/a.txt" has a "2" there and fails, and "/e" itself is too short, so the folder is not
  // inside itself.
  const std::size_t cut = f.back() == sep ? f.size() - 1 : f.size();
  if (p.size() <= cut + 1 || p[cut] != sep) return false;
  const std::string_view head = std::string_view(p).substr(0, cut), folderHead = std::string_view(f).substr(0, cut);
  return pfs::IsNativePath(p) ? head == folderHead : pfs::EqualFold(head, folderHead);
}

const std::string kUploadStageBusy =
    "There is still an active edit job for this file. We could not clean up the local file. Please check if there "
    "is any application opening this file, close it, and try again later";

}  // namespace

std::string JobStageName(JobStage stage) {
  switch (stage) {
    case JobStage::Edit: return "Edit";
    case JobStage::Upload: return "Upload";
    case JobStage::Prepare: return "Prepare";
  }
  // Reached for a number that matches no listed stage, which a cast from a stored integer can
  // produce. The number is shown as text so that a log line still tells what was found.
  return std::to_string(static_cast<int>(stage));
}

// The same key serves the bucket and the job map. parseEditJobKey() is its inverse and is used
// when records are loaded.
std::string editJobID(const ID& collID, const ID& fileID) { return idPairKey(collID, fileID); }

Result<std::pair<ID, ID>> parseEditJobKey(std::string_view key) { return parseIDPairKey(key); }

void to_json(nlohmann::json& j, const EditSession& s) { j = {{"status", s.Status}}; }

// The keys appear in the output in the order of these assignments, because ordered_json does not
// sort them.
void to_json(nlohmann::ordered_json& j, const ActiveEditJob& a) {
  j = nlohmann::ordered_json::object();
  j["coll_id"] = a.CollID;
  j["file_id"] = a.FileID;
  j["file_name"] = a.FileName;
  j["file_version"] = a.FileVersion;
  j["job_stage"] = a.JobStage;
}

EditJob::EditJob(EditJobVal val, EditJobArgs args, util::Backoff retryTime, std::uint32_t maxRetry,
                 std::string userID, const Context& parentCtx)
    : jobBase(kEdit, val.RequestID, std::move(userID), args.Trace, std::move(retryTime), maxRetry, parentCtx),
      CollID(val.CollID),
      FileID(val.FileID),
      Filepath(val.Filepath),
      InSharedColl(val.InSharedColl),
      Config(std::move(args.Config)),
      UserKey(std::move(args.UserKey)),
      DeviceKey(std::move(args.DeviceKey)),
      OpenFileWithDefaultAppFunc(std::move(args.Funcs.OpenAndWatchFileFunc)),
      runEditFunc(std::move(args.Funcs.RunEditFunc)),
      WatchFileFunc(std::move(args.Funcs.WatchFileFunc)),
      GetColl(std::move(args.Funcs.GetColl)),
      requestID_(val.RequestID),
      mutexHandleExe_(args.MutexHandleExe),
      checkFileClosedInterval_(args.CheckFileClosedInterval),
      stage_(val.Stage),
      fileVersion_(val.FileVersion),
      lastUpdatedHash_(std::move(val.LastUpdatedHash)),
      events_(std::move(args.SwatcherEventChan)) {
  // The watcher is made in the body because it needs the job's context and several members, all of
  // which are set by then. newWatcher() dereferences mutexHandleExe_, so the arguments must carry
  // a mutex; newEditJob() fills it in.
  watcher_ = newWatcher(Ctx(), events_);
}

std::shared_ptr<watcher::SWatcher> EditJob::newWatcher(const Context& ctx,
                                                       std::shared_ptr<watcher::SWatcherQueue> out) const {
  return std::make_shared<watcher::SWatcher>(Filepath, UserID(), Trace(), ctx, *mutexHandleExe_,
                                             checkFileClosedInterval_, std::move(out));
}

// Prepares the job for another run. The base class goes first, because the new watcher has to be
// bound to the context that the job has after the reset. A cancelled job stops there and keeps its
// old watcher and queue.
void EditJob::Reset(const Context& parentCtx) {
  jobBase::Reset(parentCtx);
  if (Cancelled()) return;
  // Each run gets its own queue, so events left over from the previous run cannot be taken for
  // news about this one.
  auto events = std::make_shared<watcher::SWatcherQueue>(0, parentCtx.clock());
  auto fresh = newWatcher(Ctx(), events);
  std::shared_ptr<watcher::SWatcher> old;
  {
    // Queue and watcher are swapped under one lock. The new watcher is built beforehand, so the
    // lock is held only for the exchange and readers of stage or version are not kept waiting.
    std::lock_guard lock(mu_);
    events_ = std::move(events);
    old = std::exchange(watcher_, std::move(fresh));
  }
  // The old watcher's tasks ended with the old context; it is waited for outside the lock.
  old.reset();
}

logging::Entry EditJob::LogEntry() const {
  return logging::UserField(UserID())
      .WithField("collID", CollID.UUID())
      .WithField("fileID", FileID.UUID())
      .WithField("filename", pfs::Base(Filepath))
      .WithField("requestID", RequestID())
      .WithField("jobStage", JobStageName(Stage()))
      .WithField("trace", Trace())
      .WithField("retry", RetryCount())
      .WithField("status", static_cast<std::int64_t>(Status()));
}

JobStage EditJob::Stage() const {
  std::lock_guard lock(mu_);
  return stage_;
}

Version EditJob::FileVersion() const {
  std::lock_guard lock(mu_);
  return fileVersion_;
}

std::string EditJob::LastUpdatedHash() const {
  std::lock_guard lock(mu_);
  return lastUpdatedHash_;
}

// The caller gets a shared pointer, so the watcher it is using stays alive even if Reset() puts
// another one in its place meanwhile.
std::shared_ptr<watcher::SWatcher> EditJob::FileWatcher() const {
  std::lock_guard lock(mu_);
  return watcher_;
}

std::shared_ptr<watcher::SWatcherQueue> EditJob::SwatcherEventChan() const {
  std::lock_guard lock(mu_);
  return events_;
}

// One lock covers the whole copy, so stage, version and hash belong to the same moment. The parent
// id is not kept by the job and is written as a zero id.
EditJobVal EditJob::Record() const {
  std::lock_guard lock(mu_);
  return EditJobVal{requestID_, CollID, FileID, ID{}, fileVersion_, lastUpdatedHash_, stage_, Filepath, InSharedColl};
}

void EditJob::setStage(JobStage stage) {
  std::lock_guard lock(mu_);
  stage_ = stage;
}

// Version and hash describe the same content and are set under one lock. With two separate locks
// Record() could store a new version beside the old hash.
void EditJob::setFileVersionAndHash(const Version& version, std::string hash) {
  std::lock_guard lock(mu_);
  fileVersion_ = version;
  lastUpdatedHash_ = std::move(hash);
}

// ---- the manager's edit-job operations ----

std::shared_ptr<EditJob> AsyncJobManager::newEditJob(EditJobVal val, EditJobArgs args, util::Backoff retryTime) {
  // These two values come from the manager and overwrite whatever the caller put in, so sessions
  // made here share one mutex and one interval.
  args.MutexHandleExe = mutexHandleExe_;
  args.CheckFileClosedInterval = config_.CheckFileClosedInterval;
  return std::make_shared<EditJob>(std::move(val), std::move(args), std::move(retryTime),
                                   static_cast<std::uint32_t>(config_.MaxJobRetries), userID_, ctx_);
}

zx::Status AsyncJobManager::TrackEditJob(std::shared_ptr<const csclient::csConfigI> config,
                                         std::shared_ptr<const collection::PrivateKeyI> userKey,
                                         std::shared_ptr<collection::DeviceKeyI> deviceKey, const ID& collID,
                                         const ID& fileID, const std::string& fp, EditFuncs editFuncs,
                                         const std::string& trace,
                                         std::shared_ptr<watcher::SWatcherQueue> swatcherEventChan,
                                         const std::string& requestID, util::Backoff retryTime, bool inSharedColl) {
  // The session deletes its local copy at the end: only a copy in the edit folder may be one.
  if (!insideFolder(fp, editDir_)) return fail(fmt::format("the local copy {} is not inside the edit folder", fp));
  // The comparison is made before the database is touched. With MaxEditJobs at 3, the call is
  // refused as soon as three slots are in use. The error keeps the identity of
  // errReachedMaxEditJob, so callers can tell it from other failures without parsing the text.
  if (static_cast<std::int64_t>(limitEdit_.in_use()) >= config_.MaxEditJobs) {
    return fail(Error(errReachedMaxEditJob,
                      fmt::format("{}. We currently only support up to {} concurrent edit jobs",
                                  errReachedMaxEditJob.text, config_.MaxEditJobs)));
  }
  const std::string key = editJobID(collID, fileID);
  // The write transaction is taken before the record is looked up, so no other session of this
  // file can be added between the check and the write. Once it is open, each failing exit goes
  // through endTransaction().
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  auto stored = txn->Has(kCloudEditingBucket, key);
  if (!stored) return db_->endTransaction(*txn, fail(stored.error()), userID_);
  Version carried;
  if (*stored) {
    auto settled = handleEditJobPreExistInDB(*txn, key);
    if (!settled) return db_->endTransaction(*txn, fail(settled.error()), userID_);
    carried = *settled;
  }
  // A new session is stored in the Prepare stage with a zero version and an empty hash. Put()
  // replaces any record that is left under the key.
  EditJobVal val{requestID, collID, fileID, ID{}, Version{}, "", JobStage::Prepare, fp, inSharedColl};
  if (auto st = txn->Put(kCloudEditingBucket, key, encodeEditJobVal(val)); !st)
    return db_->endTransaction(*txn, st, userID_);
  // The version taken over from a replaced session lives in memory only.
  val.FileVersion = carried;
  auto job = newEditJob(std::move(val),
                        EditJobArgs{std::move(config), std::move(userKey), std::move(deviceKey), std::move(editFuncs),
                                    trace, std::move(swatcherEventChan)},
                        std::move(retryTime));
  // The transaction is still open here and is handed on together with the job and its map key.
  return trackCommitted({kEdit, key}, std::move(job), *txn);
}

// Decides whether a new session may replace the one recorded under the key, and returns the
// version to carry over if it may. It works inside the caller's transaction and never ends it.
// Only a session in the Edit stage whose file was never seen open gives way.
Result<Version> AsyncJobManager::handleEditJobPreExistInDB(JobTxn& txn, const std::string& key) {
  // A record without a job in the map has not been loaded yet. It is refused and not overwritten,
  // because its local copy may hold edits that nobody has dealt with.
  auto entry = jobs_.Get({kEdit, key});
  if (!entry) {
    userLog().WithField("key", key).Error("there is an pre-existing cloud edit job in db, but have not loaded in memory yet");
    return fail("edit job for this file is already in progress");
  }
  auto old = std::dynamic_pointer_cast<EditJob>(entry);
  if (!old) return fail("invalid edit job");
  switch (old->Stage()) {
    case JobStage::Upload:
      return fail(kUploadStageBusy);
    case JobStage::Prepare:
      return fail("edit job for this file is already in progress");
    case JobStage::Edit: {
      if (old->FileWatcher()->HasDetectedFileOpen()) return fail("edit job for this file is already in progress");
      // An overhanging session: the file was never seen open. Its run ends without cleaning up,
      // and the local copy is left to the new session.
      old->Cancel(Error(errCancelCtxOverhangSession));
      if (auto st = txn.Delete(kCloudEditingBucket, key); !st) return fail(st.error());
      // Putting a null job under the key takes the old one out of the map. This makes room for the
      // new session, and deleteEditJob() can then see that the old job no longer owns the key.
      jobs_.Restore({kEdit, key}, old.get(), nullptr);
      old->LogEntry().Info("sent a cancel signal and removed the job from db and memory");
      return old->FileVersion();
    }
  }
  // Only a stage outside the three listed ones gets this far, since each case above returns.
  userLog().WithField("jobStage", static_cast<std::int64_t>(old->Stage())).Error("invalid job stage");
  return fail("invalid job stage");
}

zx::Status AsyncJobManager::LoadPendingEditJobs(std::shared_ptr<const csclient::csConfigI> config,
                                                std::shared_ptr<const collection::PrivateKeyI> userKey,
                                                std::shared_ptr<collection::DeviceKeyI> deviceKey,
                                                EditFuncs editFuncs) {
  // The callback turns one stored record into a job. It may run many times, so configuration, keys
  // and functions are copied for each job and not moved.
  return loadPending(kCloudEditingBucket, kEdit,
                     [&](const std::string& key, const std::string& value) -> Result<JobPtr> {
    auto ids = parseEditJobKey(key);
    if (!ids) return fail(ids.error());
    auto val = decodeEditJobVal(value);
    if (!val) return fail(val.error());
    // The ids are stored twice, in the key and in the value. If they differ the record cannot be
    // trusted to name the right file, and it is reported as corrupted.
    if (ids->first != val->CollID || ids->second != val->FileID) return fail("corrupted Edit job in the db");
    if (!insideFolder(val->Filepath, editDir_)) {
      // Its clean-up would delete a file outside the edit folder: the record is dropped instead.
      userLog().WithField("collID", val->CollID.UUID()).WithField("fileID", val->FileID.UUID())
          .Error("edit job with a local copy outside the edit folder is not resumed");
      return JobPtr{};
    }
    // The job resumes in its stored stage and with its stored version and hash. The trace and the
    // event queue are new, since neither is part of the record.
    return newEditJob(std::move(*val),
                      EditJobArgs{config, userKey, deviceKey, editFuncs, "load-editing-" + util::RandString(10, userID_),
                                  std::make_shared<watcher::SWatcherQueue>(0, clock_)},
                      newJobBackoff());
  });
}

// Memory is changed first because UpdateEditJob() builds the record from the job. If the
// transaction or the write fails, the new stage stays in memory and the error goes back to the
// caller.
zx::Status AsyncJobManager::UpdateJobStage(EditJob& job, JobStage jobStage) {
  job.setStage(jobStage);
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  return db_->endTransaction(*txn, UpdateEditJob(*txn, job), userID_);
}

zx::Status AsyncJobManager::UpdateJobFileVersionAndHash(EditJob& job, const Version& version, const std::string& hash) {
  job.setFileVersionAndHash(version, hash);
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  return db_->endTransaction(*txn, UpdateEditJob(*txn, job), userID_);
}

zx::Status AsyncJobManager::UpdateEditJob(JobTxn& txn, EditJob& job) {
  // A job cancelled by the user, finished or replaced has given up its record and its place in
  // the map (perhaps to a new session of the same file): what it still writes is dropped, or a
  // cancelled session would come back after a restart. Cancels take the same write transaction,
  // so this holds for the whole write.
  if (job.Cancelled()) return {};
  // The whole record is written each time, so a change of stage also stores the current version
  // and hash.
  return txn.Put(kCloudEditingBucket, editJobID(job.CollID, job.FileID), encodeEditJobVal(job.Record()));
}

zx::Status AsyncJobManager::deleteEditJob(EditJob& job) {
  // Cancelling before the transaction is asked for means that an update which gets its turn later
  // finds the job cancelled and does not write the record back.
  job.Cancel(Error(errCompletion));
  const std::string key = editJobID(job.CollID, job.FileID);
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  // The status starts as success, so if the key belongs to another session the transaction ends
  // without a change. Suppose A was cancelled by the user and B was tracked for the same file:
  // when A's run ends, the map holds B, and B's record stays.
  zx::Status st;
  // Only its own record: a session started after this one was cancelled owns the key now.
  if (jobs_.Get({kEdit, key}).get() == &job) {
    st = txn->Delete(kCloudEditingBucket, key);
    // The map entry goes only after the record has been deleted, so a failed delete leaves the job
    // visible under its key.
    if (st) jobs_.Restore({kEdit, key}, &job, nullptr);
  }
  if (auto done = db_->endTransaction(*txn, st, userID_); !done) return done;
  job.LogEntry().Info("edit job deleted");
  return {};
}

// The transaction comes before the look at the map, so the job found cannot be replaced by another
// session before it is cancelled and removed. The running session function learns of the cancel
// through its context.
zx::Status AsyncJobManager::CancelAEditJob(const ID& collID, const ID& fileID) {
  const std::string key = editJobID(collID, fileID);
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  auto entry = jobs_.Get({kEdit, key});
  // An unknown job counts as success with a warning, so cancelling twice, or just after the
  // session ended, does no harm.
  if (!entry) {
    userLog().WithField("collID", collID.UUID()).WithField("fileID", fileID.UUID()).Warn("job not found");
    return db_->endTransaction(*txn, {}, userID_);
  }
  auto job = std::dynamic_pointer_cast<EditJob>(entry);
  if (!job) return db_->endTransaction(*txn, fail("invalid edit job"), userID_);
  job->Cancel(Error(errCanceledByUser));
  if (auto st = txn->Delete(kCloudEditingBucket, key); !st) return db_->endTransaction(*txn, st, userID_);
  jobs_.Restore({kEdit, key}, job.get(), nullptr);
  userLog().WithField("collID", collID.UUID()).WithField("fileID", fileID.UUID()).Info("edit job canceled");
  return db_->endTransaction(*txn, {}, userID_);
}

Result<EditSession> AsyncJobManager::GetEditSession(const ID& collID, const ID& fileID) const {
  auto entry = jobs_.Get({kEdit, editJobID(collID, fileID)});
  // The answer comes from the job map alone, despite the wording of the status: a session that is
  // not loaded gives the same reply as one that does not exist.
  if (!entry) return EditSession{"NOT_IN_DB"};
  auto job = std::dynamic_pointer_cast<EditJob>(entry);
  if (!job) return fail("invalid Edit job");
  return EditSession{JobStageName(job->Stage())};
}

std::optional<std::vector<ActiveEditJob>> AsyncJobManager::ListActiveEditJobs() const {
  // Stays empty until the first edit job is found, so callers get no value at all when there are
  // none, and not an empty vector.
  std::optional<std::vector<ActiveEditJob>> out;
  for (const auto& [key, entry] : jobs_.Snapshot()) {
    if (key.kind != kEdit) continue;
    auto job = std::dynamic_pointer_cast<EditJob>(entry);
    if (!job) continue;
    if (!out) out.emplace();
    out->push_back(ActiveEditJob{job->CollID.URLEncode(), job->FileID.URLEncode(), pfs::Base(job->Filepath),
                                 job->FileVersion().String(), JobStageName(job->Stage())});
  }
  return out;
}

// Asks the server for the parent of each file being edited in the given collection, because the
// job itself does not keep a parent id. The first match ends the search, and a failed fetch ends
// it with an error, as the remaining answer would be uncertain.
Result<bool> AsyncJobManager::HasActiveEditJobsV1(const ID& dirID, csclient::CSClientI& ws,
                                                  const collection::CollectionI& defaultCollectionI) const {
  for (const auto& [key, entry] : jobs_.Snapshot()) {
    if (key.kind != kEdit) continue;
    auto job = std::dynamic_pointer_cast<EditJob>(entry);
    if (!job || job->CollID != defaultCollectionI.GetID()) continue;
    auto file = csclient::FetchFile(ws, defaultCollectionI, job->FileID);
    if (!file) return fail(file.error());
    if (collection::ToID(file->parent_id()) == dirID) return true;
  }
  return false;
}

// One attempt at a session. It either puts the job back in the queue, leaves it for someone else
// to finish, or falls through to the end, where the outcome is reported and the job deleted.
void AsyncJobManager::runEditJob(const std::shared_ptr<EditJob>& job) {
  job->LogEntry().Info("processing an edit job");
  if (job->Status() != pb::AsyncJob_Status_HARD_FAILED) job->SetStatus(pb::AsyncJob_Status_IN_PROGRESS);
  auto ws = newWSFunc_ ? newWSFunc_() : Result<std::shared_ptr<csclient::CSClientI>>(fail("no server client"));
  if (!ws) {
    // The session never started: no attempt is counted against it and nothing is reported.
    job->SetStatus(pb::AsyncJob_Status_QUEUED);
    job->SetErr(ws.error());
    requeueJob(job);
    return;
  }
  zx::Status result = job->runEditFunc ? job->runEditFunc(*job, **ws, *this) : fail("no edit function");
  (*ws)->Stop();
  if (!result) {
    // The text is searched for because the session function may have wrapped the error. The job
    // that replaced this one already owns the record and the map entry, so nothing is reported or
    // deleted here.
    if (result.error().message().find(errCancelCtxOverhangSession.text) != std::string::npos) {
      job->LogEntry().Info("overhang edit session canceled");
      return;
    }
    job->SetErr(result.error());
    // A manager that is going away leaves the record to the next start.
    if (ctx_.done()) return;
    if (auto st = checkHardFailAndHandle(*job, result.error()); !st) {
      job->LogEntry().WithError(st.error()).Error("failed to handle hard-fail edit job");
      return;
    }
    // A limit of zero or less is treated as one attempt. With a limit of 3, retry counts 0 and 1
    // go back to the queue and count 2 gives up.
    const std::int64_t maxRetries = std::max<std::int64_t>(config_.MaxJobRetries, 1);
    if (job->RetryCount() < maxRetries - 1) {
      job->SetStatus(pb::AsyncJob_Status_QUEUED);
      requeueJob(job);
      return;
    }
    // The check only chooses a log line. Whether the local copy exists or not, the job goes on to
    // be deleted below.
    if (auto exists = osutil::Exists(job->Filepath); exists && *exists)
      job->LogEntry().Info("temp file still exists, not requeuing hard-fail job");
    job->LogEntry().Info("max retries hit, giving up on retrying the job");
  }
  // Reached after a success and after the last retry. A job whose status is HARD_FAILED at this
  // point gets no COMPLETED report on top.
  if (job->Status() != pb::AsyncJob_Status_HARD_FAILED) queueAsyncJobNotification(*job, pb::AsyncJob_Status_COMPLETED);
  if (auto st = deleteEditJob(*job); !st) job->LogEntry().WithError(st.error()).Error("failed to delete edit job from db");
}

// Reports a failed attempt and settles the stage. An error is hard if its text contains "Hard
// Fail" or if no retry is left: with a limit of 3, an ordinary error at count 0 or 1 sends FAILED,
// and at count 2 it is handled as hard.
zx::Status AsyncJobManager::checkHardFailAndHandle(EditJob& job, const Error& err) {
  const std::int64_t maxRetries = std::max<std::int64_t>(config_.MaxJobRetries, 1);
  const bool hard = err.message().find("Hard Fail") != std::string::npos;
  if (!hard && job.RetryCount() < maxRetries - 1) {
    queueAsyncJobNotification(job, pb::AsyncJob_Status_FAILED);
    return {};
  }
  // A hard error does not stop the retries in runEditJob(), so the same job can come here again.
  // The flag keeps the hard failure from being reported more than once.
  if (!job.notifiedHardFail) {
    queueAsyncJobNotification(job, pb::AsyncJob_Status_HARD_FAILED);
    job.notifiedHardFail = true;
  }
  // The job is moved to the Upload stage and the change is stored. From then on a new session for
  // the file is refused with the busy message instead of taking over the local copy, and a restart
  // resumes in that stage.
  if (job.Stage() == JobStage::Upload) return {};
  return UpdateJobStage(job, JobStage::Upload);
}

}  // namespace zx::asyncjob
