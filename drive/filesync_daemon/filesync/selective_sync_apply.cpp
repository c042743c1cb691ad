// The local apply of stored sync rules: the syncers the new rules need are loaded, each
// affected collection's selective-sync tree is re-read and its changed nodes switched on or off;
// with the linked collections whose enclosing folder changed and the background load of a
// syncer that was unloaded for idleness.

#include <fmt/format.h>

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/download/sync_tree.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "drive/filesync_daemon/util/names.hpp"
#include "drive/filesync_daemon/util/random.hpp"

namespace zx::filesync {

// Works in two rounds because link states are kept in the default collection: its syncer is loaded
// and its tree updated before the linked collections are handled. Failed loads end the call, but
// failed tree updates are only logged, so success does not mean that the rules took effect
// everywhere.
Status SyncerManager::ApplyUpdatedSyncRules(const std::unordered_set<ID>& collIDs, const std::string& jobID) {
  auto log = logging::UserField(userID()).WithField("jobID", jobID);
  log.Info(" start applying updated sync rules ");
  for (const auto& id : collIDs) log.WithField("collID", id.UUID()).Info("ApplyUpdatedSyncRules");
  const std::string trace = fmt::format("{}-{}", "selective-sync-loadsyncer", util::RandString(8, userID()));
  const ID def = defaultCollID();

  if (auto loaded = LoadSyncersForSyncRuleUpdate(collIDs, true, trace); !loaded) {
    log.WithField("err", loaded.error()).Error("fail to load syncers");
    return fail(loaded.error());
  }
  if (auto updated = RunSyncUpdateForCollection(def, true, jobID); !updated)
    log.WithField("err", updated.error()).Error("run sync update for default collection failed");
  // With collIDs {default, A, B} and A already loaded, this returns {B}. The loop below then
  // updates just A, since the default collection was done above and B was loaded just now.
  auto loaded = LoadSyncersForSyncRuleUpdate(collIDs, false, trace);
  if (!loaded) {
    log.WithField("err", loaded.error()).Error("fail to load syncers");
    return fail(loaded.error());
  }
  for (const auto& collID : collIDs) {
    // A syncer loaded just now applies its tree in its own first pass.
    if (collID == def || loaded->contains(collID)) continue;
    if (auto updated = RunSyncUpdateForCollection(collID, true, jobID); !updated)
      log.WithField("collID", collID.UUID()).WithField("err", updated.error()).Error("run sync update for collection failed");
  }
  return {};
}

// Runs in one of two modes. With loadDefaultCollection set, collIDs is ignored and the result is
// the default collection, even if its syncer was loaded before. Otherwise the result holds only
// the collections loaded by this call, which the caller relies on to skip their update.
Result<std::unordered_set<ID>> SyncerManager::LoadSyncersForSyncRuleUpdate(const std::unordered_set<ID>& collIDs,
                                                                           bool loadDefaultCollection,
                                                                           const std::string& trace) {
  const ID def = defaultCollID();
  auto log = logging::UserField(userID()).WithField("trace", trace);
  std::unordered_set<ID> loaded;
  if (loadDefaultCollection) {
    if (!syncControllerMap.Load(def)) {
      if (auto made = LoadSyncerForCollection(def, trace); !made) {
        log.WithField("err", made.error()).Info(" could not load syncer for default collection");
        return fail(made.error());
      }
    }
    loaded.insert(def);
    return loaded;
  }
  // Fetched once and shared by all loads below. This happens even when no collection turns out to
  // need loading, so a failed fetch fails the call regardless.
  auto links = ws->FetchActiveLinks(*config->GetDefaultCollection());
  if (!links) {
    log.WithField("err", links.error()).Error("failed to fetch active links");
    return fail(links.error());
  }
  for (const auto& collID : collIDs) {
    if (collID == def || syncControllerMap.Load(collID)) continue;
    // The first failure ends the call. Syncers loaded before it stay loaded, and since the caller
    // gets an error instead of the set, their IDs are written to the log.
    if (auto made = LoadSyncerForCollections(collID, *links, trace); !made) {
      std::string done;
      for (const auto& id : loaded) done += id.UUID() + " ";
      log.WithField("id", collID.UUID()).WithField("loadedsyncers", done).WithField("err", made.error())
          .Info("could not load syncer for collection");
      return fail(made.error());
    }
    loaded.insert(collID);
  }
  return loaded;
}

// Finds the collection's link, works out its local root from it, prepares the link folder and then
// has the manager's loop load the syncer. Without an active link there is no root to load, so that
// is an error.
Status SyncerManager::LoadSyncerForCollections(const ID& collID,
                                               const std::map<std::string, collection::SharedCollection>& activeLinks,
                                               const std::string& trace) {
  // Points into activeLinks, so it is valid only while the caller's map is. Entries whose ID does
  // not decode are passed over.
  const collection::SharedCollection* link = nullptr;
  for (const auto& [text, l] : activeLinks)
    if (auto id = collection::Base64URLIDToID(l.ID); id && *id == collID) link = &l;
  if (!link) return fail("there is no active link to this collection");
  auto collRoot = collection::JoinLinkPath(*link, config->GetUserRoot());
  if (!collRoot) return fail(collRoot.error());
  // The link folder comes before the load request, and a failure here means no load is requested.
  if (auto linked = newFSLink(config->GetUserRoot(), config->TempDir(), userID(), *collRoot, collID, false, trace);
      !linked)
    return linked;
  // The same event as in ResumeSyncer: the load registers under the manager's lock, so callers
  // must not hold that lock here.
  return SendSyncerManagerEvent(newEventChan, kLoadNewSyncerEvent,
                                initiateNewSyncerLoadEventData{ctx, defaultCollID(), collID, *collRoot,
                                                               fmt::format("sync-on-{}", util::RandString(4, userID()))},
                                ctx);
}

// Maps linked collections to the rule of the changed default-collection folder that encloses them.
// Links outside such folders are absent from the result. The rule is copied unchanged, so its
// NodeID still names the folder and not the link.
Result<std::unordered_map<ID, download::SyncRule>> SyncerManager::FindLinksWithUpdatedParentSync(
    const std::vector<download::SyncRule>& syncRules) {
  const ID def = defaultCollID();
  auto syncer = syncControllerMap.Load(def);
  if (!syncer) return fail("default collection syncer is not loaded");
  ISyncController& s = **syncer;
  const ID rootID = config->GetDefaultCollection()->RootNodeID();
  auto log = logging::UserField(userID()).WithField("collID", def.UUID());
  std::vector<std::pair<std::string, const download::SyncRule*>> folders;
  for (const auto& rule : syncRules) {
    // Rules for the root itself, or for nodes that are not status nodes in the default tree, do
    // not count as enclosing folders.
    if (rule.NodeID == rootID || !download::IsStatusNode(s.SyncTreeStore(), rule.NodeID)) continue;
    auto path = s.NodeStore().GetNodePath(rule.NodeID);
    if (!path) {
      log.WithField("nodeID", rule.NodeID.UUID()).WithField("err", path.error()).Info(" could not fetch node from dc node store ");
      continue;
    }
    folders.emplace_back(*path, &rule);
  }
  std::unordered_map<ID, download::SyncRule> byLink;
  for (const auto& [root, collID] : syncerRootPaths.Snapshot()) {
    if (collID == def) continue;
    // The nearest enclosing folder decides: its rule is the one the link's root now follows.
    const std::pair<std::string, const download::SyncRule*>* nearest = nullptr;
    // The candidates all enclose the same root, so the longest path is the deepest. For a link at
    // /u/a/b/c with rules on /u/a (4 characters) and /u/a/b (6), the rule of /u/a/b wins, in
    // whatever order they come.
    for (const auto& folder : folders)
      if (util::IsDescendant(root, folder.first) && (!nearest || folder.first.size() > nearest->first.size()))
        nearest = &folder;
    if (nearest) byLink[collID] = *nearest->second;
  }
  return byLink;
}

// Returns without an error when the syncer is already loaded or the collection has no known root.
// The load runs in a task of its own, so the caller does not wait and learns of a failure only
// from the log.
void SyncerManager::initiateSyncerLoadForSelectiveSync(const ID& collID, const std::string& trace) {
  if (syncControllerMap.Load(collID)) return;
  std::optional<std::string> collRoot;
  for (const auto& [root, id] : syncerRootPaths.Snapshot())
    if (id == collID) collRoot = root;
  if (!collRoot) return;
  // The ID, root and trace are captured by value because the task may outlive this call; the
  // manager is captured by pointer and must outlive the task.
  go("sm-selective-load", [this, collID, root = *collRoot, trace] {
    initiateNewSyncerLoadEventData data{ctx, defaultCollID(), collID, root, trace};
    if (auto loaded = initiateSyncerLoad(data, true, false); !loaded)
      logging::UserField(userID())
          .WithField("err", loaded.error())
          .WithField("trace", trace)
          .WithField("collID", collID.UUID())
          .WithField("collRoot", root)
          .Error("unable to start a syncer via the subscribe_all event");
  });
}

}  // namespace zx::filesync
