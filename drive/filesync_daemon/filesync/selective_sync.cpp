// What loading syncers needs of selective sync: a node's sync type on this device, whether a
// collection's root is synced here at all, and the removal of local trees.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "drive/filesync_daemon/util/names.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "platform/fs/fs.hpp"

namespace zx::filesync {

namespace pfs = platform::fs;
using collection::SyncType;

// Lowercases the whole joined key, separator included: encodings "Ab" and "Cd" give "ab*cd".
// Lookups have to build their key the same way, since one with the original letter case would not
// match.
std::string CreateSyncerMapKeyV0(const ID& collID, const ID& nodeID) {
  std::string key = collID.URLEncode() + "*" + nodeID.URLEncode();
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, and a plain char may be negative.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key;
}

// Keeps the UUID text as it is, without the lowercasing of V0, so the two forms cannot stand in
// for each other as map keys.
std::string CreateSyncerMapKeyV1(const ID& collID, const ID& nodeID) { return collID.UUID() + "*" + nodeID.UUID(); }

// Copies the store's current and pending nodes into memory, so that later lookups need no store
// access. A failed read is logged and leaves its table empty instead of failing the call, and a
// failed status read does not stop the pending nodes from being read.
statusTables LoadStatusNodes(appdata::SyncTreeStore& syncTree, const ID& collID, std::string_view userID) {
  auto log = logging::UserField(userID).WithField("collID", collID.UUID());
  statusTables t;
  if (auto status = syncTree.GetStatusNodes(); !status) {
    log.Info("failed to load status nodes");
  } else {
    // Keyed by the node's own ID rather than the store's key, because lookups arrive with node
    // IDs.
    for (const auto& [key, sn] : *status) t.status[sn.SyncTreeNode->ID] = sn;
  }
  auto next = syncTree.GetNextSyncNodes();
  if (!next) {
    log.Info("failed to load next status nodes");
    return t;
  }
  for (const auto& [key, node] : *next) t.next[node.ID] = std::make_shared<SyncTreeNode>(node);
  return t;
}

// The returned function holds a pointer to this object, so the tables must outlive it and must not
// move while it is in use. An unknown ID gives nullopt.
download::IsStatusNodeFunc statusTables::isStatusNode() const {
  return [this](const ID& id) -> std::optional<StatusNode> {
    auto it = status.find(id);
    if (it == status.end()) return std::nullopt;
    return it->second;
  };
}

// The lifetime rule of isStatusNode() holds here too. A node with nothing pending gives null; a
// found node is shared, so the result itself may outlive the tables.
download::IsNextStatusNodeFunc statusTables::isNextStatusNode() const {
  return [this](const ID& id) -> std::shared_ptr<SyncTreeNode> {
    auto it = next.find(id);
    return it == next.end() ? nullptr : it->second;
  };
}

// Asks three sources in turn: pending sync-on jobs, the loaded syncer's tree, and the stores on
// disk when the collection should be synced but has no syncer. If none applies, the answer is OFF
// without an error.
download::SyncAnswer SyncerManager::ShouldSyncedToLocalDeviceFS(const ID& collID, const ID& nodeID) {
  const std::string trace = fmt::format("{}-{}", "sm-shouldSyncFunc", util::RandString(8, userID()));
  // Asked first because a pending job means ON, whatever the trees still say.
  if (asyncJobGM && asyncJobGM->HasPendingSyncOnJob(collID, nodeID)) return {SyncType::ON, false, {}};
  download::SyncAnswer answer{SyncType::OFF, false, {}};
  if (auto syncer = syncControllerMap.Load(collID)) {
    auto* s = syncer->get();
    answer = download::GetSyncState([s](const ID& id) { return s->IsStatusNode(id); },
                                    [s](const ID& id) { return s->IsNextStatusNode(id); }, s->NodeStore(), userID(),
                                    trace, nodeID, collID);
  }
  // While the syncer stays loaded this check is false and the answer above stands. A syncer
  // unloaded since the lookup above is noticed here, and the stores then decide.
  if (collectionIsTimedOut(collID)) return getSyncStateFromTimedOutCollection(collID, nodeID, trace);
  return answer;
}

download::SyncAnswer SyncerManager::IsNodeSyncOn(const ID& collID, const ID& nodeID) {
  return ShouldSyncedToLocalDeviceFS(collID, nodeID);
}

// Timed out means that the root is to be synced but no syncer is registered. If the root's state
// cannot be read the collection counts as not timed out, so its stores are not opened.
bool SyncerManager::collectionIsTimedOut(const ID& collID) {
  auto synced = GetCollectionRootSyncStatus(collID, collID);
  if (!synced) return false;
  const bool loaded = syncControllerMap.Load(collID).has_value();
  logging::UserField(userID())
      .WithField("syncState", *synced)
      .WithField("syncerISLoaded", loaded)
      .Info("collection timedout check");
  return *synced && !loaded;
}

// Opens the stores for this one question, judges the node by the same GetSyncState as a loaded
// syncer would, and closes them again. Failures come back as OFF with Err set, so a caller must
// check Err before taking OFF as the user's choice.
download::SyncAnswer SyncerManager::getSyncStateFromTimedOutCollection(const ID& collID, const ID& nodeID,
                                                                       const std::string& trace) {
  auto coll = ws->FetchCollection(collID);
  if (!coll) return {SyncType::OFF, false, fail(coll.error())};
  auto log = logging::UserField(userID()).WithField("collID", collID.UUID()).WithField("trace", trace);
  auto stores = loadStores(**coll, trace);
  if (!stores) {
    log.WithField("err", stores.error()).Error("error loading stores");
    return {SyncType::OFF, false, fail(stores.error())};
  }
  auto tables = LoadStatusNodes(*stores->syncTreeStore, collID, userID());
  // A node ID equal to the collection ID stands for the collection's root, which the trees know by
  // its own node ID.
  const bool atRoot = nodeID == collID;
  const ID judged = atRoot ? (*coll)->RootNodeID() : nodeID;
  auto answer = download::GetSyncState(tables.isStatusNode(), tables.isNextStatusNode(), *stores->nodeStore, userID(),
                                       trace, judged, collID);
  if (!answer.Err) {
    if (atRoot)
      log.WithField("rootID", judged.UUID()).WithField("err", answer.Err.error()).Error(" failed to get root's sync state ");
    else
      log.WithField("nodeID", judged.UUID()).WithField("err", answer.Err.error()).Error(" failed to get sync state ");
  }
  // Reached whether or not the judgement succeeded, so both stores are closed either way. A failed
  // close does not change the answer.
  if (auto closed = stores->nodeStore->Close(); !closed)
    log.WithField("err", closed.error()).Error("failed to close node store");
  (void)stores->syncTreeStore->Close();
  return answer;
}

Status SyncerManager::UpdateDefaultCollectionSyncTree() {
  return RunSyncUpdateForCollection(defaultCollID(), false, "defaultCollectionSyncUpdate");
}

// The order counts: the default tree is updated, then pending sync-on jobs are replayed, then
// pending rule jobs. A failed tree update is only logged, while a failed sync-on replay returns
// before the rule jobs are loaded.
Status SyncerManager::resumeSelectiveSync(const std::string& trace) {
  // The default syncer's stores hold the link states the linked roots are loaded by: rules
  // stored while this manager was not running must be in them first. Failures of single nodes
  // are a start's own, as in a syncer's first pass.
  if (auto updated = RunSyncUpdateForCollection(defaultCollID(), false, "presync"); !updated)
    logging::UserField(userID())
        .WithField("trace", trace)
        .WithField("err", updated.error())
        .Error("could not bring the default collection's sync tree up to date");
  if (!asyncJobGM) return {};
  if (auto replayed = asyncJobGM->LoadPendingSyncOnJobs(
          [this](const Context& c, const ID& coll, const ID& dir, bool resync, const std::string& t) {
            return syncOn(c, coll, dir, resync, t);
          });
      !replayed)
    return replayed;
  return asyncJobGM->LoadPendingsyncRuleJobs(
      [this](const Context& c, const asyncjob::SyncRulesMap& rules, const std::string& jobID) {
        return UpdateSyncRulesMap(c, rules, jobID);
      });
}

namespace {

// The root decision read from the default collection's sync-tree store: the pending rule first.
Result<bool> getStateFromDB(SyncerManager& m, appdata::SyncTreeStore& store, const ID& collID, const ID& linkedID,
                            const ID& defaultRootID) {
  download::PrintDBSyncState(store, m.userID(), collID);
  // The default collection is judged by its root node's SyncType, and a root with no stored state
  // counts as on. A failed read of the pending node falls through to the status node.
  if (collID == m.defaultCollID()) {
    if (auto next = store.GetNextSyncNode(defaultRootID); next && *next) return (*next)->SyncType != SyncType::OFF;
    auto status = store.GetStatusNode(defaultRootID);
    if (!status) return fail(status.error());
    if (!*status || !(*status)->SyncTreeNode) return true;
    return (*status)->SyncTreeNode->SyncType != SyncType::OFF;
  }
  // A linked collection is judged by SyncLinkedCollection on its link node, not by that node's
  // SyncType. Missing state means off here, the opposite of the default collection, while a failed
  // status read is still an error.
  if (auto next = store.GetNextSyncNode(linkedID); next && *next)
    return (*next)->SyncLinkedCollection != SyncType::OFF;
  auto status = store.GetStatusNode(linkedID);
  if (status && *status && (*status)->SyncTreeNode) return (*status)->SyncTreeNode->SyncLinkedCollection != SyncType::OFF;
  logging::UserField(m.userID())
      .WithField("collID", collID.UUID())
      .WithField("linkedID", linkedID.UUID())
      .Error(" collction root sync state missing");
  if (!status) return fail(status.error());
  return false;
}

}  // namespace

// Link states live in the default collection's tree, so its syncer must be loaded even when the
// question is about another collection.
Result<bool> SyncerManager::GetCollectionRootSyncStatus(const ID& collID, const ID&) {
  const auto& def = *config->GetDefaultCollection();
  const ID rootID = def.RootNodeID();
  auto linkedID = activeCollIDToLinkIDs.Load(collID);
  // The link map may lag behind, so a miss refreshes it once before the second lookup.
  if (collID != def.ID && !linkedID) {
    if (auto updated = UpdateActiveLinks(); !updated) {
      logging::UserField(userID()).WithField("collID", collID.UUID()).Error(" could not update active links");
      return fail(updated.error());
    }
    linkedID = activeCollIDToLinkIDs.Load(collID);
  }
  const ID link = linkedID.value_or(ID{});
  auto syncer = syncControllerMap.Load(def.ID);
  if (!syncer) return fail("default collection syncer is off");
  auto* s = syncer->get();
  // If the root is absent from the in-memory status nodes, the store answers instead, for linked
  // collections as well.
  if (!s->IsStatusNode(rootID)) return getStateFromDB(*this, s->SyncTreeStore(), collID, link, rootID);
  const ID judged = collID == def.ID ? rootID : link;
  auto status = s->IsStatusNode(judged);
  if (!status || !status->SyncTreeNode) return fail("default collection sync state is missing");
  // A clean node's own type is final; a dirty one is decided by its pending node. With status ON,
  // Dirty set and a pending OFF, the result is false. Dirty with nothing pending is an error, not
  // a fallback to the old type.
  if (!status->Dirty) return status->SyncTreeNode->SyncType != SyncType::OFF;
  if (auto next = s->IsNextStatusNode(judged)) return next->SyncType != SyncType::OFF;
  logging::UserField(userID())
      .WithField("collID", collID.UUID())
      .WithField("linkedID", link.UUID())
      .Error(collID == def.ID ? " default collection's updated sync state is missing"
                              : " collection's updated sync state is missing");
  return fail("default collection sync state is missing");
}

Result<std::string> SyncerManager::getCollRoot(const ID& collID, const std::string& trace) {
  if (collID == defaultCollID()) return config->GetUserRoot();
  auto links = ws->FetchActiveLinks(*config->GetDefaultCollection());
  if (!links) {
    logging::UserField(userID()).WithField("trace", trace).WithField("err", links.error()).Error("failed to fetch active links");
    return fail(links.error());
  }
  // Links whose ID does not decode are skipped, so one bad entry does not hide the others.
  for (const auto& [text, link] : *links)
    if (auto id = collection::Base64URLIDToID(link.ID); id && *id == collID)
      return collection::JoinLinkPath(link, config->GetUserRoot());
  return fail("there is no active link to this collection");
}

Status SyncerManager::smartDelete(const std::string& path, const std::string& trace) {
  // A whole tree goes for good: never one outside the user's own folder, nor that folder.
  if (!util::IsDescendant(path, config->GetUserRoot()))
    return fail(fmt::format("refusing to remove {}: it is not inside the user root", path));
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Renaming within the same directory takes the tree off its path in one step, before the slower
  // removal. The nanosecond suffix keeps leftovers of earlier removals from clashing: "docs"
  // becomes a hidden name ending in "docs-" and the time.
  const std::string aside = pfs::Join(pfs::Dir(path), fmt::format(".zembrix-nosync.{}-{}", pfs::Base(path), now));
  if (auto moved = pfs::Rename(path, aside); !moved) {
    // A path that is already gone counts as removed.
    if (!osutil::StatErrNotFound(moved.error())) return moved;
    return {};
  }
  // Tracked state is dropped only after the rename succeeded, so a tree still in place keeps its
  // records.
  if (entryStateTracker) entryStateTracker->Delete(path, trace);
  if (auto removed = osutil::RemoveAll(aside); !removed) return osutil::RemoveAllIfExist(aside);
  return {};
}

// Saves local changes the store does not know by moving them to the system trash. It has to run
// before the tree is removed, as nothing could be found afterwards. Failures are only logged, so
// the caller is not told of them.
void SyncerManager::recoverUnsyncedNodeToOSTrash(const std::string& path, const std::string& trace,
                                                 appdata::SyncStoreI& store) {
  auto found = detectUnsyncedLocalChanges(
      path, false, [&store](std::string_view p) { return store.GetNodeFromPath(p); }, &syncerRootPaths,
      storedFileHashes(store));
  auto log = logging::UserField(userID()).WithField("trace", trace);
  if (!found.err)
    log.WithField("err", found.err.error()).Warn("sync off: failed to detect and account for unsyncted items");
  else
    log.WithField("recoveredItems", found.paths.size()).WithField("root", path).Warn("");
  // Items found before a detection error are still moved, and one failed move does not stop the
  // rest.
  for (const auto& item : found.paths)
    if (auto trashed = osutil::TrashAllIfExist(item, trace, userID()); !trashed)
      log.WithField("err", trashed.error()).Warn(fmt::format("sync off: failed to save: {}", item));
}

}  // namespace zx::filesync
