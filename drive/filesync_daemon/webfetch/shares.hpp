#pragma once

// The share invitations offered to the user, with the collection names unwrapped.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace zx::cached {
class FilesyncUser;
}

namespace zx::webfetch {

struct Share {
  std::string Name;                      // "name"
  std::string ShareID;                   // "shareid", base64url of all the id's bytes
  std::string CollectionID;              // "collid", likewise
  std::string SharerID;                  // "sharerid"
  std::vector<std::string> Permissions;  // "permissions"
  std::string Expiration;                // "expiration"
  bool SyncByDefault = false;            // "sync_by_default"
  std::vector<std::string> AclRoles;     // "acl_roles"
  bool HasAclViewOnly = false;           // "has_acl_view_only"
};
void to_json(nlohmann::ordered_json& j, const Share& s);

// An invitation whose name does not unwrap is left out and logged.
Result<std::vector<Share>> ListShares(cached::FilesyncUser& user);

}  // namespace zx::webfetch
