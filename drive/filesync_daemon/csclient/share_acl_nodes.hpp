#pragma once

// Sharing a directory of a protocol-2 collection: the directory is made an ACL node when it is
// not one, every recipient is granted the collection's ACCESS key, and the directory and every
// ACL node below it get node grants for the recipients' roles in one BULK_UPDATE.

#include <map>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/permission_mapping.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"

namespace zx::csclient {

// rolesBySharee holds, by lower-cased recipient id, roles that replace grantingRoles for that
// recipient. expiration (empty for none) reaches the node grants only.
Status ShareACLNodesWithRoles(const Context& ctx, collection::ProgressBar& bar, CSClientI& ws, const ID& collID,
                              const ID& nodeID, const std::string& nodeName, const std::vector<std::string>& recipients,
                              const collection::FSRoles& grantingRoles,
                              const std::map<std::string, collection::FSRoles>& rolesBySharee,
                              userkeys::UserKeySource& userKeysSource, const std::string& expiration);

}  // namespace zx::csclient
