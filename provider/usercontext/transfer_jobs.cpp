#include <fmt/format.h>

#include "common/uuid.hpp"
#include "provider/osutil/paths.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::usercontext {

std::string_view String(TransferState state) {
  switch (state) {
    case TransferState::Undefined: return "Undefined";
    case TransferState::Rescanned: return "Rescanned";
    case TransferState::NodeGrantRefresh: return "NodeGrantRefresh";
    case TransferState::TransferQueued: return "TransferQueued";
    case TransferState::TransferInProgress: return "TransferInProgress";
    case TransferState::TransferDone: return "TransferDone";
    case TransferState::TransferDeleted: return "TransferDeleted";
    case TransferState::TransferCanceled: return "TransferCanceled";
    case TransferState::TransferErrored: return "TransferErrored";
  }
  return "Unknown";
}

DirStateChange UserContext::GetDirState(const std::string& fullPath) const {
  auto stored = DirStateTracker->Load(fullPath);
  if (!stored) return {};
  return {*stored, true};
}

DirStateChange UserContext::trySetDirState(const std::string& fullPath, TransferState target,
                                           bool (*canTransitionFrom)(TransferState)) {
  for (;;) {
    if (Ctx.done()) return {};
    auto [stored, loaded] = DirStateTracker->LoadOrStore(fullPath, target);
    if (!loaded) return {target, true};
    if (!canTransitionFrom(stored)) return {stored, false};
    if (DirStateTracker->CompareAndSwap(fullPath, stored, target)) return {target, true};
  }
}

DirStateChange UserContext::TrySetDirStateQueued(const std::string& fullPath) {
  return trySetDirState(fullPath, TransferState::TransferQueued, [](TransferState s) {
    return s != TransferState::TransferQueued && s != TransferState::TransferInProgress &&
           s != TransferState::TransferDone;
  });
}

DirStateChange UserContext::TrySetDirStateInProgress(const std::string& fullPath) {
  return trySetDirState(fullPath, TransferState::TransferInProgress, [](TransferState s) {
    return s != TransferState::TransferInProgress && s != TransferState::TransferDone;
  });
}

void UserContext::MarkDirStateSubtreeDeleted(const std::string& root) {
  zx::log::Entry log = LogEntry;
  for (const auto& [path, unused] : DirStateTracker->Snapshot())
    if (osutil::IsSubPathOrEqual(root, path, log)) DirStateTracker->Store(path, TransferState::TransferDeleted);
  DirStateTracker->Store(root, TransferState::TransferDeleted);
}

void UserContext::QueueFetchOutOfBand(const std::string& path, const cldapi::EntryInfoRequest& entryInfo,
                                      const std::string& trace, std::string_view logPrefix,
                                      const zx::log::Entry& log) {
  auto job = std::make_shared<FetchOutOfBandJob>();
  auto child = zx::with_cancel(Ctx);
  job->Ctx = child.ctx;
  job->CancelFunc = child.cancel;
  job->FullPath = path;
  job->EntryInfo = entryInfo;
  job->RequestID = zx::uuid::format(zx::uuid::random_v4());
  job->Trace = trace;
  job->LogEntry = log;
  auto l = log.WithField("requestID", job->RequestID);
  const std::string prefix(logPrefix);

  auto [stored, loaded] = FetchOutOfBandJobs->LoadOrStore(path, job);
  if (loaded) {
    job->CancelFunc(zx::Error("fetch out-of-band job already queued"));
    l.Info(prefix + "fetch out-of-band job already queued");
    return;
  }
  if (!FetchPlaceholderJobWaiting.try_send({}))
    l.Warn(prefix + "FetchPlaceholderJobWaiting channel full, signal dropped (job is in queue)");
  l.Info(prefix + "queued out-of-band fetch placeholder job");
  auto state = TrySetDirStateQueued(path);
  auto withState = l.WithField("dirState", std::string(String(state.state)));
  if (state.changed)
    withState.Debug(prefix + "out-of-band queued");
  else
    withState.Warn(prefix + "out-of-band cannot set dirState to queued");
}

std::shared_ptr<FetchOutOfBandJob> UserContext::GetFetchOutOfBandJob(const std::string& path) const {
  return FetchOutOfBandJobs->Load(path).value_or(nullptr);
}

std::shared_ptr<FetchOutOfBandJob> UserContext::RemoveFetchOutOfBandJob(const std::string& path,
                                                                        const std::string& reason) {
  constexpr std::string_view kTag = "[RemoveFetchOutOfBandJob] ";
  auto log = LogEntry.WithField("path", path);
  if (!FetchOutOfBandJobs->Load(path)) {
    log.Trace(std::string(kTag) + "no out-of-band job found to remove");
    return nullptr;
  }
  if (OnGoingForegroundFetchMap->Load(path)) {
    log.Warn(std::string(kTag) + "foreground fetch ongoing, skipping cancellation");
    return nullptr;
  }
  auto removed = FetchOutOfBandJobs->LoadAndDelete(path);
  if (!removed || !*removed) {
    log.Trace(std::string(kTag) + "out-of-band job already removed");
    return nullptr;
  }
  auto job = *removed;
  job->CancelFunc(zx::Error(reason));
  log.WithField("jobPath", job->FullPath)
      .WithField("jobRequestID", job->RequestID)
      .WithField("jobTrace", job->Trace)
      .WithField("jobStarted", job->Started.load())
      .Info(std::string(kTag) + " removed and cancelled job");
  DirStateTracker->Store(path, TransferState::TransferCanceled);
  PinnedDirRescaning.Delete(path);
  return job;
}

void UserContext::CancelAllFetchOutOfBand(const std::string& base, const std::string& reason) {
  zx::log::Entry log = LogEntry.WithField("base_path", base);
  for (const auto& [path, unused] : FetchOutOfBandJobs->Snapshot())
    if (osutil::IsSubPathOrEqual(base, path, log)) RemoveFetchOutOfBandJob(path, reason);
}

std::shared_ptr<FetchOutOfBandJob> UserContext::PeekFetchOutOfBandJob() {
  std::shared_ptr<FetchOutOfBandJob> claimed;
  FetchOutOfBandJobs->Range([&](const std::string&, const std::shared_ptr<FetchOutOfBandJob>& job) {
    bool unclaimed = false;
    if (job && job->Started.compare_exchange_strong(unclaimed, true)) claimed = job;
    return claimed == nullptr;
  });
  return claimed;
}

std::optional<OnGoingForegroundFetch> UserContext::StoreOnGoingForegroundFetch(const std::string& path,
                                                                               OnGoingForegroundFetch record) {
  auto [stored, loaded] = OnGoingForegroundFetchMap->LoadOrStore(path, std::move(record));
  if (loaded) return stored;
  return std::nullopt;
}

std::optional<OnGoingForegroundFetch> UserContext::LoadOnGoingForegroundFetch(const std::string& path) const {
  return OnGoingForegroundFetchMap->Load(path);
}

}  // namespace zx::skyfold::usercontext
