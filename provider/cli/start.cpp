#include "provider/cli/start.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/log/logger.hpp"
#include "provider/cli/shutdown_signal.hpp"
#include "provider/logging/logging.hpp"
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

// The table of modes in its default text form.
std::string modesText() {
  std::string text = "map[";
  for (const auto& [name, mode] : drivehttp::ZXModeMap()) {
    if (text.size() > 4) text += ' ';
    text += name + ":" + mode.name;
  }
  return text + "]";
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
    const std::string message = fmt::format("invalid zx mode: {}. Expected {}", options.zxMode, modesText());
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
  // The loopback HTTP server (unless NoHTTPServer) and the navigation link (with
  // view-only-to-browser) start here once they exist.

  shutdownSignal.Wait();
  log.Info("[CLI] Received shutdown signal, stopping services...");
  process.cancel(zx::Error("received shutdown signal"));
  process.ctx.wait();
  // Each user's shutdown still posts its COM withdrawal to the COM thread.
  userTasks.Wait();
  com.cancel(zx::Error("received shutdown signal"));
  storageapi::Cleanup();
  return 0;
}

}  // namespace zx::skyfold::cli
