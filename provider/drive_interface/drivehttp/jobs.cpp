#include "provider/drive_interface/drivehttp/jobs.hpp"

#include <fmt/format.h>

#include <limits>

#include "provider/drive_interface/drivehttp/form.hpp"
#include "provider/drive_interface/drivehttp/json_list.hpp"
#include "provider/drive_interface/drivetype/json_decode.hpp"

namespace zx::skyfold::drivehttp {

namespace {

namespace json = drivetype::json;

constexpr std::string_view kStatusRoute = "/cloud/file/status";

Status decodeJob(const nlohmann::json& value, FileJobStatus& job) {
  if (auto ok = json::RequireObject(value, "FileJobStatus"); !ok) return ok;
  std::uint64_t maxRetry = 0;
  for (auto st : {json::Text(value, "coll_id", job.CollID), json::Text(value, "entry_id", job.FileID),
                  json::Text(value, "file_version", job.FileVersion), json::Text(value, "file_path", job.FilePath),
                  json::Text(value, "status", job.Status), json::Text(value, "cloud_file_op", job.CloudFileOp),
                  json::Text(value, "request_id", job.RequestID),
                  json::Text(value, "last_modification_date", job.LastModificationDate),
                  json::Unsigned(value, "max_retry", maxRetry), json::Text(value, "user_id", job.UserID),
                  json::Text(value, "trace", job.Trace)}) {
    if (!st) return st;
  }
  if (maxRetry > std::numeric_limits<std::uint32_t>::max()) return fail("json: max_retry overflows uint32");
  job.MaxRetry = static_cast<std::uint32_t>(maxRetry);
  if (const auto* p = json::Member(value, "percentage")) {
    if (!p->is_number()) return fail("json: cannot unmarshal percentage of type " + std::string(p->type_name()));
    job.Percentage = p->get<double>();
  }
  if (json::Member(value, "dir_id") != nullptr) {
    std::string dir;
    if (auto st = json::Text(value, "dir_id", dir); !st) return st;
    job.DirID = std::move(dir);
  }
  return {};
}

Result<zx::uuid::Bytes> parseJobID(const std::string& text, std::string_view what) {
  auto id = uuid::parse(text);
  if (!id) return std::unexpected(id.error().wrap_as(fmt::format("Invalid {} ID in active job: {}", what, text)));
  return *id;
}

}  // namespace

Result<std::vector<FileJobStatus>> DecodeFileJobStatusList(std::string_view body) {
  return DecodeJSONList<FileJobStatus>(body, decodeJob);
}

Status SendCancelRequest(const Context& ctx, const CancelFileRequest& request, std::string_view address,
                         const CallHTTPFunc& call) {
  const Form form = {{"uid", request.UserID},
                     {"collUUID", UUIDText(request.CollUUID)},
                     {"fileUUID", UUIDText(request.FileUUID)},
                     {"file_op", request.FileOp}};
  return call(ctx, form, address, "/cloud/file/cancel");
}

Result<std::vector<FileJobStatus>> getFileJobStatus(const Context& ctx, std::string_view operation,
                                                    std::string_view address, std::string_view userID,
                                                    const CallHTTPEndByteFunc& call) {
  if (operation != "UPDATE" && operation != "UPLOAD") return fail(fmt::format("invalid file operation: {}", operation));
  const Form form = {{"uid", std::string(userID)}, {"file_op", std::string(operation)}};
  auto body = call(ctx, form, address, kStatusRoute);
  if (!body) return std::unexpected(body.error().wrap(fmt::format("failed to call http endpoint: {}", kStatusRoute)));
  auto jobs = DecodeFileJobStatusList(*body);
  if (!jobs) return std::unexpected(jobs.error().wrap("failed to unmarshal response"));
  return jobs;
}

Result<ActiveFileJobs> GetAllActiveFileJobs(const Context& ctx, std::string_view address, std::string_view userID,
                                            const CallHTTPEndByteFunc& call) {
  auto uploads = getFileJobStatus(ctx, "UPLOAD", address, userID, call);
  if (!uploads) return std::unexpected(uploads.error().wrap("fetch upload job status"));
  auto updates = getFileJobStatus(ctx, "UPDATE", address, userID, call);
  if (!updates) return std::unexpected(updates.error().wrap("failed to fetch update job status"));
  return ActiveFileJobs{std::move(*uploads), std::move(*updates)};
}

Result<std::map<ActiveFileJobKey, ActiveFileJobOp>> BuildActiveCloudJobsMap(const Context& ctx,
                                                                             std::string_view address,
                                                                             std::string_view userID,
                                                                             const CallHTTPEndByteFunc& call) {
  auto all = GetAllActiveFileJobs(ctx, address, userID, call);
  if (!all) return std::unexpected(all.error().wrap("failed to get all active cloud file jobs"));
  std::map<ActiveFileJobKey, ActiveFileJobOp> jobs;
  auto add = [&](const std::vector<FileJobStatus>& list, const std::string& op) -> Status {
    for (const auto& job : list) {
      auto coll = parseJobID(job.CollID, "coll");
      if (!coll) return std::unexpected(coll.error());
      auto file = parseJobID(job.FileID, "file");
      if (!file) return std::unexpected(file.error());
      jobs[ActiveFileJobKey{*coll, *file}] = ActiveFileJobOp{op, job.Status};
    }
    return {};
  };
  if (auto st = add(all->UploadJobs, "UPLOAD"); !st) return std::unexpected(st.error());
  if (auto st = add(all->UpdateJobs, "UPDATE"); !st) return std::unexpected(st.error());
  return jobs;
}

}  // namespace zx::skyfold::drivehttp
