// The syncer's loop: reconnections, push notifications and batches of local changes arrive in
// one inbox; an idle syncer asks the manager to unload it.

#include <fmt/format.h>

#include <algorithm>

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/download/sync_state.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

namespace {

constexpr std::size_t kAVScanMinEvents = 30;
constexpr double kAVScanSecondsPerEvent = 3;
constexpr std::chrono::milliseconds kFailureStep{200};

}  // namespace

bool Syncer::changesAggregator::Queue(const watcher::FSEvents& changes) {
  if (changes.Events.empty()) return false;
  std::lock_guard lock(mu_);
  for (const auto& [path, ev] : changes.Events) changes_.push_back(ev);
  source_ = static_cast<int>(changes.Source);
  if (waiting_) return false;
  waiting_ = true;
  return true;
}

std::pair<std::vector<watcher::Event>, int> Syncer::changesAggregator::Pop() {
  std::lock_guard lock(mu_);
  auto out = std::make_pair(std::move(changes_), source_);
  changes_.clear();
  source_ = -1;
  waiting_ = false;
  return out;
}

void Syncer::injectLocalChanges(const watcher::FSEvents& changes, std::string_view trace) {
  if (localChanges_.Queue(changes)) (void)inbox_->send(LocalChanges{std::string(trace)}, stopper_.ctx);
}

// The client's own queues feed the inbox, so that the loop waits in one place.
void Syncer::forwardClientQueues() {
  auto inbox = inbox_;
  auto ws = ws_;
  Context stop = stopper_.ctx;
  helpers_.Spawn("syncer-notify", [inbox, ws, stop] {
    while (true) {
      auto n = ws->NotifyCh().receive(stop);
      if (!n) return;
      if (!inbox->send(std::make_shared<::collection::FSMessage_Notification>(std::move(*n)), stop)) return;
    }
  });
  helpers_.Spawn("syncer-connect", [inbox, ws, stop] {
    while (true) {
      if (!ws->ConnectCh().receive(stop)) return;
      if (!inbox->send(Connected{}, stop)) return;
    }
  });
}

// A full pass starts from the server's state: what the client had queued for the loop is stale.
void Syncer::dropPendingServerInputs() {
  ws_->DrainNotifications();
  ws_->DrainConnects();
  forgetFetches();
  std::deque<Input> keep;
  auto keepLocal = [&](Input& in) {
    if (std::holds_alternative<LocalChanges>(in)) keep.push_back(std::move(in));
  };
  for (auto& in : ahead_) keepLocal(in);
  while (auto in = inbox_->try_receive()) keepLocal(*in);
  ahead_ = std::move(keep);
}

bool Syncer::sleepFor(std::chrono::milliseconds d) { return !stopper_.ctx.wait_for(d); }

void Syncer::listenForEvents() {
  static constexpr const char* kKinds[] = {"", "ws connect ch", "ws notification", "local change"};
  while (true) {
    const std::string trace = util::RandString(5, userID_);
    auto [kind, err] = next(trace);
    if (kind == 0) break;
    if (!err) {
      logging::UserField(userID_)
          .WithField("err", err.error())
          .WithField("root", root_)
          .WithField("trace", trace)
          .WithField("type", kKinds[kind])
          .Error("sync's errored");
      (void)syncFromSnapshotWithRetry(trace, false);
    }
  }
  ahead_.clear();
  fetchedFor_.clear();
  blocksGuess_.clear();
  fetches_.reset();
  logging::UserField(userID_).WithField("root", root_).Info("stopped syncer's listenForEvents() loop");
}

