#include "provider/drive_interface/callback/hydrate.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/elapsed.hpp"
#include "common/uuid.hpp"
#include "common/winpath.hpp"
#include "provider/cldapi/execute.hpp"
#include "provider/drive_interface/callback/answers.hpp"
#include "provider/drive_interface/callback/log_entries.hpp"
#include "provider/drive_interface/callback/transfer_stream.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/telemetry/options.hpp"

namespace zx::skyfold::callback {

namespace cf = platform::cfapi;

namespace {

using Clock = std::chrono::steady_clock;

// The entry of IgnoreProcesses that the requesting process's image matches, if any.
std::optional<std::string> ignoredProcess(const UserContext& userContext, const cldapi::ProcessInfo& process) {
  const std::string image = zx::winpath::base(process.ImagePath);
  for (const auto& name : userContext.IgnoreProcesses)
    if (zx::winpath::equal_fold(image, name)) return name;
  return std::nullopt;
}

// Waits until `running` has streamed or `waiting` ends; false when `waiting` ended.
bool awaitStreamed(const HydrateJob& running, const HydrateJob& waiting) {
  auto turn = zx::with_cancel(waiting.Ctx);
  const auto streamed = running.Streamed.ctx.on_done([end = turn.cancel] { end(); });
  turn.ctx.wait();
  return !waiting.Ctx.done();
}

// The bytes the request asked for are on disk (the whole file is always streamed, from its
// start). A placeholder that cannot be read is streamed again, whose errors are then told.
bool requestOnDisk(const HydrateJob& job) {
  auto info = placeholder::StandardInfoFromPath(job.FullPath);
  return info && info->OnDiskDataSize >= job.RequiredLength;
}

// A request whose hydration this provider cancelled (the file unpinned, its folder gone, the user
// stopping) without its bytes on disk: Windows still waits for an answer, and the application's
// read would hang until Windows gives up on it. A cancel that Windows asked for needs none.
bool cancelledHereUnfilled(const HydrateJob& job) {
  if (!job.Ctx.done()) return false;
  const auto cause = job.Ctx.cause();
  return !(cause && cause->is(kErrCancelledByWindows)) && !requestOnDisk(job);
}

}  // namespace

zx::Status notifyFailureInTransferData(const cldapi::FetchDataRequest& request) {
  if (auto st = completeFetchData(request.CbKeys, request.RequiredFileOffset, request.RequiredLength,
                                  STATUS_CLOUD_FILE_UNSUCCESSFUL);
      !st)
    return zx::fail(st.error().wrap("notifyFailureInTransferData failed"));
  return {};
}

zx::Status notifyInUse(const cldapi::FetchDataRequest& request) {
  return completeFetchData(request.CbKeys, request.RequiredFileOffset, request.RequiredLength, STATUS_CLOUD_FILE_IN_USE);
}

void serveFetchDataCallback(UserContext& userContext, const cldapi::FetchDataRequest& request) {
  const auto start = Clock::now();
  const cldapi::FetchDataRequest r = request;
  const zx::log::Entry log = logEntryFetchDataRequest(r);
  const auto processInfo = telemetry::WithProcessInfo(r.ProcessInfo.ImagePath, LoggedCommandLine(r.ProcessInfo));
  userContext.FetchDataWaitGroup->Add();
  userContext.Telemetry->RecordCallbackEvent(fmt::format("{}-queued", "FetchData"), 0, userContext.UserInfo->UserID,
                                             r.FullPath, r.Trace, {processInfo});
  // The handler already runs each request in a task of its own: this is that task.
  struct doneOnExit {
    zx::WaitGroup& group;
    ~doneOnExit() { group.Done(); }
  } done{*userContext.FetchDataWaitGroup};
  zx::Status result;
  if (auto ignored = ignoredProcess(userContext, r.ProcessInfo)) {
    log.WithField("ignoreProcesses", *ignored).Info("[SKIP FETCH DATA] ignoring process");
    result = notifyInUse(r);
  } else {
    result = handleFetchDataCallback(userContext, log, r);
  }
  userContext.Telemetry->RecordCallbackEvent("FetchData", zx::MillisSince(start), userContext.UserInfo->UserID,
                                             r.FullPath, r.Trace, {telemetry::WithError(result), processInfo});
}

zx::Status handleFetchDataCallback(UserContext& userContext, const zx::log::Entry& logEntry,
                                   const cldapi::FetchDataRequest& request) {
  logEntry.WithField("transferKey", static_cast<std::int64_t>(request.CbKeys.TransferKey))
      .WithField("ImagePath", request.ProcessInfo.ImagePath)
      .WithField("CommandLine", LoggedCommandLine(request.ProcessInfo))
      .WithField("requestID", request.RequestID)
      .Info("[Callback] processing callback fetch data request");
  auto job = usercontext::NewHydrateJob(userContext.Ctx);
  job->RequestID = request.RequestID.empty() ? zx::uuid::format(zx::uuid::random_v4()) : request.RequestID;
  job->FullPath = request.FullPath;
  job->EntryInfo = request.EntryInfo;
  job->RequiredLength = request.RequiredLength;
  job->CbKeys = request.CbKeys;
  job->LogEntry = logEntry;
  job->Trace = request.Trace;

  if (auto st = hydrate(job, userContext); !st) {
    logEntry.WithError(st.error()).Error("[Callback] failed to hydrate the file");
    if (auto reported = notifyFailureInTransferData(request); !reported)
      return zx::fail(reported.error().wrap(st.error().message()));
    return st;
  }
  if (cancelledHereUnfilled(*job)) {
    logEntry.WithField("cause", job->Ctx.cause() ? job->Ctx.cause()->message() : std::string("context ended"))
        .Info("[Callback] the hydration was cancelled here before the request was filled, failing the request");
    return notifyFailureInTransferData(request);
  }
  userContext.CancelHydrateOutOfBandFile(request.FullPath, logEntry);
  logEntry.Info("[Callback] successfully handled fetch data callback");
  return {};
}

zx::Status hydrate(const std::shared_ptr<HydrateJob>& job, UserContext& userContext) {
  const auto log = job->LogEntry.WithField("HydrateJobID", job->RequestID);
  for (;;) {
    if (job->Ctx.done()) {
      log.Info("[Callback] hydrate job was cancelled before starting");
      return {};
    }
    auto [running, loaded] = userContext.OnGoingDownloading->LoadOrStore(job->FullPath, job);
    if (!loaded) break;
    log.Info("[Callback] hydration already in progress");
    // The running hydration may have put its data on disk before this request came, and the
    // data may have been let go since: a request that it does not fill would wait unanswered
    // until Windows gives up on it. So this one waits for it to end and then looks.
    if (!awaitStreamed(*running, *job)) continue;
    // A cancelled hydration takes the requests that waited on it along, for its own cause.
    if (running->Ctx.done()) {
      job->CancelFunc(running->Ctx.cause().value_or(zx::Error("the hydration in progress was cancelled")));
      return {};
    }
    if (requestOnDisk(*job)) return {};
    log.Info("[Callback] the hydration in progress ended without this request's data on disk, hydrating again");
  }
  log.Info("[Callback] starting hydration process");
  zx::Status result = transferDataStream(*job, userContext, log);
  log.Trace("[Callback] removing from onGoingDownloading");
  // Only this job's own entry: a subtree cancel may already have let a new hydration register.
  userContext.OnGoingDownloading->CompareAndDelete(job->FullPath, job);
  job->Streamed.cancel();
  return result;
}

zx::Status transferDataStream(HydrateJob& job, UserContext& userContext, const zx::log::Entry& logEntry) {
  const auto start = Clock::now();
  auto opened = userContext.DriveFuncs.SubscribeStreamFile(userContext.ZxConfig, job.FullPath,
                                                           userContext.UserInfo->UserID, job.RequestID, job.EntryInfo);
  if (!opened) return zx::fail(opened.error().wrap("failed to establish websocket connection to /stream_blocks"));
  logEntry.WithField("elapsed", zx::MillisSince(start))
      .Info("[Callback] established websocket connection to /stream_blocks");
  return transferBlocks(**opened, job, logEntry, start);
}

}  // namespace zx::skyfold::callback
