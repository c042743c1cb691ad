// Edit-in-place sessions: a cloud file copied to the edit folder, opened in the user's desktop
// editor and uploaded again when saved, run by the user's job manager; and the check of the
// handle-listing tool that watching the editor needs.

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/filesync/cloud_edit.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "drive/filesync_daemon/watcher/editors.hpp"
#include "drive/filesync_daemon/watcher/swatcher.hpp"
#include "platform/fs/paths.hpp"

namespace zx::daemon {
namespace {

using collection::ID;

// The copy is written under the edit folder by this name: it must not name another folder.
Status checkSingleComponent(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos || name == "." ||
      name == "..")
    return fail("filename must be a single path component");
  return {};
}

// "uid" (400), then the user, "collid" and "fileid", all as is: the fields of status and clear.
struct editTarget {
  std::shared_ptr<cached::FilesyncUser> user;
  ID collID, fileID;
};
std::expected<editTarget, HandlerError> readEditTarget(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  auto collID = extractID(r, "collid");
  if (!collID) return asIs(collID.error());
  auto fileID = extractID(r, "fileid");
  if (!fileID) return asIs(fileID.error());
  return editTarget{std::move(u->user), *collID, *fileID};
}

}  // namespace

HandlerResult editSessionStart(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto fileID = extractID(r, "fileid");
  if (!fileID) return badRequest(fileID.error());
  auto fileName = extractNonEmptyString(r, "filename");
  if (!fileName) return badRequest(fileName.error());
  if (auto st = checkSingleComponent(*fileName); !st) return badRequest(st.error());
  const std::string requestID(r.Value("request_id"));

  const std::string trace = "editing-" + util::RandString(5, u->uid);
  if (auto st = watcher::CheckDefaultAppRequirement(*fileName, trace, u->uid); !st) return badRequest(st.error());
  if (auto st = watcher::tryOpenDefaultAppSilently(watcher::Ext(*fileName)); !st)
    logging::UserField(u->uid).Error(fmt::format("failed to try open default app silently: {}", st.error().message()));

  auto keys = keysOf(env, u->uid);
  if (!keys) return std::unexpected(keys.error());

  const std::string copyPath = platform::fs::Join(
      platform::fs::Join(platform::fs::Join(platform::fs::Join(env.Config().EditDir(), u->uid), collID->String()),
                         fileID->String()),
      *fileName);
  auto events = std::make_shared<watcher::SWatcherQueue>(0);
  if (auto st = u->user->TrackEditJob(u->user->CSConfig(), keys->userKey, keys->deviceKey, *collID, *fileID, copyPath,
                                      filesync::NewEditFuncs(collectionsOf(u->user)), trace, std::move(events),
                                      requestID);
      !st)
    return asIs(st.error());
  return textResponse{"OK"};
}

HandlerResult editSessionStatus(Request& r, Env& env) {
  auto t = readEditTarget(r, env);
  if (!t) return std::unexpected(t.error());
  auto session = t->user->GetEditSession(t->collID, t->fileID);
  if (!session) return asIs(session.error());
  return jsonResponse(nlohmann::ordered_json{{"status", session->Status}});
}

HandlerResult checkPreReqHandleExe(Request&, Env&) {
  if (auto path = osutil::GetHandleExePathAndVerifyHash(); !path) return badRequest(path.error());
  auto accepted = osutil::IsEulaAcceptedForHandleExe();
  if (!accepted) return badRequest(accepted.error());
  return textResponse{*accepted ? "OK" : "eula not accepted"};
}

HandlerResult getActiveEditJobs(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  auto jobs = u->user->ListActiveEditJobs();
  if (!jobs || jobs->empty()) return jsonResponse(nullptr);
  return jsonResponse(nlohmann::ordered_json(*jobs));
}

HandlerResult clearEditJobs(Request& r, Env& env) {
  auto t = readEditTarget(r, env);
  if (!t) return std::unexpected(t.error());
  if (auto st = t->user->CancelAEditJob(t->collID, t->fileID); !st) return asIs(st.error());
  return textResponse{"OK"};
}

}  // namespace zx::daemon
