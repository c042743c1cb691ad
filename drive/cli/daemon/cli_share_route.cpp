// "/cli/share": the checks of the command line's share request and the job it records.

#include <fmt/format.h>

#include "drive/cli/daemon/cli_share.hpp"
#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/cli/daemon/share_params.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/webfetch/acl_permissions.hpp"

namespace zx::daemon {
namespace {

using collection::ID;

// Shares the node, then lowers the sharees who hold more on it than their group asks for.
// The daemon's key source outlives every job.
asyncjob::ShareACLNodesFunc cliShareBody(asyncjob::ShareACLNodesFunc share, userkeys::UserKeySource& uks,
                                         std::string userID) {
  // The job runs this after the handler has returned, so the share function and the user id are
  // moved into it and only the key source is held by pointer.
  return [share = std::move(share), uks = &uks, userID = std::move(userID)](
             const Context& ctx, collection::ProgressBar& bar, csclient::CSClientI& ws, const ID& collID,
             const ID& nodeID, const std::string& nodeName, const std::vector<std::string>& sharees,
             const collection::FSRoles& roles, const asyncjob::ShareeRoles& rolesBySharee,
             const std::string& expiration) -> Status {
    // The share function may be empty, and calling an empty std::function would throw. The job
    // then fails with a readable message instead.
    if (!share) return fail("sharing is not available in this build");
    // A failed share ends the job here, before anyone's rights are lowered.
    if (auto st = share(ctx, bar, ws, collID, nodeID, nodeName, sharees, roles, rolesBySharee, expiration); !st)
      return st;
    // Fetched after the share, so the roles compared below are the ones the node has once sharing
    // is done.
    auto coll = ws.FetchCollection(collID);
    if (!coll) return fail(coll.error());
    // Only a protocol-2 collection has the ACL tree searched next, so any other kind is an error.
    const auto* v2 = collection::ToV2(**coll);
    if (!v2) return fail(collection::ErrExpectedCollectionV2);
    auto node = v2->ACLTree.find(nodeID);
    if (node == v2->ACLTree.end()) return fail(collection::ErrACLNodeNotFound);
    const auto demotions = requestedDemotions(node->second.Grantees, rolesBySharee, userID);
    // Nobody holds more than asked: the job succeeds without a second update.
    if (demotions.empty()) return {};
    return webfetch::UpdateUsersACLPermissions(ws, demotions, collID, nodeID, *uks);
  };
}

}  // namespace

// Checks the fields one by one and answers with the first problem found, then decodes the ids,
// looks up the user and records the job. The user store is asked only once the input has passed,
// so a malformed request does not reach it.
HandlerResult cliShareHandler(Request& r, Env& env) {
  // Lower-cased at once, because this value is compared with the lower-cased sharees to refuse
  // sharing with oneself, and is also the key for the user lookup.
  const auto uid = trimmedLower(r.Value("uid"));
  const std::string groups(r.Value("share_groups"));
  const std::string collText(r.Value("collid"));
  const std::string dirText(r.Value("dirid"));
  const std::string dirName(r.Value("dirname"));
  const std::string requestID(r.Value("request_id"));
  const std::string expirationText(r.Value("expiration"));
  if (uid.empty()) return badRequest(Error("missing uid"));
  if (auto st = CheckBadUserInput(uid); !st) return badRequest(st.error());
  if (groups.empty()) return badRequest(Error("missing share_groups"));
  if (auto st = CheckBadUserInput(groups); !st) return badRequest(st.error());
  if (collText.empty()) return badRequest(Error("missing collid"));
  if (dirText.empty()) return badRequest(Error("missing dirid"));
  if (dirName.empty()) return badRequest(Error("missing dirname"));
  if (auto st = CheckBadUserInput(dirName); !st) return badRequest(st.error());
  // The request id may be empty: unlike the fields above it has no check for being missing, only
  // one for bad characters or content.
  if (auto st = CheckBadUserInput(requestID); !st) return badRequest(st.error());
  // Logged only after both values have passed the input check.
  logging::UserField(uid).WithField("request_id", requestID).Debug("received cli share request");

  auto parsed = parseShareGroups(groups, uid);
  if (!parsed) return badRequest(parsed.error());
  auto collID = collection::Base64URLIDToID(collText);
  if (!collID) return badRequest(collID.error());
  auto dirID = collection::Base64URLIDToID(dirText);
  if (!dirID) return badRequest(dirID.error());
  auto expiration = normalisedExpiration(expirationText, uid);
  // This error is already a finished handler error, so it is passed on without being wrapped as a
  // bad request.
  if (!expiration) return std::unexpected(expiration.error());

  auto user = env.UserStore().GetFilesyncUser(uid);
  if (!user) return asIs(user.error());
  // The plain roles are those of the first group, while the map carries the roles of each sharee.
  // With bob in an edit group and ann in a read-only group, the roles argument is edit and the map
  // still gives ann read-only.
  if (auto st = (*user)->TrackSharingJob(*collID, *dirID, dirName, parsed->roles, parsed->sharees,
                                         parsed->rolesBySharee, *expiration,
                                         cliShareBody((*user)->ShareACLNodes(), env.UKS(), uid), requestID);
      !st)
    return asIs(st.error());
  // Says that the job was recorded, not that the node is shared yet. Later failures belong to the
  // job and cannot reach this answer.
  return textResponse{"OK"};
}

}  // namespace zx::daemon
