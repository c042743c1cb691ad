// Changing and expiring other users' permissions, from a one-line JSON body: on a protocol-1
// collection through a rekey and grants, on a protocol-2 node by sharing it again.

#include <nlohmann/json.hpp>

#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/cli/daemon/share_params.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/webfetch/role_rekey.hpp"
#include "drive/filesync_daemon/webfetch/share_collection.hpp"

namespace zx::daemon {
namespace {

using collection::PermissionRequest;
using Requests = std::map<PermissionRequest, std::vector<std::string>>;

// The body as one line of JSON; every failure is the caller's.
std::expected<nlohmann::json, HandlerError> oneLineJSON(Request& r) {
  const auto body = r.http().body_bytes();
  if (auto st = CheckBadUserInput(body); !st) return badRequest(st.error());
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return badRequest(Error("the body is not a JSON object"));
    return j;
  } catch (const nlohmann::json::exception& e) {
    return badRequest(Error(e.what()));
  }
}

std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const std::vector<std::string>* usersOf(const Requests& requests, std::string_view request) {
  auto it = requests.find(PermissionRequest(request));
  return it == requests.end() ? nullptr : &it->second;
}

struct expirationUpdate {
  std::string user, expiration, permission;
};

std::expected<std::vector<expirationUpdate>, HandlerError> expirationUpdates(const nlohmann::json& body) {
  std::vector<expirationUpdate> out;
  auto it = body.find("user_expiration_changes");
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) return badRequest(Error("an expiration change is not a JSON object"));
    out.push_back({text(e, "user"), text(e, "expiration"), text(e, "permission")});
  }
  return out;
}

}  // namespace

HandlerResult updateCollPermissionForUsers(Request& r, Env& env) {
  auto body = oneLineJSON(r);
  if (!body) return std::unexpected(body.error());
  auto collID = collection::Base64URLIDToID(text(*body, "collid"));
  if (!collID) return asIs(collID.error());
  const auto uid = text(*body, "uid");
  const auto collName = text(*body, "collname");
  std::map<std::string, collection::PermissionUpdate> changes;
  if (auto it = body->find("user_permission_changes"); it != body->end() && it->is_object())
    for (const auto& [user, change] : it->items())
      if (change.is_string()) changes[user] = change.get<std::string>();
  if (uid.empty()) return badRequest(Error("missing uid"));
  if (collName.empty()) return badRequest(Error("missing collname"));
  if (changes.empty()) return badRequest(Error("missing permission changes map"));

  const auto log = logging::UserField(uid);
  log.WithField("userPermissionMap", nlohmann::json(changes).dump()).Info("");
  auto keys = keysOf(env, uid);
  if (!keys) return std::unexpected(keys.error());
  auto user = env.UserStore().GetFilesyncUser(uid);
  if (!user) return asIs(user.error());
  const auto requests = collection::GetPermissionChangeRequests(changes, uid);
  log.WithField("permUpdateRequests", nlohmann::json(requests).dump()).Info("");

  // Users who lose roles get new keys first, so they cannot read what comes after.
  const auto* unshare = usersOf(requests, collection::RequestUnshare);
  const auto* toEdit = usersOf(requests, collection::RequestDemoteEditShareToEdit);
  const bool losesRead = unshare || usersOf(requests, collection::RequestDemoteEditToReadOnly) ||
                         usersOf(requests, collection::RequestDemoteEditShareToReadOnly);
  csclient::CSConfig settings(env.Config());
  auto rekey = [&](const collection::FSRoles& roles, const std::vector<std::string>& leaving,
                   const std::map<std::string, collection::FSRoles>& demoted) {
    return webfetch::UpdateUserCollectionRoleKeys(settings, uid, keys->userKey, keys->deviceKey, *collID, roles,
                                                  leaving, env.UKS(), demoted);
  };
  Status rekeyed;
  if (losesRead) {
    std::map<std::string, collection::FSRoles> demoted;
    for (auto request : {collection::RequestDemoteEditShareToEdit, collection::RequestDemoteEditToReadOnly,
                         collection::RequestDemoteEditShareToReadOnly})
      if (const auto* users = usersOf(requests, request))
        for (const auto& u : *users) demoted[u] = collection::FSRolesToBeUpdatedForUser(request);
    rekeyed = rekey(collection::FSRolesToBeUpdatedForUser(collection::RequestUnshare),
                    unshare ? *unshare : std::vector<std::string>{}, demoted);
  } else if (toEdit) {
    rekeyed = rekey(collection::FSRolesToBeUpdatedForUser(collection::RequestDemoteEditShareToEdit), *toEdit, {});
  }
  if (!rekeyed) return asIs(rekeyed.error());

  auto ws = poolClient(**user);
  if (!ws) return asIs(ws.error());
  for (auto request :
       {collection::RequestGrantSharekey, collection::RequestGrantEdit, collection::RequestGrantEditShare}) {
    const auto* users = usersOf(requests, request);
    if (!users) continue;
    if (auto st = webfetch::ShareCollection(**ws, *collID, collName, *users,
                                            collection::FSRolesToBeUpdatedForUser(request), env.UKS(), "");
        !st)
      return asIs(st.error());
  }
  return textResponse{"OK"};
}

