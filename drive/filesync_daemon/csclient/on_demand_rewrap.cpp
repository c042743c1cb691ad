/*
 * Finds the reader keys that open a protocol 2 entry and, when the entry is out of step with its
 * maintainer, rewraps that node from a background thread. resolveReadKeys does the lookup and
 * names the reason; resolveReadKeysWithOnDemandRewrap passes a non-empty reason to
 * triggerAsyncSingleNodeRewrap, which checks its preconditions, claims the node and starts the
 * thread. Process-wide state holds the claimed nodes and the count of running tasks. A successful
 * claim must be followed by one started and one ended call, because process exit waits for the
 * count to reach zero.
 */
#include "drive/filesync_daemon/csclient/on_demand_rewrap.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/concurrent_map.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/rewrap_read_keys.hpp"
#include "drive/filesync_daemon/csclient/rewrap_result.hpp"
#include "drive/filesync_daemon/csclient/rewrap_support.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace {

constexpr auto kOnDemandRewrapTimeout = std::chrono::seconds(300);

// The on-demand rewraps running in this process, by collection, node and node type. Tasks are
// detached from their reads; at the end of the process they are told to stop and waited for,
// so none outlives what it uses.
struct onDemandRewraps {
  ConcurrentMap<std::string, bool> inFlight;
  Cancellable stopping = with_cancel(Context::background());
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;

  // Cancels before waiting, since stopping is the parent of the tasks' contexts; without that,
  // exit could wait for a task's whole timeout.
  ~onDemandRewraps() {
    stopping.cancel();
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return running == 0; });
  }
  // Called before the thread is created, so the destructor cannot see a zero count while a task is
  // about to start.
  void started() {
    std::lock_guard lock(mu);
    ++running;
  }
  // The key goes before the count drops, because at zero the destructor may finish and take the
  // map with it. Notifying under mu keeps the waiting destructor from destroying idle during the
  // call. Once the key is gone, a later read can start a new rewrap of the node.
  void ended(const std::string& key) {
    inFlight.Delete(key);
    std::lock_guard lock(mu);
    --running;
    idle.notify_all();
  }
};

// A function-local static is built once, on first use, even with concurrent callers, and destroyed
// at normal process exit. Tasks can hold a plain reference to it because its destructor waits for
// them.
onDemandRewraps& onDemandRewrapInFlight() {
  static onDemandRewraps tasks;
  return tasks;
}

// The parts are joined without a separator, the type number last, so distinct keys rely on the id
// strings having a fixed length.
std::string onDemandRewrapInFlightKey(const ID& collID, const ID& nodeID, ::collection::FSType nodeType) {
  return collID.str() + nodeID.str() + std::to_string(static_cast<int>(nodeType));
}

Status uploadSingleNodeRewrap(const Context& ctx, CSClientI& ws, const collection::CollectionV2& collV2,
                              const collection::ACLPermission& maintainerKeys, const ID& targetNodeID,
                              ::collection::FSType targetNodeType, const ID& targetMaintainerID,
                              const std::string& trace) {
  RewrapContentTreeOptions options;
  options.EnableReadKeyFallbackResolution = true;
  options.Scope = RewrapScopeSingleNode;
  options.TargetNodeID = targetNodeID;
  options.TargetNodeType = targetNodeType;
  // The upload call takes a progress bar by reference; this local one meets that need and its
  // progress is not shown.
  collection::ProgressBar silent(1);
  return ws.BulkUploadRewrappedContentTree(ctx, silent, collV2, targetMaintainerID, maintainerKeys, trace, options);
}

}  // namespace

