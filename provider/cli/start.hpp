#pragma once

// The start command: the provider for the current Windows user, until an interrupt or
// termination signal stops it.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "provider/start/register.hpp"

namespace zx::skyfold::cli {

// The options of start, with their defaults.
struct StartOptions {
  std::string zxMode = "prod";
  std::vector<std::string> userIDs;
  std::string logLevel = "debug";
  bool json = true;
  bool toStdout = false;
  bool noTriggerExplorer = true;
  bool rescanDetectOnly = false;
  bool noGC = false;
  bool noPinning = false;
  bool noNotificationHandler = false;
  bool noLocalHandler = false;
  bool noCallbackHandler = false;
  bool noHTTPServer = false;
  bool noTelemetry = false;
  bool enableDisconnectReconnect = false;
  bool displayToastNotification = false;
  bool viewOnlyToBrowser = true;
};

// "info", "debug" or "trace" in any letter case; anything else is trace, with a warning.
int getLogLevel(std::string_view text);
// With toStdout: records on standard output and no file; else the program's log file of the mode.
zx::Status initLog(int level, bool json, bool toStdout, const std::string& mode);

// Runs the provider until a shutdown signal, then stops it in order.
zx::Status RunStart(const StartOptions& options, const start::BuildInfo& build);

}  // namespace zx::skyfold::cli
