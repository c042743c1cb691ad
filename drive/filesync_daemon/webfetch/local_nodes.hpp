#pragma once

// What the local stores of a synced collection say about a path or its selective-sync state:
// the node and collection of a local path, and the status nodes of a collection.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"

namespace zx::cached {
class FilesyncUser;
}

namespace zx::webfetch {

struct FindNodeResponse {
  std::string NodeUUID;  // "node_uuid"
  std::string CollUUID;  // "coll_uuid"
};
void to_json(nlohmann::ordered_json& j, const FindNodeResponse& r);

struct SyncTreeInfo {
  collection::StatusNode NodeInfo;  // "NodeInfo"
  std::string LinkedCollID;         // "linked_coll_ID", padded base64url
  std::string NodeName;             // "name"; "root" for the collection's root
};
void to_json(nlohmann::ordered_json& j, const SyncTreeInfo& r);

// For a link folder, the collection it leads to. Ids in padded base64url, or else as UUID text.
Result<FindNodeResponse> FindNodeHandler(cached::FilesyncUser& user, const std::string& localPath, bool base64);

// Null (no elements) when the store holds no status node. A status node whose node the node
// store lacks is listed with an empty name and the zero linked collection.
Result<std::vector<SyncTreeInfo>> FetchSyncTreeInfo(cached::FilesyncUser& user, const collection::ID& collID);

}  // namespace zx::webfetch
