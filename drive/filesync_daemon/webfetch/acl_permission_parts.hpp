#pragma once

// The parts of UpdateUsersACLPermissions: the run over the node and its ACL descendants, new
// role keys for one node, and the grantee lists each node is granted again.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/collection/permission_mapping.hpp"
#include "drive/filesync_daemon/csclient/acl_nodes.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {

using granteeTable = std::map<std::string, std::shared_ptr<collection::Grantee>>;
using rolesByUser = std::map<std::string, collection::FSRoles>;

Status updateUsersACLPermissions(csclient::CSClientI& ws, const collection::ID& collID, const collection::ID& nodeID,
                                 const collection::FSRoles& rolesToRekey, const rolesByUser& rolesToDemoteFromUsers,
                                 const rolesByUser& rolesToAddToUsers,
                                 const std::vector<std::string>& recipientsToBeUnshared,
                                 userkeys::UserKeySource& userKeysSource);

// The node's new key of each rekeyed role that has an ACL role, stored in its key set, and a
// signing key of the key each replaced.
struct nodeRekey {
  std::vector<::collection::Node_Permission> permissions;
  csclient::SigningKeys signingKeys;
};
Result<nodeRekey> rekeyNodePermissions(const collection::FSRoles& rolesToRekey, collection::ACLNode& n,
                                       std::string_view userID);

// Users of rolesToAddToUsers who hold nothing on the node yet, with the roles they get.
std::vector<collection::SharedCollectionRecipient> firstTimeGrantees(const granteeTable& existingGrantees,
                                                                     const rolesByUser& rolesToAddToUsers,
                                                                     const csclient::GetUserKeyFunc& getUserKeyFunc,
                                                                     std::string_view doas);

// The node's grantees but the dropped ones, with their roles after the demotions and
// additions. When nobody is dropped or demoted, grantees whose roles stay are left out.
std::vector<collection::SharedCollectionRecipient> updatedGrantees(const granteeTable& existingGrantees,
                                                                   const std::set<std::string>& unshareRecipients,
                                                                   const rolesByUser& rolesToDemoteFromUsers,
                                                                   const rolesByUser& rolesToAddToUsers,
                                                                   const csclient::GetUserKeyFunc& getUserKeyFunc,
                                                                   std::string_view doas);

}  // namespace zx::webfetch
