#pragma once

// Turns the sealed role records of the collection server into usable private keys: a
// collection's key sets from its role records, a role's older keys from its key history, and
// the access-control role keys and grantees of one ACL node from its grants.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/acl_info.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace collection {
class FSMessage_Role;
class FSMessage_KeyHistoryEntry;
class Node_Grant;
}  // namespace collection

namespace zx::csclient {

using RoleRecords = google::protobuf::RepeatedPtrField<::collection::FSMessage_Role>;
using KeyHistoryEntries = google::protobuf::RepeatedPtrField<::collection::FSMessage_KeyHistoryEntry>;
using NodeGrants = google::protobuf::RepeatedPtrField<::collection::Node_Grant>;

// Fetches every key of a role older than (and including) its newest key.
using KeyHistoryFn = std::function<Result<collection::PermissionRoleKey>(
    const collection::ID& collID, ::collection::FSRole role, const collection::PrivateKey& latest)>;

using CollectionKeySets = std::unordered_map<collection::ID, collection::PermissionKeys>;

// One key set per collection named by the records; fails as a whole on the first role key
// that cannot be opened. A failing history only costs that role its older keys.
Result<CollectionKeySets> parseRolesHelper(const RoleRecords& roles, const collection::DecryptKeyI& decryptKey,
                                           const KeyHistoryFn& history, std::string_view userID);

Result<collection::PrivateKey> ParseAndDecryptRoleKeys(::collection::FSRole role, std::string_view sealedRoleKey,
                                                       std::uint64_t roleKeyVersion,
                                                       const collection::DecryptKeyI& decryptKey,
                                                       std::uint64_t decryptKeyVersion, std::string_view userID);

// The newest key and every older key its history chain opens.
Result<collection::PermissionRoleKey> parseRoleKeyHistory(const collection::PrivateKey& latest,
                                                          const KeyHistoryEntries& entries, std::string_view userID);

using Grantees = std::map<std::string, std::shared_ptr<collection::Grantee>>;

// The node's role keys that its grants hold for this user, and every grantee (by lower-cased
// user id) with the collection roles that the grants amount to.
Result<std::pair<collection::ACLPermission, Grantees>> ParseAndDecryptACLRoleKeys(
    std::string_view userID, const collection::DecryptKeyI& decryptKey, const NodeGrants& grants);

}  // namespace zx::csclient
