// Creating, upgrading and linking collections, the promotion of a directory with its check, and
// the share jobs that wait or run.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/asyncjob/share_job.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/webfetch/collections.hpp"
#include "drive/filesync_daemon/webfetch/entries.hpp"
#include "drive/filesync_daemon/webfetch/make_shareable_dir.hpp"
#include "drive/filesync_daemon/webfetch/promotion_check.hpp"
#include "drive/filesync_daemon/webfetch/upgrade.hpp"

namespace zx::daemon {
namespace {

// Works through a connection of its own, so the user need not be brought up here.
HandlerResult createCollectionHandler(Request& r, Env& env, std::uint64_t protocolVersion) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto name = extractFileSystemSafeString(r, "name");
  if (!name) return badRequest(name.error());
  auto keys = keysOf(env, *uid);
  if (!keys) return std::unexpected(keys.error());
  csclient::CSConfig settings(env.Config());
  auto made = webfetch::CreateCollection(settings, *uid, keys->userKey, keys->deviceKey, protocolVersion, *name);
  if (!made) return asIs(made.error());
  return jsonResponse(nlohmann::ordered_json::parse(nlohmann::json(*made).dump()));
}

}  // namespace

HandlerResult createCollectionHandlerV2(Request& r, Env& env) { return createCollectionHandler(r, env, 2); }
HandlerResult createCollectionHandlerV1(Request& r, Env& env) { return createCollectionHandler(r, env, 1); }

HandlerResult upgradeCollectionHandler(Request& r, Env& env) {
  auto u = readUserWithIDs(r, env, {"collid"});
  if (!u) return std::unexpected(u.error());
  auto ws = poolClient(*u->user);
  if (!ws) return asIs(ws.error());
  if (auto st = webfetch::UpgradeCollection(**ws, u->ids[0], env.UKS()); !st) return asIs(st.error());
  return jsonResponse(nlohmann::ordered_json(u->ids[0].URLEncode()));
}

HandlerResult linkCollectionHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto name = extractFileSystemSafeString(r, "name");
  if (!name) return badRequest(name.error());
  auto keys = keysOf(env, *uid);
  if (!keys) return std::unexpected(keys.error());
  csclient::CSConfig settings(env.Config());
  if (auto st = webfetch::CreateLink(settings, *uid, keys->userKey, keys->deviceKey, *collID, *name); !st)
    return asIs(st.error());
  return textResponse{"OK"};
}

HandlerResult CanDirBePromotedHandler(Request& r, Env& env) {
  auto u = readUserWithIDs(r, env, {"dirid"});
  if (!u) return std::unexpected(u.error());
  auto [answer, st] = webfetch::CanDirBePromoted(*u->user, u->ids[0]);
  if (!st) return asIs(st.error());
  return jsonResponse(nlohmann::ordered_json(answer));
}

HandlerResult makeShareableDirHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto dirID = extractID(r, "dirid");
  if (!dirID) return badRequest(dirID.error());
  auto dirName = extractNonEmptyString(r, "dirname");
  if (!dirName) return badRequest(dirName.error());
  auto userKey = env.UKS().GetUserKey(*uid, *uid);
  // Unlike the other routes, a user who is not (yet) here is the caller's mistake.
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return badRequest(user.error());
  auto [check, checked] = webfetch::CanDirBePromoted(**user, *dirID);
  if (!checked) return asIs(checked.error());
  if (!check.CanBePromoted) return badRequest(Error(fmt::format("dir {} cannot be shared", dirID->String())));
  if (!userKey) return asIs(Error("no user key"));
  auto coll = collection::ToV1LegacyAPI((*user)->CollectionsMonitor(), *collID);
  if (!coll) return asIs(coll.error());
  auto ws = poolClient(**user);
  if (!ws) return asIs(ws.error());
  auto [id, st] = webfetch::MakeShareableDir(
      **ws, *userKey, **coll, *dirID, *dirName,
      [u = *user](std::shared_ptr<collection::CollectionV1> made) { u->CollectionsMonitor().UpdateCollection(std::move(made)); });
  if (!st) return asIs(st.error());
  return jsonResponse(nlohmann::ordered_json(id->URLEncode()));
}

HandlerResult getPendingShares(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  auto shares = u->user->ListPendingShareJobs();
  if (!shares) return asIs(shares.error());
  if (shares->empty()) return jsonResponse(nullptr);
  return jsonResponse(nlohmann::ordered_json::parse(nlohmann::json(*shares).dump()));
}

HandlerResult clearSharingJob(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  // Past the user, a bad field is answered as any other failure.
  auto collID = extractID(r, "collid");
  if (!collID) return asIs(collID.error());
  auto nodeID = extractID(r, "nodeid");
  if (!nodeID) return asIs(nodeID.error());
  if (auto st = (*user)->CancelAShareJob(*collID, *nodeID); !st) return asIs(st.error());
  return textResponse{"OK"};
}

}  // namespace zx::daemon
