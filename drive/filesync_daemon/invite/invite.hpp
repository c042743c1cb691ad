#pragma once

// The invitation that the local web application hands over, as standard Base64 of a
// serialized InviteMetadata, when it shares a collection or an access-control node with an
// invitee. Only share invitations are taken.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/responses.hpp"

namespace zx::invite {

struct ShareInvite {
  std::string recipient;  // the invitee, lower-cased
  int share_type = 0;     // ShareInviteMetadata.ShareType
  std::optional<collection::NanoTime> expiration;  // UTC
  collection::ID collection_id;
  // With a node id the access-control node is shared, without one the whole collection
  // (which must then be of protocol 1; the caller checks).
  std::optional<collection::ID> acl_node_id;
};

Result<ShareInvite> ReadShareInvite(std::string_view base64);

}  // namespace zx::invite
