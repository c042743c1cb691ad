#pragma once

// The node-store records that this machine holds for a collection, for diagnostics: one node
// with its ancestors, or every node of the collection.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/records.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::cached {
class FilesyncUser;
}

namespace zx::webfetch {

struct LocalFileNodeInfo {
  appdata::StoreNode Node;  // "store_node"
  std::string Path;         // "path"
  appdata::StoreFile File;  // "store_file"
};
struct LocalDirNodeInfo {
  appdata::StoreNode Node;
  std::string Path;
  appdata::StoreDir Dir;  // "store_dir"
};
struct LocalLinkNodeInfo {
  appdata::StoreNode Node;
  std::string Path;
  appdata::StoreLink Link;  // "store_link"
};
void to_json(nlohmann::json& j, const LocalFileNodeInfo& n);
void to_json(nlohmann::json& j, const LocalDirNodeInfo& n);
void to_json(nlohmann::json& j, const LocalLinkNodeInfo& n);

struct LocalNodesInfo {
  std::string CollUUID;
  std::vector<LocalDirNodeInfo> LocalDirNodes;
  std::vector<LocalLinkNodeInfo> LocalLinkNodes;
  std::vector<LocalFileNodeInfo> LocalFileNodes;
};
void to_json(nlohmann::json& j, const LocalNodesInfo& n);

// Only the record of the node's own type is filled; the other two stay zero.
struct LocalNodeInfoWithAncestors {
  appdata::StoreNode Node;
  std::string Path;
  std::vector<appdata::StoreNode> Ancestors;  // from the store's root down to the parent
  appdata::StoreFile File;
  appdata::StoreDir Dir;
  appdata::StoreLink Link;
};
void to_json(nlohmann::json& j, const LocalNodeInfoWithAncestors& n);

// Nodes whose path or record cannot be read are left out and logged.
Result<LocalNodesInfo> GetLocalNodesInfo(cached::FilesyncUser& user, const collection::ID& collID);
Result<LocalNodeInfoWithAncestors> GetLocalNodeInfoWithAncestors(cached::FilesyncUser& user,
                                                                 const collection::ID& collID,
                                                                 const collection::ID& nodeID);

}  // namespace zx::webfetch
