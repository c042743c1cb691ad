// Answering a share invitation, and sharing again what an invitation names.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/cli/daemon/share_params.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/cached/syncer_manager.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/permission_mapping.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "drive/filesync_daemon/webfetch/handle_share.hpp"
#include "drive/filesync_daemon/webfetch/share_collection.hpp"
#include "proto/invite.pb.h"

namespace zx::daemon {
namespace {

std::string appTrace(std::string_view uid) { return fmt::format("{}-{}", "appHandler", util::RandString(8, uid)); }

}  // namespace

HandlerResult respondShareHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto shareID = extractID(r, "shareId");
  if (!shareID) return badRequest(shareID.error());
  auto shareName = extractFileSystemSafeString(r, "shareName");
  if (!shareName) return badRequest(shareName.error());
  auto accept = extractBool(r, "accept");
  if (!accept) return badRequest(accept.error());
  auto manager = (*user)->SyncManager();
  if (!manager) return badRequest(manager.error());
  const std::string trace = appTrace(*uid);

  if (*accept) {
    auto disableSync = extractEmptyBool(r, "disableSync", false);
    if (!disableSync) return badRequest(disableSync.error());
    bool syncOff = *disableSync;
    if (!(*manager)->ShouldSync()) {
      logging::UserField(*uid).WithField("trace", trace).Warn("global sync state is off, disabling sync");
      syncOff = true;
    }
    // The rule goes out before the share is taken, so the device never starts on it.
    if (syncOff) {
      if (auto st = (*manager)->SetSyncStateForAcceptedSharedCollection(*collID, *collID, false, true, appTrace(*uid));
          !st)
        return badRequest(st.error());
    }
  }

  auto ws = poolClient(**user);
  if (!ws) return asIs(ws.error());
  auto link = webfetch::HandleShare(**ws, *shareID, *collID, *shareName, *accept);
  if (!link) return asIs(link.error());
  if (!*link) return jsonResponse(nullptr);
  return jsonResponse(nlohmann::ordered_json((*link)->String()));
}

HandlerResult shareCollInviteeHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto metadata = extractNonEmptyString(r, "metadata");
  if (!metadata) return badRequest(metadata.error());
  auto bytes = base64::decode(*metadata);
  if (!bytes) return badRequest(bytes.error());
  ::invite::InviteMetadata meta;
  if (!meta.ParseFromString(*bytes)) return badRequest(Error("metadata is not an invitation record"));

  const int type = collection::RawEnumField(meta, ::invite::InviteMetadata::kInviteTypeFieldNumber)
                       .value_or(::invite::InviteMetadata_InviteType_MAIL);
  if (type != ::invite::InviteMetadata_InviteType_SHARE)
    return asIs(Error(fmt::format("invalid invite type {}",
                                  collection::EnumText(::invite::InviteMetadata_InviteType_descriptor(), type))));
  const std::string invitee = utf8::ToLower(meta.invitee());
  const auto& share = meta.share_metdata();
  const int shareType = collection::RawEnumField(share, ::invite::ShareInviteMetadata::kShareTypeFieldNumber)
                            .value_or(::invite::ShareInviteMetadata_ShareType_EDIT_AND_SHARE);
  const auto permission = collection::PermissionType(shareType, *uid);
  if (permission.empty())
    return asIs(Error(fmt::format(
        "invalid share type {}", collection::EnumText(::invite::ShareInviteMetadata_ShareType_descriptor(), shareType))));
  const auto roles = collection::RoleToGrantUser(permission);
  auto expiration = normalisedExpiration(share.expiration(), *uid);
  if (!expiration) return std::unexpected(expiration.error());
  const collection::ID collID = collection::ToID(share.collection_id());

  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  auto ws = poolClient(**user);
  if (!ws) return asIs(ws.error());
  if (share.has_acl_node_id()) {
    const auto& shareNodes = (*user)->ShareACLNodes();
    if (!shareNodes) return asIs(Error("sharing is not available in this build"));
    collection::ProgressBar bar(0);
    if (auto st = shareNodes(Context::background(), bar, **ws, collID, collection::ToID(share.acl_node_id()), "",
                             {invitee}, roles, {}, *expiration);
        !st)
      return asIs(st.error());
    return textResponse{"OK"};
  }
  auto coll = (*ws)->FetchCollection(collID);
  if (!coll) return asIs(coll.error());
  const auto* v1 = collection::ToV1(**coll);
  if (!v1) return asIs(Error(collection::ErrExpectedCollectionV1));
  if (auto st = webfetch::ShareCollection(**ws, collID, v1->CollectionName(), {invitee}, roles, env.UKS(), *expiration);
      !st)
    return asIs(st.error());
  return textResponse{"OK"};
}

}  // namespace zx::daemon