// Runs outside the in-flight map, so the one-at-a-time rule of the background rewraps does not
// cover direct callers.
Status rewrapSingleNode(const Context& ctx, CSClientI& ws, const collection::CollectionV2& collV2,
                        const ID& targetNodeID, ::collection::FSType targetNodeType, const ID& targetMaintainerID,
                        const std::string& trace) {
  auto maintainer = collV2.ACLTree.find(targetMaintainerID);
  if (maintainer == collV2.ACLTree.end() || !maintainer->second.Keys)
    return fail(collection::ErrMaintainerACLNodeMissing);
  return uploadSingleNodeRewrap(ctx, ws, collV2, *maintainer->second.Keys, targetNodeID, targetNodeType,
                                targetMaintainerID, trace);
}

Result<readKeyResolutionWithReason> resolveReadKeys(const collection::CollectionV2& collV2, const std::string& userID,
                                                    const ID& maintainerID, const ID& readKeyNodeID,
                                                    const ::collection::FSWrappedKey* wrapped,
                                                    const std::string& trace) {
  const ID requested = readKeyNodeID.IsZero() ? maintainerID : readKeyNodeID;
  auto node = collV2.ACLTree.find(requested);
  if (node == collV2.ACLTree.end()) return fail(collection::ErrMaintainerACLNodeMissing);
  // Starts on the assumption that the requested node's own keys will do; the fallback below
  // replaces everything except the requested id.
  onDemandReadKeyResolution r{requested, requested, node->second, rewrapReaderKeysOf(node->second), std::nullopt};
  bool usedFallback = false;
  if (wrapped) {
    auto plain = rewrapUnwrapFSKWithAvailableKeyVersion(*wrapped, r.readerKeys, userID);
    if (plain) {
      r.plaintext = std::move(*plain);
    } else {
      auto found = resolveRewrapReadKeys(collV2, requested, *wrapped, trace, userID);
      // Reports the error of the requested node's own keys, not that of the fallback search.
      if (!found) return fail(plain.error());
      auto actual = collV2.ACLTree.find(found->actualReadKeyNodeID);
      if (actual == collV2.ACLTree.end()) return fail(collection::ErrMaintainerACLNodeMissing);
      // Node, keys and plaintext change together, so a caller that opens more content with
      // readKeyNode uses the node that really worked.
      r.actualReadKeyNodeID = found->actualReadKeyNodeID;
      r.readKeyNode = actual->second;
      r.readerKeys = std::move(found->readerKeys);
      r.plaintext = std::move(found->plaintext);
      usedFallback = true;
    }
  }
  std::string_view reason;
  // Staleness takes precedence over the fallback. With maintainer S and requested node R the
  // reason is stale even if R's keys open the entry; with S requested and R found by the fallback
  // it is the unwrap failure. Without a wrapped key, staleness is the one possible reason.
  if (requested != maintainerID) {
    reason = kRewrapReasonStaleReadKeyNode;
  } else if (usedFallback) {
    reason = kRewrapReasonReadKeyNodeUnwrapFailed;
  }
  return readKeyResolutionWithReason{std::move(r), reason};
}

Result<onDemandReadKeyResolution> resolveReadKeysWithOnDemandRewrap(CSClientI& ws, const collection::CollectionV2& collV2,
                                                            const std::string& userID, const ID& nodeID,
                                                            ::collection::FSType nodeType, const ID& maintainerID,
                                                            const ID& readKeyNodeID,
                                                            const ::collection::FSWrappedKey* wrapped,
                                                            const std::string& trace) {
  auto found = resolveReadKeys(collV2, userID, maintainerID, readKeyNodeID, wrapped, trace);
  if (!found) return fail(found.error());
  auto& r = found->resolution;
  // The trigger reads its ids from r before r is moved out by the return. A client without an
  // owning shared_ptr locks to null, which the trigger logs, and the read still gets its keys.
  if (!found->rewrapReason.empty())
    triggerAsyncSingleNodeRewrap(ws.weak_from_this().lock(), collV2, nodeID, nodeType, maintainerID, r.readKeyNodeID,
                                 r.actualReadKeyNodeID, trace, found->rewrapReason);
  return std::move(r);
}

