// The selective-sync state that directory listings show for each entry and for the listed
// directory.

#include <fmt/format.h>

#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

using collection::LocalSyncStatus;
using collection::SyncType;

namespace {

// An entry or node with a rule of its own.
LocalSyncStatus ownRuleStatus(const StatusNode& sn) {
  // A status node can come without a tree node, and then there is no rule to read, so it shows as
  // off.
  if (!sn.SyncTreeNode) return LocalSyncStatus::OFF;
  // Tested before the type: a stored ON whose change still waits shows PENDING, not ON.
  if (sn.Dirty) return LocalSyncStatus::PENDING;
  switch (sn.SyncTreeNode->SyncType) {
    case SyncType::ON:
      return LocalSyncStatus::ON;
    case SyncType::PARTIAL:
      return LocalSyncStatus::PARTIAL;
    case SyncType::UNKNOWN:
      return LocalSyncStatus::PENDING;
    default:
      return LocalSyncStatus::OFF;
  }
}

// An entry without a rule of its own, by the listed directory's state.
LocalSyncStatus inheritedStatus(LocalSyncStatus dir) {
  // PARTIAL lands in the default branch. A partly synced directory holds just what has rules of
  // its own, so an entry without one below it shows INHERITED_OFF.
  switch (dir) {
    case LocalSyncStatus::ON:
    case LocalSyncStatus::INHERITED_ON:
      return LocalSyncStatus::INHERITED_ON;
    case LocalSyncStatus::PENDING:
      return LocalSyncStatus::PENDING;
    default:
      return LocalSyncStatus::INHERITED_OFF;
  }
}

}  // namespace

// Climbs from the node towards the root by recursion and answers with the first rule it meets,
// together with that rule's Dirty flag, so nodes below a pending rule count as pending too. A node
// absent from the store ends the climb with an error in Err.
download::SyncAnswer GetSyncType(const ID& id, appdata::SyncStoreI& nodeStore,
                                 const download::IsStatusNodeFunc& isStatusNode) {
  if (auto sn = isStatusNode(id); sn && sn->SyncTreeNode) {
    const auto& node = *sn->SyncTreeNode;
    // For a link, the state that counts is that of the collection it leads to, kept in a field of
    // its own.
    return {node.FStype == ::collection::LINK ? node.SyncLinkedCollection : node.SyncType, sn->Dirty, {}};
  }
  auto node = nodeStore.GetNode(id);
  if (!node || !*node) return {SyncType::OFF, false, fail(fmt::format("node {} not in node store", id.String()))};
  // The top was reached without a rule. Asked for the top node itself, the answer stays PARTIAL;
  // for a node below it, the step after the recursion turns it into OFF.
  if (download::IsTopParent((*node)->ParentID)) return {SyncType::PARTIAL, false, {}};
  auto parent = GetSyncType((*node)->ParentID, nodeStore, isStatusNode);
  // PARTIAL describes the ancestor, not what lies under it: for a node without a rule below a
  // PARTIAL one, the answer is OFF.
  if (parent.Type == SyncType::PARTIAL) parent.Type = SyncType::OFF;
  return parent;
}

LocalSyncStatus getLocalSyncStatus(const ID& nodeID, appdata::SyncStoreI& nodeStore,
                                   const download::IsStatusNodeFunc& isStatusNode) {
  if (auto sn = isStatusNode(nodeID)) return ownRuleStatus(*sn);
  auto type = GetSyncType(nodeID, nodeStore, isStatusNode);
  // Err is a status, false on failure, so a node that cannot be resolved shows as off.
  if (!type.Err) return LocalSyncStatus::OFF;
  if (type.Dirty || type.Type == SyncType::UNKNOWN) return LocalSyncStatus::PENDING;
  return type.Type == SyncType::ON ? LocalSyncStatus::INHERITED_ON : LocalSyncStatus::INHERITED_OFF;
}

Result<LocalSyncStatus> SyncerManager::FillEntryLocalSyncStatus(const ID& collID, const ID& nodeID,
                                                                std::vector<collection::Entry>& entries, bool inTrash) {
  if (!config->LocalSync() || inTrash) {
    for (auto& e : entries) e.LocalSyncStatus = LocalSyncStatus::OFF;
    return LocalSyncStatus::OFF;
  }
  auto synced = GetCollectionRootSyncStatus(collID, collID);
  if (!synced) return fail(synced.error());
  if (!*synced) return LocalSyncStatus::OFF;
  auto syncer = syncControllerMap.Load(collID);
  if (!syncer) {
    logging::UserField(userID())
        .WithField("collID", collID.UUID())
        .WithField("syncerISLoaded", false)
        .Info("collection timeout status check");
    return LocalSyncStatus::OFF;
  }
  // The raw pointer is good while the local syncer holds the controller, which outlasts the lambda
  // below.
  ISyncController* s = syncer->get();
  download::IsStatusNodeFunc isStatusNode = [s](const ID& id) { return s->IsStatusNode(id); };
  const ID dir = nodeID == collID ? s->Coll()->RootNodeID() : nodeID;
  // The climb through the parents runs once, for the directory; entries without a rule derive
  // their state from its result.
  const LocalSyncStatus dirStatus = getLocalSyncStatus(dir, s->NodeStore(), isStatusNode);
  for (auto& e : entries) {
    auto own = s->IsStatusNode(e.ID);
    e.LocalSyncStatus = own ? ownRuleStatus(*own) : inheritedStatus(dirStatus);
  }
  return dirStatus;
}

}  // namespace zx::filesync
