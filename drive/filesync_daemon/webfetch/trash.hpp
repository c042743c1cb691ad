#pragma once

// The user's trash across every collection, with the names decrypted. Ids of trash records are
// standard base64 text, unlike the rest of the loopback interface.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl_info.hpp"

namespace zx::cached {
class FilesyncUser;
}

namespace zx::webfetch {

struct TrashEntry {
  std::string Name;
  std::string ID;            // "id"
  std::string CollectionID;  // "coll_id"
  std::string Type;          // "FILE" or "DIR"
  collection::ACLNodeInfo ACL;  // filled for a deleted access-control node only
  std::uint64_t DeletedAt = 0;
  std::string ParentID;   // "parent_id"
  std::string DeletedBy;  // "deleted_by"
};
void to_json(nlohmann::ordered_json& j, const TrashEntry& r);

// Links are never listed; an entry whose collection, keys or name cannot be had is logged and
// left out.
Result<std::vector<TrashEntry>> FetchDeletedEntities(cached::FilesyncUser& user);

}  // namespace zx::webfetch
