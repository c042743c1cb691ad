// Turning a node's local sync on: the sync-on job, the download of the node's subtree into the
// collection's folder or the load of a missing syncer, and the promotion of the node's pending
// rule; with the re-run of a collection's rules that fans out sync-ons and sync-offs.

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/download/snapshot.hpp"
#include "drive/filesync_daemon/download/sync_tree.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "proto/collections.pb.h"
#include "drive/filesync_daemon/util/random.hpp"

namespace zx::filesync {

using collection::SyncType;

namespace {

// The syncer's in-memory rules as the download code asks for them.
struct syncerRules {
  // Not owned. The functions made below copy this pointer, so they may outlive the struct but not
  // the controller.
  ISyncController* s;
  download::UpdateSyncMapFunc update() const {
    // Captures the pointer by value instead of this, so that a function taken from a temporary
    // syncerRules does not dangle.
    return [s = s](const ID& id, std::optional<StatusNode> sn, bool isNext) { s->UpdateSyncMap(id, std::move(sn), isNext); };
  }
  download::IsStatusNodeFunc isStatusNode() const {
    return [s = s](const ID& id) { return s->IsStatusNode(id); };
  }
  download::IsNextStatusNodeFunc isNextStatusNode() const {
    return [s = s](const ID& id) { return s->IsNextStatusNode(id); };
  }
};

// The node's pending rule becomes its applied one, in the store and in the syncer's memory.
Status promotePendingRule(ISyncController& s, const ID& nodeID, const std::string& trace) {
  // The in-memory update function goes along with the store, so that both take the same rule in
  // one call.
  syncerRules rules{&s};
  return download::UpdateSyncTreeStore(s.SyncTreeStore(), rules.update(), rules.isStatusNode(),
                                       rules.isNextStatusNode(), s.wsclient().GetUserID(), trace, nodeID);
}

// Counts the fan-out's tasks down to zero, and keeps the nodes whose switch failed.
struct pendingTasks {
  std::mutex mu;
  std::condition_variable cv;
  // Raised before a task is started, so that wait() cannot see zero while a task is still to be
  // launched.
  int left = 0;
  std::unordered_set<ID> failed;
  // To be called exactly once for each count added: a missing call leaves wait() blocked, and an
  // extra one takes the count below zero, which wait() does not accept either.
  void done(std::optional<ID> failedNode = std::nullopt) {
    std::lock_guard lock(mu);
    if (failedNode) failed.insert(*failedNode);
    --left;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    // With no task counted the condition holds at once, so an update made up of links alone does
    // not block.
    cv.wait(lock, [&] { return left == 0; });
  }
};

// The state a node whose own rule went takes once the pending rules are applied: its nearest
// ancestor's. None when that cannot be told here (no syncer, or the node is not stored).
std::optional<SyncType> stateAfterPromotion(SyncerManager& m, const ID& collID, const ID& nodeID,
                                            std::string_view trace) {
  auto syncer = m.syncControllerMap.Load(collID);
  auto log = logging::UserField(m.userID()).WithField("collID", collID.UUID()).WithField("dirID", nodeID.UUID());
  if (!syncer) {
    log.Warn("no syncer to tell the inherited sync state of a node by");
    return std::nullopt;
  }
  syncerRules rules{syncer->get()};
  // Gets the pending rules as well as the applied ones, because an ancestor may be changing in the
  // same update.
  auto answer = download::GetSyncState(rules.isStatusNode(), rules.isNextStatusNode(), (*syncer)->NodeStore(),
                                       m.userID(), trace, nodeID, collID);
  // Err is false on failure, and the caller then leaves the node alone.
  if (!answer.Err) return std::nullopt;
  return answer.Type;
}

}  // namespace

// The mutex lets one switch through at a time. The given trace serves the sync-off alone, since a
// sync-on makes its own, and retryTime serves the sync-on alone.
Status SyncerManager::UpdateLocalSyncFor(const ID& collID, const ID& dirID, const std::vector<PathNode>& pathNodes,
                                         bool sync, const std::string& trace, const std::string& requestID,
                                         util::Backoff retryTime) {
  std::lock_guard lock(localSyncMutex);
  if (sync) return startLocalSyncFor(collID, dirID, pathNodes, requestID, std::move(retryTime));
  return stopLocalSyncFor(collID, dirID, pathNodes, trace);
}

Status SyncerManager::startLocalSyncFor(const ID& collID, const ID& dirID, const std::vector<PathNode>& pathNodes,
                                        const std::string& requestID, util::Backoff retryTime) {
  const std::string trace = fmt::format("local-sync-{}", util::RandString(5, userID()));
  // Hands syncOn to the job manager as a callback. The ctx it gets there belongs to the job, and
  // this is captured raw, so the manager has to outlive the job.
  return asyncJobGM->TrackSyncOn(
      collID, dirID, pathNodes,
      [this](const Context& ctx, const ID& c, const ID& d, bool resync, const std::string& t) {
        return syncOn(ctx, c, d, resync, t);
      },
      trace, requestID, std::move(retryTime));
}

// Without a syncer it asks for a load and promotes the rule if it can. With one, it downloads the
// node's subtree, or for a collection root that is not on yet leaves the work to the load. A node
// that no longer exists has its rule promoted without a download, so it does not stay pending.
Status SyncerManager::syncOn(const Context& ctx, const ID& collID, const ID& dirID, bool resync,
                             const std::string& trace) {
  auto log = logging::UserField(userID()).WithField("collID", collID.UUID()).WithField("dirID", dirID.UUID());
  log.Info("started sync on process for selective sync");
  auto syncer = syncControllerMap.Load(collID);
  if (!syncer) {
    auto collRoot = getCollRoot(collID, trace);
    // A missing local root is an error, except for the default collection, where the call counts
    // as done.
    if (!collRoot) return collID == defaultCollID() ? Status{} : fail(collRoot.error());
    // The answer of the load goes unread: the queue holds it, so the loader never waits on it.
    // The syncer lives with the manager, not with the job that asked for it.
    auto reply = std::make_shared<syncerManagerEventResponseChan>(1);
    initiateNewSyncerLoadEventData data{this->ctx, defaultCollID(), collID, *collRoot,
                                        fmt::format("sync-on-{}", util::RandString(4, userID()))};
    // The ctx passed to send is the parameter, which hides the member of the same name: sending is
    // bound to the job, while the load described in data is bound to the manager.
    if (auto sent = newEventChan.send(syncerManagerEvent{std::string(kLoadNewSyncerEvent), data, reply}, ctx); !sent)
      return sent;
    logging::UserField(userID()).WithField("collID", collID.UUID()).Info("performing sync on by loading the syncer");
    // Looks the syncer up again. If the load has not registered it by now, this changes nothing
    // and reports success.
    return updateDBStateForCollectionRoot(collID, dirID, trace);
  }

  log.Info("syncer is loaded");
  ISyncController& s = **syncer;
  auto coll = s.Coll();
  appdata::SyncStoreI& store = s.NodeStore();
  appdata::SyncTreeStore& syncStore = s.SyncTreeStore();
  const ID rootID = coll->RootNodeID();
  if (dirID == rootID) {
    log.WithField("rootID", rootID.UUID()).Info("sync on process for collection root");
    auto rule = download::IsStatusNode(syncStore, rootID);
    // The root counts as on when its stored rule is anything but OFF. ON and PARTIAL go on to the
    // download below; OFF or no rule takes the loading path, unless this is the root of the
    // default collection.
    const bool runSyncSnapshot = rule && rule->SyncTreeNode && rule->SyncTreeNode->SyncType != SyncType::OFF;
    if (!runSyncSnapshot && rootID != config->GetDefaultCollection()->RootNodeID()) {
      // The syncer exists but its root is not on yet: its load is under way.
      if (!syncControllerMap.Load(collID)) {
        logging::UserField(userID()).WithField("collID", collID.UUID()).Info("load syncer for sync on process");
        if (auto loaded = LoadSyncerForCollection(collID, trace); !loaded) {
          log.WithField("err", loaded.error()).Error("syncer load process failed");
          return loaded;
        }
      }
      log.Info("syncer loading process is in progress");
      return {};
    }
  }

  // The rule is applied although nothing is downloaded.
  auto promoteAnyway = [&] {
    // A failed promotion is logged, and the sync-on still ends in success.
    if (auto promoted = promotePendingRule(s, dirID, trace); !promoted)
      log.WithField("error", promoted.error()).Error("failed to update sync tree store");
    download::PrintDBSyncState(syncStore, userID(), collID);
    return Status{};
  };
  auto nodePath = store.GetNodePath(dirID);
  if (!nodePath) {
    // A missing node is told from other store errors by the exact message text. If the store's
    // wording changes, this case turns into a failure and the rule is no longer promoted.
    if (nodePath.error().message() != fmt::format("key {} not found", dirID.String())) return fail(nodePath.error());
    log.WithField("err", nodePath.error()).Error("could not fetch node path for sync on process");
    return promoteAnyway();
  }
  syncerRules rules{&s};
  // Takes the store and the rule functions along with the download parameters, which is why no
  // separate promotion follows on success.
  auto synced = download::SyncON(
      ctx, userID(), config->GetUserRoot(), s.Root(), config->TempDir(), resync, s.wsclient(), entryStateTracker.get(),
      dirID, collID, *nodePath, *coll, store,
      [this](const ID& c, const ID& n) { return ShouldSyncedToLocalDeviceFS(c, n); }, &syncStore, rules.update(),
      rules.isStatusNode(), rules.isNextStatusNode(), trace);
  if (!synced) {
    // The server has no such node for a snapshot. This is recognised by a piece of the error text,
    // so it depends on that wording, and ends like a node missing from the local store.
    if (synced.error().message().find("(method=SNAPSHOT, err=NOT_FOUND)") != std::string::npos) {
      log.WithField("err", synced.error()).Info("sync on process failed");
      return promoteAnyway();
    }
    log.WithField("err", synced.error()).Error(" sync on process failed");
    return synced;
  }
  download::PrintDBSyncState(syncStore, userID(), collID);
  return {};
}

// Promotes the rule without any download. With no syncer loaded there is nothing to update, and
// that counts as success.
Status SyncerManager::updateDBStateForCollectionRoot(const ID& collID, const ID& nodeID, const std::string& trace) {
  auto syncer = syncControllerMap.Load(collID);
  if (!syncer) return {};
  if (auto promoted = promotePendingRule(**syncer, nodeID, trace); !promoted) {
    logging::UserField(userID()).WithField("error", promoted.error()).Error("failed to update sync tree store");
    return promoted;
  }
  download::PrintDBSyncState((*syncer)->SyncTreeStore(), userID(), collID);
  return {};
}

Status SyncerManager::TracksyncRuleJob(const asyncjob::SyncRulesMap& syncRulesMap,
                                       asyncjob::UpdateSyncRulesFunc updateSyncRulesFunc, const std::string& jobID,
                                       const std::string& trace) {
  // The backoff is built from 2 and 120 seconds.
  return asyncJobGM->TracksyncRuleJob(syncRulesMap, std::move(updateSyncRulesFunc), jobID, trace,
                                      util::NewBackoff(std::chrono::seconds(2), std::chrono::seconds(120)));
}

// Creates the local link before it asks for the load, and sends no event if that fails. The load
// in syncOn sends its event directly, without this step.
Status SyncerManager::LoadSyncerForCollection(const ID& collID, const std::string& trace) {
  auto collRoot = getCollRoot(collID, trace);
  if (!collRoot) return fail(collRoot.error());
  if (auto linked = newFSLink(config->GetUserRoot(), config->TempDir(), userID(), *collRoot, collID, false, trace);
      !linked)
    return linked;
  return SendSyncerManagerEvent(
      newEventChan, kLoadNewSyncerEvent,
      initiateNewSyncerLoadEventData{ctx, defaultCollID(), collID, *collRoot,
                                     fmt::format("selective-sync{}", util::RandString(4, userID()))},
      ctx);
}

// Compares pending rules with applied ones, switches the nodes that differ, and promotes the
// pending rules afterwards. Promotion comes last because it removes the difference: a rule
// promoted too early would not be found again by a retry.
Status SyncerManager::RunSyncUpdateForCollection(const ID& collID, bool resync, const std::string& jobID) {
  const std::string trace = fmt::format("{}-{}-{}", "selective-sync", util::RandString(8, userID()), collID.String());
  auto log = logging::UserField(userID()).WithField("trace", trace).WithField("collID", collID.UUID());
  log.Info("run sync update for collection");
  auto syncer = syncControllerMap.Load(collID);
  if (!syncer) return {};
  ISyncController& s = **syncer;
  syncerRules rules{&s};
  auto changed = download::RunDiffTree(s.wsclient(), *s.Coll(), s.SyncTreeStore(), rules.update(), trace);
  if (!changed) {
    log.WithField("err", changed.error()).Error("could not fetch top nodes for collection");
    return fail(changed.error());
  }
  std::unordered_set<ID> failed;
  // The set is filled when the call succeeds. On an error the function returns before any of the
  // promotion below.
  if (auto processed = ProcessSyncUpdateForNode(*changed, *s.Coll(), resync, trace, jobID, &failed); !processed)
    return processed;
  download::PrintDBSyncState(s.SyncTreeStore(), userID(), collID);
  // Without failures the pending rules are promoted in one go. Otherwise they are taken one by
  // one: with A, B and C pending and A failed, B and C are promoted and A stays pending.
  if (failed.empty()) {
    download::UpdateSyncStoreNodes(s.SyncTreeStore(), rules.update(), userID(), trace);
  } else if (auto pending = s.SyncTreeStore().GetNextSyncNodes(); !pending) {
    log.WithField("err", pending.error()).Error("could not read next sync nodes");
  } else {
    // A node whose switch failed keeps its pending rule: the next update (the job's retry)
    // finds it changed again and tries once more.
    for (const auto& [key, next] : *pending)
      if (!failed.contains(next.ID))
        if (auto promoted = promotePendingRule(s, next.ID, trace); !promoted)
          log.WithField("nodeID", next.ID.UUID()).WithField("err", promoted.error()).Error("failed to update sync tree store");
  }
  log.Info("sync update for collection done");
  return {};
}

// Starts one task for each node to switch and waits for them together; links are handled in place,
// since they need no more than a rule update. A failed task does not make the call fail, so
// callers have to look at failedNodes.
Status SyncerManager::ProcessSyncUpdateForNode(const appdata::SyncTreeNodes& changedNodes,
                                               const collection::CollectionI& coll, bool resync,
                                               std::string_view trace, std::string_view jobID,
                                               std::unordered_set<ID>* failedNodes) {
  const ID collID = coll.GetID();
  logging::UserField(userID())
      .WithField("collID", collID.UUID())
      .WithField("ChangedNodes", changedNodes.size())
      .Info(" process sync update for collection ");
  // Leaves failedNodes as the caller passed it.
  if (changedNodes.empty()) return {};
  const ID defaultRoot = config->GetDefaultCollection()->RootNodeID();
  // Shared with the tasks, because a link failure below returns without waiting, and tasks already
  // started still count down afterwards.
  auto tasks = std::make_shared<pendingTasks>();
  for (const auto& [id, node] : changedNodes) {
    SyncType state = node.SyncType;
    if (node.FStype != ::collection::LINK) {
      // A removed rule hands the node to the rule above it; a state this device cannot read
      // is no reason to remove anything.
      if (state == SyncType::INHERITED) {
        auto follows = stateAfterPromotion(*this, collID, id, trace);
        // A skipped node is not listed as failed, so RunSyncUpdateForCollection may still promote
        // its rule.
        if (!follows) continue;
        state = *follows;
      } else if (state == SyncType::UNKNOWN) {
        logging::UserField(userID())
            .WithField("collID", collID.UUID())
            .WithField("dirID", id.UUID())
            .Warn("leaving a node of unknown sync state alone");
        continue;
      }
    }
    // The user root is never turned off as a whole.
    if (id == defaultRoot && state == SyncType::OFF) state = SyncType::PARTIAL;
    if (node.FStype == ::collection::LINK) {
      if (auto updated = updateDBStateForCollectionRoot(collID, id, std::string(trace)); !updated) {
        logging::UserField(userID())
            .WithField("collID", collID.UUID())
            .WithField("dirID", id.UUID())
            .WithField("err", updated.error())
            .Error("could not update sync state for collection root");
        return updated;
      }
      continue;
    }
    // PARTIAL goes through syncOn too. This is also what keeps the user root in place: its OFF
    // became PARTIAL above, so syncOFF is not called for it.
    const bool on = state == SyncType::ON || state == SyncType::PARTIAL;
    {
      // Counted before the task starts, as a quick task could otherwise count down first.
      std::lock_guard lock(tasks->mu);
      ++tasks->left;
    }
    // The trace and job id arrive as views and are copied into strings, since the task can outlive
    // the caller's text.
    auto body = [this, tasks, on, collID, id, resync, trace = std::string(trace), jobID = std::string(jobID)] {
      // The manager's end, not the job's, ends a node's download.
      auto done = on ? syncOn(ctx, collID, id, resync, trace + "-sync-on") : syncOFF(collID, id, trace + "-sync-off");
      // In a "presync" run a failure is neither logged nor reported here, though the node still
      // ends up among the failed.
      if (!done && jobID != "presync") {
        logging::UserField(userID())
            .WithField("collID", collID.UUID())
            .WithField("dirID", id.UUID())
            .WithField("err", done.error())
            .Error(on ? "could not update sync state to sync on" : "could not update sync state to sync off");
        if (asyncJobGM)
          (void)asyncJobGM->ReportSyncRuleJobFailure(asyncjob::FailedSyncRuleJob{jobID, collID, id, done.error()}, ctx);
      }
      // Comes last, so that the waiting caller goes on only after the failure has been reported.
      tasks->done(done ? std::nullopt : std::optional<ID>(id));
    };
    // A task that did not start will not count itself down. Without this call the wait below would
    // hang, and the node counts as failed so that its rule stays pending.
    if (!go("sm-sync-update-node", body)) tasks->done(id);
  }
  tasks->wait();
  // Read without the lock: the count is zero, so no task writes to the set any more.
  if (failedNodes) *failedNodes = tasks->failed;
  return {};
}

}  // namespace zx::filesync
