// The selective-sync states of special nodes: whether a collection is view-only here, the rules
// that stand for the root of a collection without a loaded syncer, the user root's state (never
// wholly off) and visibility, and the rule sent when a share is accepted with sync disabled.

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

using collection::SyncType;

Result<bool> SyncerManager::IsAViewOnly(const ID& collID) {
  auto fetched = ws->FetchCollection(collID);
  if (!fetched) return fail(fetched.error());
  const collection::CollectionI& coll = **fetched;
  auto log = logging::UserField(userID()).WithField("collID", collID.UUID());
  auto keys = coll.GetKeys();
  switch (coll.ProtocolVersion()) {
    case 1:
      if (!keys || !keys->ReaderKey(-1)) return fail(csclient::ErrReaderKeyNil);
      if (keys->ViewOnly) log.Info("syncer for a view only collection");
      return keys->ViewOnly;
    case 2: {
      if (!keys || !keys->AccessKey(-1)) return fail(csclient::ErrReaderKeyNil);
      const auto* v2 = collection::ToV2(coll);
      if (!v2) return fail(collection::ErrExpectedCollectionV2);
      const bool viewOnly = v2->IsViewOnly();
      if (viewOnly) log.Info("not loading a syncer for a view only v2 collection");
      return viewOnly;
    }
    default:
      return false;
  }
}

Result<std::unordered_map<ID, download::SyncRule>> SyncerManager::SetRuleForRootOfSyncedOffCollection(
    const collection::CollectionI& coll, bool syncState) {
  std::unordered_map<ID, download::SyncRule> rules;
  auto add = [&](const ID& node) { rules[node] = download::SyncRule{node, syncState}; };
  switch (coll.ProtocolVersion()) {
    case 1:
      add(coll.RootNodeID());
      return rules;
    case 2: {
      const auto* v2 = collection::ToV2(coll);
      if (!v2) return fail(collection::ErrExpectedCollectionV2);
      // A user who reaches only parts of the collection keeps each top node it reaches.
      if (v2->EffectiveRootDir.TrueRoot) {
        add(coll.RootNodeID());
        return rules;
      }
      for (const auto& [id, node] : v2->ACLTree)
        if (node.Depth == 0) add(id);
      return rules;
    }
    default:
      return rules;
  }
}

Status SyncerManager::UpdateUserRootSyncState() {
  auto log = logging::UserField(userID());
  auto syncer = syncControllerMap.Load(defaultCollID());
  if (!syncer) return fail("default collection syncer is not loaded");
  ISyncController& s = **syncer;
  const ID rootID = config->GetDefaultCollection()->RootNodeID();
  auto status = s.SyncTreeStore().GetStatusNode(rootID);
  if (!status) return fail(status.error());
  if (!*status || !(*status)->SyncTreeNode) return fail("user root sync state missing");
  const auto& old = *(*status)->SyncTreeNode;
  auto node = std::make_shared<collection::SyncTreeNode>();
  node->ID = old.ID;
  node->ParentID = old.ParentID;
  node->MaintainerID = old.MaintainerID;
  node->FStype = old.FStype;
  node->SyncType = SyncType::PARTIAL;
  node->SyncLinkedCollection = SyncType::PARTIAL;
  node->Version = 0;
  node->userID = userID();
  if (auto added = s.SyncTreeStore().AddStatusNode(node, false); !added) {
    log.WithField("err", added.error()).Error("could not update user root sync state");
    return fail("could not update user root sync state");
  }
  s.UpdateSyncMap(rootID, StatusNode{node, false}, false);
  return {};
}

Status SyncerManager::UnhideUserRoot(const std::string& trace) {
  const std::string root = config->GetUserRoot();
  auto log = logging::UserField(userID()).WithField("root", root).WithField("trace", trace);
  auto hidden = osutil::IsHidden(root);
  if (!hidden) {
    log.WithField("err", hidden.error()).Error("failed to check if collection root is hidden");
    return fail(hidden.error());
  }
  if (!*hidden) return {};
  log.Info("user root is hidden");
  if (auto shown = osutil::MakeDirectoryUnhidden(root); !shown) {
    log.WithField("err", shown.error()).Error("failed to unhide collection root");
    return shown;
  }
  return {};
}

Status SyncerManager::SetSyncStateForAcceptedSharedCollection(const ID& collID, const ID& dirID, bool syncState,
                                                              bool respondShare, const std::string& trace) {
  // While cloud locked this device keeps nothing, so it states nothing either.
  if (!ShouldSync()) return {};
  std::vector<::collection::SyncRule> rules;
  if (dirID == collID) {
    // The server takes a rule without a node for the collection's root.
    rules.emplace_back().set_sync(syncState);
  }
  auto log = logging::UserField(userID())
                 .WithField("collID", collID.UUID())
                 .WithField("nodeID", dirID.UUID())
                 .WithField("rule", syncState)
                 .WithField("trace", trace);
  if (auto stored = ws->UpdateSyncRules(collID, rules, respondShare); !stored) {
    log.WithField("err", stored.error()).Error("update sync rule for share failed");
    return stored;
  }
  log.Info("update sync rule for share successful");
  return {};
}

}  // namespace zx::filesync
