#pragma once

// Cloud-file jobs: a new file ("UPLOAD") or a new version ("UPDATE") that the cloud-files
// provider saw in its sync root, sent to the server in the background. Success is reported as
// an AsyncJob; a failure as a HARD_FAILED cloud event, without retry. The stored record only
// marks a job as tracked: a restart drops unfinished cloud-file jobs.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/asyncjob/job.hpp"
#include "drive/filesync_daemon/asyncjob/progress.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::csclient {
class CSClientI;
struct callOptions;
using CallOption = std::function<void(callOptions&)>;
}  // namespace zx::csclient

namespace zx::asyncjob {

using collection::ID;
using collection::Version;

// "UPLOAD" or "UPDATE".
using CloudFileOp = std::string;
inline constexpr std::string_view kCloudFileOpUpload = "UPLOAD";
inline constexpr std::string_view kCloudFileOpUpdate = "UPDATE";

inline constexpr std::string_view kUploadCloudFileJobBucket = "uploadCloudFileJob";
inline constexpr std::string_view kUpdateCloudFileJobBucket = "updateCloudFileJob";

using UploadCloudFileFunc = std::function<Status(
    const Cancellable& cancel, const ID& collID, const ID& dirID, const ID& fileID, const Version& fileVersion,
    csclient::CSClientI& ws, const std::string& filePath, const std::string& trace,
    const std::string& lastModificationDate, collection::ProgressBar* bar,
    const std::vector<csclient::CallOption>& opts)>;
using UpdateCloudFileFunc = std::function<Status(
    const Cancellable& cancel, const ID& collID, const ID& fileID, const Version& fileVersion,
    csclient::CSClientI& ws, const std::string& filePath, const std::string& trace,
    const std::string& lastModificationDate, collection::ProgressBar* bar, const logging::Entry& logEntry,
    const std::vector<csclient::CallOption>& opts)>;

struct cloudFileOption {
  UploadCloudFileFunc uploadCloudFileFunc;
  UpdateCloudFileFunc updateCloudFileFunc;
};
using CloudFileOptionFunc = std::function<void(cloudFileOption&)>;
CloudFileOptionFunc WithUploadJobFields(UploadCloudFileFunc f);
CloudFileOptionFunc WithUpdateJobFields(UpdateCloudFileFunc f);

// "UPLOAD*<coll uuid>*<file uuid>"; an op other than "UPLOAD" and "UPDATE" is refused.
Result<std::string> getcloudFileJobID(const ID& collID, const ID& fileID, std::string_view fileOp);
// The options under which the body's server requests carry the provider's request id; none
// for an empty id; an error for one that is not UUID text.
Result<std::vector<csclient::CallOption>> cloudFileJobCallOptions(const std::string& requestID);
// Whether a failure is a name taken on the server, whose existing entry the provider is told.
bool shouldFetchServerEntryInfoForHardFailCRUD(const Error& err);

// The stored record, under the job id in the op's bucket.
struct cloudFileJobVal {
  ID CollID;
  ID DirID;
  ID FileID;
  Version FileVersion;
  std::string CloudFileOp;  // a CloudFileOp
  std::string FilePath;
  std::string LastModificationDate;
  std::string RequestID;
};

// One job as "/cloud/file/status" lists it (keys in this order).
struct ActiveCloudFileJob {
  std::string CollID;       // "coll_id", UUID text
  std::string DirID;        // "dir_id"
  std::string FileID;       // "entry_id"
  std::string FileVersion;  // "file_version", standard base64
  std::string FilePath;
  std::string Status;
  std::string CloudFileOp;  // a CloudFileOp
  std::string RequestID;
  double Percentage = 0;  // 0 to 100
  std::string LastModificationDate;
  std::string UserID;
  std::string Trace;
};
void to_json(nlohmann::ordered_json& j, const ActiveCloudFileJob& a);

class cloudFileJob final : public jobBase {
 public:
  cloudFileJob(cloudFileJobVal val, cloudFileOption bodies, std::string trace, util::Backoff retryTime,
               std::uint32_t maxRetry, std::string userID, const Context& parentCtx);

  logging::Entry LogEntry() const override;

  const ID& CollID() const { return val_.CollID; }
  const ID& DirID() const { return val_.DirID; }
  const ID& FileID() const { return val_.FileID; }
  const Version& FileVersion() const { return val_.FileVersion; }
  const CloudFileOp& GetCloudFileOp() const { return val_.CloudFileOp; }
  const std::string& FilePath() const { return val_.FilePath; }
  const std::string& LastModificationDate() const { return val_.LastModificationDate; }
  const cloudFileOption& Bodies() const { return bodies_; }
  std::shared_ptr<SilentProgress> Bar() const { return bar_.load(); }

 private:
  void onReset() override { bar_.store(std::make_shared<SilentProgress>()); }

  const cloudFileJobVal val_;
  const cloudFileOption bodies_;
  std::atomic<std::shared_ptr<SilentProgress>> bar_;
};

}  // namespace zx::asyncjob
