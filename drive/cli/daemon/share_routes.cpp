// Sharing a protocol-1 collection with users at once, and a protocol-2 node through a share
// job that the user's job manager runs and reports on.

#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/cli/daemon/share_params.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/webfetch/share_collection.hpp"

namespace zx::daemon {

HandlerResult shareCollHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto uids = extractNonEmptyLowerCaseUIDList(r, "uids");
  if (!uids) return badRequest(uids.error());
  auto roles = extractPermissionRoles(r, "collpermission", *uid);
  if (!roles) return std::unexpected(roles.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto collName = extractNonEmptyString(r, "collname");
  if (!collName) return badRequest(collName.error());
  auto expiration = extractExpiration(r, *uid);
  if (!expiration) return std::unexpected(expiration.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  auto ws = poolClient(**user);
  if (!ws) return asIs(ws.error());
  if (auto st = webfetch::ShareCollection(**ws, *collID, *collName, *uids, *roles, env.UKS(), *expiration); !st)
    return asIs(st.error());
  return textResponse{"OK"};
}

HandlerResult shareCollHandlerV2(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto uids = extractLowerCaseUIDList(r, "uids");
  if (!uids) return badRequest(uids.error());
  auto roles = extractPermissionRoles(r, "collpermission", *uid);
  if (!roles) return std::unexpected(roles.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto dirID = extractID(r, "dirid");
  if (!dirID) return badRequest(dirID.error());
  auto dirName = extractNonEmptyString(r, "dirname");
  if (!dirName) return badRequest(dirName.error());
  const std::string requestID(r.Value("request_id"));
  if (auto st = CheckBadUserInput(requestID); !st) return badRequest(st.error());
  logging::UserField(*uid).WithField("request_id", requestID).Debug("received share request");
  auto expiration = extractExpiration(r, *uid);
  if (!expiration) return std::unexpected(expiration.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  if (auto st = (*user)->TrackSharingJob(*collID, *dirID, *dirName, *roles, *uids, {}, *expiration,
                                         (*user)->ShareACLNodes(), requestID);
      !st)
    return asIs(st.error());
  return textResponse{"OK"};
}

}  // namespace zx::daemon
