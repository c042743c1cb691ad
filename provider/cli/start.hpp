#pragma once

// The start command: the provider for the current Windows user, until an interrupt or
// termination signal stops it.

#include <string>
#include <vector>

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

// The process's exit code.
int RunStart(const StartOptions& options, const start::BuildInfo& build);

// Parses the command line and runs its command.
int Main(int argc, char** argv, const start::BuildInfo& build);

}  // namespace zx::skyfold::cli
