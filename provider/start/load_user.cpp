#include "provider/start/load_user.hpp"

#include <fmt/format.h>

#include "provider/cldapi/callback_context.hpp"
#include "provider/drive_interface/callback/callback_table.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/drive_interface/callback/open_close.hpp"
#include "provider/drive_interface/callback/prefetch.hpp"
#include "provider/drive_interface/callback/temp_file.hpp"
#include "provider/drive_interface/drivehttp/funcs.hpp"
#include "provider/drive_interface/rescan/rescan.hpp"
#include "provider/drive_interface/notification/subscribe.hpp"
#include "provider/logging/log_files.hpp"
#include "provider/logging/trace.hpp"
#include "provider/osutil/launch.hpp"
#include "provider/start/handler_tasks.hpp"
#include "provider/telemetry/collector.hpp"
#include "provider/winrt_interface/storageapi/com_server.hpp"

namespace zx::skyfold::start {

namespace {

constexpr cldapi::CF_REGISTER_FLAG kRegisterFlagUpdate = 1;
constexpr std::chrono::milliseconds kOpenDebouncerInterval{5000};
constexpr std::chrono::milliseconds kFileCloseCheckInterval{30000};
// How long a bring-up waits for its handlers once its user's context has ended.
constexpr std::chrono::seconds kHandlersStopLimit{10};

std::shared_ptr<UserContext> newUserContext(const zx::Cancellable& userCtx, const LoadConfig& loadConfig,
                                            const UserInfo& userInfo, const zx::log::Entry& logEntry) {
  usercontext::NewUserContextArgs args;
  args.Ctx = userCtx.ctx;
  args.OpenDebouncerInterval = kOpenDebouncerInterval;
  args.FileCloseCheckInterval = kFileCloseCheckInterval;
  args.CancelCauseFunc = [cancel = userCtx.cancel](zx::Error cause) { cancel(std::move(cause)); };
  args.UserInfo = std::make_shared<UserInfo>(userInfo);
  args.ZxConfig = drivehttp::ZXConfig(loadConfig.ZxMode);
  args.DriveFuncs = drivehttp::NewDriveInterfaceFuncs();
  args.CbTable = callback::InitCbTable();
  args.CbContext = cldapi::NewCallBackContext(userCtx.ctx);
  args.RegisterSyncRoot = newRegisterSyncRoot(loadConfig);
  args.HandleRenameTempCompletion = [](const cldapi::RenameOrMoveCompletionRequest& request,
                                       const zx::log::Entry& log) {
    return callback::HandleRenameCompletionTempFile(request, log);
  };
  args.PrefetchSyncRoot = callback::PrefetchSyncRoot;
  args.StartDefaultAppOnPath = [](const std::string& path) { return osutil::StartDefaultAppOnPath(path); };
  args.RescanDetectOnly = loadConfig.RescanDetectOnly;
  args.EnableDisconnectReconnect = loadConfig.EnableDisconnectReconnect;
  args.DisplayToastNotification = loadConfig.DisplayToastNotification;
  args.ShowWriteBlockedToast = callback::ShowWriteBlockedToast;
  args.Telemetry = telemetry::NewCollector(loadConfig.TelemetryEnabled);
  args.ZxIconDLLPath = loadConfig.ZXIconDLLPath;
  args.LogEntry = logEntry;
  return usercontext::NewUserContext(std::move(args));
}

// Ends the context of a bring-up that failed after it was published, so that none of its work
// runs beside the next bring-up's.
zx::Status abandon(UserContext& userContext, const zx::Error& err) {
  userContext.CancelCauseFunc(err);
  return zx::fail(err);
}

}  // namespace

RegisterOptions userRegisterOptions(const LoadConfig& loadConfig, bool isCloudLocked) {
  RegisterOptions options;
  options.DisallowPinning = isCloudLocked;
  options.RegisterFlag = kRegisterFlagUpdate;
  options.ZXIconDLLPath = loadConfig.ZXIconDLLPath;
  options.SyncRootVersion = "2.0.0.0";
  return options;
}

usercontext::RegisterSyncRootFunc newRegisterSyncRoot(const LoadConfig& loadConfig) {
  return [loadConfig](UserContext& userContext, bool triggerByCloudLockEvent, const zx::log::Entry& logEntry) {
    // Read under the connection lock: the cloud-lock handler changes it while others run.
    const bool locked = userContext.IsCloudLocked();
    return Register(*userContext.UserInfo, loadConfig.BuildInfo, triggerByCloudLockEvent, logEntry,
                    userRegisterOptions(loadConfig, locked));
  };
}

zx::Status LoadUser(const zx::Context& ctx, LoadConfig loadConfig, const UserInfo& userInfo,
                    UserContextMap& usersContext) {
  const zx::log::Entry logEntry = zx::log::Entry().WithFields(logging::UserField(userInfo.UserID));

  if (auto registered = Register(userInfo, loadConfig.BuildInfo, false, logEntry,
                                 userRegisterOptions(loadConfig, userInfo.IsCloudLocked));
      !registered) {
    return zx::fail(registered.error().wrap(fmt::format("failed to register sync root for user {}", userInfo.UserID)));
  }

  auto userCtx = zx::with_cancel(ctx);
  std::shared_ptr<UserContext> userContext = newUserContext(userCtx, loadConfig, userInfo, logEntry);
  usersContext.Store(userInfo.UserID, userContext);

  if (auto com = storageapi::RegisterCOMServer(&usersContext, logEntry); !com) {
    return abandon(*userContext,
                   com.error().wrap(fmt::format("failed to register COM server for user {}", userInfo.UserID)));
  }

  auto trace = logging::RandomTrace(logging::TracePrefixBoot);
  if (!trace) {
    auto failed = abandon(*userContext, trace.error().wrap("failed to generate trace ID"));
    (void)storageapi::UnregisterCOMServer(logEntry);
    return failed;
  }

  HandlerTasks handlers;
  // A root left unconnected is logged where it failed; the user is not reported as up.
  if (startAllHandlers(userContext, loadConfig, *trace, logEntry, handlers))
    logEntry.Info("[Start] All handlers started successfully and on waiting for callbacks...");

  if (!loadConfig.NoTriggerExplorer) {
    // The user's files are there without the window: a failure to open it is no reason to stop.
    if (auto opened = osutil::StartExplorerOnPath(userInfo.SyncRootPath); !opened) {
      logEntry.WithError(opened.error())
          .Errorf("[Start] failed to TriggerExplorerOnPath, err: {}", opened.error().message());
    }
  }

  userCtx.ctx.wait();
  logEntry.Info("[Start] User context done, starting shutdown sequence");
  // The ended context cuts them short; none may touch the root once it is disconnected.
  userContext->JoinBackgroundRefetches();
  auto shutdown = shutdownUserServices(*userContext, *trace, logEntry);
  handlers.WaitAll(kHandlersStopLimit, logEntry);
  return shutdown;
}

bool startAllHandlers(const std::shared_ptr<UserContext>& userContext, const LoadConfig& loadConfig,
                      const std::string& trace, const zx::log::Entry& logEntry, HandlerTasks& tasks) {
  const zx::log::Entry log = logEntry.WithField("trace", trace);

  if (!loadConfig.NoCallbackHandler) {
    log.Debug("[Start] Starting callback handler");
    auto ready = std::make_shared<zx::Channel<std::monostate>>(0);
    tasks.Start("callback handler", [userContext, ready] {
      callback::RunCallbackHandler(*userContext, *ready);
      // A handler that ended before its loop ran must not leave the bring-up waiting.
      ready->close();
    });
    (void)ready->receive();
    if (auto connected = userContext->SyncRootReconnect(trace, log); !connected) {
      log.Errorf("[Start] Failed to connect sync root: {}", connected.error().message());
      return false;
    }
  }

  if (!loadConfig.NoNotificationHandler) {
    log.Debug("[Start] Starting notification handler");
    tasks.Start("notification handler", [userContext, log] {
      if (auto subscribed = notification::SubscribeAndListen(*userContext, log); !subscribed) {
        log.WithError(subscribed.error()).Error("[Start] Failed to subscribe and listen for notifications");
      }
    });
  }

  if (!loadConfig.NoLocalChangesHandler) {
    log.Debug("[Start] Starting local changes handler");
    tasks.Start("local changes handler", [userContext, log] {
      if (auto handled = startLocalHandler(userContext, log); !handled) {
        log.Errorf("[Start] Failed to start local changes handler: {}", handled.error().message());
      }
    });
  }

  log.Debug("[Start] Starting rescan handler");
  tasks.Start("rescan handler", [userContext, trace, log] {
    if (auto rescanned = rescan::RunWithMutex(userContext, trace, log); !rescanned)
      log.WithError(rescanned.error()).Error("[Start]");
  });
  return true;
}

zx::Status shutdownUserServices(UserContext& userContext, const std::string& trace, const zx::log::Entry& logEntry) {
  logEntry.Debug("[Start] Disconnecting sync root");
  if (auto disconnected = userContext.SyncRootDisconnect(trace, logEntry); !disconnected) {
    // A root that was never connected (no callback handler, or a failed connect) has nothing to
    // disconnect; it must still leave the COM class objects.
    if (!disconnected.error().is(usercontext::ErrConnectionKeyNotSet)) {
      return zx::fail(disconnected.error().wrap("failed to disconnect sync root on user context done"));
    }
    logEntry.Info("[Start] Sync root was never connected, nothing to disconnect");
  }
  logEntry.Debug("[Start] Unregistering COM server");
  if (auto unregistered = storageapi::UnregisterCOMServer(logEntry); !unregistered) {
    logEntry.WithError(unregistered.error()).Warn("[Start] Failed to unregister COM server during shutdown");
  }
  logEntry.Info("[Start] User shutdown complete");
  return {};
}

}  // namespace zx::skyfold::start