void triggerAsyncSingleNodeRewrap(std::shared_ptr<CSClientI> ws, const collection::CollectionV2& collV2,
                                  const ID& targetNodeID, ::collection::FSType targetNodeType,
                                  const ID& targetMaintainerID, const ID& requestedReadKeyNodeID,
                                  const ID& actualReadKeyNodeID, const std::string& trace, std::string_view reason) {
  // The task outlives the read that started it: it works on its own copy of the collection.
  auto coll = std::make_shared<const collection::CollectionV2>(collV2);
  const std::string typeName = ::collection::FSType_Name(targetNodeType);
  if (!ws) {
    logging::Entry()
        .WithField("trace", trace)
        .WithField("collID", coll->GetID().UUID())
        .WithField("targetNodeID", targetNodeID.UUID())
        .WithField("targetNodeType", typeName)
        .WithField("targetMaintainerID", targetMaintainerID.UUID())
        .WithField("reason", reason)
        .Error("cannot trigger async single-node rewrap: websocket is nil");
    return;
  }
  const auto entry = logging::UserField(ws->GetUserID())
                         .WithField("trace", trace)
                         .WithField("collID", coll->GetID().UUID())
                         .WithField("targetNodeID", targetNodeID.UUID())
                         .WithField("targetNodeType", typeName)
                         .WithField("targetMaintainerID", targetMaintainerID.UUID())
                         .WithField("requestedReadKeyNodeID", requestedReadKeyNodeID.UUID())
                         .WithField("actualReadKeyNodeID", actualReadKeyNodeID.UUID())
                         .WithField("reason", reason);
  // Looks up the maintainer, not the node whose keys opened the entry, because the rewrap is made
  // under the maintainer's keys.
  auto maintainer = coll->ACLTree.find(targetMaintainerID);
  if (maintainer == coll->ACLTree.end() || !maintainer->second.Keys) {
    entry.Error("cannot trigger async single-node rewrap: maintainer ACL node missing");
    return;
  }
  auto keys = maintainer->second.Keys;
  std::string key = onDemandRewrapInFlightKey(coll->GetID(), targetNodeID, targetNodeType);
  auto& tasks = onDemandRewrapInFlight();
  // Test and insert are one step, so two reads of the same node cannot both claim it.
  if (!tasks.inFlight.StoreIfAbsent(key, true)) {
    entry.Info("async single-node rewrap already in flight");
    return;
  }

  // From here ended must run exactly once, either at the end of the task or in the catch below.
  tasks.started();
  // Captures copies because the caller's references may be gone when the thread runs; mutable lets
  // the body release its pointers early.
  auto task = [&tasks, ws = std::move(ws), coll, keys, entry, key, targetNodeID, targetNodeType, targetMaintainerID,
               trace]() mutable {
    entry.Warn("triggering async single-node rewrap");
    // The read that started it may end first: the task's deadline is its own.
    auto [ctx, cancel] = with_timeout(tasks.stopping.ctx, kOnDemandRewrapTimeout);
    // A client stopped before this point is not asked to upload; the failure is logged like a
    // failed upload.
    Status st = ws->Stopped() ? fail("client stopped before the rewrap began")
                              : uploadSingleNodeRewrap(ctx, *ws, *coll, *keys, targetNodeID, targetNodeType,
                                                       targetMaintainerID, trace);
    if (st) {
      entry.Info("async single-node rewrap completed");
    } else {
      entry.WithError(st.error()).Error("async single-node rewrap failed");
    }
    cancel();
    // What the task holds goes before it says it is done, which may be the end of the process.
    ws.reset();
    coll.reset();
    keys.reset();
    tasks.ended(key);
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    // The thread never ran, so the claim and the count are given back here. Otherwise the node
    // would stay blocked and process exit would wait forever. The task took copies of key and
    // entry, so both are still usable.
    tasks.ended(key);
    entry.WithField("error", e.what()).Error("async single-node rewrap failed");
  }
}

}  // namespace zx::csclient
