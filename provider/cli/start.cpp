#include "provider/cli/start.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/log/logger.hpp"
#include "provider/cli/shutdown_signal.hpp"
#include "provider/logging/logging.hpp"
#include "provider/shell_extension_interface/httpserver/server.hpp"
#include "provider/start/load_user.hpp"
#include "provider/start/startup.hpp"
#include "provider/winrt_interface/storageapi/com_thread.hpp"

namespace zx::skyfold::cli {

namespace {

// The level named as the logger names it ("debug", "info", ...).
std::optional<int> parseLevel(std::string_view name) {
  for (zx::log::Level level : zx::log::AllLevels()) {
    if (zx::log::LevelName(level) == name) return static_cast<int>(level);
  }
  return std::nullopt;
}

start::LoadConfig loadConfigOf(const StartOptions& o, const start::BuildInfo& build, const drivehttp::ZembrixMode& mode,
                               int level) {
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
  c.ZXIconDLLPath = usercontext::GetZxIconDLLPath(mode, zx::log::Entry());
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

int RunStart(const StartOptions& options, const start::BuildInfo& build) {
  ShutdownSignal shutdownSignal;
  if (!shutdownSignal.Watching()) {
    std::fprintf(stderr, "failed to watch for the shutdown signal: %s\n", std::strerror(errno));
    return 1;
  }

  auto level = parseLevel(options.logLevel);
  if (!level) {
    std::fprintf(stderr, "invalid log level: %s\n", options.logLevel.c_str());
    return 1;
  }
  std::vector<logging::LogOptionFunc> logOptions{logging::WithStdout(options.toStdout)};
  if (options.json) logOptions.push_back(logging::WithJSON());
  if (auto logged = logging::InitGlobalLogFile(*level, options.zxMode, logOptions); !logged) {
    std::fprintf(stderr, "failed to set up logging: %s\n", logged.error().message().c_str());
    return 1;
  }
  const zx::log::Entry log;

  auto mode = drivehttp::ZXModeMap().find(options.zxMode);
  if (mode == drivehttp::ZXModeMap().end()) {
    const std::string message = fmt::format("invalid zx mode: {}. Expected {}", options.zxMode, drivehttp::ZXModeMapText());
    log.Error(message);
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
  }
  // The named mutex of the Windows user and the mode is taken here once it exists.

  const start::LoadConfig config = loadConfigOf(options, build, mode->second, *level);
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
  // The navigation link (with view-only-to-browser) starts here once it exists.

  shutdownSignal.Wait();
  log.Info("[CLI] Received shutdown signal, stopping services...");
  process.cancel(zx::Error("received shutdown signal"));
  process.ctx.wait();
  // Each user's shutdown still posts its COM withdrawal to the COM thread.
  userTasks.Wait();
  com.cancel(zx::Error("received shutdown signal"));
  storageapi::Cleanup();
  if (server) server->Shutdown();
  return 0;
}

}  // namespace zx::skyfold::cli
