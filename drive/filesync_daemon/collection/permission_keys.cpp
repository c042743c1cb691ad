/*
 * Keeps one map of versioned keys per role and finds keys by role number and version. RoleKeys is
 * the single place that turns a number into a map; adding a key, building a new set and
 * FSRoleToKey all go through it. RoleKeyOfVersion then picks the version, both for FSRoleToKey and
 * for the getters named after a role.
 */
#include "drive/filesync_daemon/collection/permission_keys.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/permission_mapping.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

namespace pb = ::collection;

std::optional<PrivateKey> RoleKeyOfVersion(const PermissionRoleKey& keys, std::int64_t version) {
  if (keys.empty()) return std::nullopt;
  // The map is ordered by version, so its last item is the newest; the empty check above is what
  // makes rbegin() valid. With versions 0, 2 and 5 held, -1 gives 5, and asking for 3 gives
  // nothing rather than a neighbour.
  if (version == -1) return keys.rbegin()->second;
  auto it = keys.find(version);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

const PermissionRoleKey* PermissionKeys::RoleKeys(int role) const {
  // Shares the switch below instead of repeating it. That overload only takes addresses, and the
  // result is const again.
  return const_cast<PermissionKeys*>(this)->RoleKeys(role);
}

PermissionRoleKey* PermissionKeys::RoleKeys(int role) {
  switch (role) {
    case pb::OWNER: return &OwnerKeys;
    case pb::READER: return &ReaderKeys;
    case pb::WRITER: return &WriterKeys;
    case pb::ACL_VIEWER: return &ACLViewerKeys;
    case pb::SHARER: return &SharerKeys;
    case pb::LOG_VIEWER: return &LogViewerKeys;
    case pb::ACCESS: return &AccessKeys;
    // VIEWER ends up here too, as it has no map of its own. Callers must check for null unless
    // they have already limited the role.
    default: return nullptr;
  }
}

std::optional<PrivateKey> PermissionKeys::OwnerKey(std::int64_t v) const { return RoleKeyOfVersion(OwnerKeys, v); }
std::optional<PrivateKey> PermissionKeys::ReaderKey(std::int64_t v) const { return RoleKeyOfVersion(ReaderKeys, v); }
std::optional<PrivateKey> PermissionKeys::WriterKey(std::int64_t v) const { return RoleKeyOfVersion(WriterKeys, v); }
std::optional<PrivateKey> PermissionKeys::SharerKey(std::int64_t v) const { return RoleKeyOfVersion(SharerKeys, v); }
std::optional<PrivateKey> PermissionKeys::ACLViewerKey(std::int64_t v) const {
  return RoleKeyOfVersion(ACLViewerKeys, v);
}
std::optional<PrivateKey> PermissionKeys::LogViewerKey(std::int64_t v) const {
  return RoleKeyOfVersion(LogViewerKeys, v);
}
std::optional<PrivateKey> PermissionKeys::AccessKey(std::int64_t v) const { return RoleKeyOfVersion(AccessKeys, v); }

void PermissionKeys::AddOrUpdateRoleKey(int role, const PrivateKey& key) {
  // Replaces a key of the same version and leaves the other versions in place.
  if (auto* keys = RoleKeys(role)) keys->insert_or_assign(static_cast<std::int64_t>(key.Version()), key);
}

Result<PermissionKeys> NewPermissionKeys(std::uint64_t protocolVersion) {
  if (protocolVersion != 1 && protocolVersion != 2)
    return fail(fmt::format("unsupported protocol version: {}", protocolVersion));
  PermissionKeys keys;
  keys.ProtocolVersion = protocolVersion;
  return keys;
}

Result<PermissionKeys> NewCollectionKeys(const std::vector<pb::FSRole>& roles) {
  // Version 1 passes the check in NewPermissionKeys, so the result is used below without a test;
  // the same holds for version 2 in NewCollectionV2Keys.
  auto keys = NewPermissionKeys(1);
  for (auto role : roles) {
    auto key = NewKey(0);
    if (!key) return fail(key.error());
    // Keeps out roles for which RoleKeys could return null, since the next step dereferences its
    // result. One bad role discards the whole set.
    if (role < pb::OWNER || role > pb::LOG_VIEWER)
      return fail(fmt::format("NewCollectionKeys: {} not a known role", EnumText(pb::FSRole_descriptor(), role)));
    // A role listed twice ends up with the second key, as both are filed under version 0.
    keys->RoleKeys(role)->insert_or_assign(0, *key);
  }
  return keys;
}

Result<PermissionKeys> NewCollectionV2Keys() {
  auto keys = NewPermissionKeys(2);
  for (auto role : {pb::ACCESS, pb::LOG_VIEWER, pb::OWNER}) {
    auto key = NewKey(0);
    if (!key) return fail(key.error());
    keys->RoleKeys(role)->insert_or_assign(0, *key);
  }
  return keys;
}

std::optional<PrivateKey> FSRoleToKey(pb::FSRole role, const PermissionKeys& keys, std::string_view userID) {
  // Swapped before the lookup, or VIEWER would be logged as unsupported.
  int which = role == pb::VIEWER ? pb::READER : role;
  const PermissionRoleKey* map = keys.RoleKeys(which);
  if (map == nullptr) {
    logging::UserField(userID).WithField("role", EnumText(pb::FSRole_descriptor(), role)).Error(
        "FSRoleToKey: unsupported role");
    return std::nullopt;
  }
  // A known role with an empty map gives no key and logs nothing; only a role without a map is
  // logged.
  return RoleKeyOfVersion(*map, -1);
}

std::string SharedCollectionRecipient::String() const {
  // Doubled braces print as single ones. Pending, ViewOnly and UserKey are left out of the text.
  return fmt::format("{{ID: {}, Roles: {}, Expiration: {}}}", ID, RolesText(Roles), Expiration);
}

}  // namespace zx::collection
