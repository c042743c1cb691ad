// The provider's command line; the only unit that reads the parser's header.

#include <iostream>

#include <CLI/CLI.hpp>

#include "common/log/logger.hpp"
#include "provider/cli/process_commands.hpp"
#include "provider/cli/start.hpp"
#include "provider/logging/logging.hpp"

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

// A command that does not set up the log itself logs as text on standard output at level info,
// so its records and its output share that stream. Its failure leaves with the error line and
// its usage on standard error, the fatal record and status 1.
template <class Run>
void runCommand(const CLI::App& command, Run run) {
  logging::InitLogSetting(4, logging::WithStdout(true));
  if (zx::Status done = run(); !done) {
    std::cerr << "Error: " << done.error().message() << "\n" << command.help();
    zx::log::Entry().WithError(done.error()).Fatal("[CLI] command execution failed");
  }
}

void addListProcess(CLI::App& app, ListProcessOptions& o) {
  CLI::App* cmd = app.add_subcommand("list-process", "List processes holding a file or files in a directory open");
  cmd->footer(
      "Examples:\n"
      "  ./skyfold.exe list-process -p C:\\Users\\username\\Zembrix\\Documents\\example.docx\n"
      "  ./skyfold.exe list-process -u <user-id>");
  cmd->add_option("-p,--path", o.path, "file or directory to inspect");
  cmd->add_option("-u,--user-id", o.userID, "user ID; used to resolve the sync root when --path is omitted");
  cmd->add_flag("--kernel32", o.kernel32,
                "enumerate folders with the kernel32 APIs instead of the standard recursive walk");
  cmd->callback([cmd, &o] { runCommand(*cmd, [&o] { return runListProcess(o, std::cout); }); });
}

void addCloseProcess(CLI::App& app, CloseProcessOptions& o) {
  CLI::App* cmd = app.add_subcommand(
      "close-process",
      "Gracefully close the processes holding a file open, waiting up to 30 seconds per application.\n"
      "With --force, processes that do not close gracefully in time are terminated.\n"
      "With --restart, restartable applications are started again after the shutdown.");
  cmd->footer(
      "Examples:\n"
      "  ./skyfold.exe close-process --restart -p C:\\Users\\username\\Zembrix\\Documents\\example.docx");
  cmd->add_option("-p,--path", o.path, "path of the file to unlock")->required();
  cmd->add_flag("--force", o.force, "terminate processes that do not close gracefully");
  cmd->add_flag("--restart", o.restart, "restart restartable applications after closing them");
  cmd->callback([cmd, &o] { runCommand(*cmd, [&o] { return runCloseProcess(o, std::cout); }); });
}

}  // namespace

int Main(int argc, char** argv, const start::BuildInfo& build) {
  CLI::App app{"skyfold: the Zembrix cloud-files provider", "skyfold"};
  app.require_subcommand(1);
  StartOptions options;
  int exitCode = 0;
  addStart(app, options, exitCode, build);
  ListProcessOptions listOptions;
  addListProcess(app, listOptions);
  CloseProcessOptions closeOptions;
  addCloseProcess(app, closeOptions);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is an answer; any other refusal of the command line is a failure, status 1.
    int code = app.exit(e);
    return code == 0 ? 0 : 1;
  }
  return exitCode;
}

}  // namespace zx::skyfold::cli
