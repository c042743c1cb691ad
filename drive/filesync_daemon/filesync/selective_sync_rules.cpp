// The body of a sync-rule job: each collection's rules reduced against what it has, stored on
// the server as a new revision, applied locally, and stepped back after a cancellation.

#include <fmt/format.h>

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/download/sync_tree.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

namespace pb = ::collection;

namespace {

using Rules = std::vector<download::SyncRule>;

// Keeps three states apart: on, off, and not set. A rule without the sync field becomes an empty
// optional and must not be read as off.
Rules fromWire(const std::vector<pb::SyncRule>& rules) {
  Rules out;
  out.reserve(rules.size());
  for (const auto& r : rules)
    out.push_back({collection::ToID(r.node_id()), r.has_sync() ? std::optional<bool>(r.sync()) : std::nullopt});
  return out;
}

std::vector<pb::SyncRule> toWire(const Rules& rules) {
  std::vector<pb::SyncRule> out(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    out[i].set_node_id(rules[i].NodeID.str());
    // An empty state leaves the field unset, so fromWire gives back the same three states.
    if (rules[i].Sync) out[i].set_sync(*rules[i].Sync);
  }
  return out;
}

// Compares the message text, so an error wrapped in other words is not recognised and is not
// retried.
bool isSyncerTimedOut(const Error& err) { return err.message() == ErrSyncerTimedOut.text; }

// Runs the step again at once when it found the syncer unloaded for idleness: the first try
// has started its load.
template <class Step>
Result<SyncerManager::storedSyncRules> retriedOnTimeOut(Step&& step) {
  // Two tries at most: any other error, or a second time-out, goes back to the caller.
  auto got = step();
  if (!got && isSyncerTimedOut(got.error())) got = step();
  return got;
}

// Makes two lists comparable whatever their order. When a node appears twice, the later rule wins.
std::unordered_map<ID, std::optional<bool>> byNode(const Rules& rules) {
  std::unordered_map<ID, std::optional<bool>> out;
  for (const auto& r : rules) out[r.NodeID] = r.Sync;
  return out;
}

// The revision that holds exactly these rules, when it is the newest: 0 when another one
// came in first or the rules cannot be read.
std::uint64_t revisionStoredNow(csclient::CSClientI& ws, const collection::CollectionI& coll, const Rules& stored) {
  // Reads the rules back to learn their revision, since the update call's answer is not used for
  // one. Stored A on, B off matches a reply of B off, A on; a further rule C makes the result 0.
  auto keys = coll.GetKeys();
  if (!keys) return 0;
  auto newest = ws.GetSyncRules(coll.GetID(), *keys, 0);
  if (!newest) return 0;
  const std::vector<pb::SyncRule> got(newest->rules().begin(), newest->rules().end());
  return byNode(fromWire(got)) == byNode(stored) ? newest->rev_id() : 0;
}

}  // namespace

