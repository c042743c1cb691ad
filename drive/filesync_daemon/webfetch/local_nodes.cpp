#include "drive/filesync_daemon/webfetch/local_nodes.hpp"

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/webfetch/local_stores.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

using collection::ID;

// A link's node record leaves its linked collection zero: the store keeps it in the link record.
Result<ID> linkedCollection(appdata::SyncStoreI& store, const appdata::StoreNode& node) {
  if (!node.LinkedCollectionID.IsZero()) return node.LinkedCollectionID;
  auto link = store.GetLink(node.ID);
  if (!link) return fail(link.error());
  return link->LinkedID;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const FindNodeResponse& r) {
  j = nlohmann::ordered_json{{"node_uuid", r.NodeUUID}, {"coll_uuid", r.CollUUID}};
}

void to_json(nlohmann::ordered_json& j, const SyncTreeInfo& r) {
  nlohmann::ordered_json node = nlohmann::ordered_json::object();
  node["SyncTreeNode"] = r.NodeInfo.SyncTreeNode ? nlohmann::ordered_json::parse(r.NodeInfo.SyncTreeNode->MarshalJSON())
                                                 : nlohmann::ordered_json(nullptr);
  node["Dirty"] = r.NodeInfo.Dirty;
  j = nlohmann::ordered_json::object();
  j["NodeInfo"] = std::move(node);
  j["linked_coll_ID"] = r.LinkedCollID;
  j["name"] = r.NodeName;
}

Result<FindNodeResponse> FindNodeHandler(cached::FilesyncUser& user, const std::string& localPath, bool base64) {
  auto manager = user.SyncManager();
  if (!manager) return fail(manager.error());
  ID collID = (*manager)->GetSyncerCollID(localPath).value_or(user.DefaultCollectionID());
  Held<appdata::SyncStoreI> held;
  if (auto s = nodeStore(user, **manager, collID, held); !s) return fail(s.error());
  auto node = held.store->GetNodeFromPath(localPath);
  if (!node) return fail(node.error());
  if (!*node) return fail("node not found");
  if ((*node)->FStype == ::collection::LINK) {
    auto linked = linkedCollection(*held.store, **node);
    if (!linked) return fail(linked.error());
    collID = *linked;
  }
  if (base64) return FindNodeResponse{(*node)->ID.URLEncode(), collID.URLEncode()};
  return FindNodeResponse{(*node)->ID.UUID(), collID.UUID()};
}

Result<std::vector<SyncTreeInfo>> FetchSyncTreeInfo(cached::FilesyncUser& user, const ID& collID) {
  auto manager = user.SyncManager();
  if (!manager) return fail(manager.error());
  Held<appdata::SyncStoreI> nodes;
  Held<appdata::SyncTreeStore> tree;
  if (auto s = nodeStore(user, **manager, collID, nodes); !s) return fail(s.error());
  if (nodes.reloaded) {
    auto reloaded = (*manager)->ReloadSyncTreeStore(collID);
    if (!reloaded) return fail(reloaded.error());
    tree.store = *reloaded;
    tree.reloaded = true;
  } else {
    auto running = (*manager)->RetrieveSyncTreeStore(collID);
    if (!running) return fail(running.error());
    tree.store = *running;
  }
  auto statusNodes = tree.store->GetStatusNodes();
  if (!statusNodes) return fail(statusNodes.error());
  std::vector<SyncTreeInfo> out;
  out.reserve(statusNodes->size());
  for (const auto& [id, status] : *statusNodes) {
    auto stored = nodes.store->GetNode(id);
    if (!stored) return fail(stored.error());
    SyncTreeInfo info;
    info.NodeInfo = status;
    ID linked;
    if (*stored && (*stored)->FStype == ::collection::LINK) {
      auto found = linkedCollection(*nodes.store, **stored);
      if (!found) return fail(found.error());
      linked = *found;
    }
    info.LinkedCollID = linked.URLEncode();
    if (status.SyncTreeNode && status.SyncTreeNode->ParentID.IsZero()) info.NodeName = "root";
    else if (*stored) info.NodeName = (*stored)->Name;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace zx::webfetch