std::pair<int, Status> Syncer::next(std::string_view trace) {
  auto log = logging::UserField(userID_).WithField("trace", std::string(trace)).WithField("root", root_);
  if (stopper_.ctx.done()) return {0, {}};
  std::optional<Input> in;
  if (!ahead_.empty()) {
    in = std::move(ahead_.front());
    ahead_.pop_front();
  } else {
    blocksGuess_.clear();
    auto idle = with_timeout(stopper_.ctx, filesyncConfig_.SyncerIdledTimedOut);
    if (auto got = inbox_->receive(idle.ctx)) in = std::move(*got);
    idle.cancel();
  }
  if (stopper_.ctx.done()) return {0, {}};
  if (!in) {
    if (inbox_->closed()) return {0, {}};
    // Idle: the default collection's syncer, a busy one, and one still filling the tracker stay.
    if (root_ == userRoot_ || localChangesHandler_->IsBusy()) return {1, {}};
    if (!ctxFillDefaultTracker_.ctx.done()) {
      log.Info("Filling default sync state tracker, not timing out idle syncer yet.");
      return {1, {}};
    }
    log.Info("syncer timed out");
    auto unloaded = unsubscribe(trace);
    if (unloaded) return {0, {}};
    return {1, {}};
  }
  if (std::holds_alternative<Connected>(*in)) {
    (void)syncFromSnapshotWithRetry(trace, false);
    return {1, {}};
  }
  if (auto* n = std::get_if<std::shared_ptr<::collection::FSMessage_Notification>>(&*in)) {
    lookAhead(trace);
    return {2, handleFetched(trace, *n, takeFetched(**n))};
  }

  const std::string localTrace = std::get<LocalChanges>(*in).trace;
  auto [events, source] = localChanges_.Pop();
  if (events.empty()) return {3, {}};
  bool leftToRescan = false;
  if (source != static_cast<int>(watcher::Source::UnsyncedItems) && isPossibleAVScan(events, userID_)) {
    // A scanner only touches files; real edits in a burst (a save of many files, a checkout, a
    // folder of new files dropped in) still differ from what the store holds and go on, the
    // rest is left to the rescan. A burst of nothing but such work leaves the rescan nothing to
    // stand in for, and it would only find this batch's new files again before they are up; so
    // does the late tail of such a burst, whose files an earlier batch met and took up.
    std::erase_if(events, [&](const watcher::Event& ev) {
      const bool matches = !differsFromStore(
          ev.Path, [this](std::string_view p) { return store_->GetNodeFromPath(p); }, storedFileHashes(*store_));
      leftToRescan = leftToRescan || (matches && ev.ID > lastBatchDone_);
      return matches;
    });
    if (events.empty()) {
      if (leftToRescan) startRescan(fmt::format("{}-AV", trace));
      return {3, {}};
    }
  }
  watcher::EventsMap batch;
  for (auto& ev : events) batch[ev.Path] = std::move(ev);
  auto out = localChangesHandler_->processBatch(batch, localTrace);
  lastBatchDone_ = watcher::NewEventID();
  log.WithField("localTrace", localTrace)
      .WithField("failures", static_cast<std::int64_t>(out.failed.size()))
      .WithField("changes", static_cast<std::int64_t>(batch.size()))
      .Trace("");
  // After the batch, so that the walk meets the folders it made as stored.
  if (leftToRescan) startRescan(fmt::format("{}-AV", trace));
  const std::int64_t maxFailures = filesyncConfig_.MaxUploadFailures;
  if (out.heldBack.empty()) {
    uploadFailureSyncUpdateCount_ = 0;
  } else if (++uploadFailureSyncUpdateCount_ < maxFailures) {
    if (!sleepFor(kFailureStep)) return {0, {}};
    reportFailures(out.heldBack);
  }
  if (out.failed.empty()) {
    uploadFailureCount_ = 0;
  } else {
    uploadFailureCount_ = std::min(uploadFailureCount_ + 1, maxFailures);
    if (!sleepFor(kFailureStep * uploadFailureCount_)) return {0, {}};
    reportFailures(out.failed);
  }
  return {3, {}};
}

// Many events close together look like a scanner touching every file; a rescan finds the few
// that matter.
bool isPossibleAVScan(std::vector<watcher::Event> events, std::string_view userID) {
  if (events.size() < kAVScanMinEvents) return false;
  std::sort(events.begin(), events.end(), watcher::ByID{});
  double total = 0;
  for (std::size_t i = 1; i < events.size(); ++i)
    total += static_cast<double>(events[i].ID - events[i - 1].ID) / 1e9;
  const double threshold = kAVScanSecondsPerEvent * static_cast<double>(events.size());
  const bool possibleAV = threshold > total;
  logging::UserField(userID)
      .WithField("possibleAV", possibleAV)
      .WithField("totalTimeDiff", total)
      .WithField("threshold", threshold)
      .WithField("totalEvents", static_cast<std::int64_t>(events.size()))
      .Info("");
  return possibleAV;
}

UnsyncedLocalChanges Syncer::unsyncedWalk(std::string_view trace, bool offWhenDirty) {
  const download::IsStatusNodeFunc isStatus = [this](const ID& id) { return IsStatusNode(id); };
  const GetNodeSyncStateFunc syncState = [&](const ID& id) -> std::pair<SyncType, Status> {
    auto answer = download::GetSyncType(isStatus, *store_, id);
    if (offWhenDirty && (!answer.Err || answer.Dirty)) return {SyncType::OFF, answer.Err};
    if (!answer.Err) return {SyncType::ON, answer.Err};
    return {answer.Type, {}};
  };
  const IsStatusNodeTypeFunc statusType = [this](const ID& id) -> std::pair<SyncType, bool> {
    auto sn = IsStatusNode(id);
    if (!sn) return {SyncType::UNKNOWN, false};
    return {sn->GetSyncType(), true};
  };
  return getUnsyncedLocalChanges(
      root_, CollID(), exclusionPaths_, [this](std::string_view p) { return store_->GetNodeFromPath(p); },
      [this](const ID& id) { return store_->GetNodeChildren(id); }, syncState, statusType, root_ == userRoot_,
      userID_, trace);
}

Result<watcher::FSEvents> Syncer::GetUnsyncedLocalChanges(std::string_view trace) {
  auto found = unsyncedWalk(trace, true);
  if (!found.err) return fail(found.err.error());
  return std::move(found.changes);
}

void Syncer::startRescan(std::string trace) {
  helpers_.Spawn("syncer-rescan", [this, trace = std::move(trace)] { rescan(trace); });
}

void Syncer::rescan(std::string_view trace) {
  auto log = logging::UserField(userID_).WithField("trace", std::string(trace));
  auto found = unsyncedWalk(trace, false);
  if (!found.err) {
    log.WithError(found.err.error()).Error("presync's errored");
    return;
  }
  if (found.changes.Events.empty()) return;
  log.Warn(fmt::format("detected {} unsynced items", found.changes.Events.size()));
  injectLocalChanges(found.changes, trace);
}

}  // namespace zx::filesync
