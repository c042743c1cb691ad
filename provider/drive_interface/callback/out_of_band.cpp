#include <fmt/format.h>

#include "common/elapsed.hpp"
#include "common/task_group.hpp"
#include "common/uuid.hpp"
#include "provider/cldapi/connection.hpp"
#include "provider/drive_interface/callback/hydrate.hpp"
#include "provider/drive_interface/callback/log_entries.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/logging/trace.hpp"
#include "provider/osutil/open.hpp"
#include "provider/telemetry/options.hpp"

namespace zx::skyfold::callback {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

void addHydrationServices(callbackServices& services) {
  services.serveFetchDataCallback = [](const cldapi::FetchDataRequest& r, UserContext& u) {
    serveFetchDataCallback(u, r);
  };
  services.ServeCancelFetchDataCallback = [](const cldapi::CancelFetchDataRequest& r, UserContext& u) {
    ServeCancelFetchDataCallback(u, r);
  };
  services.workers.insert(services.workers.begin(), hydrateJobHandler);
}

void ServeCancelFetchDataCallback(UserContext& userContext, const cldapi::CancelFetchDataRequest& request) {
  const auto start = Clock::now();
  const zx::log::Entry log = logEntryCancelFetchDataRequest(request);
  auto result = [&]() -> zx::Status {
    auto running = userContext.OnGoingDownloading->Load(request.FullPath);
    if (!running || !*running) {
      log.Warn("[Callback] no ongoing download found for this path, skipping");
      return {};
    }
    const auto& job = *running;
    job->CancelFunc(zx::Error(kErrCancelledByWindows));
    if (job->CancelInProgress.exchange(true)) {
      log.Debug("[Callback] already in progress for this path, skipping");
      return {};
    }
    // The mark stays once the file is dehydrated: the job is over, and the cancels that Windows
    // raised for its other readers, arriving while it stops, find nothing left to do. Only a
    // failed dehydration lets a later cancel try again.
    auto dehydrated = handleCancelFetchData(log, request);
    if (!dehydrated) job->CancelInProgress.store(false);
    return dehydrated;
  }();
  userContext.Telemetry->RecordCallbackEvent(
      "CancelFetchData", zx::MillisSince(start), userContext.UserInfo->UserID, request.FullPath, request.Trace,
      {telemetry::WithError(result),
       telemetry::WithProcessInfo(request.ProcessInfo.ImagePath, LoggedCommandLine(request.ProcessInfo))});
}

zx::Status handleCancelFetchData(const zx::log::Entry& logEntry, const cldapi::CancelFetchDataRequest& request) {
  logEntry.Info("[Callback] processing cancel fetch data request");
  if (auto st = placeholder::DehydrateFromPath(request.FullPath, logEntry); !st) {
    logEntry.WithError(st.error()).Error("[Callback] failed to dehydrate from path");
    return zx::fail(st.error().wrap("failed to dehydrate from path due to cancel fetch data"));
  }
  return {};
}

void hydrateJobHandler(UserContext& userContext) {
  hydrateSlots slots(kHydrateSlots);
  zx::TaskGroup running;
  const zx::log::Entry log = userContext.LogEntry;
  log.Trace("[Callback] running hydrateJobHandler");
  for (;;) {
    auto woken = userContext.HydrateJobWaiting.receive(userContext.Ctx);
    if (userContext.Ctx.done()) {
      logging::LogReason(userContext.Ctx, log, "[HydrateJobHandler] context cancellation");
      break;
    }
    if (!woken) {
      log.Info("[Callback] HasHydrateJob channel closed");
      break;
    }
    dispatchHydrateJobs(userContext, log, slots, running);
  }
  // Running jobs end with their contexts, children of the user's.
  running.Join();
}

void dispatchHydrateJobs(UserContext& userContext, const zx::log::Entry& logEntry, hydrateSlots& slots,
                         zx::TaskGroup& running) {
  while (!userContext.Ctx.done() && userContext.HydrateOutOfBandJobs->Len() > 0 && slots.try_acquire()) {
    logEntry.Trace("[FetchDataWaitGroup] waiting");
    // Reads that Windows waits on come first.
    userContext.FetchDataWaitGroup->Wait();
    if (userContext.Ctx.done()) {
      slots.release();
      return;
    }
    auto job = userContext.HydrateOutOfBandJobs->Pop();
    if (!job) {
      logEntry.Info("[Callback] hydrate out of band job removed before processing");
      slots.release();
      continue;
    }
    const bool started = running.Spawn("hydrateoob", [job, &userContext, &slots, logEntry] {
      struct onExit {
        UserContext& userContext;
        hydrateSlots& slots;
        ~onExit() {
          slots.release();
          (void)userContext.HydrateJobWaiting.try_send({});
        }
      } exit{userContext, slots};
      handleHydrateOutOfBandJob(job, userContext, logEntry);
    });
    if (!started) slots.release();
  }
}

void handleHydrateOutOfBandJob(const std::shared_ptr<HydrateJob>& job, UserContext& userContext,
                               const zx::log::Entry& logEntry) {
  const auto start = Clock::now();
  job->LogEntry = job->LogEntry.WithField("path", job->FullPath)
                      .WithField("requestID", job->RequestID)
                      .WithField("trace", job->Trace);
  if (job->Ctx.done()) {
    job->LogEntry.Info("[Callback] hydrate job was cancelled before processing");
    return;
  }
  auto result = hydrateOutOfBand(job, userContext);
  if (!result) job->LogEntry.WithError(result.error()).Error("[Callback] failed to hydrate out of band");
  (void)logEntry;
  userContext.Telemetry->RecordCallbackEvent("HydrateOutOfBand", zx::MillisSince(start), userContext.UserInfo->UserID,
                                             job->FullPath, job->Trace, {telemetry::WithError(result)});
}

std::shared_ptr<HydrateJob> NewOutOfBandHydrateJob(UserContext& userContext, const std::string& fullPath,
                                                   const cldapi::EntryInfoRequest& entryInfo, std::int64_t size,
                                                   std::string trace) {
  auto job = usercontext::NewHydrateJob(userContext.Ctx);
  job->RequestID = uuid::format(uuid::random_v4());
  job->FullPath = fullPath;
  job->EntryInfo = entryInfo;
  job->OutOfBand = true;
  job->RequiredLength = size;
  job->LogEntry = userContext.LogEntry;
  job->Trace = std::move(trace);
  return job;
}

zx::Status hydrateOutOfBand(const std::shared_ptr<HydrateJob>& job, UserContext& userContext) {
  job->LogEntry = job->LogEntry.WithField("requestID", job->RequestID).WithField("trace", job->Trace);
  auto opened = osutil::OpenReturnValueClose<osutil::NoValue>(
      job->FullPath, [&](const osutil::OpenResult& open) -> zx::Result<osutil::NoValue> {
        auto info = placeholder::StandardInfoFromHandle(open.Handle);
        if (!info) return zx::fail(info.error().wrap("failed to StandardInfoFromHandle"));
        if (info->OnDiskDataSize == job->RequiredLength) {
          job->LogEntry.Info("[HYDRATE] already hydrated by the user's action");
          return osutil::NoValue{};
        }
        // Before the transfer key: the platform hands out none for a root that is not connected.
        if (userContext.IsSyncRootConnectionPaused()) return zx::fail("sync root connection is paused");
        auto transferKey = cldapi::GetTransferKey(open.Handle);
        if (!transferKey) return zx::fail(transferKey.error().wrap("failed to get transfer key"));
        struct releaseOnExit {
          const osutil::OpenResult& open;
          cldapi::CF_TRANSFER_KEY key;
          const zx::log::Entry& log;
          ~releaseOnExit() {
            if (auto st = cldapi::ReleaseTransferKey(open.Handle, key); !st)
              log.WithError(st.error()).Error("[Callback] failed to release transfer key");
          }
        } release{open, *transferKey, job->LogEntry};
        job->LogEntry = job->LogEntry.WithField("transferKey", static_cast<std::int64_t>(*transferKey));
        auto connectionKey = userContext.GetConnectionKey();
        if (!connectionKey) return zx::fail(connectionKey.error().wrap("failed to get connection key"));
        job->CbKeys = {*connectionKey, *transferKey, 0};
        if (auto st = hydrate(job, userContext); !st) return zx::fail(st.error());
        return osutil::NoValue{};
      });
  if (opened.Err) return zx::fail(opened.Err->wrap("hydrate out of band failed"));
  return {};
}

}  // namespace zx::skyfold::callback
