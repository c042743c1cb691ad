#pragma once

// Permission changes on a node of a protocol-2 collection: the requested changes become roles
// added, roles taken away, users dropped and role keys renewed, on the node and every ACL node
// below it, in one bulk update.

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/webfetch/permission_changes.hpp"

namespace zx::csclient {
class CSClientI;
}
namespace zx::userkeys {
class UserKeySource;
}

namespace zx::webfetch {

// dirID is the ACL node. Users who are new to the node first get the collection's ACCESS key.
Status UpdateUsersACLPermissions(csclient::CSClientI& ws, const PermissionRequests& requests,
                                 const collection::ID& collID, const collection::ID& dirID,
                                 userkeys::UserKeySource& userKeysSource);

}  // namespace zx::webfetch
