#include <fmt/format.h>

#include "common/task_group.hpp"
#include "provider/drive_interface/callback/population.hpp"

namespace zx::skyfold::callback {

namespace {

using usercontext::TransferState;

constexpr std::string_view kOutOfBandPrefix = "[FETCH_OUT_OF_BAND] ";

// One run: claims whichever job no run has started and runs it.
void runOneJob(UserContext& userContext, MaterializerI& materializer) {
  const std::string prefix(kOutOfBandPrefix);
  auto job = userContext.PeekFetchOutOfBandJob();
  if (!job) {
    userContext.LogEntry.Info(prefix + "fetch out-of-band job removed before processing");
    return;
  }
  const auto log = userContext.LogEntry.WithField("trace", job->Trace)
                       .WithField("folderPath", job->FullPath)
                       .WithField("requestID", job->RequestID);
  if (auto ran = fetchOutOfBand(job, userContext, kOutOfBandPrefix, log, materializer); !ran) {
    log.WithError(ran.error()).Error(prefix + "fetchOutOfBand failed");
  }
}

}  // namespace

void fetchOutOfBandJobHandler(UserContext& userContext, MaterializerI& materializer) {
  const std::string prefix(kOutOfBandPrefix);
  const auto& log = userContext.LogEntry;
  log.Trace(prefix + "running fetchOutOfBandJobHandler");
  zx::TaskGroup runs;
  for (;;) {
    auto signal = userContext.FetchPlaceholderJobWaiting.receive(userContext.Ctx);
    if (!signal) {
      if (signal.error().is(zx::kErrChannelClosed)) {
        log.Info(prefix + "FetchPlaceholderJobWaiting channel closed");
      } else {
        auto cause = userContext.Ctx.cause();
        log.WithField("reason", cause ? cause->message() : std::string()).Info("[FetchOutOfBand] context cancellation");
      }
      break;
    }
    // Waits here while every slot is busy; the signals wait in their channel meanwhile.
    auto slot = userContext.FetchPlaceholderConcurrencyLimiter->acquire(userContext.Ctx);
    if (!slot) {
      log.WithError(slot.error()).Error(prefix + "failed to queue fetch out-of-band job");
      continue;
    }
    auto held = std::make_shared<zx::Permit>(std::move(*slot));
    runs.Spawn("fetchOutOfBand", [&userContext, &materializer, held] {
      runOneJob(userContext, materializer);
      held->release();
    });
  }
  // The runs end with the user's context: their flows are cancelled with it.
  runs.Join();
}

zx::Status fetchOutOfBand(const std::shared_ptr<FetchOutOfBandJob>& job, UserContext& userContext,
                          std::string_view logPrefix, const zx::log::Entry& logEntry, MaterializerI& materializer) {
  const std::string prefix(logPrefix);
  const std::string& folderPath = job->FullPath;
  logEntry.Info(prefix + "starting fetch out-of-band job");
  userContext.ForegroundFetchPlaceholderCond->Wait();
  // Only this job's own entry: the folder may have been queued again meanwhile.
  struct removeOwnEntry {
    UserContext& userContext;
    const std::shared_ptr<FetchOutOfBandJob>& job;
    ~removeOwnEntry() { userContext.FetchOutOfBandJobs->CompareAndDelete(job->FullPath, job); }
  } remove{userContext, job};

  auto state = userContext.TrySetDirStateInProgress(folderPath);
  if (!state.changed) {
    logEntry.WithField("dirState", std::string(usercontext::String(state.state))).Warn(prefix + "skipping");
    if (state.state == TransferState::TransferDone) {
      job->Complete(std::nullopt);
      return {};
    }
    zx::Error skipped("out-of-band fetch skipped before completion");
    job->Complete(skipped);
    return zx::fail(skipped);
  }
  auto flowed = executeFetchFlow(job->Ctx, job->EntryInfo, folderPath, userContext, job->RequestID, job->Trace,
                                 logPrefix, logEntry, materializer);
  userContext.PinnedDirRescaning.Delete(folderPath);
  if (flowed) {
    userContext.DirStateTracker->Store(folderPath, TransferState::TransferDone);
    logEntry.Info(prefix + "set TransferDone");
    job->Complete(std::nullopt);
    return {};
  }
  if (flowed.error().is(errFetchFlowCancelled)) {
    logEntry.WithError(flowed.error()).Info(prefix + "fetch cancelled");
    userContext.DirStateTracker->Store(folderPath, TransferState::TransferCanceled);
  } else {
    logEntry.WithError(flowed.error()).Error(prefix + "executeFetch");
    userContext.DirStateTracker->Store(folderPath, TransferState::TransferErrored);
  }
  job->Complete(flowed.error());
  return flowed;
}

}  // namespace zx::skyfold::callback
