#pragma once

// Renames and moves of one node when the caller knows only ids, versions and plain names:
// the keys, signing keys and parent records are found here. In a protocol-2 collection an ACL
// node's own rename also rewrites its sealed name, and no move crosses from one maintaining ACL
// node to another. Client::RenameID and Client::MoveID are defined with this header's code.

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"

namespace zx::csclient {

inline constexpr std::string_view ErrMoveAndRenameACLNode = "can't move and rename acl node at the same time";

}  // namespace zx::csclient
