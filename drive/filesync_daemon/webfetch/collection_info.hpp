#pragma once

// One collection as the user sees it: the roles the user's keys give and, where the user may
// list them, the collection's users.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::cached {
class FilesyncUser;
}

namespace zx::webfetch {

struct CollectionUser {
  std::string ID;                                       // "id"
  std::optional<std::vector<std::string>> Permissions;  // "permissions"; null without roles
  bool Pending = false;                                 // "pending"
  std::string Expiration;                               // "expiration"
};

struct CollectionInfo {
  std::string CollectionID;  // "collid", padded base64url
  bool Reader = false, Writer = false, Owner = false, ACLViewer = false, Viewer = false, Sharer = false,
       LogViewer = false;
  bool Subscribed = true;
  std::vector<CollectionUser> SharedWith;  // "sharedwith"
  std::string Expiration;
  std::uint64_t CollectionProtocolVersion = 0;  // "coll_protocol_version"
  bool Access = false;
};
void to_json(nlohmann::ordered_json& j, const CollectionInfo& r);

// Without the key that listing the users takes, the users are an empty list. An unauthorized
// answer (the collection was rekeyed since it was cached) refreshes the cached collection once.
Result<CollectionInfo> FetchCollectionInfo(cached::FilesyncUser& user, const collection::ID& collID);

}  // namespace zx::webfetch
