#pragma once

// One entry of the drive client's browse replies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/uuid.hpp"
#include "provider/drive_interface/drivetype/acl.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"

namespace zx::skyfold::drivetype {

// Carried as received; the provider does not interpret it.
using LocalSyncStatus = std::int64_t;

struct Entry {
  drivetype::ID ID;
  std::string Name;
  std::string Type;  // the FSType name
  bool Deleted = false;
  drivetype::LocalSyncStatus LocalSyncStatus = 0;
  std::uint64_t Size = 0;
  std::string LastModificationDate;
  ACLNodeInfo ACL;
  drivetype::LockInfo LockInfo;
  drivetype::ID LinkedCollectionID;
  drivetype::ID LinkedCollRootID;
  drivetype::ID MaintainerID;
  std::string Version;  // raw bytes, no length check
  std::uint64_t DeletedAt = 0;
  std::optional<ACLNodeInfo> LinkedRootACL;

  std::string GetDriveFSType() const { return Type; }
  zx::Result<zx::uuid::Bytes> GetEntryUUID() const;
  zx::Result<zx::uuid::Bytes> GetLinkedCollRootID() const;
  // A link whose root directory is known.
  bool LinkHasAccessToTrueRoot() const;
  // A multi-line debugging text.
  std::string String() const;

  // Decodes into this entry. A JSON failure leaves it as it was; an id that does not decode
  // leaves it empty.
  zx::Status UnmarshalJSON(std::string_view text);

  friend bool operator==(const Entry&, const Entry&) = default;
};

zx::Status DecodeEntry(const nlohmann::json& value, Entry& target);

// The linked collection's id and its root's id as UUID values for a link, zero for anything
// else and for an id that is zero.
zx::Result<std::pair<zx::uuid::Bytes, zx::uuid::Bytes>> GetLinkInfoFromEntry(const Entry& entry);

}  // namespace zx::skyfold::drivetype
