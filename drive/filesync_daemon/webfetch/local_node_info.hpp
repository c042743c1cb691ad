#pragma once

// Read-only views of what a collection's node store holds locally: one node with its
// ancestors, every record of a collection, and diagnostic records of a local folder's entries
// joined with their sync-status entries.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/records.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"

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
using localNodeInfo = std::variant<LocalFileNodeInfo, LocalDirNodeInfo, LocalLinkNodeInfo>;
std::string GetName(const localNodeInfo& info);
std::string GetNodeID(const localNodeInfo& info);  // UUID text
std::string GetPath(const localNodeInfo& info);

struct LocalNodesInfo {
  std::string CollUUID;
  std::vector<LocalDirNodeInfo> LocalDirNodes;
  std::vector<LocalLinkNodeInfo> LocalLinkNodes;
  std::vector<LocalFileNodeInfo> LocalFileNodes;
};

struct LocalNodeInfoWithAncestors {
  appdata::StoreNode Node;
  std::string Path;
  std::vector<appdata::StoreNode> Ancestors;  // the store's root first, the node's parent last
  appdata::StoreFile File;
  appdata::StoreDir Dir;
  appdata::StoreLink Link;
};

struct DashboardNodeInfo {
  std::string UserRoot;                                              // "user_root"
  std::string Name;                                                  // "name"
  std::string Type;                                                  // "type": "Directory" or "File"
  std::string CollID;                                                // "coll_id", UUID text
  std::string NodeID;                                                // "node_id", UUID text
  std::map<std::string, syncstatetracker::ZembrixEntry> EntryStateTracker;  // "entry_state_tracker"
  localNodeInfo LocalNodeInfo;                                       // "local_node_info"

  std::string MarshalJSON() const;
};

struct DashboardNodes {
  std::mutex mu;
  std::vector<DashboardNodeInfo> Nodes;
};

void to_json(nlohmann::json& j, const LocalFileNodeInfo& r);
void to_json(nlohmann::json& j, const LocalDirNodeInfo& r);
void to_json(nlohmann::json& j, const LocalLinkNodeInfo& r);
void to_json(nlohmann::json& j, const LocalNodesInfo& r);
void to_json(nlohmann::json& j, const LocalNodeInfoWithAncestors& r);

Result<LocalNodeInfoWithAncestors> GetLocalNodeInfoWithAncestors(cached::FilesyncUser& user,
                                                                 const collection::ID& collID,
                                                                 const collection::ID& nodeID);
Result<LocalNodesInfo> GetLocalNodesInfo(cached::FilesyncUser& user, const collection::ID& collID);
Result<std::vector<DashboardNodeInfo>> GetDashboardNodes(cached::FilesyncUser& user, const std::string& dirPath);

// Appends the entry's diagnostic record with its sync-status entries.
Status addNodeInfo(const localNodeInfo& info, const std::string& fsType, const std::string& collID,
                   cached::FilesyncUser& user, DashboardNodes& list);
// "Directory" or "File"; the path must lie in the home folder.
Result<std::string> getChildFSType(const std::string& path);
// The full paths of the folder's entries, sorted by name; the folder must lie in the home folder.
Result<std::vector<std::string>> getDirEntryPathsFS(const std::string& dirPath);

}  // namespace zx::webfetch
