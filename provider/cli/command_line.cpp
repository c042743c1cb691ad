// The provider's command line; the only unit that reads the parser's header.

#include <CLI/CLI.hpp>

#include "provider/cli/start.hpp"

namespace zx::skyfold::cli {

namespace {

void addStart(CLI::App& app, StartOptions& o, int& exitCode, const start::BuildInfo& build) {
  CLI::App* start = app.add_subcommand("start", "run the provider for the current Windows user");
  start->add_option("-m,--zx-mode", o.zxMode, "run mode: prod, staging or dev")->capture_default_str();
  start->add_option("-u,--user-id", o.userIDs, "start only these users (repeatable)");
  start->add_option("-l,--log-level", o.logLevel, "level of the log files")->capture_default_str();
  start->add_flag("--json", o.json, "write the log files as JSON records")->capture_default_str();
  start->add_flag("--stdout", o.toStdout, "log to standard output, without per-user log files")->capture_default_str();
  start->add_flag("--no-trigger-explorer", o.noTriggerExplorer, "do not open Explorer on each sync root")
      ->capture_default_str();
  start->add_flag("--rescan-detect-only", o.rescanDetectOnly, "rescans only detect what they would do")
      ->capture_default_str();
  start->add_flag("--no-pinning", o.noPinning, "disable pinning")->capture_default_str();
  start->add_flag("--no-notification-handler", o.noNotificationHandler, "skip the notification subscription")
      ->capture_default_str();
  start->add_flag("--no-local-handler", o.noLocalHandler, "skip the local-change handler")->capture_default_str();
  start->add_flag("--no-callback-handler", o.noCallbackHandler, "skip the callback handler and the connection")
      ->capture_default_str();
  start->add_flag("--no-http-server", o.noHTTPServer, "do not serve the loopback HTTP interface")
      ->capture_default_str();
  start->add_flag("--no-telemetry", o.noTelemetry, "disable the per-user telemetry")->capture_default_str();
  start->add_flag("--enable-disconnect-reconnect", o.enableDisconnectReconnect,
                  "disconnect and reconnect the sync root on the drive client's notices")
      ->capture_default_str();
  start->add_flag("--display-toast-notification", o.displayToastNotification, "show toast notifications")
      ->capture_default_str();
  start->add_flag("--view-only-to-browser", o.viewOnlyToBrowser, "open view-only navigations in the browser")
      ->capture_default_str();
  start->callback([&o, &exitCode, &build] { exitCode = RunStart(o, build); });
}

}  // namespace

int Main(int argc, char** argv, const start::BuildInfo& build) {
  CLI::App app{"skyfold: the Zembrix cloud-files provider", "skyfold"};
  app.require_subcommand(1);
  StartOptions options;
  int exitCode = 0;
  addStart(app, options, exitCode, build);
  CLI11_PARSE(app, argc, argv);
  return exitCode;
}

}  // namespace zx::skyfold::cli