HandlerResult updateCollExpirationForUsers(Request& r, Env& env) {
  auto body = oneLineJSON(r);
  if (!body) return std::unexpected(body.error());
  auto collID = collection::Base64URLIDToID(text(*body, "collid"));
  if (!collID) return asIs(collID.error());
  const auto uid = text(*body, "uid");
  const auto collName = text(*body, "collname");
  auto updates = expirationUpdates(*body);
  if (!updates) return std::unexpected(updates.error());
  if (uid.empty()) return badRequest(Error("missing requester user_id"));
  if (collName.empty()) return badRequest(Error("missing collname"));
  if (updates->empty()) return badRequest(Error("missing expiration changes map"));
  logging::UserField(uid).WithField("newExpirationList", body->at("user_expiration_changes").dump()).Info("");
  auto user = env.UserStore().GetFilesyncUser(uid);
  if (!user) return asIs(user.error());
  auto ws = poolClient(**user);
  if (!ws) return asIs(ws.error());
  for (const auto& u : *updates) {
    auto roles = permissionRoles(u.permission, uid);
    if (!roles) return asIs(roles.error());
    auto expiration = normalisedExpiration(u.expiration, uid);
    if (!expiration) return std::unexpected(expiration.error());
    if (auto st = webfetch::ShareCollection(**ws, *collID, collName, {u.user}, *roles, env.UKS(), *expiration); !st)
      return asIs(st.error());
  }
  return textResponse{"OK"};
}

HandlerResult updateCollExpirationForUsersV2(Request& r, Env& env) {
  auto body = oneLineJSON(r);
  if (!body) return std::unexpected(body.error());
  auto collID = collection::Base64URLIDToID(text(*body, "collid"));
  if (!collID) return asIs(collID.error());
  const auto uid = text(*body, "uid");
  const auto dirName = text(*body, "dirname");
  auto updates = expirationUpdates(*body);
  if (!updates) return std::unexpected(updates.error());
  if (uid.empty()) return badRequest(Error("missing requester user_id"));
  if (dirName.empty()) return badRequest(Error("missing acl node name"));
  auto dirID = collection::Base64URLIDToID(text(*body, "dirid"));
  if (!dirID) return asIs(dirID.error());
  if (updates->empty()) return badRequest(Error("missing expiration changes map"));
  logging::UserField(uid).WithField("newExpirationList", body->at("user_expiration_changes").dump()).Info("");
  auto user = env.UserStore().GetFilesyncUser(uid);
  if (!user) return asIs(user.error());
  auto ws = poolClient(**user);
  if (!ws) return asIs(ws.error());
  const auto& share = (*user)->ShareACLNodes();
  if (!share) return asIs(Error("sharing is not available in this build"));
  for (const auto& u : *updates) {
    auto roles = permissionRoles(u.permission, uid);
    if (!roles) return asIs(roles.error());
    auto expiration = normalisedExpiration(u.expiration, uid);
    if (!expiration) return std::unexpected(expiration.error());
    collection::ProgressBar bar(0);
    if (auto st = share(Context::background(), bar, **ws, *collID, *dirID, dirName, {u.user}, *roles, {}, *expiration); !st)
      return asIs(st.error());
  }
  return textResponse{"OK"};
}

}  // namespace zx::daemon
