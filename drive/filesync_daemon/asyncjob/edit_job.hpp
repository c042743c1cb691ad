#pragma once

// Edit jobs: one edit-in-place session of one server file, kept in the bucket "cloudEditing"
// under "b64url(coll)*b64url(file)" so that it resumes in its stage after a restart. What each
// stage does is the job's run function (the edit session); this is the job, its record and
// the manager's operations on it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/asyncjob/job.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/watcher/swatcher.hpp"

namespace zx::collection {
class DeviceKeyI;
class PrivateKeyI;
}  // namespace zx::collection

namespace zx::csclient {
class CSClientI;
class csConfigI;
}  // namespace zx::csclient

namespace zx::asyncjob {

using collection::ID;
using collection::Version;

class AsyncJobManager;
class EditJob;

inline constexpr std::string_view kCloudEditingBucket = "cloudEditing";

// The stage is stored as its number.
enum class JobStage : int {
  Edit = 0,     // the file is open in its application; saves are uploaded
  Upload = 1,   // the session is over: a last upload, then clean-up
  Prepare = 2,  // the file is still to be fetched, locked and opened
};
// "Edit", "Upload", "Prepare"; another number as its digits.
std::string JobStageName(JobStage stage);

inline constexpr ErrorKind errReachedMaxEditJob{"Reached max number of running edit jobs"};
// The causes with which an edit job's context ends.
inline constexpr ErrorKind errCancelCtxOverhangSession{"cancel_overhang_session"};
inline constexpr ErrorKind errCanceledByUser{"canceled_by_user"};
inline constexpr ErrorKind errCompletion{"completion"};

// The stored record, fields in this order.
struct EditJobVal {
  std::string RequestID;
  ID CollID;
  ID FileID;
  ID ParentID;  // always zero
  Version FileVersion;
  std::string LastUpdatedHash;
  JobStage Stage = JobStage::Prepare;
  std::string Filepath;
  bool InSharedColl = false;
};

// One stage's work: (job, the run's server client, the manager).
using RunEditFn = std::function<Status(EditJob& job, csclient::CSClientI& ws, AsyncJobManager& agm)>;
using OpenFileFn = std::function<Status(const std::string& path)>;
using WatchFileFn = std::function<Status(watcher::SWatcher& swatcher)>;

struct EditFuncs {
  OpenFileFn OpenAndWatchFileFunc;  // opens the local copy in the user's default application
  RunEditFn RunEditFunc;
  WatchFileFn WatchFileFunc;
  collection::GetCollFunc GetColl;  // the user's collection lookup
};

// "b64url(coll)*b64url(file)", 49 characters.
std::string editJobID(const ID& collID, const ID& fileID);
// The two ids of a key: "corrupted key: " and the key unless it has exactly two parts.
Result<std::pair<ID, ID>> parseEditJobKey(std::string_view key);

// A session's state as the local interface asks it: its stage, or "NOT_IN_DB".
struct EditSession {
  std::string Status;
};
void to_json(nlohmann::json& j, const EditSession& s);

// One live session as the local interface lists it.
struct ActiveEditJob {
  std::string CollID;       // "coll_id", base64url
  std::string FileID;       // "file_id", base64url
  std::string FileName;     // "file_name", the last element of the local copy's path
  std::string FileVersion;  // "file_version", standard base64
  std::string JobStage;     // "job_stage"
};
void to_json(nlohmann::ordered_json& j, const ActiveEditJob& a);

// What an edit job is made of besides its record.
struct EditJobArgs {
  std::shared_ptr<const csclient::csConfigI> Config;
  std::shared_ptr<const collection::PrivateKeyI> UserKey;
  std::shared_ptr<collection::DeviceKeyI> DeviceKey;
  EditFuncs Funcs;
  std::string Trace;
  std::shared_ptr<watcher::SWatcherQueue> SwatcherEventChan;  // a hand-over queue
  std::mutex* MutexHandleExe = nullptr;
  Clock::duration CheckFileClosedInterval{};
};

class EditJob final : public jobBase {
 public:
  EditJob(EditJobVal val, EditJobArgs args, util::Backoff retryTime, std::uint32_t maxRetry, std::string userID,
          const Context& parentCtx);

  logging::Entry LogEntry() const override;
  // Also gives the job a new event queue and a new watcher bound to its new context.
  void Reset(const Context& parentCtx) override;

  // Fixed for the job's life.
  const ID CollID;
  const ID FileID;
  const std::string Filepath;
  const bool InSharedColl;
  const std::shared_ptr<const csclient::csConfigI> Config;
  const std::shared_ptr<const collection::PrivateKeyI> UserKey;
  const std::shared_ptr<collection::DeviceKeyI> DeviceKey;
  const OpenFileFn OpenFileWithDefaultAppFunc;
  const RunEditFn runEditFunc;
  const WatchFileFn WatchFileFunc;
  const collection::GetCollFunc GetColl;

  // Changed by the job's own task, read by listings.
  JobStage Stage() const;
  Version FileVersion() const;
  std::string LastUpdatedHash() const;
  // The watcher of the current attempt and the queue it delivers on; a reset replaces both.
  std::shared_ptr<watcher::SWatcher> FileWatcher() const;
  std::shared_ptr<watcher::SWatcherQueue> SwatcherEventChan() const;
  EditJobVal Record() const;

  // Whether HARD_FAILED was reported for this job object; its own task's.
  bool notifiedHardFail = false;

 private:
  friend class AsyncJobManager;
  void setStage(JobStage stage);
  void setFileVersionAndHash(const Version& version, std::string hash);
  std::shared_ptr<watcher::SWatcher> newWatcher(const Context& ctx, std::shared_ptr<watcher::SWatcherQueue> out) const;

  const std::string requestID_;
  std::mutex* const mutexHandleExe_;
  const Clock::duration checkFileClosedInterval_;

  mutable std::mutex mu_;  // guards what follows
  JobStage stage_;
  Version fileVersion_;
  std::string lastUpdatedHash_;
  std::shared_ptr<watcher::SWatcherQueue> events_;
  std::shared_ptr<watcher::SWatcher> watcher_;
};

}  // namespace zx::asyncjob
