// One entry at a time: a file's metadata, the downloads folder, where a folder lies (for the
// provider), and the local and the server's record of one node side by side, for diagnostics.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drive/cli/daemon/dir_location.hpp"
#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/webfetch/local_nodes.hpp"
#include "drive/filesync_daemon/webfetch/lookups.hpp"
#include "drive/filesync_daemon/webfetch/open_path.hpp"
#include "drive/filesync_daemon/webfetch/remote_node.hpp"
#include "proto/async_job.pb.h"
#include "proto/collections.pb.h"

namespace zx::daemon {
namespace {

using collection::ID;

// A required field of UUID text.
Result<ID> requiredUUID(Request& r, std::string_view key) {
  auto text = extractNonEmptyString(r, key);
  if (!text) return fail(text.error());
  return collection::UUIDToID(*text);
}

}  // namespace

HandlerResult fetchFileInfoHandler(Request& r, Env& env) {
  auto u = readUserWithIDs(r, env, {"collid", "fileid"});
  if (!u) return std::unexpected(u.error());
  return jsonOf(webfetch::FetchFileInfo(*u->user, u->ids[0], u->ids[1]));
}

HandlerResult FetchDownloadFolderInfoHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  return jsonOf(webfetch::FetchDownloadFolderDirID(*u->user));
}

HandlerResult listRemoteNodesInfoHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  auto collID = requiredUUID(r, "coll_uuid");
  if (!collID) return badRequest(collID.error());
  auto nodeID = requiredUUID(r, "node_uuid");
  if (!nodeID) return badRequest(nodeID.error());
  auto type = extractNonEmptyString(r, "type");
  if (!type) return badRequest(type.error());
  ::collection::FSType kind;
  if (!::collection::FSType_Parse(*type, &kind)) return badRequest(Error(fmt::format("invalid type {}", *type)));
  auto info = webfetch::GetRemoteNodeInfo(*u->user, *collID, *nodeID, kind);
  if (!info) return badRequest(info.error());
  return jsonResponse(nlohmann::ordered_json(*info));
}

HandlerResult findNodeHandler(Request& r, Env& env) {
  // A word that is no flag reads as false.
  const bool base64 = extractEmptyBool(r, "base64", false).value_or(false);
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto path = extractNonEmptyString(r, "path");
  if (!path) return badRequest(path.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  return jsonOf(webfetch::FindNodeHandler(**user, *path, base64));
}

HandlerResult NodePathInfoHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  auto where = locateDir(r, *u->user, "nodeUUID", "collUUID");
  if (!where) return std::unexpected(where.error());
  auto nodes = webfetch::MakeDirFullPathNodesInfo(*u->user, *where->coll, where->dirID);
  if (!nodes) return asIs(nodes.error().wrap("failed to get path info"));
  auto list = nlohmann::ordered_json::array();
  for (const auto& n : *nodes) list.push_back(webfetch::PathNodeInfoJSON(n));
  return jsonResponse(list);
}

}  // namespace zx::daemon
