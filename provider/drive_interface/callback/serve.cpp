#include <fmt/format.h>

#include "common/elapsed.hpp"
#include "common/utf8.hpp"
#include "common/winpath.hpp"
#include "provider/drive_interface/callback/answers.hpp"
#include "provider/drive_interface/callback/delete.hpp"
#include "provider/drive_interface/callback/rename.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/drive_interface/callback/hydrate.hpp"
#include "provider/drive_interface/callback/log_entries.hpp"
#include "provider/drive_interface/callback/open_close.hpp"
#include "provider/drive_interface/callback/population.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/names.hpp"
#include "provider/telemetry/options.hpp"

namespace zx::skyfold::callback {

namespace cf = platform::cfapi;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kFetchPlaceholderPrefix = "[FETCH_PLACEHOLDER] ";

telemetry::EventOptionFunc processInfoOf(const cldapi::RequestContext& rc) {
  // The arguments may hold another program's secrets: the events show the executable alone.
  return telemetry::WithProcessInfo(rc.ProcessInfo.ImagePath, LoggedCommandLine(rc.ProcessInfo));
}

// The provider itself is changing the subtree (a restore moving it out, its own removals and
// renames): Windows must not hold the operation until its time-out, and the drive client hears
// nothing of it.
void answerIgnored(const cldapi::CbRequestI& request, const cldapi::RequestContext& rc) {
  const std::string_view type = request.CbType();
  if (type == cldapi::kFetchPlaceholder) {
    answerFetchPlaceholders(rc.CbKeys, STATUS_CLOUD_FILE_UNSUCCESSFUL);
  } else if (type == cldapi::kNotifyDelete) {
    answerDelete(rc.CbKeys, 0);
  } else if (type == cldapi::kNotifyRenameOrMove) {
    answerRename(rc.CbKeys, 0);
  }
}

// A delete or rename that the provider itself is making: Windows may ask about it as if the user
// made it. It is allowed, and the drive client hears nothing of it.
bool acceptedAsOwnChange(const cldapi::CbRequestI& request, const cldapi::RequestContext& rc,
                         const UserContext& userContext, const zx::log::Entry& logEntry) {
  if (!userContext.OwnChanges->Covers(rc.FullPath)) return false;
  logEntry.WithField("sourcePath", rc.FullPath).Info("[Callback] the provider's own change, accepted");
  answerIgnored(request, rc);
  return true;
}

template <class R>
std::shared_ptr<const cldapi::CbRequestI> shared(R request) {
  return std::make_shared<const R>(std::move(request));
}

}  // namespace

callbackServices defaultCallbackServices() {
  callbackServices s;
  s.handleFetchCallback = [](const cldapi::FetchPlaceholderRequest& r, UserContext& userContext,
                             const std::string& trace, std::string_view logPrefix, const zx::log::Entry& logEntry,
                             MaterializerI& materializer) {
    return handleFetchCallback(r, userContext, trace, logPrefix, logEntry, materializer);
  };
  s.serveFetchDataCallback = [](const cldapi::FetchDataRequest& r, UserContext&) {
    answerFetchData(r.CbKeys, r.RequiredFileOffset, r.RequiredLength, STATUS_CLOUD_FILE_UNSUCCESSFUL);
  };
  s.ServeCancelFetchDataCallback = [](const cldapi::CancelFetchDataRequest&, UserContext&) {};
  addHydrationServices(s);
  addOpenCloseServices(s);
  addDeleteServices(s);
  addRenameAndMoveServices(s);
  return s;
}

runCallbackHandlerOption WithCallbackServices(callbackServices services) {
  return [services = std::move(services)](runCallbackHandlerConfig& c) { c.services = services; };
}

runCallbackHandlerOption WithMaterializer(std::shared_ptr<MaterializerI> materializer) {
  return [materializer = std::move(materializer)](runCallbackHandlerConfig& c) { c.materializer = materializer; };
}

