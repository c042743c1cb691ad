/*
 * Tracks renames of collections in the manager's job map, one job for each pair of collection id
 * and new name. TrackCollectionRename() adds the job, callers find it again by the same pair, and
 * ReportCollectionRename() sends the outcome and removes it. The map key is built by one function
 * for adding, finding and removing, so these always agree. Nothing here writes to the database.
 */
#include "drive/filesync_daemon/asyncjob/collection_rename_job.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/asyncjob/schema.hpp"
#include "proto/async_job.pb.h"

namespace zx::asyncjob {

namespace pb = ::filesync_daemon;

namespace {
constexpr JobType kCollectionRename = pb::AsyncJob_Type_COLLECTION_RENAME;
}

// Standard base64 has no "_" in its alphabet, so the first underscore ends the id and a name that
// contains underscores cannot run into another key. Renaming one collection to "A" and to "B"
// gives two keys.
std::string collectionRenameJobKey(const ID& collID, const std::string& newName) {
  return fmt::format("{}_{}", collID.String(), newName);
}

CollectionRenameJob::CollectionRenameJob(ID linkedCollectionID, ID linkID, std::string newName, std::string oldName,
                                         std::string userID, std::string trace, std::string requestID,
                                         const Context& parentCtx)
    : jobBase(kCollectionRename, std::move(requestID), std::move(userID), std::move(trace),
              util::Backoff(Clock::duration::zero(), Clock::duration::zero(), parentCtx.clock()), 0, parentCtx),
      linkedCollectionID_(linkedCollectionID),
      linkID_(linkID),
      newName_(std::move(newName)),
      oldName_(std::move(oldName)) {
  // The job counts as in progress from its construction, since no later step here moves it out of
  // a queued state.
  SetStatus(pb::AsyncJob_Status_IN_PROGRESS);
}

logging::Entry CollectionRenameJob::LogEntry() const {
  return logging::UserField(UserID())
      .WithField("jobType", AsyncJobTypeName(Type()))
      .WithField("linkedCollectionID", linkedCollectionID_.UUID())
      .WithField("eID", linkID_.UUID())
      .WithField("requestID", RequestID())
      .WithField("trace", Trace())
      .WithField("newName", newName_)
      .WithField("oldName", oldName_);
}

Result<std::shared_ptr<CollectionRenameJob>> AsyncJobManager::TrackCollectionRename(
    const ID& linkedCollectionID, const ID& linkID, const std::string& newName, const std::string& oldName,
    const std::string& userID, const std::string& trace, const std::string& requestID) {
  const JobKey key{kCollectionRename, collectionRenameJobKey(linkedCollectionID, newName)};
  auto job = std::make_shared<CollectionRenameJob>(linkedCollectionID, linkID, newName, oldName, userID, trace,
                                                   requestID, ctx_);
  // The request id is no part of the key: a second request for the same collection and name fails
  // even under another id, and the first job stays as it was.
  if (!jobs_.StoreIfAbsent(key, job)) return fail("collectionRename job already exists");
  return job;
}

bool AsyncJobManager::HasCollectionRenameJob(const ID& collID, const std::string& newName) const {
  return jobs_.Get({kCollectionRename, collectionRenameJobKey(collID, newName)}) != nullptr;
}

Result<std::shared_ptr<CollectionRenameJob>> AsyncJobManager::GetCollectionRenameJob(const ID& collID,
                                                                                     const std::string& newName) const {
  auto job = jobs_.Get({kCollectionRename, collectionRenameJobKey(collID, newName)});
  if (!job) return fail("collectionRename job not found");
  auto rename = std::dynamic_pointer_cast<CollectionRenameJob>(job);
  if (!rename) return fail("job is expected to be a CollectionRenameJob");
  return rename;
}

void AsyncJobManager::ReportCollectionRename(const std::shared_ptr<CollectionRenameJob>& job,
                                             const std::optional<Error>& err) {
  // The error is set before the notification is queued, so that the FAILED report can carry its
  // text. The job is removed last, after which the same rename can be tracked again.
  if (err) {
    job->SetErr(*err);
    queueAsyncJobNotification(*job, pb::AsyncJob_Status_FAILED);
  } else {
    queueAsyncJobNotification(*job, pb::AsyncJob_Status_COMPLETED);
  }
  DeleteCollectionRenameJob(job->LinkedCollectionID(), job->NewName());
}

void AsyncJobManager::DeleteCollectionRenameJob(const ID& collID, const std::string& newName) {
  jobs_.Remove({kCollectionRename, collectionRenameJobKey(collID, newName)});
}

}  // namespace zx::asyncjob
