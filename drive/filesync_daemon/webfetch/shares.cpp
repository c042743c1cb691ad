/*
 * Fetches the shares offered to the user in one server call and turns each into a Share with a
 * readable name, base64url ids and roles as text, which to_json then writes out. A missing client
 * or a failed call fails the whole listing, while a name that does not unwrap costs only its own
 * share.
 */
#include "drive/filesync_daemon/webfetch/shares.hpp"

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "drive/filesync_daemon/cached/errors.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/user_key.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/webfetch/role_names.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {

void to_json(nlohmann::ordered_json& j, const Share& s) {
  // An ordered_json keeps the order of insertion, so the keys come out as written here and not
  // sorted by name.
  j = nlohmann::ordered_json{{"name", s.Name},
                             {"shareid", s.ShareID},
                             {"collid", s.CollectionID},
                             {"sharerid", s.SharerID},
                             {"permissions", s.Permissions},
                             {"expiration", s.Expiration},
                             {"sync_by_default", s.SyncByDefault},
                             {"acl_roles", s.AclRoles},
                             {"has_acl_view_only", s.HasAclViewOnly}};
}

Result<std::vector<Share>> ListShares(cached::FilesyncUser& user) {
  auto ws = user.WS();
  if (!ws) return fail(cached::ErrNotInitialized);
  auto answer = ws->CallAndCheckStatus(csclient::newClientRequest(*ws, ::collection::FETCH_SHARES), {});
  if (!answer) return fail(answer.error());

  std::vector<Share> out;
  for (const auto& s : answer->shares()) {
    // The share records which version of the user's key its name was wrapped for, so that version
    // goes along with the sealed name.
    auto name = user.UserKey()->Unwrap(s.enc_collection_name(), s.user_key_version());
    if (!name) {
      logging::UserField(user.UID())
          .WithField("err", name.error())
          .WithField("collID", collection::ToID(s.collection_id()).UUID())
          .Error("ListShares.Unwrap name");
      continue;
    }
    Share share;
    share.Name = std::move(*name);
    share.ShareID = base64::encode(s.id(), base64::Variant::url);
    share.CollectionID = base64::encode(s.collection_id(), base64::Variant::url);
    share.SharerID = s.sharer_id();
    // View-only is kept per role here and becomes part of the role's text; for the access-control
    // roles below there is a single flag for the whole share.
    for (const auto& r : s.roles()) share.Permissions.push_back(roleName(r.role(), r.view_only()));
    // Protobuf hands out repeated enum values as plain ints, so the descriptor is needed to get
    // their names.
    for (int r : s.acl_roles()) share.AclRoles.push_back(collection::EnumText(::collection::Node_ACLRole_descriptor(), r));
    share.Expiration = s.expiration_time();
    share.SyncByDefault = s.sync_by_default();
    share.HasAclViewOnly = s.acl_view_only();
    out.push_back(std::move(share));
  }
  return out;
}

}  // namespace zx::webfetch
