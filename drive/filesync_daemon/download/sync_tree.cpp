#include "drive/filesync_daemon/download/sync_tree.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "drive/filesync_daemon/appdata/sync_map_tx.hpp"
#include "drive/filesync_daemon/collection/responses.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "platform/fs/fs.hpp"
#include "proto/collections.pb.h"

namespace zx::download {

namespace pb = ::collection;
namespace pfs = platform::fs;

namespace {

using collection::ToID;

SyncType FromRule(collection::NodeSyncRule r) {
  switch (r) {
    case collection::NodeSyncRule::kSync: return SyncType::ON;
    case collection::NodeSyncRule::kDontSync: return SyncType::OFF;
    case collection::NodeSyncRule::kPartialSync: return SyncType::PARTIAL;
    case collection::NodeSyncRule::kInherit: break;
  }
  return SyncType::INHERITED;
}

bool IsLink(const SyncTreeNode& n) { return n.FStype == pb::LINK; }

// A link always carries its linked collection's choice; any other node only a choice of its own.
bool HasRule(const SyncTreeNode& n) { return IsLink(n) || n.SyncType != SyncType::INHERITED; }

bool SameRule(const SyncTreeNode& a, const SyncTreeNode& b) {
  return a.SyncType == b.SyncType && a.ParentID == b.ParentID && a.FStype == b.FStype &&
         (!IsLink(a) || a.SyncLinkedCollection == b.SyncLinkedCollection);
}

// Stands for a rule that is being added where none was applied: no rule of its own, dirty.
std::shared_ptr<SyncTreeNode> Placeholder(const SyncTreeNode& next) {
  auto n = std::make_shared<SyncTreeNode>(next);
  n->SyncType = SyncType::INHERITED;
  n->SyncLinkedCollection = SyncType::INHERITED;
  return n;
}

logging::Entry Log(std::string_view userID, std::string_view trace) {
  return logging::UserField(userID).WithField("trace", std::string(trace));
}

// Keeps the tree of the newest revision, dropping the one it replaces.
void StoreRevision(appdata::SyncTreeStore& store, const collection::SyncTree& tree, std::uint64_t revision,
                   const logging::Entry& log) {
  auto old = store.GetLatestVersion();
  if (auto ok = store.AddSyncTreeNodes(revision, tree); !ok) {
    log.WithError(ok.error()).Warn("failed to store sync tree");
    return;
  }
  if (auto ok = store.AddLatestVersion(revision); !ok) log.WithError(ok.error()).Warn("failed to store sync tree version");
  if (old && *old != revision) (void)store.RemoveSyncTreeNodes(*old);
}

struct FetchedTree {
  collection::SyncTree tree;
  std::uint64_t revision = 0;
};

Result<FetchedTree> FetchTree(csclient::CSClientI& client, const collection::CollectionI& coll, std::string_view trace) {
  auto log = Log(client.GetUserID(), trace).WithField("collID", coll.GetID().String());
  auto keys = coll.GetKeys();
  if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
  auto got = client.GetSyncTree(coll.GetID(), *keys);
  if (!got) {
    log.WithError(got.error()).Error("could not fetch sync tree");
    return fail(got.error());
  }
  if (got->first.empty()) {
    log.Error("sync tree missing");
    return fail(ErrSyncTreeIsEmpty);
  }
  return FetchedTree{ProcessSyncTree(got->first, got->second, client.GetUserID()), got->second};
}

// The node's pending rule: the store's, else the syncer's map's.
std::shared_ptr<SyncTreeNode> PendingRule(appdata::SyncTreeStore& store, const IsNextStatusNodeFunc& isNextStatusNode,
                                          const ID& nodeID, const logging::Entry& log) {
  auto next = store.GetNextSyncNode(nodeID);
  if (!next) log.WithError(next.error()).Error("failed to read next sync node");
  if (next && *next) return std::make_shared<SyncTreeNode>(**next);
  return isNextStatusNode ? isNextStatusNode(nodeID) : nullptr;
}

Status Promote(appdata::SyncTreeStore& store, const UpdateSyncMapFunc& updateSyncMap,
               const IsStatusNodeFunc& isStatusNode, const IsNextStatusNodeFunc& isNextStatusNode,
               const ID& nodeID, const logging::Entry& log) {
  auto next = PendingRule(store, isNextStatusNode, nodeID, log);
  if (!next) return {};
  if (next->SyncType == SyncType::INHERITED && !(IsLink(*next) && next->SyncLinkedCollection != SyncType::INHERITED)) {
    // The rule was removed on the server: the node inherits again.
    auto status = store.GetStatusNode(nodeID);
    if (!status) log.WithError(status.error()).Error("failed to read status node");
    bool has = (status && *status) || (isStatusNode && isStatusNode(nodeID));
    if (has) {
      if (auto ok = store.RemoveStatusNode(nodeID); !ok)
        log.WithError(ok.error()).Error("failed to remove status node");
      if (updateSyncMap) updateSyncMap(nodeID, std::nullopt, false);
    }
  } else {
    // Written over the old status node, which keeps the node's place in the hierarchy.
    if (auto ok = store.AddStatusNode(next, false); !ok) {
      log.WithError(ok.error()).Error("failed to store status node");
      return ok;
    }
    if (updateSyncMap) updateSyncMap(nodeID, StatusNode{next, false}, false);
  }
  if (auto ok = store.RemoveNextSyncNode(nodeID); !ok) log.WithError(ok.error()).Error("failed to remove next sync node");
  if (updateSyncMap) updateSyncMap(nodeID, std::nullopt, true);
  return {};
}

Status PromoteSubtree(appdata::SyncTreeStore& store, const UpdateSyncMapFunc& updateSyncMap, const ID& nodeID,
                      const logging::Entry& log, std::unordered_set<ID>& seen) {
  if (!seen.insert(nodeID).second) return {};
  if (auto ok = Promote(store, updateSyncMap, {}, {}, nodeID, log); !ok) return ok;
  auto children = store.GetSyncTreeChildNodes(nodeID);
  if (!children) {
    log.WithError(children.error()).Error("failed to read sync tree children");
  } else {
    for (const auto& child : *children)
      if (auto ok = PromoteSubtree(store, updateSyncMap, child, log, seen); !ok) return ok;
  }
  if (auto ok = store.RemoveNextSyncNode(nodeID); !ok) log.WithError(ok.error()).Error("failed to remove next sync node");
  return {};
}

}  // namespace

collection::SyncTree ProcessSyncTree(const std::vector<pb::FSMessage_SyncTreeNode>& nodes, std::uint64_t revision,
                                     std::string_view userID) {
  collection::SyncTree tree;
  for (const auto& n : nodes) {
    auto node = std::make_shared<SyncTreeNode>();
    node->ID = ToID(n.id());
    node->ParentID = ToID(n.parent_id());
    node->MaintainerID = ToID(n.maintainer_id());
    node->FStype = n.type();
    node->Version = revision;
    node->userID = std::string(userID);
    if (n.type() == pb::LINK) {
      node->SyncLinkedCollection = FromRule(collection::ReadSyncTreeNode(n));
      pb::FSMessage_SyncTreeNode own = n;
      own.set_type(pb::DIR);
      node->SyncType = FromRule(collection::ReadSyncTreeNode(own));
    } else {
      node->SyncType = FromRule(collection::ReadSyncTreeNode(n));
      node->SyncLinkedCollection = SyncType::INHERITED;
    }
    tree.AddNode(std::move(node));
  }
  return tree;
}

Result<collection::SyncTree> CheckIfTreeExists(csclient::CSClientI& client, const collection::CollectionI& coll,
                                               std::string_view trace) {
  auto got = FetchTree(client, coll, trace);
  if (!got) return fail(got.error());
  return std::move(got->tree);
}

Status UpdateLocalSyncTree(csclient::CSClientI& client, const collection::CollectionI& coll,
                           appdata::SyncTreeStore& syncTreeStore, const UpdateSyncMapFunc& updateSyncMap) {
  const std::string trace = fmt::format("{}-{}", "UpdateLocalSyncTree", util::RandString(8));
  auto log = Log(client.GetUserID(), trace).WithField("collID", coll.GetID().String());
  auto got = FetchTree(client, coll, trace);
  if (!got) return fail(got.error());
  auto stored = syncTreeStore.GetStatusNodes();
  if (!stored) return fail(stored.error());
  for (const auto& [id, sn] : *stored) {
    auto it = got->tree.SyncTreeNodes.find(id);
    if (it != got->tree.SyncTreeNodes.end() && HasRule(*it->second)) continue;
    if (auto ok = syncTreeStore.RemoveStatusNode(id); !ok) return ok;
    if (updateSyncMap) updateSyncMap(id, std::nullopt, false);
  }
  for (const auto& [id, node] : got->tree.SyncTreeNodes) {
    if (!HasRule(*node)) continue;
    auto it = stored->find(id);
    if (it != stored->end() && it->second.SyncTreeNode && !it->second.Dirty && SameRule(*it->second.SyncTreeNode, *node))
      continue;
    if (auto ok = syncTreeStore.AddStatusNode(node, false); !ok) return ok;
    if (updateSyncMap) updateSyncMap(id, StatusNode{node, false}, false);
  }
  StoreRevision(syncTreeStore, got->tree, got->revision, log);
  return {};
}

Result<appdata::SyncTreeNodes> RunDiffTree(csclient::CSClientI& client, const collection::CollectionI& coll,
                                           appdata::SyncTreeStore& syncTreeStore,
                                           const UpdateSyncMapFunc& updateSyncMap, std::string_view trace) {
  auto log = Log(client.GetUserID(), trace).WithField("collID", coll.GetID().String());
  auto got = FetchTree(client, coll, trace);
  if (!got) return fail(got.error());
  auto stored = syncTreeStore.GetStatusNodes();
  if (!stored) {
    log.WithError(stored.error()).Error("could not read status nodes");
    return appdata::SyncTreeNodes{};
  }
  auto applied = [&](const ID& id) -> const SyncTreeNode* {
    auto it = stored->find(id);
    if (it == stored->end() || !it->second.SyncTreeNode || !HasRule(*it->second.SyncTreeNode)) return nullptr;
    return it->second.SyncTreeNode.get();
  };
  appdata::SyncTreeNodes changed;
  for (const auto& [id, node] : got->tree.SyncTreeNodes) {
    if (!HasRule(*node)) continue;
    const auto* cur = applied(id);
    if (!cur || !SameRule(*cur, *node)) changed.emplace(id, *node);
  }
  for (const auto& [id, sn] : *stored) {
    if (!applied(id)) continue;
    auto it = got->tree.SyncTreeNodes.find(id);
    if (it != got->tree.SyncTreeNodes.end() && HasRule(*it->second)) continue;
    SyncTreeNode gone = it != got->tree.SyncTreeNodes.end() ? *it->second : *sn.SyncTreeNode;
    gone.SyncType = SyncType::INHERITED;
    gone.SyncLinkedCollection = SyncType::INHERITED;
    gone.Version = got->revision;
    changed.emplace(id, gone);
  }

  appdata::SyncTreeNodes recorded;
  for (const auto& [id, next] : changed) {
    if (auto ok = syncTreeStore.AddNextSyncNode(id, next); !ok) {
      log.WithError(ok.error()).WithField("nodeID", id.String()).Error("could not record next sync node");
      continue;
    }
    auto shared = std::make_shared<SyncTreeNode>(next);
    if (updateSyncMap) updateSyncMap(id, StatusNode{shared, true}, true);
    auto it = stored->find(id);
    if (it != stored->end() && it->second.SyncTreeNode) {
      if (auto ok = syncTreeStore.UpdateDirtyFlag(id, true); !ok)
        log.WithError(ok.error()).Error("could not mark status node dirty");
      if (updateSyncMap) updateSyncMap(id, StatusNode{it->second.SyncTreeNode, true}, false);
    } else {
      auto placeholder = Placeholder(next);
      if (auto ok = syncTreeStore.AddStatusNode(placeholder, true); !ok)
        log.WithError(ok.error()).Error("could not mark status node dirty");
      else if (updateSyncMap)
        updateSyncMap(id, StatusNode{placeholder, true}, false);
    }
    recorded.emplace(id, next);
  }
  StoreRevision(syncTreeStore, got->tree, got->revision, log);
  return recorded;
}

Status UpdateSyncTreeStore(appdata::SyncTreeStore& syncStore, const UpdateSyncMapFunc& updateSyncMap,
                           const IsStatusNodeFunc& isStatusNode, const IsNextStatusNodeFunc& isNextStatusNode,
                           std::string_view userID, std::string_view trace, const ID& nodeID) {
  return Promote(syncStore, updateSyncMap, isStatusNode, isNextStatusNode, nodeID,
                 Log(userID, trace).WithField("nodeID", nodeID.String()));
}

Status UpdateSyncTreeStoreForSyncOFF(appdata::SyncTreeStore& syncStore, const UpdateSyncMapFunc& updateSyncMap,
                                     std::string_view userID, std::string_view trace, const ID& nodeID) {
  std::unordered_set<ID> seen;
  return PromoteSubtree(syncStore, updateSyncMap, nodeID, Log(userID, trace), seen);
}

void UpdateSyncStoreNodes(appdata::SyncTreeStore& syncTreeStore, const UpdateSyncMapFunc& updateSyncMap,
                          std::string_view userID, std::string_view trace) {
  auto log = Log(userID, trace);
  auto nexts = syncTreeStore.GetNextSyncNodes();
  if (!nexts) {
    log.WithError(nexts.error()).Error("could not read next sync nodes");
    return;
  }
  for (const auto& [id, next] : *nexts)
    if (auto ok = Promote(syncTreeStore, updateSyncMap, {}, {}, id, log.WithField("nodeID", id.String())); !ok)
      log.WithError(ok.error()).Error("failed to update sync tree store");
}

void UpdateSyncStoreNodesForCollectionSyncOff(appdata::SyncTreeStore* syncStore, std::string_view userID,
                                              std::string_view trace) {
  if (!syncStore) return;
  auto log = Log(userID, trace);
  if (auto ok = syncStore->Close(); !ok) log.WithError(ok.error()).Warn("Failed to close sync store");
  // Only the store's own folder goes, and only when it is that folder and not a link elsewhere.
  const std::string folder = syncStore->Folder();
  auto info = pfs::Lstat(folder);
  if (pfs::Base(folder) != appdata::kSyncDBDir || (info && info->is_symlink)) {
    log.WithField("path", folder).Warn("Failed to cleanup sync store");
    return;
  }
  if (auto ok = syncStore->Cleanup(); !ok) log.WithError(ok.error()).Warn("Failed to cleanup sync store");
}

namespace {

// The choice a node takes from its ancestors under the rule set: the nearest ancestor's rule,
// else on. None when the node's place in the tree is unknown.
std::optional<bool> Inherited(appdata::SyncStoreI& store, const ID& nodeID,
                              const std::unordered_map<ID, SyncRule>& rules) {
  auto node = store.GetNode(nodeID);
  if (!node || !*node) return std::nullopt;
  std::unordered_set<ID> seen{nodeID};
  ID cur = (*node)->ParentID;
  while (!IsTopParent(cur) && seen.insert(cur).second) {
    if (auto it = rules.find(cur); it != rules.end() && it->second.Sync) return *it->second.Sync;
    auto parent = store.GetNode(cur);
    if (!parent || !*parent) return std::nullopt;
    cur = (*parent)->ParentID;
  }
  return true;
}

std::optional<bool> Effective(appdata::SyncStoreI& store, const ID& nodeID,
                              const std::unordered_map<ID, SyncRule>& rules) {
  if (auto it = rules.find(nodeID); it != rules.end() && it->second.Sync) return *it->second.Sync;
  return Inherited(store, nodeID, rules);
}

}  // namespace

OptimizedRules OptimizeSyncRuleSetForCollection(csclient::CSClientI& client, const collection::CollectionI& coll,
                                                appdata::SyncStoreI& nodeStore, const std::vector<SyncRule>& addedRules,
                                                const std::optional<SyncRule>& rootRule,
                                                appdata::SyncTreeStore* /*syncTreeStore: the server's rules hold*/) {
  OptimizedRules out;
  auto keys = coll.GetKeys();
  if (!keys) {
    out.Err = fail(Error(csclient::ErrReaderKeyNil));
    return out;
  }
  auto current = client.GetSyncRules(coll.GetID(), *keys, 0);
  if (!current) {
    out.Err = fail(current.error());
    return out;
  }
  std::unordered_map<ID, SyncRule> before;
  for (const auto& r : current->rules()) {
    SyncRule rule{ToID(r.node_id()), r.has_sync() ? std::optional<bool>(r.sync()) : std::nullopt};
    before[rule.NodeID] = rule;
  }
  auto rules = before;
  const ID rootID = coll.RootNodeID();
  if (rootRule && rootRule->Sync) rules[rootID] = SyncRule{rootID, rootRule->Sync};
  for (const auto& added : addedRules) {
    if (!added.Sync) continue;
    rules[added.NodeID] = added;
    if (added.NodeID == rootID) continue;
    if (auto inherited = Inherited(nodeStore, added.NodeID, rules); inherited && *inherited == *added.Sync)
      rules.erase(added.NodeID);
  }
  for (const auto& added : addedRules) {
    if (!added.Sync) continue;
    if (Effective(nodeStore, added.NodeID, before) != Effective(nodeStore, added.NodeID, rules))
      out.Updated.push_back(added);
  }
  out.Rules = std::move(rules);
  return out;
}

}  // namespace zx::download
