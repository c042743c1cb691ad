#include "provider/cli/start.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/log/logger.hpp"
#include "common/winpath.hpp"
#include "provider/cli/instance_guard.hpp"
#include "provider/cli/shutdown_signal.hpp"
#include "provider/drive_interface/notification/navwatch_link.hpp"
#include "provider/logging/logging.hpp"
#include "provider/shell_extension_interface/httpserver/server.hpp"
#include "provider/start/load_user.hpp"
#include "provider/start/startup.hpp"
#include "provider/winrt_interface/storageapi/com_thread.hpp"

namespace zx::skyfold::cli {

namespace {

// The mode names the program's log file before the mode table is checked, so it must first be one
// plain file-name element: nothing that leads out of the logs folder.
zx::Status checkModeNamesOneElement(const std::string& mode) {
  if (auto fault = winpath::name_fault(mode); !fault.empty())
    return zx::fail(fmt::format("invalid zx mode \"{}\": {}", mode, fault));
  return {};
}

start::LoadConfig loadConfigOf(const StartOptions& o, const start::BuildInfo& build, const drivehttp::ZembrixMode& mode,
                               int level, const zx::log::Entry& log) {
  start::LoadConfig c;
  c.BuildInfo = build;
  c.RescanDetectOnly = o.rescanDetectOnly;
  c.NoTriggerExplorer = o.noTriggerExplorer;
  c.DisallowPinning = o.noPinning;
  c.DisplayToastNotification = o.displayToastNotification;
  c.NoNotificationHandler = o.noNotificationHandler;
  c.NoLocalChangesHandler = o.noLocalHandler;
  c.NoCallbackHandler = o.noCallbackHandler;
  c.NoHTTPServer = o.noHTTPServer;
  c.EnableDisconnectReconnect = o.enableDisconnectReconnect;
  c.ZXIconDLLPath = usercontext::GetZxIconDLLPath(mode, log);
  c.LoadUser = start::LoadUser;
  c.TelemetryEnabled = !o.noTelemetry;
  c.ZxMode = mode;
  c.PollingPeriod = start::kPollingPeriod;
  c.Stdout = o.toStdout;
  c.LogLevel = level;
  c.JSONLog = o.json;
  return c;
}

}  // namespace

int getLogLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (zx::log::Level level : {zx::log::Level::Info, zx::log::Level::Debug, zx::log::Level::Trace}) {
    if (zx::log::LevelName(level) == lower) return static_cast<int>(level);
  }
  zx::log::Entry()
      .WithField("level", std::string(text))
      .WithField("valid_levels", "[trace debug info]")
      .Warn("[CLI] Invalid log level specified, defaulting to trace");
  return static_cast<int>(zx::log::Level::Trace);
}

zx::Status initLog(int level, bool json, bool toStdout, const std::string& mode) {
  std::vector<logging::LogOptionFunc> options;
  if (json) options.push_back(logging::WithJSON());
  if (toStdout) {
    options.push_back(logging::WithStdout(true));
    logging::InitLogSetting(level, options);
    return {};
  }
  if (auto logged = logging::InitGlobalLogFile(level, mode, options); !logged)
    return zx::fail(logged.error().wrap("failed to initialize global log"));
  return {};
}

zx::Status RunStart(const StartOptions& options, const start::BuildInfo& build) {
  ShutdownSignal shutdownSignal;
  if (!shutdownSignal.Watching()) return zx::fail(fmt::format("failed to watch for the shutdown signal: {}", std::strerror(errno)));

  // Memory is freed as it goes here: there is no collector to switch off.
  if (options.noGC) zx::log::Entry().Warn("[CLI] GC is disabled");
  const int level = getLogLevel(options.logLevel);
  if (auto plain = checkModeNamesOneElement(options.zxMode); !plain) return plain;
  if (auto logged = initLog(level, options.json, options.toStdout, options.zxMode); !logged) return logged;

  auto mode = drivehttp::ZXModeMap().find(options.zxMode);
  if (mode == drivehttp::ZXModeMap().end())
    return zx::fail(fmt::format("invalid zx mode: {}. Expected {}", options.zxMode, drivehttp::ZXModeMapText()));
  auto guard = acquireDaemonInstanceGuard(options.zxMode);
  if (!guard) return zx::fail(guard.error());

  const zx::log::Entry log = zx::log::Entry().WithField("component", "CLI_START");
  const start::LoadConfig config = loadConfigOf(options, build, mode->second, level, log);
  zx::Cancellable process = zx::with_cancel(zx::Context());
  zx::Cancellable com = zx::with_cancel(zx::Context());
  storageapi::MainCOM(com.ctx, log).Wait();

  usercontext::UserContextMap usersContext;
  start::RegisteredLogFiles registeredLogFiles;
  start::StartedUsers startedUsers;
  start::UserTasks userTasks;
  start::PollAndStartUsers(process.ctx, config, options.userIDs, startedUsers, usersContext, registeredLogFiles,
                           start::GetSkyfoldUsers, userTasks);
  std::unique_ptr<httpserver::Server> server;
  if (!config.NoHTTPServer) {
    httpserver::SetServerBuildInfo({build.BuildVersion, build.BuildCommit});
    auto running = httpserver::RunHTTPServer(options.zxMode, usersContext);
    if (running) {
      server = std::move(*running);
    } else {
      log.WithError(running.error()).Error("[CLI] Failed to run HTTP server");
    }
  }
  zx::Cancellable navigation = zx::with_cancel(process.ctx);
  std::thread navigationLink;
  if (options.viewOnlyToBrowser) {
    navigationLink = std::thread([ctx = navigation.ctx, mode = mode->second, &usersContext, log] {
      notification::StartAndSubscribeNavwatch(ctx, mode, usersContext, drivehttp::ZXConfig(mode), log);
    });
  }

  shutdownSignal.Wait();
  log.Info("[CLI] Received shutdown signal, stopping services...");
  process.cancel(zx::Error("received shutdown signal"));
  process.ctx.wait();
  // Each user's shutdown still posts its COM withdrawal to the COM thread.
  userTasks.Wait();
  com.cancel(zx::Error("received shutdown signal"));
  navigation.cancel(zx::Error("received shutdown signal"));
  if (navigationLink.joinable()) navigationLink.join();
  zx::Status stopped = server ? server->Shutdown() : zx::Status{};
  if (auto released = guard->Release(); !released)
    log.WithError(released.error()).Error("[CLI] Failed to release daemon instance guard");
  if (!stopped) return zx::fail(stopped.error().wrap("failed to shutdown HTTP server gracefully"));
  return {};
}

}  // namespace zx::skyfold::cli
