// The organisation-export jobs of the user's jobs manager: start, cancel, delete and progress.

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/winpath.hpp"

#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/ediscovery/jobconfig.hpp"
#include "drive/filesync_daemon/ediscovery/jobs_manager.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "platform/fs/fs.hpp"

namespace zx::daemon {
namespace {

using collection::ID;

// The user ids of the "users" values: each a JSON object with "user_id", or else every value
// taken as a user id itself.
std::vector<std::string> unmarshallUsers(const std::vector<std::string>& users, std::string_view doas) {
  std::vector<std::string> ids;
  for (const auto& u : users) {
    auto parsed = nlohmann::json::parse(u, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("user_id") || !parsed["user_id"].is_string()) {
      logging::UserField(doas).Info(fmt::format("failed to unmarshall {}, {}", u, "not an ExportUser object"));
      return users;
    }
    ids.push_back(parsed["user_id"].get<std::string>());
  }
  return ids;
}

// The configuration outlives every job of the daemon.
std::shared_ptr<const ediscovery::jobsManagerConfig> jobsConfig(Env& env) {
  return {&env.Config(), [](const util::ConfigI*) {}};
}

// "uid", "exportid" (as UUID text), the user and its jobs manager: the fields of cancel, delete
// and progress.
struct exportTarget {
  ID exportID;
  std::shared_ptr<ediscovery::JobsManager> manager;
};
std::expected<exportTarget, HandlerError> readExportTarget(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto text = extractNonEmptyString(r, "exportid");
  if (!text) return badRequest(text.error());
  auto exportID = collection::UUIDToID(*text);
  if (!exportID) return badRequest(exportID.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  auto manager = (*user)->JobsManager();
  if (!manager) return asIs(manager.error());
  return exportTarget{*exportID, std::move(*manager)};
}

// The export writes the organisation's data into the drop folder: the caller names one that is
// already there, and one the export does not reach through a link.
Status checkDropDir(std::string_view dropDir) {
  if (!winpath::is_abs(dropDir) && !dropDir.starts_with('/'))
    return fail(fmt::format("dropdir {} is not an absolute path", dropDir));
  auto info = platform::fs::Lstat(dropDir);
  if (!info) return fail(fmt::format("dropdir {} is not an existing folder", dropDir));
  if (info->is_symlink) return fail(fmt::format("dropdir {} is a link, not a folder", dropDir));
  if (!info->is_dir) return fail(fmt::format("dropdir {} is not a folder", dropDir));
  return {};
}

}  // namespace

HandlerResult startExportHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  ediscovery::DataDropJobConfig job;
  auto dropDir = extractNonEmptyString(r, "dropdir");
  if (!dropDir) return badRequest(dropDir.error());
  if (auto st = checkDropDir(*dropDir); !st) return badRequest(st.error());
  job.DropDir = *dropDir;
  auto exportText = extractNonEmptyString(r, "exportid");
  if (!exportText) return badRequest(exportText.error());
  for (auto [key, field] : {std::pair{"include_files", &job.IncludeFiles}, {"include_emails", &job.IncludeEmails},
                            {"include_logs", &job.IncludeLogs}, {"include_org_acl_report", &job.IncludeACLReport}}) {
    auto flag = extractBool(r, key);
    if (!flag) return badRequest(flag.error());
    *field = *flag;
  }
  auto allVersions = extractBool(r, "include_all_versions");
  if (!allVersions) logging::UserField(*uid).Warn("missing include_all_versions flag - defaulting to true");
  job.IncludeAllVersions = allVersions.value_or(true);
  auto siem = extractNonEmptyString(r, "siem_server_address");
  auto exportID = collection::UUIDToID(*exportText);
  if (!exportID) return badRequest(exportID.error());
  job.ID = *exportID;
  if (const auto* values = r.Values("users")) {
    for (const auto& v : *values)
      if (auto st = CheckBadUserInput(v); !st) return badRequest(st.error());
    logging::UserField(*uid).Info(fmt::format("here is the form key [{}]", fmt::join(*values, " ")));
  }
  auto users = extractNonEmptyLowerCaseUIDList(r, "users");
  if (!users) return badRequest(users.error());
  job.Users = unmarshallUsers(*users, *uid);
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  auto manager = (*user)->JobsManager();
  if (!manager) return asIs(manager.error());
  auto from = extractNonEmptyString(r, "from");
  if (!from) return badRequest(from.error());
  auto until = extractNonEmptyString(r, "until");
  if (!until) return badRequest(until.error());
  job.Start = *from;
  job.End = *until;
  if (siem) job.SiemServerAddress = *siem;
  logging::UserField(*uid).Info(
      fmt::format("exportid: {}, dropDir: {}, users: [{}]", job.ID.String(), job.DropDir, fmt::join(job.Users, " ")));
  if (auto st = (*manager)->AddJob(jobsConfig(env), job); !st) return asIs(st.error());
  return textResponse{"OK"};
}

HandlerResult cancelExportHandler(Request& r, Env& env) {
  auto t = readExportTarget(r, env);
  if (!t) return std::unexpected(t.error());
  if (auto st = t->manager->CancelJob(t->exportID); !st) return asIs(st.error());
  return textResponse{"OK"};
}

HandlerResult deleteExportHandler(Request& r, Env& env) {
  auto t = readExportTarget(r, env);
  if (!t) return std::unexpected(t.error());
  if (auto st = t->manager->DeleteJob(t->exportID); !st) return asIs(st.error());
  return textResponse{"OK"};
}

HandlerResult exportProgressHandler(Request& r, Env& env) {
  auto t = readExportTarget(r, env);
  if (!t) return std::unexpected(t.error());
  auto progress = t->manager->JobProgress(t->exportID);
  if (!progress) return asIs(progress.error());
  return jsonResponse(nlohmann::ordered_json{{"num_done", progress->NumDone}, {"total_files", progress->TotalFiles}});
}

}  // namespace zx::daemon
