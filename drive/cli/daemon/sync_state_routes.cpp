// The local sync state for diagnostics and the command line: the selective-sync tree of a
// collection, its reset, the node-store records of a collection, the diagnostic records of a
// local folder's entries, and the sync status of the paths below a local folder.

#include <nlohmann/json.hpp>

#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/cached/errors.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "drive/filesync_daemon/webfetch/local_node_info.hpp"
#include "drive/filesync_daemon/webfetch/local_nodes.hpp"

namespace zx::daemon {

// Answers every failure to resolve the user with 400: the error inside readUser's answer is taken
// out and wrapped again, where listLocalNodesInfoHandler passes that answer on unchanged. A failed
// tree fetch goes through asIs instead, so the two kinds of failure stay distinguishable to the
// caller.
HandlerResult listSyncTreeHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return badRequest(u.error().error());
  auto collID = extractIDFromUUID(r, "collUUID");
  if (!collID) return badRequest(collID.error());
  auto nodes = webfetch::FetchSyncTreeInfo(*u->user, *collID);
  if (!nodes) return asIs(nodes.error());
  // An empty tree is sent as JSON null, not as an empty array, so a client has to accept both
  // shapes.
  if (nodes->empty()) return jsonResponse(nullptr);
  return jsonResponse(nlohmann::ordered_json(*nodes));
}

// Resets the selective-sync tree through the user's syncer manager. A missing user, a missing
// manager and a failed clear all come back as 400, and "OK" is sent only once the clear has
// succeeded.
HandlerResult clearSyncTreeHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return badRequest(u.error().error());
  auto manager = u->user->SyncManager();
  if (!manager) return badRequest(manager.error());
  if (auto st = (*manager)->ClearSyncTreeStore(); !st) return badRequest(st.error());
  return textResponse{"OK"};
}

HandlerResult listLocalNodesInfoHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  auto inDefault = extractEmptyBool(r, "in_default_collection", false);
  if (!inDefault) return badRequest(inDefault.error());
  // Starts from the default collection and replaces it only when the flag is false, which is also
  // its value when absent. A request with neither argument therefore gets 400 for the missing
  // coll_uuid, while in_default_collection=true ignores any coll_uuid sent along.
  collection::ID collID = u->user->DefaultCollectionID();
  if (!*inDefault) {
    const auto text = r.Value("coll_uuid");
    if (text.empty()) return badRequest(Error("missing coll_uuid argument"));
    auto parsed = collection::UUIDToID(text);
    if (!parsed) return badRequest(parsed.error());
    collID = *parsed;
  }
  // Every failure of the store reads is the caller's: a node or collection this machine lacks.
  if (const auto nodeText = r.Value("node_uuid"); !nodeText.empty()) {
    // A node narrows the answer to that node and its ancestors, looked up in the collection chosen
    // above; without node_uuid the whole collection is reported.
    auto nodeID = collection::UUIDToID(nodeText);
    if (!nodeID) return badRequest(nodeID.error());
    auto info = webfetch::GetLocalNodeInfoWithAncestors(*u->user, collID, *nodeID);
    if (!info) return badRequest(info.error());
    // Going through nlohmann::json first sorts the object keys by name, and the ordered copy then
    // keeps that sorted order in the response.
    return jsonResponse(nlohmann::ordered_json(nlohmann::json(*info)));
  }
  auto info = webfetch::GetLocalNodesInfo(*u->user, collID);
  if (!info) return badRequest(info.error());
  return jsonResponse(nlohmann::ordered_json(nlohmann::json(*info)));
}

HandlerResult diagnosticDashboardHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  std::string path(r.Value("path"));
  // No path means the user's root folder. The second check catches a user whose root is empty too,
  // so the listing never gets an empty path.
  if (path.empty()) path = u->user->RootDirPath();
  if (path.empty()) return badRequest(Error("user root path is empty"));
  // The listing itself keeps to the home folder, whatever path the caller names.
  auto nodes = webfetch::GetDashboardNodes(*u->user, path);
  if (!nodes) return asIs(nodes.error());
  auto list = nlohmann::ordered_json::array();
  // Each node writes its own JSON text; parsing it into ordered_json keeps the fields in the order
  // the node wrote them.
  for (const auto& n : *nodes) list.push_back(nlohmann::ordered_json::parse(n.MarshalJSON()));
  return jsonResponse(list);
}

// Checks run from cheap to costly: the local sync setting, then the arguments, then the manager
// and its tracker. With local sync disabled the answer is 400 whatever else the request holds.
HandlerResult GetSyncStatusHandler(Request& r, Env& env) {
  if (!env.Config().LocalSync()) return badRequest(Error("local sync is disabled"));
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto dirPath = extractNonEmptyString(r, "dir_path");
  if (!dirPath) return badRequest(dirPath.error());
  // These three are lenient: a value that cannot be read falls back to false, 0 or -1 without an
  // error. A bad include_root, by contrast, ends the request with 400.
  const bool includeTree = extractBool(r, "include_tree").value_or(false);
  const auto offset = extractInt(r, "offset").value_or(0);
  const auto limit = extractInt(r, "limit").value_or(-1);
  auto includeRoot = extractEmptyBool(r, "include_root", true);
  if (!includeRoot) return badRequest(includeRoot.error());
  auto manager = getUserSyncManager(env.UserStore(), *uid);
  if (!manager) return asIs(manager.error());
  auto excludeSynced = extractEmptyBool(r, "exclude_synced", false);
  if (!excludeSynced) return asIs(excludeSynced.error());
  // Paths hold decrypted names: the records count them and never name them.
  const bool logPaths = (*manager)->IsEnableGetSyncStatusPathLogging();
  const auto log = logging::UserField(*uid);
  if (logPaths)
    log.WithField("include_tree", includeTree)
        .WithField("offset", offset)
        .WithField("limit", limit)
        .WithField("include_root", *includeRoot)
        .WithField("exclude_synced", *excludeSynced)
        .Info("Received request to get sync status");
  auto* tracker = (*manager)->EntryStateTracker();
  // The manager can exist without a tracker; that case is answered as not initialized before the
  // pointer is used.
  if (tracker == nullptr) return asIs(Error(cached::ErrNotInitialized));
  const std::vector<syncstatetracker::SyncStatusOption> options = {syncstatetracker::WithExcludeSynced(*excludeSynced)};
  auto status = tracker->GetSyncStatus(*dirPath, includeTree, offset, limit, *includeRoot, options);
  if (!status) return asIs(status.error());
  auto cliRequest = extractEmptyBool(r, "is_cli_request", false);
  if (!cliRequest) return badRequest(cliRequest.error());
  if (logPaths)
    log.WithField("paths", static_cast<std::int64_t>(status->StatusMap.size()))
        .WithField("is_cli_request", *cliRequest)
        .Info("Successfully retrieved sync status");
  // The command line gets the whole status object, other callers only its path map, so a field
  // added beside StatusMap reaches the command line alone.
  if (*cliRequest) return jsonResponse(nlohmann::ordered_json::parse(nlohmann::json(*status).dump()));
  return jsonResponse(nlohmann::ordered_json::parse(nlohmann::json(status->StatusMap).dump()), true);
}

}  // namespace zx::daemon
