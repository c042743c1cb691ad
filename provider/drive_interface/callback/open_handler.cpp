#include <thread>

#include <fmt/format.h>

#include "common/elapsed.hpp"
#include "common/utf8.hpp"
#include "common/winpath.hpp"
#include "provider/drive_interface/callback/debouncer.hpp"
#include "provider/drive_interface/callback/log_entries.hpp"
#include "provider/drive_interface/callback/open_close.hpp"
#include "provider/drive_interface/callback/shell_notify.hpp"
#include "provider/osutil/names.hpp"
#include "provider/osutil/probes.hpp"
#include "provider/telemetry/options.hpp"
#include "provider/toast_notification/write_blocked.hpp"
#include "provider/usercontext/trackers.hpp"
#include "provider/usercontext/write_block.hpp"

namespace zx::skyfold::callback {

namespace {

constexpr std::string_view kOpenHandlerPrefix = "[OPEN_HANDLER] ";
constexpr std::string_view kFileOpenPrefix = "[FILE_OPEN] ";
constexpr std::size_t kOpenBatchChanSize = 1024;

bool isIgnoredOpenProcess(std::string_view imagePath) {
  const std::string name = zx::winpath::base(std::string(imagePath));
  for (auto ignored : kOpenCloseIgnoredProcesses)
    if (zx::utf8::EqualIgnoringCase(ignored, name)) return true;
  return false;
}

}  // namespace

void addOpenCloseServices(callbackServices& services) {
  services.notifyOpenCompletionHandler = [](const zx::Context& ctx, zx::Channel<cldapi::RequestContext>& toOpen,
                                            const zx::log::Entry& logEntry,
                                            const cldapi::NotifyOpenCompletionRequest& request) {
    return notifyOpenCompletionHandler(ctx, toOpen, logEntry, request);
  };
  services.workers.push_back([](UserContext& u) { openFileHandler(u.Ctx, u); });
  services.workers.push_back([](UserContext& u) { monitorFile(u); });
}

zx::Status notifyOpenCompletionHandler(const zx::Context& ctx, zx::Channel<cldapi::RequestContext>& toOpenDebouncer,
                                       const zx::log::Entry& logEntry,
                                       const cldapi::NotifyOpenCompletionRequest& request) {
  auto log = logEntry;
  if (osutil::DoNotUploadFilename(request.FullPath, request.IsFolder(), log)) {
    logEntry.Trace("[Callback] ignoring temp file in open completion handler");
    return {};
  }
  if (isIgnoredOpenProcess(request.ProcessInfo.ImagePath)) {
    logEntry.Trace("[Callback] ignoring process for open completion handler");
    return {};
  }
  auto exists = osutil::Exists(request.FullPath);
  if (!exists) return zx::fail(exists.error().wrap(fmt::format("failed to check if file exists: {}", request.FullPath)));
  if (!*exists) {
    logEntry.Warn("[Callback] file does not exist anymore");
    return {};
  }
  if ((*exists)->is_dir) {
    logEntry.Trace("[Callback] fullPath is a directory, no need to lock");
    return {};
  }
  logEntry.Trace("[Callback] sending open event to lock debouncer");
  if (!toOpenDebouncer.send(static_cast<const cldapi::RequestContext&>(request), ctx)) {
    return zx::fail("failed to queue the open for the lock debouncer");
  }
  return {};
}

void openFileHandler(const zx::Context& ctx, UserContext& userContext) {
  const auto& log = userContext.LogEntry;
  zx::Channel<std::vector<cldapi::RequestContext>> batches(kOpenBatchChanSize);
  callbackDebouncer debouncer(ctx, userContext.OpenDebouncerInterval, userContext.ToOpenDebouncer, batches,
                              "[OPEN_DEBOUNCER] ", log);
  std::jthread debouncing([&debouncer] { debouncer.debounceEvent(); });
  for (;;) {
    auto batch = batches.receive(ctx);
    if (!batch) {
      log.Info(fmt::format("{}{}", kOpenHandlerPrefix,
                           batch.error().is(zx::kErrChannelClosed) ? "openEvent channel closed" : "context cancelled"));
      return;
    }
    for (const auto& rc : *batch) {
      const auto started = std::chrono::steady_clock::now();
      const std::string commandLine = LoggedCommandLine(rc.ProcessInfo);
      auto handled = HandleOpenFileCompletion(rc.FullPath, userContext, rc.Trace, kLockSourceNotifyFileOpen, log,
                                              rc.EntryInfo,
                                              {WithImagePath(rc.ProcessInfo.ImagePath), WithCommandLine(commandLine)});
      if (!handled) log.WithError(handled.error()).WithField("fullPath", rc.FullPath).Error("[Handle_Open_File]");
      userContext.Telemetry->RecordCallbackEvent(
          "HandleOpenFile", zx::MillisSince(started), userContext.UserInfo->UserID, rc.FullPath, rc.Trace,
          {telemetry::WithError(handled), telemetry::WithImagePath(rc.ProcessInfo.ImagePath),
           telemetry::WithCommandLine(commandLine)});
    }
  }
}

OpenFileHandlerOption WithImagePath(std::string imagePath) {
  return [imagePath = std::move(imagePath)](OpenFileHandlerOptions& o) { o.ImagePath = imagePath; };
}

OpenFileHandlerOption WithCommandLine(std::string commandLine) {
  return [commandLine = std::move(commandLine)](OpenFileHandlerOptions& o) { o.CommandLine = commandLine; };
}

zx::Status HandleOpenFileCompletion(const std::string& fullPath, UserContext& userContext, const std::string& trace,
                                    std::string_view lockLoggingSource, const zx::log::Entry& logEntryIn,
                                    const cldapi::EntryInfoRequest& entryInfo,
                                    const std::vector<OpenFileHandlerOption>& options) {
  OpenFileHandlerOptions opts;
  for (const auto& apply : options) apply(opts);
  const auto logEntry = logEntryIn.WithField("fullPath", fullPath)
                            .WithField("trace", trace)
                            .WithField("imagePath", opts.ImagePath)
                            .WithField("command", opts.CommandLine);
  const std::string prefix(kFileOpenPrefix);
  logEntry.Info(prefix + "handling file open completion");
  auto& trackers = *userContext.Trackers;
  if (trackers.IsWriteBlocked(fullPath)) {
    if (userContext.DisplayToastNotification && userContext.ShowWriteBlockedToast) {
      userContext.ShowWriteBlockedToast(fullPath, userContext);
    }
    logEntry.Info(prefix + "file is write-blocked, skipping FileEditing tracker");
    return {};
  }
  auto writable = osutil::CanAcquireWriteAccess(fullPath);
  if (!writable) return zx::fail(writable.error().wrap("failed to check if can acquire write access"));
  if (*writable) return {};

  logEntry.Info(prefix + "file is being edited by another application");
  FileEditingInfo info{.FullPath = fullPath,
                       .ImagePath = opts.ImagePath,
                       .CommandLine = opts.CommandLine,
                       .EntryInfo = entryInfo,
                       .UserID = userContext.UserInfo->UserID,
                       .Trace = trace};
  // A repeated open replaces the record, but not what waits for the close: a deferred write
  // block or dehydration dropped here would never happen.
  usercontext::StoreKeepingWaiting(trackers.FileEditing, fullPath, info);
  return TryZembrixLockFile(userContext, lockLoggingSource, logEntry, info);
}

zx::Status TryZembrixLockFile(UserContext& userContext, std::string_view lockLoggingSource,
                              const zx::log::Entry& logEntryIn, const FileEditingInfo& fileOpenInfo) {
  const auto logEntry = logEntryIn.WithField("lockSource", std::string(lockLoggingSource));
  const auto& info = fileOpenInfo.EntryInfo.Info;
  const auto& user = *userContext.UserInfo;
  if (info.CollUUID == user.DefaultCollUUID) {
    logEntry.Info("[FILE_OPEN] in default collection");
    return {};
  }
  if (info.HasBeenCreatedOnServer != "1") {
    logEntry.Warn("[FILE_OPEN] file has not been created on server yet, skipping lock");
    return {};
  }
  const lockCallScope scope(userContext.Ctx);
  const zx::Context& ctx = scope.call.ctx;
  const auto& funcs = userContext.DriveFuncs;
  auto holder = funcs.GetFileLocker(ctx, info.CollUUID, info.EntryUUID, userContext.ZxConfig.DriveDaemonAddr, user.UserID);
  if (!holder) return zx::fail(holder.error().wrap("failed to get file info from drive"));
  auto& locked = *userContext.Trackers->PathToIsLocked;
  if (zx::utf8::EqualIgnoringCase(*holder, user.UserID)) {
    logEntry.Info("[FILE_OPEN] already locked");
    return {};
  }
  if (!holder->empty()) {
    locked.Store(fileOpenInfo.FullPath);
    NotifyShellForNewPlaceholder(fileOpenInfo.FullPath, logEntry);
    logEntry.WithField("LockedBy", *holder).Info("[FILE_OPEN] file is locked by another user");
    return {};
  }
  if (auto lock = drivehttp::lockOperationRequest(ctx, info.CollUUID, info.EntryUUID, funcs.CallHTTPLock, user.UserID,
                                                  userContext.ZxConfig.DriveDaemonAddr, "/lock");
      !lock) {
    return zx::fail(lock.error().wrap("failed to lock file"));
  }
  logEntry.Info("[FILE_OPEN] LOCKED file successfully");
  locked.Store(fileOpenInfo.FullPath);
  NotifyShellForNewPlaceholder(fileOpenInfo.FullPath, logEntry);
  return {};
}

void ShowWriteBlockedToast(const std::string& fullPath, UserContext& userContext) {
  auto shown = [&]() -> zx::Status {
    auto causes = usercontext::GetWriteBlockedCauses(fullPath, *userContext.Trackers);
    if (!causes) return zx::fail(causes.error().wrap(fmt::format("failed to get write block causes for {}", fullPath)));
    auto toast = toast_notification::BuildWriteBlockedNotification(*causes, zx::winpath::base(fullPath));
    if (auto pushed = toast.Push(); !pushed) {
      return zx::fail(pushed.error().wrap(fmt::format("failed to push write blocked toast for {}", fullPath)));
    }
    return {};
  }();
  if (!shown) userContext.LogEntry.WithError(shown.error()).Error("[TOAST] failed to show write blocked toast");
}

}  // namespace zx::skyfold::callback