void handleCallbackRequest(const cldapi::CbRequestI& request, UserContext& userContext, const handlerFunc& handler,
                           const std::string& cbType, const zx::log::Entry& logEntry, Clock::time_point startTime) {
  const cldapi::RequestContext rc = request.GetRequestContext();
  const std::string& userID = userContext.UserInfo->UserID;
  if (userContext.IsPathIgnored(rc.FullPath)) {
    logEntry.WithField("sourcePath", rc.FullPath)
        .WithField("cbType", cbType)
        .Info("[PATH_IGNORED] skipping callback for ignored path");
    answerIgnored(request, rc);
    userContext.Telemetry->RecordCallbackEvent(fmt::format("{}-skipped", cbType), zx::MillisSince(startTime), userID,
                                               rc.FullPath, rc.Trace, {processInfoOf(rc)});
    return;
  }
  const zx::Status result = handler();
  userContext.Telemetry->RecordCallbackEvent(cbType, zx::MillisSince(startTime), userID, rc.FullPath, rc.Trace,
                                             {telemetry::WithError(result), processInfoOf(rc)});
}

void queueConcurrencyLimiter(zx::Limiter& limiter, callbackRun& run, std::shared_ptr<const cldapi::CbRequestI> request,
                             UserContext& userContext, handlerFunc handler, std::string cbType,
                             zx::log::Entry logEntry) {
  const auto t0 = Clock::now();
  limiter.when_free([=, &run, &userContext](zx::Permit permit) {
    const cldapi::RequestContext rc = request->GetRequestContext();
    userContext.Telemetry->RecordCallbackEvent(fmt::format("{}-queued", cbType), zx::MillisSince(t0),
                                               userContext.UserInfo->UserID, rc.FullPath, rc.Trace,
                                               {processInfoOf(rc)});
    auto ticket = std::make_shared<zx::Permit>(std::move(permit));
    run.pool.post([=, &userContext] {
      handleCallbackRequest(*request, userContext, handler, cbType, logEntry, t0);
      ticket->release();
    });
  });
}

void serveFetchPlaceholder(callbackRun& run, UserContext& userContext, cldapi::FetchPlaceholderRequest request) {
  const auto logEntry = logEntryRequest(request)
                            .WithField("sourcePath", request.FullPath)
                            .WithField("ImagePath", zx::utf8::ToLower(request.ProcessInfo.ImagePath))
                            .WithField("CommandLine", LoggedCommandLine(request.ProcessInfo))
                            .WithField("requestID", request.RequestID)
                            .WithField("trace", request.Trace);
  logEntry.Info(fmt::format("{}incoming fetch placeholder request", kFetchPlaceholderPrefix));
  const auto t0 = Clock::now();
  run.pool.post([&run, &userContext, request = std::move(request), logEntry, t0] {
    handleCallbackRequest(
        request, userContext,
        [&]() -> zx::Status {
          auto fetched = run.services.handleFetchCallback(request, userContext, request.Trace, kFetchPlaceholderPrefix,
                                                          logEntry, *run.materializer);
          if (!fetched.status) {
            return handleFetchCallbackError(fetched.status.error(), fetched.foregroundAckClaimed, request.FullPath,
                                            request.CbKeys, userContext, logEntry, kFetchPlaceholderPrefix,
                                            *run.materializer);
          }
          userContext.DirStateTracker->Store(request.FullPath, usercontext::TransferState::TransferDone);
          userContext.PinnedDirRescaning.Delete(request.FullPath);
          return {};
        },
        std::string(cldapi::kFetchPlaceholder), logEntry, t0);
  });
}

void serveNotifyOpenCompletion(callbackRun& run, UserContext& userContext,
                               cldapi::NotifyOpenCompletionRequest request) {
  request.Trace = fmt::format("{}-{}", request.Trace, "open");
  const auto logEntry = logEntryRequest(request)
                            .WithField("sourcePath", request.FullPath)
                            .WithField("trace", request.Trace)
                            .WithField("ImagePath", request.ProcessInfo.ImagePath);
  auto shared = std::make_shared<const cldapi::NotifyOpenCompletionRequest>(std::move(request));
  queueConcurrencyLimiter(
      run.limiterOpenCompletion, run, shared, userContext,
      [&run, &userContext, shared, logEntry] {
        return run.services.notifyOpenCompletionHandler(userContext.Ctx, userContext.ToOpenDebouncer, logEntry,
                                                        *shared);
      },
      std::string(cldapi::kNotifyOpenCompletion), logEntry);
}

void serveNotifyCloseCompletion(callbackRun& run, UserContext& userContext,
                                cldapi::NotifyCloseCompletionRequest request) {
  const auto logEntry = logEntryRequest(request)
                            .WithField("sourcePath", request.FullPath)
                            .WithField("trace", request.Trace)
                            .WithField("ImagePath", request.ProcessInfo.ImagePath);
  queueConcurrencyLimiter(
      run.limiterCloseCompletion, run, shared(std::move(request)), userContext,
      [logEntry]() -> zx::Status {
        // What follows a close is the file monitor's.
        logEntry.Trace("[Callback] notify close completion request");
        return {};
      },
      std::string(cldapi::kNotifyCloseCompletion), logEntry);
}

