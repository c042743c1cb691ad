// Changing and expiring other users' permissions, from a one-line JSON body: on a protocol-1
// collection through a rekey and grants, on a protocol-2 node through one bulk update of the
// node and the ACL nodes below it, and expirations by sharing again.

#include <functional>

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
#include "drive/filesync_daemon/webfetch/acl_permissions.hpp"
#include "drive/filesync_daemon/webfetch/role_rekey.hpp"
#include "drive/filesync_daemon/webfetch/share_collection.hpp"

namespace zx::daemon {
namespace {

using webfetch::PermissionRequests;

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

// ---- permission changes ----

std::map<std::string, collection::PermissionUpdate> permissionUpdates(const nlohmann::json& body) {
  std::map<std::string, collection::PermissionUpdate> changes;
  if (auto it = body.find("user_permission_changes"); it != body.end() && it->is_object())
    for (const auto& [user, change] : it->items())
      if (change.is_string()) changes[user] = change.get<std::string>();
  return changes;
}

void logPermissionUpdates(const std::string& uid, const std::map<std::string, collection::PermissionUpdate>& changes) {
  logging::UserField(uid).WithField("userPermissionMap", nlohmann::json(changes).dump()).Info("");
}

PermissionRequests permissionRequests(const std::string& uid,
                                      const std::map<std::string, collection::PermissionUpdate>& changes) {
  auto requests = collection::GetPermissionChangeRequests(changes, uid);
  logging::UserField(uid).WithField("permUpdateRequests", nlohmann::json(requests).dump()).Info("");
  return requests;
}

// ---- expiration changes ----

struct expirationUpdate {
  std::string user, expiration, permission;
};

// The values of an expiration body; the collection id is the first to be checked.
struct expirationRequest {
  nlohmann::json body;
  collection::ID collID;
  std::string uid;
  std::vector<expirationUpdate> updates;
};
std::expected<expirationRequest, HandlerError> readExpirationRequest(Request& r) {
  auto body = oneLineJSON(r);
  if (!body) return std::unexpected(body.error());
  auto collID = collection::Base64URLIDToID(text(*body, "collid"));
  if (!collID) return asIs(collID.error());
  expirationRequest out{*body, *collID, text(*body, "uid"), {}};
  if (auto it = body->find("user_expiration_changes"); it != body->end() && it->is_array())
    for (const auto& e : *it) {
      if (!e.is_object()) return badRequest(Error("an expiration change is not a JSON object"));
      out.updates.push_back({text(e, "user"), text(e, "expiration"), text(e, "permission")});
    }
  return out;
}

// Grants one element's user the element's roles again, until the expiration (empty: for good).
using expirationGrant = std::function<Status(cached::FilesyncUser& user, csclient::Client& ws,
                                             const expirationUpdate& update, const collection::FSRoles& roles,
                                             const std::string& expiration)>;

// The elements in order; the first failure stops the rest, earlier ones stay applied.
HandlerResult applyExpirations(Env& env, const expirationRequest& request, const expirationGrant& grant) {
  logging::UserField(request.uid)
      .WithField("newExpirationList", request.body.at("user_expiration_changes").dump())
      .Info("");
  auto user = env.UserStore().GetFilesyncUser(request.uid);
  if (!user) return asIs(user.error());
  auto ws = poolClient(**user);
  if (!ws) return asIs(ws.error());
  for (const auto& u : request.updates) {
    auto roles = permissionRoles(u.permission, request.uid);
    if (!roles) return asIs(roles.error());
    auto expiration = normalisedExpiration(u.expiration, request.uid);
    if (!expiration) return std::unexpected(expiration.error());
    if (auto st = grant(**user, **ws, u, *roles, *expiration); !st) return asIs(st.error());
  }
  return textResponse{"OK"};
}

}  // namespace

HandlerResult updateCollPermissionForUsers(Request& r, Env& env) {
  auto body = oneLineJSON(r);
  if (!body) return std::unexpected(body.error());
  auto collID = collection::Base64URLIDToID(text(*body, "collid"));
  if (!collID) return asIs(collID.error());
  const auto uid = text(*body, "uid");
  const auto collName = text(*body, "collname");
  const auto changes = permissionUpdates(*body);
  if (uid.empty()) return badRequest(Error("missing uid"));
  if (collName.empty()) return badRequest(Error("missing collname"));
  if (changes.empty()) return badRequest(Error("missing permission changes map"));

  logPermissionUpdates(uid, changes);
  auto keys = keysOf(env, uid);
  if (!keys) return std::unexpected(keys.error());
  auto user = env.UserStore().GetFilesyncUser(uid);
  if (!user) return asIs(user.error());
  const auto requests = permissionRequests(uid, changes);

  // Users who lose roles get new keys first, so they cannot read what comes after.
  if (const auto losses = webfetch::requestedLosses(requests); !losses.rolesToRekey.empty()) {
    csclient::CSConfig settings(env.Config());
    if (auto st = webfetch::UpdateUserCollectionRoleKeys(settings, uid, keys->userKey, keys->deviceKey, *collID,
                                                         losses.rolesToRekey, losses.dropped, env.UKS(),
                                                         losses.rolesToDemoteFromUsers);
        !st)
      return asIs(st.error());
  }

  auto ws = poolClient(**user);
  if (!ws) return asIs(ws.error());
  for (auto request : webfetch::GrantRequests) {
    const auto* users = webfetch::usersOf(requests, request);
    if (!users) continue;
    if (auto st = webfetch::ShareCollection(**ws, *collID, collName, *users,
                                            collection::FSRolesToBeUpdatedForUser(request), env.UKS(), "");
        !st)
      return asIs(st.error());
  }
  return textResponse{"OK"};
}

HandlerResult updateCollPermissionForUsersV2(Request& r, Env& env) {
  auto body = oneLineJSON(r);
  if (!body) return std::unexpected(body.error());
  auto collID = collection::Base64URLIDToID(text(*body, "collid"));
  if (!collID) return asIs(collID.error());
  const auto uid = text(*body, "uid");
  if (uid.empty()) return badRequest(Error("missing uid"));
  auto dirID = collection::Base64URLIDToID(text(*body, "dirid"));
  if (!dirID) return asIs(dirID.error());
  const auto changes = permissionUpdates(*body);
  if (changes.empty()) return badRequest(Error("missing permission changes map"));

  logPermissionUpdates(uid, changes);
  const auto requests = permissionRequests(uid, changes);
  auto user = env.UserStore().GetFilesyncUser(uid);
  if (!user) return asIs(user.error());
  auto ws = poolClient(**user);
  if (!ws) return asIs(ws.error());
  if (auto st = webfetch::UpdateUsersACLPermissions(**ws, requests, *collID, *dirID, env.UKS()); !st)
    return asIs(st.error());
  return textResponse{"OK"};
}

HandlerResult updateCollExpirationForUsers(Request& r, Env& env) {
  auto request = readExpirationRequest(r);
  if (!request) return std::unexpected(request.error());
  const auto collName = text(request->body, "collname");
  if (request->uid.empty()) return badRequest(Error("missing requester user_id"));
  if (collName.empty()) return badRequest(Error("missing collname"));
  if (request->updates.empty()) return badRequest(Error("missing expiration changes map"));
  return applyExpirations(env, *request,
                          [&](cached::FilesyncUser&, csclient::Client& ws, const expirationUpdate& u,
                              const collection::FSRoles& roles, const std::string& expiration) {
                            return webfetch::ShareCollection(ws, request->collID, collName, {u.user}, roles,
                                                             env.UKS(), expiration);
                          });
}

HandlerResult updateCollExpirationForUsersV2(Request& r, Env& env) {
  auto request = readExpirationRequest(r);
  if (!request) return std::unexpected(request.error());
  const auto dirName = text(request->body, "dirname");
  if (request->uid.empty()) return badRequest(Error("missing requester user_id"));
  if (dirName.empty()) return badRequest(Error("missing acl node name"));
  auto dirID = collection::Base64URLIDToID(text(request->body, "dirid"));
  if (!dirID) return asIs(dirID.error());
  if (request->updates.empty()) return badRequest(Error("missing expiration changes map"));
  return applyExpirations(env, *request,
                          [&](cached::FilesyncUser& user, csclient::Client& ws, const expirationUpdate& u,
                              const collection::FSRoles& roles, const std::string& expiration) -> Status {
                            const auto& share = user.ShareACLNodes();
                            if (!share) return fail("sharing is not available in this build");
                            collection::ProgressBar bar(0);
                            return share(Context::background(), bar, ws, request->collID, *dirID, dirName, {u.user},
                                         roles, {}, expiration);
                          });
}

}  // namespace zx::daemon
