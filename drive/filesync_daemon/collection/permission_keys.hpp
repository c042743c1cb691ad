#pragma once

// A collection's role keys as the drive client holds them, for both protocol versions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"

namespace collection {
enum FSRole : int;
}  // namespace collection

namespace zx::collection {

// Whatever can hand out the reader role's keys, to unwrap file and directory keys with.
class ReaderKeysI {
 public:
  virtual ~ReaderKeysI() = default;
  virtual const PermissionRoleKey& GetReaderKeys() const = 0;
};

// The version that asks a role-key lookup for the role's newest key.
inline constexpr std::int64_t kNewest = -1;

// Newest key (version -1) or the key of exactly that version; none when absent.
std::optional<PrivateKey> RoleKeyOfVersion(const PermissionRoleKey& keys, std::int64_t version);

struct PermissionKeys : ReaderKeysI {
  // A protocol-1 set uses the six maps from owner to log viewer; a protocol-2 set the owner,
  // access and log viewer maps. An unused map stays empty.
  PermissionRoleKey OwnerKeys;
  PermissionRoleKey ReaderKeys;
  PermissionRoleKey WriterKeys;
  PermissionRoleKey SharerKeys;
  PermissionRoleKey ACLViewerKeys;
  PermissionRoleKey LogViewerKeys;
  bool ViewOnly = false;
  std::string Expiration;
  PermissionRoleKey AccessKeys;
  std::uint64_t ProtocolVersion = 0;

  std::optional<PrivateKey> OwnerKey(std::int64_t version) const;
  std::optional<PrivateKey> ReaderKey(std::int64_t version) const;
  std::optional<PrivateKey> WriterKey(std::int64_t version) const;
  std::optional<PrivateKey> SharerKey(std::int64_t version) const;
  std::optional<PrivateKey> ACLViewerKey(std::int64_t version) const;
  std::optional<PrivateKey> LogViewerKey(std::int64_t version) const;
  std::optional<PrivateKey> AccessKey(std::int64_t version) const;
  const PermissionRoleKey& GetReaderKeys() const override { return ReaderKeys; }

  // Files the key under its own Version() in the map of the role (FSRole number 0 to 6); any
  // other number is ignored. A role the protocol version does not use still keeps its key.
  void AddOrUpdateRoleKey(int role, const PrivateKey& key);

  // The map of an FSRole number 0 to 6, else nullptr.
  const PermissionRoleKey* RoleKeys(int role) const;
  PermissionRoleKey* RoleKeys(int role);
};

Result<PermissionKeys> NewPermissionKeys(std::uint64_t protocolVersion);
// One new version-0 key per role (OWNER to LOG_VIEWER only), protocol 1.
Result<PermissionKeys> NewCollectionKeys(const std::vector<::collection::FSRole>& roles);
// New version-0 owner, access and log viewer keys, protocol 2.
Result<PermissionKeys> NewCollectionV2Keys();

// The newest key of a role; VIEWER is served by the reader keys.
std::optional<PrivateKey> FSRoleToKey(::collection::FSRole role, const PermissionKeys& keys, std::string_view userID);

struct SharedCollectionRecipient {
  std::string ID;                             // "id"
  std::vector<::collection::FSRole> Roles;    // "permissions"
  bool Pending = false;                       // "pending"
  std::shared_ptr<const PrivateKeyI> UserKey;
  bool ViewOnly = false;                      // "view_only"
  std::string Expiration;

  // "{ID: <id>, Roles: [OWNER READER], Expiration: <text>}"
  std::string String() const;
};

}  // namespace zx::collection