// The default collection goes first, because its rules decide which linked collections change with
// the folder around them. Then come the other collections with rules of their own, then those
// touched only through their link. Local application follows once the server has everything.
Status SyncerManager::UpdateSyncRulesMap(const Context& ctx, const asyncjob::SyncRulesMap& syncRulesMap,
                                         const std::string& jobID) {
  auto log = logging::UserField(userID()).WithField("jobID", jobID);
  for (const auto& [collID, rules] : syncRulesMap)
    for (const auto& r : rules)
      log.WithField("collID", collID.UUID())
          .WithField("nodeID", collection::ToID(r.node_id()).UUID())
          .WithField("sync", r.sync())
          .Info(" sync updates ");
  const ID def = defaultCollID();
  std::unordered_set<ID> toApply;
  std::unordered_map<ID, download::SyncRule> updateLinks;
  // What this update stored, so that a cancellation steps back its own revisions only.
  std::unordered_map<ID, std::uint64_t> storedRevisions;
  auto stored = [&](const ID& collID, const storedSyncRules& got) {
    // A revision of 0 means it could not be determined, so a cancellation leaves that collection's
    // rules alone.
    if (got.revision != 0) storedRevisions[collID] = got.revision;
  };

  if (auto it = syncRulesMap.find(def); it != syncRulesMap.end()) {
    const Rules rules = fromWire(it->second);
    auto got = retriedOnTimeOut([&] { return optimizeAndUpdateSyncRulesForCollection(def, rules, std::nullopt); });
    if (!got) return fail(got.error());
    stored(def, *got);
    toApply.insert(def);
    // If the links cannot be determined the map stays empty, and collections are then updated from
    // their own rules alone.
    if (auto links = FindLinksWithUpdatedParentSync(got->updated)) updateLinks = std::move(*links);
  }
  std::string linksText;
  for (const auto& [collID, rule] : updateLinks)
    linksText += fmt::format("{}:{} ", collID.UUID(), rule.Sync ? (*rule.Sync ? "true" : "false") : "none");
  log.WithField("updateLinks", linksText).Info("collection roots to get updated");

  // Starts with the default collection, which is done already, so neither loop below takes it
  // again. The set also keeps the second loop off collections the first one has handled or
  // skipped.
  std::unordered_set<ID> visited{def};
  for (const auto& [collID, wireRules] : syncRulesMap) {
    if (!visited.insert(collID).second) continue;
    // A collection whose access cannot be determined is skipped like a view-only one.
    if (auto viewOnly = IsAViewOnly(collID); !viewOnly || *viewOnly) continue;
    std::optional<download::SyncRule> rootRule;
    if (auto it = updateLinks.find(collID); it != updateLinks.end()) rootRule = it->second;
    const Rules rules = fromWire(wireRules);
    auto got = retriedOnTimeOut([&] { return optimizeAndUpdateSyncRulesForCollection(collID, rules, rootRule); });
    if (!got) return fail(got.error());
    stored(collID, *got);
    // A collection inside a folder that turned off keeps its rules on the server only.
    if (!rootRule || (rootRule->Sync && *rootRule->Sync)) toApply.insert(collID);
  }
  for (const auto& [collID, rule] : updateLinks) {
    if (!visited.insert(collID).second) continue;
    auto viewOnly = IsAViewOnly(collID);
    log.WithField("isViewOnly", viewOnly ? *viewOnly : false)
        .WithField("err", viewOnly ? std::string() : viewOnly.error().message())
        .WithField("collID", collID.UUID())
        .Info("optimize and update sync rules for collection");
    if (!viewOnly || *viewOnly) continue;
    // There are no new rules of its own here, just the state that the folder around the link hands
    // to the root.
    auto got = retriedOnTimeOut([&] { return optimizeAndUpdateSyncRulesForCollection(collID, {}, rule); });
    if (!got) return fail(got.error());
    stored(collID, *got);
    if (rule.Sync && *rule.Sync) toApply.insert(collID);
  }

  if (auto applied = ApplyUpdatedSyncRules(toApply, jobID); !applied) return applied;
  // The one place where cancellation is looked at, after storing and applying. What is stepped
  // back here is the rules on the server.
  if (ctx.done()) {
    if (auto reverted = revertSyncRulesMap(storedRevisions); !reverted) {
      log.Error(reverted.error().message());
      return reverted;
    }
    log.Info("detected a job cancellation. Reverted sync rule successfully");
  }
  return {};
}

Result<SyncerManager::storedSyncRules> SyncerManager::optimizeAndUpdateSyncRulesForCollection(
    const ID& collID, const std::vector<download::SyncRule>& syncRules,
    const std::optional<download::SyncRule>& rootRule) {
  const std::string trace = fmt::format("{}-{}", "loadsyncer-selectivesync", util::RandString(8, userID()));
  auto got = optimizeAndUpdateSyncRules(collID, syncRules, rootRule);
  // Starts the load but still returns the error; retriedOnTimeOut is what makes the second try.
  if (!got && isSyncerTimedOut(got.error())) initiateSyncerLoadForSelectiveSync(collID, trace);
  return got;
}

