#include "drive/filesync_daemon/invite/invite.hpp"

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "proto/invite.pb.h"

namespace zx::invite {

Result<ShareInvite> ReadShareInvite(std::string_view base64) {
  auto bytes = base64::decode(base64);
  if (!bytes) return fail(bytes.error().wrap("decode invite metadata"));
  ::invite::InviteMetadata meta;
  if (!meta.ParseFromString(*bytes)) return fail("decode invite metadata: not an invite record");

  const int type = collection::RawEnumField(meta, ::invite::InviteMetadata::kInviteTypeFieldNumber)
                       .value_or(::invite::InviteMetadata_InviteType_MAIL);
  if (type != ::invite::InviteMetadata_InviteType_SHARE)
    return fail(fmt::format("unsupported invite type {}",
                            collection::EnumText(::invite::InviteMetadata_InviteType_descriptor(), type)));
  if (!meta.has_share_metdata()) return fail("share invite without share metadata");
  const ::invite::ShareInviteMetadata& share = meta.share_metdata();

  // An unlisted share type must not fall back to the default, the widest one.
  const int share_type = collection::RawEnumField(share, ::invite::ShareInviteMetadata::kShareTypeFieldNumber)
                             .value_or(::invite::ShareInviteMetadata_ShareType_EDIT_AND_SHARE);
  if (!::invite::ShareInviteMetadata_ShareType_IsValid(share_type))
    return fail(fmt::format("unsupported share type {}", share_type));

  ShareInvite out;
  out.recipient = utf8::ToLower(meta.invitee());
  out.share_type = share_type;
  if (!share.expiration().empty()) {
    out.expiration = collection::ParseLocalFsUpdate(share.expiration());
    if (!out.expiration) return fail(fmt::format("invalid share expiration {}", share.expiration()));
  }
  out.collection_id = collection::ToID(share.collection_id());
  if (share.has_acl_node_id()) out.acl_node_id = collection::ToID(share.acl_node_id());
  return out;
}

}  // namespace zx::invite
