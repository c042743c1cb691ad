#pragma once

// Protocol-2 collections: the collection holds only owner, access and log-viewer keys and a
// sealed name; its content lives under ACL nodes whose grants seal the node's role keys for
// each grantee. Creating, fetching, renaming and listing users are methods of `Client`
// (client.hpp); this header holds the package functions beside them.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"

namespace collection {
class Collection_Attributes;
class FSRequest_BulkUpdate;
class FSRequest_Update_Change;
class Node_Grant;
}  // namespace collection

namespace zx::csclient {

// The collection's attributes with its name opened with the given keys (access keys for
// protocol 2, reader keys for protocol 1).
Result<collection::Attributes> decryptCollectionAttributes(const collection::ID& collID,
                                                           const collection::PermissionRoleKey& accessKeys,
                                                           const ::collection::Collection_Attributes& attributes);

// The node of the tree that is the collection's true root: with several so marked, the
// shallowest with the lowest id, so that every fetch of one tree settles on the same node; a
// zero node when none is.
collection::ACLNode EffectiveRoot(const collection::ACLTree& tree);

// The grant records that give each recipient its collection roles on an ACL node. A recipient
// already among `existingGrantees` keeps its roles unless the new list widens them (or swaps one
// role other than READER for another). Recipients' role lists and the existing grantees' role
// lists are changed (sorted, replaced) in place.
Result<std::vector<::collection::Node_Grant>> PrepareACLNodeGrants(
    std::vector<collection::SharedCollectionRecipient>& newGrantees,
    std::map<std::string, std::shared_ptr<collection::Grantee>>& existingGrantees,
    const collection::ACLPermission& aclPermissions, std::string_view expiration, std::string_view userID);

// Adds to the bulk update the ACL change of one node that carries these grants, and gives the
// change for anything more it carries.
::collection::FSRequest_Update_Change& AddACLNodeChange(::collection::FSRequest_BulkUpdate& bulk,
                                                       const collection::ID& nodeID,
                                                       const collection::Version& oldVersion,
                                                       const collection::Version& newVersion,
                                                       std::vector<::collection::Node_Grant> grants);

}  // namespace zx::csclient
