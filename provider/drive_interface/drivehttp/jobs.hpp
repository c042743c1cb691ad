#pragma once

// The drive client's active upload and update jobs of a user, and their cancellation.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/uuid.hpp"
#include "provider/drive_interface/drivehttp/requests.hpp"
#include "provider/drive_interface/drivehttp/transport.hpp"

namespace zx::skyfold::drivehttp {

// One active cloud-file job as "/cloud/file/status" lists it.
struct FileJobStatus {
  std::string CollID;       // "coll_id", UUID text
  std::string FileID;       // "entry_id", UUID text
  std::string FileVersion;  // "file_version", standard base64
  std::string FilePath;     // "file_path"
  std::string Status;       // "status"
  std::string CloudFileOp;  // "cloud_file_op"
  std::string RequestID;    // "request_id"
  double Percentage = 0;    // "percentage"
  std::string LastModificationDate;  // "last_modification_date"
  std::uint32_t MaxRetry = 0;        // "max_retry"
  std::string UserID;                // "user_id"
  std::string Trace;                 // "trace"
  std::optional<std::string> DirID;  // "dir_id", may be null
};

struct ActiveFileJobs {
  std::vector<FileJobStatus> UploadJobs;
  std::vector<FileJobStatus> UpdateJobs;
};

struct ActiveFileJobKey {
  zx::uuid::Bytes CollUUID{};
  zx::uuid::Bytes FileUUID{};
  friend auto operator<=>(const ActiveFileJobKey&, const ActiveFileJobKey&) = default;
};

struct ActiveFileJobOp {
  std::string Op;  // "UPLOAD" or "UPDATE"
  std::string Status;
  friend bool operator==(const ActiveFileJobOp&, const ActiveFileJobOp&) = default;
};

Status SendCancelRequest(const Context& ctx, const CancelFileRequest& request, std::string_view address,
                         const CallHTTPFunc& call);

// The jobs of one operation, "UPLOAD" or "UPDATE".
Result<std::vector<FileJobStatus>> getFileJobStatus(const Context& ctx, std::string_view operation,
                                                    std::string_view address, std::string_view userID,
                                                    const CallHTTPEndByteFunc& call);
Result<ActiveFileJobs> GetAllActiveFileJobs(const Context& ctx, std::string_view address, std::string_view userID,
                                            const CallHTTPEndByteFunc& call);
// Every active job by its file; an update job replaces an upload job of the same file.
Result<std::map<ActiveFileJobKey, ActiveFileJobOp>> BuildActiveCloudJobsMap(const Context& ctx,
                                                                             std::string_view address,
                                                                             std::string_view userID,
                                                                             const CallHTTPEndByteFunc& call);

// The list of a "/cloud/file/status" body; "null" is no jobs.
Result<std::vector<FileJobStatus>> DecodeFileJobStatusList(std::string_view body);

}  // namespace zx::skyfold::drivehttp