void serveNotifyDelete(callbackRun& run, UserContext& userContext, cldapi::NotifyDeleteRequest request) {
  auto shared = std::make_shared<const cldapi::NotifyDeleteRequest>(std::move(request));
  queueConcurrencyLimiter(
      run.limiterNotifyDelete, run, shared, userContext,
      [&run, &userContext, shared]() -> zx::Status {
        if (acceptedAsOwnChange(*shared, *shared, userContext, userContext.LogEntry)) return {};
        return run.services.handleANotifyDelete(userContext, userContext.ToDeleteDebouncer, *shared);
      },
      std::string(cldapi::kNotifyDelete), userContext.LogEntry);
}

void serveNotifyDeleteCompletion(const cldapi::NotifyDeleteCompletion& request) {
  logEntryRequest(request)
      .WithField("sourcePath", request.FullPath)
      .WithField("trace", request.Trace)
      .WithField("ImagePath", request.ProcessInfo.ImagePath)
      .WithField("CommandLine", LoggedCommandLine(request.ProcessInfo))
      .Trace("[Callback] delete completion");
}

void serveNotifyRenameOrMove(callbackRun& run, UserContext& userContext, cldapi::NotifyRenameOrMoveRequest request) {
  const auto logEntry = logEntryRenameRequest(request);
  auto shared = std::make_shared<const cldapi::NotifyRenameOrMoveRequest>(std::move(request));
  queueConcurrencyLimiter(
      run.limiterNotifyRenameOrMove, run, shared, userContext,
      [&run, &userContext, shared, logEntry] {
        const auto& r = *shared;
        if (acceptedAsOwnChange(r, r, userContext, logEntry)) return zx::Status{};
        const std::string targetParent = zx::winpath::dir(r.FullTargetPath);
        if (zx::winpath::dir(r.FullPath) == targetParent) return run.services.handleRename(r, userContext, logEntry);
        // Whole elements, any letter case: a sibling folder whose name starts with the root's is outside.
        if (zx::winpath::has_prefix(r.FullTargetPath, userContext.UserInfo->SyncRootPath)) {
          return run.services.handleNotifyMove(r, userContext, targetParent, logEntry);
        }
        return run.services.handleMoveOutSyncRootScope(r, userContext, logEntry);
      },
      std::string(cldapi::kNotifyRenameOrMove), logEntry);
}

void serveRenameOrMoveCompletion(callbackRun& run, UserContext& userContext,
                                 cldapi::RenameOrMoveCompletionRequest request) {
  const auto logEntry = logEntryMoveCompletionRequest(request);
  auto shared = std::make_shared<const cldapi::RenameOrMoveCompletionRequest>(std::move(request));
  queueConcurrencyLimiter(
      run.limiterRenameOrMoveCompletion, run, shared, userContext,
      [&run, &userContext, shared, logEntry]() -> zx::Status {
        const auto& r = *shared;
        userContext.RenameRequestOurOwn.Delete(r.EntryInfo.Info.EntryUUID);
        if (zx::winpath::dir(r.FullPath) != zx::winpath::dir(r.SourcePath)) {
          logEntry.Info("[Callback] processing a move completion request");
          if (auto moved = run.services.handleMoveCompletion(r, logEntry); !moved) return moved;
        }
        auto log = logEntry;
        if (osutil::DoNotUploadFilename(r.FullPath, r.IsFolder(), log)) {
          logEntry.Info("[Temp] rename completion");
          if (auto done = userContext.CompleteTempFileSwap(r, logEntry); !done) {
            return zx::fail(done.error().wrap("HandleRenameTempCompletion failed"));
          }
          return {};
        }
        if (auto marked = placeholder::MarkInSyncFromPath(r.FullPath); !marked) {
          return zx::fail(marked.error().wrap(fmt::format("failed to mark in sync from path {}", r.FullPath)));
        }
        logEntry.Info("[Callback] marked in sync from path");
        return {};
      },
      std::string(cldapi::kRenameOrMoveCompletion), logEntry);
}

}  // namespace zx::skyfold::callback
