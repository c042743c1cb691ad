// Local sync as the web application and the command line follow it: the user's sync-rule
// jobs, the migration flag of the sync map and where a node lies in the local folder.

#include <array>

#include <nlohmann/json.hpp>

#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/cached/errors.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/csclient/backend_http.hpp"

namespace zx::daemon {
namespace {

// The texts that set and clear the flag.
std::optional<bool> parseFlag(std::string_view v) {
  static constexpr std::array<std::string_view, 6> set = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> clear = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(set.begin(), set.end(), v) != set.end()) return true;
  if (std::find(clear.begin(), clear.end(), v) != clear.end()) return false;
  return std::nullopt;
}

}  // namespace

HandlerResult localSyncRuleCancel(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  if (auto st = u->user->CancelSyncRuleJob(); !st) return asIs(st.error());
  return textResponse{"OK"};
}

HandlerResult hasActiveUpdateSyncRuleJob(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  return jsonResponse(u->user->AGM().HasActiveSyncRuleJob());
}

HandlerResult listActiveSyncRuleJob(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  auto jobs = u->user->ListActiveSyncRuleJob();
  if (!jobs) return asIs(jobs.error());
  if (jobs->empty()) return jsonResponse(nullptr);
  return jsonResponse(nlohmann::ordered_json::parse(nlohmann::json(*jobs).dump()));
}

HandlerResult updateMigrationFlag(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  const auto value = r.Value("flagValue");
  if (value.empty()) return asIs(Error("flagValue is missing"));
  auto flag = parseFlag(value);
  if (!flag) return asIs(Error("Invalid flagValue"));
  // The manager sets the flag through the user's server HTTP client, which it shares.
  if (auto manager = u->user->SyncManager(); !manager) return asIs(manager.error());
  auto client = u->user->CSHTTPClient();
  if (!client) return asIs(Error(cached::ErrNotInitialized));
  if (auto st = client->SetMigrationFlag(*flag); !st) return asIs(st.error());
  return textResponse{"OK"};
}

HandlerResult locateHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto eID = extractID(r, "eid");
  if (!eID) return badRequest(eID.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto manager = getUserSyncManager(env.UserStore(), *uid);
  if (!manager) return asIs(manager.error());
  auto path = (*manager)->GetPathForNode(*collID, *eID);
  if (!path) return asIs(path.error());
  return jsonResponse(*path);
}

}  // namespace zx::daemon
