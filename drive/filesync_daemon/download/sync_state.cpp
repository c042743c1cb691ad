#include "drive/filesync_daemon/download/sync_state.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::download {

namespace {

// A node's rule as the walk sees it. An INHERITED one is no rule: it stands in, dirty, for a
// rule that is only being added, and the walk goes on upwards.
struct FoundRule {
  SyncType type;
  bool dirty;
};

using RuleLookup = std::function<std::optional<FoundRule>(const appdata::StoreNode&)>;

SyncType RuleType(const appdata::StoreNode& node, const SyncTreeNode& rule) {
  return node.FStype == ::collection::FSType(2) ? rule.SyncLinkedCollection : rule.SyncType;
}

Error NotInStore(const ID& id) { return Error(fmt::format("node {} not in node store", id.String())); }

// Walks from the node up to the first node with a rule. The answer's Err is set when a node
// on the way is not stored or cannot be read.
SyncAnswer Walk(appdata::SyncStoreI& store, const ID& id, const RuleLookup& lookup) {
  ID cur = id;
  bool own = true;
  bool dirty = false;  // a rule being added on the way is pending too
  std::unordered_set<ID> seen;
  while (true) {
    if (!seen.insert(cur).second) return {SyncType::ON, false, fail(NotInStore(cur).wrap("cycle in the node tree"))};
    auto node = store.GetNode(cur);
    if (!node) return {SyncType::ON, false, fail(node.error())};
    if (!*node) return {SyncType::ON, false, fail(NotInStore(cur))};
    if (auto rule = lookup(**node)) {
      if (rule->type != SyncType::INHERITED) {
        if (!own && rule->type == SyncType::PARTIAL) return {SyncType::OFF, dirty || rule->dirty, {}};
        return {rule->type, dirty || rule->dirty, {}};
      }
      dirty = dirty || rule->dirty;
    }
    if (IsTopParent((*node)->ParentID)) return {SyncType::ON, dirty, {}};
    cur = (*node)->ParentID;
    own = false;
  }
}

std::optional<FoundRule> Applied(const IsStatusNodeFunc& isStatusNode, const appdata::StoreNode& node) {
  if (!isStatusNode) return std::nullopt;
  auto sn = isStatusNode(node.ID);
  if (!sn || !sn->SyncTreeNode) return std::nullopt;
  return FoundRule{RuleType(node, *sn->SyncTreeNode), sn->Dirty};
}

}  // namespace

bool IsTopParent(const ID& parentID) { return parentID.IsZero() || parentID == collection::PseudoRoot().ID; }

SyncAnswer GetSyncType(const IsStatusNodeFunc& isStatusNode, appdata::SyncStoreI& store, const ID& id) {
  return Walk(store, id, [&](const appdata::StoreNode& n) { return Applied(isStatusNode, n); });
}

SyncAnswer GetSyncState(const IsStatusNodeFunc& isStatusNode, const IsNextStatusNodeFunc& isNextStatusNode,
                        appdata::SyncStoreI& store, std::string_view userID, std::string_view trace, const ID& id,
                        const ID& collID) {
  auto answer = GetSyncType(isStatusNode, store, id);
  if (answer.Err && answer.Dirty) {
    // The rules as they will be once the pending ones are applied: a pending rule replaces the
    // applied one, and a pending INHERITED one removes it.
    answer = Walk(store, id, [&](const appdata::StoreNode& n) -> std::optional<FoundRule> {
      if (isNextStatusNode) {
        if (auto next = isNextStatusNode(n.ID)) {
          return FoundRule{RuleType(n, *next), false};
        }
      }
      auto applied = Applied(isStatusNode, n);
      if (applied) applied->dirty = false;
      return applied;
    });
    answer.Dirty = true;
  }
  if (!answer.Err) {
    logging::UserField(userID)
        .WithField("collID", collID.String())
        .WithField("nodeID", id.String())
        .WithField("trace", std::string(trace))
        .WithError(answer.Err.error())
        .Error("error fetching current sync state");
  }
  return answer;
}

bool HasUpdatedSyncState(const IsStatusNodeFunc& isStatusNode, const ID& id) {
  if (!isStatusNode) return false;
  auto sn = isStatusNode(id);
  return sn && sn->Dirty;
}

std::optional<StatusNode> IsStatusNode(appdata::SyncTreeStore& syncTreeStore, const ID& id) {
  auto sn = syncTreeStore.GetStatusNode(id);
  if (!sn || !*sn) return std::nullopt;
  return **sn;
}

SyncAnswer ShouldDownloadPathToLocalDeviceFS(appdata::SyncStoreI& store, std::string_view path,
                                             appdata::SyncTreeStore* /*syncTreeStore: the rules come through shouldSync*/,
                                             const IsViewOnlyACLNodeFunc& isViewOnlyACLNode,
                                             const ShouldSyncFunc& shouldSync, std::string_view userID,
                                             const ID& /*collID*/, const std::optional<ID>& nodeID) {
  ID id;
  if (nodeID) {
    id = *nodeID;
  } else {
    auto node = store.GetNodeFromPath(path);
    if (!node) return {SyncType::OFF, false, fail(node.error())};
    if (!*node) return {SyncType::OFF, false, {}};
    id = (*node)->ID;
  }
  auto pathNodes = store.GetPathNodes(path, userID);
  if (!pathNodes) {
    if (pathNodes.error().is(appdata::ErrInvalidPath)) return {SyncType::OFF, false, fail(pathNodes.error())};
  } else if (isViewOnlyACLNode) {
    for (const auto& n : *pathNodes)
      if (isViewOnlyACLNode(n.ID)) return {SyncType::OFF, false, {}};
  }
  if (!shouldSync) return {SyncType::ON, false, {}};
  return shouldSync(store, id);
}

void PrintDBSyncState(appdata::SyncTreeStore& syncTreeStore, std::string_view userID, const ID& collID) {
  auto log = logging::UserField(userID).WithField("collID", collID.String());
  if (!log.Enabled(logging::Level::Debug)) return;
  log.Debug(kDBStateBegin);
  if (auto nodes = syncTreeStore.GetStatusNodes())
    for (const auto& [id, sn] : *nodes)
      log.Debug(fmt::format("status node: {} dirty: {}", sn.SyncTreeNode ? sn.SyncTreeNode->String() : id.String(),
                            sn.Dirty));
  if (auto nodes = syncTreeStore.GetNextSyncNodes())
    for (const auto& [id, n] : *nodes) log.Debug(fmt::format("next sync node: {}", n.String()));
  log.Debug(kDBStateEnd);
}

}  // namespace zx::download