// With a syncer loaded, the new rules are reduced against its node store and existing rules.
// Without one, the set is built from the given rules and the root's state alone. Both ways end in
// one rule set, which is sent to the server and read back for its revision.
Result<SyncerManager::storedSyncRules> SyncerManager::optimizeAndUpdateSyncRules(
    const ID& collID, const std::vector<download::SyncRule>& newRules,
    const std::optional<download::SyncRule>& rootRule) {
  auto log = logging::UserField(userID()).WithField("collID", collID.UUID());
  std::shared_ptr<const collection::CollectionI> coll;
  std::unordered_map<ID, download::SyncRule> ruleSet;
  Rules updated;
  Status optimized;

  // A rule for the collection's own id stands for its root: the root directory, or the top
  // nodes the user reaches.
  auto rootRules = [&](bool sync) -> Result<std::unordered_map<ID, download::SyncRule>> {
    auto roots = SetRuleForRootOfSyncedOffCollection(*coll, sync);
    if (!roots) log.WithField("err", roots.error()).Error("failed to set rules for collection root");
    return roots;
  };

  if (auto syncer = syncControllerMap.Load(collID)) {
    ISyncController& s = **syncer;
    coll = s.Coll();
    Rules added;
    for (const auto& rule : newRules) {
      if (rule.NodeID != collID) {
        added.push_back(rule);
        continue;
      }
      // A root rule with no state counts as off, and is replaced by one rule for each root node
      // found.
      auto roots = rootRules(rule.Sync.value_or(false));
      if (!roots) return fail(roots.error());
      for (auto& [id, r] : *roots) added.push_back(r);
    }
    auto reduced = download::OptimizeSyncRuleSetForCollection(*ws, *coll, s.NodeStore(), added, rootRule,
                                                              &s.SyncTreeStore());
    // Kept rather than returned: the reduction may still have produced rules worth storing. The
    // error comes back if there turn out to be none.
    if (!reduced.Err) {
      log.WithField("id", collID.UUID()).WithField("err", reduced.Err.error()).Info("could not optimize rules");
      optimized = reduced.Err;
    }
    ruleSet = std::move(reduced.Rules);
    updated = std::move(reduced.Updated);
  } else {
    // The rules of an idle collection are to be reduced against its stores, so the caller is told
    // to load the syncer and try again.
    if (collectionIsTimedOut(collID)) return fail(ErrSyncerTimedOut);
    log.Info("syncer is not loaded and collection is not timed out");
    auto fetched = ws->FetchCollection(collID);
    if (!fetched) {
      log.WithField("err", fetched.error()).Error("failed to fetch collection");
      return fail(fetched.error());
    }
    coll = *fetched;
    // An explicit rule for a node wins over one that stands for the root, in either order.
    auto addRoot = [&](bool sync) -> Status {
      auto roots = rootRules(sync);
      if (!roots) return fail(roots.error());
      // try_emplace keeps a rule already present, while the loop below overwrites. With A on given
      // explicitly and a root rule that yields A off and B off, the set ends as A on, B off in
      // both orders.
      for (auto& [id, r] : *roots) ruleSet.try_emplace(id, r);
      return {};
    };
    bool hadRootRule = false;
    for (const auto& rule : newRules) {
      if (rule.NodeID != collID) {
        ruleSet[rule.NodeID] = rule;
        continue;
      }
      hadRootRule = true;
      if (auto added = addRoot(rule.Sync.value_or(false)); !added) return fail(added.error());
    }
    if (!hadRootRule) {
      // With no rule for the root, the state comes from the folder around the link, or else from
      // the default for an unloaded syncer.
      const bool sync = rootRule && rootRule->Sync ? *rootRule->Sync : download::DEFAULT_ROOT_SYNC_STATE_SYNCER_OFF;
      if (auto added = addRoot(sync); !added) return fail(added.error());
    }
  }

  Rules toStore;
  for (const auto& [id, rule] : ruleSet) {
    // A rule without a state is left out of what is sent.
    if (!rule.Sync) {
      log.WithField("rule id", id.UUID()).Info("sync state missing");
      continue;
    }
    log.WithField("rule id", id.UUID()).WithField("rule State", *rule.Sync).Info("UPDATING BACKEND RULES");
    toStore.push_back(rule);
  }
  // Nothing left at all is a rule set too: the last rule turned back to what its node inherits
  // must go from the server, or the node keeps it.
  const bool clearsAll = ruleSet.empty() && optimized;
  if (toStore.empty() && !clearsAll) {
    log.Error(" could not update sync rules");
    if (!optimized) return fail(optimized.error());
    // Revision 0 tells the caller that there is nothing to step back.
    return storedSyncRules{newRules, std::move(updated), 0};
  }
  if (auto sent = ws->UpdateSyncRules(collID, toWire(toStore), false); !sent) {
    log.WithField("err", sent.error()).Error("could not update sync rules");
    // The cause is in the log alone; the returned text is a general one, so it does not set off
    // the time-out retry.
    return fail("could not update sync rules for collection");
  }
  const std::uint64_t revision = revisionStoredNow(*ws, *coll, toStore);
  return storedSyncRules{std::move(toStore), std::move(updated), revision};
}

// Steps back by storing the previous rules again as a further update. If this job stored revision
// 7 and 7 is still the newest, the rules of 6 are sent; if the newest is 8, the collection is left
// alone. The first error ends the loop, with the collections after it not yet handled.
Status SyncerManager::revertSyncRulesMap(const std::unordered_map<ID, std::uint64_t>& storedRevisions) {
  for (const auto& [collID, revision] : storedRevisions) {
    auto log = logging::UserField(userID()).WithField("collID", collID.UUID()).WithField("revision", revision);
    auto fetched = ws->FetchCollection(collID);
    if (!fetched) return fail(fetched.error());
    auto keys = (*fetched)->GetKeys();
    if (!keys) return fail(csclient::ErrReaderKeyNil);
    auto newest = ws->GetSyncRules(collID, *keys, 0);
    if (!newest) return fail(newest.error());
    const std::uint64_t n = newest->rev_id();
    // A newer revision came from elsewhere: stepping back would undo it.
    if (n != revision) {
      log.WithField("newest", n).Info("sync rules changed after this update, not reverted");
      continue;
    }
    // The first revision has none before it, and asking for n - 1 = 0 would fetch the newest one
    // instead.
    if (n <= 1) continue;
    auto previous = ws->GetSyncRules(collID, *keys, n - 1);
    if (!previous) return fail(previous.error());
    std::vector<pb::SyncRule> rules(previous->rules().begin(), previous->rules().end());
    // Sent as they came from the server, with no reduction, so that the earlier set returns
    // unchanged.
    if (auto put = ws->UpdateSyncRules(collID, rules, false); !put) return put;
  }
  return {};
}

}  // namespace zx::filesync
