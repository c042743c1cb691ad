#include "drive/filesync_daemon/webfetch/local_node_info.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/winpath.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/webfetch/local_stores.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

using collection::ID;

// The folder where deleted local entries wait is no node the user made.
constexpr std::string_view kStashName = "stash";

template <class Info, class Record>
void nodeInfoJSON(nlohmann::json& j, const Info& n, const char* recordKey, const Record& record) {
  j = nlohmann::json{{"store_node", n.Node}, {"path", n.Path}, {recordKey, record}};
}

// Reads the path and the type's record of one node into the matching list; a failure leaves
// the node out.
void addNode(appdata::SyncStoreI& store, const appdata::StoreNode& node, LocalNodesInfo& out, const logging::Entry& log) {
  if (node.FStype == ::collection::DIR && winpath::base(node.Name) == kStashName) return;
  if (node.FStype != ::collection::DIR && node.FStype != ::collection::LINK && node.FStype != ::collection::FILE) {
    log.WithField("error", "unknown node type").Error("");
    return;
  }
  auto path = store.GetNodePath(node.ID);
  if (!path) {
    log.WithField("nodeID", node.ID.UUID()).WithField("error", path.error()).Error("");
    return;
  }
  auto recordFailed = [&](const Error& e) { log.WithField("error", e).Error(""); };
  switch (node.FStype) {
    case ::collection::DIR: {
      auto dir = store.GetDir(node.ID);
      if (!dir) return recordFailed(dir.error());
      out.LocalDirNodes.push_back({node, *path, *dir});
      return;
    }
    case ::collection::LINK: {
      auto link = store.GetLink(node.ID);
      if (!link) return recordFailed(link.error());
      out.LocalLinkNodes.push_back({node, *path, *link});
      return;
    }
    default: {
      auto file = store.GetFile(node.ID);
      if (!file) return recordFailed(file.error());
      out.LocalFileNodes.push_back({node, *path, *file});
      return;
    }
  }
}

}  // namespace

void to_json(nlohmann::json& j, const LocalFileNodeInfo& n) { nodeInfoJSON(j, n, "store_file", n.File); }
void to_json(nlohmann::json& j, const LocalDirNodeInfo& n) { nodeInfoJSON(j, n, "store_dir", n.Dir); }
void to_json(nlohmann::json& j, const LocalLinkNodeInfo& n) { nodeInfoJSON(j, n, "store_link", n.Link); }

void to_json(nlohmann::json& j, const LocalNodesInfo& n) {
  j = nlohmann::json::object();
  j["CollUUID"] = n.CollUUID;
  j["LocalDirNodes"] = n.LocalDirNodes;
  j["LocalLinkNodes"] = n.LocalLinkNodes;
  j["LocalFileNodes"] = n.LocalFileNodes;
}

void to_json(nlohmann::json& j, const LocalNodeInfoWithAncestors& n) {
  j = nlohmann::json::object();
  j["Node"] = n.Node;
  j["Path"] = n.Path;
  j["Ancestors"] = nlohmann::json::array();
  for (const auto& a : n.Ancestors) j["Ancestors"].push_back(a);
  j["File"] = n.File;
  j["Dir"] = n.Dir;
  j["Link"] = n.Link;
}

Result<LocalNodesInfo> GetLocalNodesInfo(cached::FilesyncUser& user, const ID& collID) {
  auto manager = user.SyncManager();
  if (!manager) return fail(manager.error());
  Held<appdata::SyncStoreI> held;
  if (auto s = nodeStore(user, **manager, collID, held); !s) return fail(s.error());
  auto nodes = held.store->GetNodes();
  if (!nodes && !held.reloaded) {
    // A running store that cannot be read is read once more from disk.
    if (collID == user.DefaultCollectionID())
      return fail(nodes.error().wrap("failed to retrieve node store from default collection"));
    if (auto s = reopenedNodeStore(user, **manager, collID, held); !s) return fail(s.error());
    nodes = held.store->GetNodes();
  }
  if (!nodes) return fail(nodes.error());

  const auto log = logging::UserField(user.UID());
  LocalNodesInfo out;
  out.CollUUID = collID.UUID();
  out.LocalDirNodes.reserve(nodes->size());
  out.LocalLinkNodes.reserve(nodes->size());
  out.LocalFileNodes.reserve(nodes->size());
  for (const auto& [id, node] : *nodes) addNode(*held.store, node, out, log);
  return out;
}

Result<LocalNodeInfoWithAncestors> GetLocalNodeInfoWithAncestors(cached::FilesyncUser& user, const ID& collID,
                                                                 const ID& nodeID) {
  auto manager = user.SyncManager();
  if (!manager) return fail(manager.error());
  Held<appdata::SyncStoreI> held;
  if (auto s = nodeStore(user, **manager, collID, held); !s) return fail(s.error());
  auto& store = *held.store;
  auto node = store.GetNode(nodeID);
  if (!node) return fail(node.error());
  if (!*node) return fail("node not found");
  auto path = store.GetNodePath(nodeID);
  if (!path) return fail(path.error());
  auto pathNodes = store.GetPathNodes(*path, user.UID());
  if (!pathNodes) return fail(pathNodes.error());

  LocalNodeInfoWithAncestors out;
  out.Node = **node;
  out.Path = *path;
  if (!pathNodes->empty()) out.Ancestors.assign(pathNodes->begin(), pathNodes->end() - 1);
  auto readFailed = [&](const Error& e, const char* what) {
    logging::UserField(user.UID()).WithField("error", e).Info("");
    return fail(e.wrap(what));
  };
  switch (out.Node.FStype) {
    case ::collection::FILE: {
      auto file = store.GetFile(nodeID);
      if (!file) return readFailed(file.error(), "failed to get file");
      out.File = *file;
      break;
    }
    case ::collection::DIR: {
      auto dir = store.GetDir(nodeID);
      if (!dir) return readFailed(dir.error(), "failed to get dir");
      out.Dir = *dir;
      break;
    }
    case ::collection::LINK: {
      auto link = store.GetLink(nodeID);
      if (!link) return readFailed(link.error(), "failed to get link");
      out.Link = *link;
      break;
    }
    default:
      return fail(fmt::format("unknown node type {}", static_cast<int>(out.Node.FStype)));
  }
  return out;
}

}  // namespace zx::webfetch
