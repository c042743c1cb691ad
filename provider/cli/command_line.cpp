// The provider's command line; the only unit that reads the parser's header.

#include "provider/cli/command_line.hpp"

#include <functional>
#include <iostream>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/build_info/build_info.hpp"
#include "common/exit_status.hpp"
#include "common/log/logger.hpp"
#include "provider/cli/file_commands.hpp"
#include "provider/cli/info_commands.hpp"
#include "provider/cli/placeholder_commands.hpp"
#include "provider/cli/process_commands.hpp"
#include "provider/cli/start.hpp"
#include "provider/cli/sync_root_commands.hpp"
#include "provider/logging/logging.hpp"

namespace zx::skyfold::cli {

namespace {

start::BuildInfo buildInfo;

// The flags each command may not run without, checked after the start-up hook.
std::map<const CLI::App*, std::vector<std::string>>& requiredFlags() {
  static std::map<const CLI::App*, std::vector<std::string>> flags;
  return flags;
}

// How many positional arguments a command takes.
struct Args {
  std::size_t min = 0;
  std::size_t max = 0;
};
constexpr Args noArgs{0, 0};
constexpr Args exactArgs(std::size_t n) { return {n, n}; }
constexpr Args maxArgs(std::size_t n) { return {0, n}; }

using Run = std::function<zx::Status(const std::vector<std::string>& args)>;

void markFlagsRequired(CLI::App& command, std::initializer_list<std::string> names) {
  for (const auto& name : names) {
    if (command.get_option_no_throw("--" + name) == nullptr)
      zx::log::Entry()
          .WithField("flag", name)
          .WithError(zx::Error(fmt::format("no such flag \"{}\"", name)))
          .Fatal("[CLI] Failed to mark flag as required");
    requiredFlags()[&command].push_back(name);
  }
}

// A refused command line or a failed command ends here: one line on standard error, then the
// command's usage when the line was refused (a failure while running is no mistake in it), the
// record in the log files, and the exit status. A console that the log writes to has the line
// already, so the record, with the stack it carries, goes to the files alone.
[[noreturn]] void endCommand(const zx::Error& error, const CLI::App* usageOf, int status) {
  std::cerr << "Error: " << error.message() << "\n";
  if (usageOf != nullptr) std::cerr << usageOf->help();
  std::cerr << std::flush;
  zx::log::Logger& logger = zx::log::StandardLogger();
  if (logger.OutputStream() != zx::log::StdStream::none) logger.SetOutput(nullptr);
  zx::log::Entry().WithError(error).Log(zx::log::Level::Fatal, "[CLI] command execution failed",
                                        std::source_location::current());
  std::fflush(nullptr);
  std::exit(status);
}

[[noreturn]] void refuseCommand(const CLI::App& command, const zx::Error& error) {
  endCommand(error, &command, zx::kExitUsage);
}

zx::Status checkArgs(const Args& count, const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.size() > 1 && a.starts_with('-')) return zx::fail(fmt::format("unknown flag: {}", a));
  if (count.min == count.max && args.size() != count.min)
    return zx::fail(fmt::format("accepts {} arg(s), received {}", count.min, args.size()));
  if (args.size() > count.max)
    return zx::fail(fmt::format("accepts at most {} arg(s), received {}", count.max, args.size()));
  return {};
}

zx::Status checkRequired(const CLI::App& command) {
  auto found = requiredFlags().find(&command);
  if (found == requiredFlags().end()) return {};
  std::vector<std::string> missing;
  for (const auto& name : found->second)
    if (command.get_option("--" + name)->count() == 0) missing.push_back("\"" + name + "\"");
  if (missing.empty()) return {};
  return zx::fail(fmt::format("required flag(s) {} not set", fmt::join(missing, ", ")));
}

// Every runnable command: the start-up hook once its flags are parsed, then its argument and
// required-flag checks, then the command; a failure leaves through failCommand.
CLI::App* runnable(CLI::App& parent, const std::string& name, const std::string& description, Args count, Run run) {
  CLI::App* cmd = parent.add_subcommand(name, description);
  if (count.max > 0) cmd->allow_extras();
  cmd->callback([cmd, count, run = std::move(run)] {
    // Records go to standard output as text at level info: a command's log is its output.
    logging::InitLogSetting(4, logging::WithStdout(true));
    const std::vector<std::string> args = cmd->remaining();
    zx::Status accepted = checkArgs(count, args);
    if (accepted) accepted = checkRequired(*cmd);
    if (!accepted) refuseCommand(*cmd, accepted.error());
    if (zx::Status done = run(args); !done) endCommand(done.error(), nullptr, zx::kExitFailure);
  });
  return cmd;
}

// A parent command run alone prints its help.
CLI::App* parentOnly(CLI::App& parent, const std::string& name, const std::string& description) {
  CLI::App* cmd = parent.add_subcommand(name, description);
  cmd->callback([cmd] {
    if (cmd->get_subcommands().empty()) std::cout << cmd->help();
  });
  return cmd;
}

void addStart(CLI::App& app, StartOptions& o) {
  CLI::App* start = runnable(app, "start", "register, connect, and open the sync root in file explorer", noArgs,
                             [&o](const auto&) { return RunStart(o, buildInfo); });
  start->add_option("-m,--zx-mode", o.zxMode, "Zembrix mode")->capture_default_str();
  start->add_option("-u,--user-id", o.userIDs, "only load this set of users (optional)")->delimiter(',');
  start->add_option("-l,--log-level", o.logLevel, "log level (trace, debug, info)")->capture_default_str();
  start->add_flag("--json", o.json, "emit logs in JSON format")->capture_default_str();
  start->add_flag("--stdout", o.toStdout, "print logs to stdout instead of file")->capture_default_str();
  start->add_flag("--no-trigger-explorer", o.noTriggerExplorer, "do not open file explorer")->capture_default_str();
  start->add_flag("--rescan-detect-only", o.rescanDetectOnly, "only detect file actions without performing them")
      ->capture_default_str();
  start->add_flag("--no-gc", o.noGC, "disable GC")->capture_default_str();
  start->add_flag("--no-pinning", o.noPinning, "disable pinning/unpinning buttons")->capture_default_str();
  start->add_flag("--no-notification-handler", o.noNotificationHandler, "disable notification handler component")
      ->capture_default_str();
  start->add_flag("--no-local-handler", o.noLocalHandler, "disable local changes handler component")
      ->capture_default_str();
  start->add_flag("--no-callback-handler", o.noCallbackHandler, "disable callback handler component")
      ->capture_default_str();
  start->add_flag("--no-http-server", o.noHTTPServer,
                  "do not start the loopback HTTP server (ping, dehydrate and the other local routes)")
      ->capture_default_str();
  start->add_flag("--no-telemetry", o.noTelemetry, "disable telemetry collector")->capture_default_str();
  start->add_flag("--enable-disconnect-reconnect", o.enableDisconnectReconnect,
                  "enable disconnect and reconnect of sync root on notifications")
      ->capture_default_str();
  start->add_flag("--display-toast-notification", o.displayToastNotification, "display toast notification in Windows")
      ->capture_default_str();
  start->add_flag("--view-only-to-browser", o.viewOnlyToBrowser, "redirect view-only explorer navigation to browser")
      ->capture_default_str();
}

CompletionNode completionTree(const CLI::App& app) {
  CompletionNode node{app.get_name(), {}, {}};
  for (const CLI::Option* opt : app.get_options()) {
    for (const auto& l : opt->get_lnames()) node.flags.push_back("--" + l);
    for (const auto& s : opt->get_snames()) node.flags.push_back("-" + s);
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    node.children.push_back(completionTree(*sub));
  return node;
}

void addInfoCommands(CLI::App& app) {
  CLI::App* version = runnable(app, "version", "Display version information", noArgs,
                               [](const auto&) { return runVersion(buildInfo, std::cout); });
  version->footer(
      "Display version information including version number, git commit hash, and build time.\n\n"
      "This command shows the build metadata that was compiled into the binary,\n"
      "helping with troubleshooting and identifying specific builds.");
  CLI::App* completion = runnable(app, "completion", "Generate PowerShell completion script", noArgs,
                                  [&app](const auto&) -> zx::Status {
                                    std::cout << PowerShellCompletion(completionTree(app)) << std::flush;
                                    if (!std::cout) return zx::fail("failed to print the completion script");
                                    return {};
                                  });
  completion->footer(
      "Generate PowerShell completion script for the CLI.\n"
      "To load completions for the current session:\n"
      "\tskyfold.exe completion | Out-String | Invoke-Expression\n");
}

struct ProcessOptions {
  ListProcessOptions list;
  CloseProcessOptions close;
};

void addProcessCommands(CLI::App& app, ProcessOptions& o) {
  CLI::App* list = runnable(app, "list-process", "List processes holding a file or files in a directory open", noArgs,
                            [&o](const auto&) { return runListProcess(o.list, std::cout); });
  list->footer(
      "Examples:\n"
      "  ./skyfold.exe list-process -p C:\\Users\\username\\Zembrix\\Documents\\example.docx\n"
      "  ./skyfold.exe list-process -u <user-id>");
  list->add_option("-p,--path", o.list.path, "file or directory to inspect");
  list->add_option("-u,--user-id", o.list.userID, "user ID; used to resolve the sync root when --path is omitted");
  list->add_flag("--kernel32", o.list.kernel32,
                 "enumerate folders with the kernel32 APIs instead of the standard recursive walk");

  CLI::App* close = runnable(app, "close-process", "Gracefully close the processes holding a file open", noArgs,
                             [&o](const auto&) { return runCloseProcess(o.close, std::cout); });
  close->footer(
      "Gracefully close the processes holding a file open, waiting up to 30 seconds per application.\n"
      "With --force, processes that do not close gracefully in time are terminated.\n"
      "With --restart, restartable applications are started again after the shutdown.\n\n"
      "Examples:\n"
      "  ./skyfold.exe close-process --restart -p C:\\Users\\username\\Zembrix\\Documents\\example.docx");
  close->add_option("-p,--path", o.close.path, "path of the file to unlock");
  close->add_flag("--force", o.close.force, "terminate processes that do not close gracefully");
  close->add_flag("--restart", o.close.restart, "restart restartable applications after closing them");
  markFlagsRequired(*close, {"path"});
}

struct FileOptions {
  std::string enablePath, disablePath, readOnlyPath, securityPath;
  bool recursive = false;
  ToastOptions toast;
  RescanOptions rescan;
};

void addAccessCommands(CLI::App& app, FileOptions& o) {
  CLI::App* acl = parentOnly(app, "prevent-add-acl", "Commands to manage prevent-add-ACL on a directory");
  CLI::App* enable = runnable(*acl, "enable", "enable prevent-add-ACL on a directory", noArgs,
                              [&o](const auto&) { return preventAddEnable(o.enablePath); });
  enable->add_option("-p,--path", o.enablePath, "Path to the directory");
  markFlagsRequired(*enable, {"path"});
  CLI::App* disable = runnable(*acl, "disable", "disable prevent-add-ACL on a directory", noArgs,
                               [&o](const auto&) { return preventAddDisable(o.disablePath, o.recursive); });
  disable->add_option("-p,--path", o.disablePath, "Path to the directory");
  disable->add_flag("-r,--recursive", o.recursive,
                    "Recursively disable prevent-add-ACL on the directory and all subdirectories");
  markFlagsRequired(*disable, {"path"});

  CLI::App* readOnly = runnable(
      app, "toggle-read-only",
      "Toggle file-level ACL read-only mode for the current Windows user based on current ACL state", noArgs,
      [&o](const auto&) { return toggleReadOnly(o.readOnlyPath); });
  readOnly->add_option("-p,--path", o.readOnlyPath, "Path to the file");
  markFlagsRequired(*readOnly, {"path"});

  CLI::App* security = runnable(app, "security-info", "Print security descriptor info of a file or directory", noArgs,
                                [&o](const auto&) { return securityInfo(o.securityPath); });
  security->add_option("-p,--filePath", o.securityPath, "Path to a file/folder");
  markFlagsRequired(*security, {"filePath"});
}

// set lock, set unlock and toast report a failure in their own words, then leave with status 1.
[[noreturn]] void exitAfterReportedFailure() { std::exit(zx::kExitFailure); }

void addNotifyCommands(CLI::App& app, FileOptions& o) {
  CLI::App* set = parentOnly(app, "set", "Set properties on files");
  for (bool locked : {true, false}) {
    runnable(*set, locked ? "lock" : "unlock", locked ? "Set the lock icon on a file" : "Remove the lock icon from a file",
             exactArgs(1), [locked](const std::vector<std::string>& args) -> zx::Status {
               if (!runSetLockInternal(args[0], locked, std::cout, std::cerr)) exitAfterReportedFailure();
               return {};
             });
  }

  CLI::App* toast = runnable(app, "toast", "Display a toast notification with the given message", maxArgs(1),
                             [&o](const std::vector<std::string>& args) -> zx::Status {
                               if (!args.empty()) o.toast.message = args[0];
                               if (!runToastCmd(o.toast)) exitAfterReportedFailure();
                               return {};
                             });
  toast->footer(
      "Display a Windows toast notification with the given message.\n"
      "If no message is provided, a default message will be shown.\n\n"
      "Examples:\n"
      "  windows toast \"File upload complete\"\n"
      "  windows toast \"Sync finished successfully\"");
  toast->add_option("-t,--title", o.toast.title, "Set the notification title")->capture_default_str();
  toast->add_option("-i,--icon", o.toast.icon, "Path to an icon image to display in the notification");
  toast->add_option("-a,--audio", o.toast.audio, "Notification sound (default, mail, reminder, etc.)")
      ->capture_default_str();
  toast->add_flag("-l,--loop", o.toast.loop, "Loop the notification sound")->capture_default_str();
  toast->add_option("-d,--duration", o.toast.duration, "Notification duration (short or long)")->capture_default_str();

  CLI::App* rescan = runnable(app, "rescan", "trigger a rescan run for a user", noArgs,
                              [&o](const auto&) { return runRescan(o.rescan); });
  rescan->footer(
      "trigger a rescan run with mutex for a user, scanning the sync root and applying any required sync actions. "
      "Blocks until rescan completes.");
  rescan->add_option("-u,--user-id", o.rescan.userID, "user ID");
  rescan->add_option("-m,--zx-mode", o.rescan.zxMode, "Zembrix mode")->capture_default_str();
  markFlagsRequired(*rescan, {"user-id"});
}

// Makes one command that asks the provider to act on a path; a malformed one stops the program
// from starting. The options and target live as long as the parser.
CLI::App* initPlaceholderActionCmd(CLI::App& parent, std::vector<PlaceholderActOption> options) {
  auto config = getPlaceholderActOption(options);
  if (!config) zx::log::Entry().WithError(config.error()).Fatal("failed to get placeholder cmd options");
  auto target = std::make_shared<PlaceholderTarget>();
  CLI::App* cmd = runnable(parent, config->use, config->short_, noArgs,
                           [config = *config, target](const auto&) { return runPlaceholderAct(config, *target, std::cerr); });
  if (!config->long_.empty()) cmd->footer(config->long_);
  cmd->add_option("-p,--path", target->path, config->pathFlagDescription);
  cmd->add_option("-u,--user-id", target->userID, "user ID");
  cmd->add_option("-m,--zx-mode", target->zxMode, "Zembrix mode")->capture_default_str();
  markFlagsRequired(*cmd, {"path", "user-id"});
  return cmd;
}

struct PlaceholderOptions {
  RevertOptions revert;
  CorruptOptions corrupt;
  InfoOptions info;
  PlaceholderTarget walk;
};

void addTargetFlags(CLI::App& cmd, PlaceholderTarget& target, const std::string& userHelp,
                    const std::string& pathHelp) {
  cmd.add_option("-u,--user-id", target.userID, userHelp);
  cmd.add_option("-p,--path", target.path, pathHelp);
  cmd.add_option("-m,--zx-mode", target.zxMode, "Zembrix mode")->capture_default_str();
}

void addPlaceholderCommands(CLI::App& app, PlaceholderOptions& o) {
  CLI::App* placeholder =
      parentOnly(app, "placeholder", "placeholder related commands such as print-info, and various operations");
  CLI::App* dev = parentOnly(app, "dev", "dev");

  CLI::App* info = runnable(*placeholder, "info", "print placeholder info", noArgs,
                            [&o](const auto&) { return runPlaceholderInfo(o.info); });
  info->footer(examplePrintPlaceholderInfo());
  addTargetFlags(*info, o.info.target, "user ID", "path of the placeholder to query info");
  info->add_flag("-a,--all-ancestor", o.info.allAncestor, "print all ancestor info");
  info->add_flag("-r,--recursive", o.info.recursive, "print all info recursively");
  info->add_flag("-d,--debug", o.info.debug, "enable debug logging");
  info->add_flag("--no-http", o.info.noHTTP, "do not go through skyfold http server");
  markFlagsRequired(*info, {"user-id"});

  initPlaceholderActionCmd(
      *placeholder,
      {withUse("restore"), withShort("Restore a placeholder"),
       withLong("move outside of the sync root, and refresh the parent to recreate the placeholder from a fresh state."),
       withPathFlagDescription("path to placeholder"), withLogMessage("Restoring placeholder"),
       withEndpoint("/placeholder/restore"), withActFunc(restorePlaceholderAct)});

  CLI::App* revert = runnable(*placeholder, "revert", "revert placeholder to a normal file or folder", noArgs,
                              [&o](const auto&) { return runRevert(o.revert); });
  revert->footer("strip the placeholder attributes from a file or folder");
  addTargetFlags(*revert, o.revert.target, "user ID", "path to revert");
  revert->add_flag("-R,--recursive", o.revert.recursive, "recursively revert all placeholders in directory");
  revert->add_flag("--no-http", o.revert.noHTTP, "revert placeholders without calling the HTTP server");
  markFlagsRequired(*revert, {"path", "user-id"});

  CLI::App* walk = runnable(*dev, "walk", "walk all subdirectories and print placeholder info for each", noArgs,
                            [&o](const auto&) { return runWalk(o.walk); });
  addTargetFlags(*walk, o.walk, "user ID to use for the operation", "path of the placeholder to query info");
  markFlagsRequired(*walk, {"user-id"});

  initPlaceholderActionCmd(*dev, {withUse("dehydrate"), withShort("dehydrate a file"),
                                  withLong("dehydrate a file. Directories are not supported yet."),
                                  withPathFlagDescription("Path to the file to dehydrate"),
                                  withLogMessage("[CLI] dehydrating path"), withEndpoint("/placeholder/dehydrate")});
  for (const auto& [verb, doing] : {std::pair{"disable", "disabling"}, std::pair{"enable", "enabling"}}) {
    const std::string shortHelp = fmt::format("{} population on demand for a directory", verb);
    initPlaceholderActionCmd(
        *dev, {withUse(fmt::format("{}-population-on-demand", verb)), withShort(shortHelp), withLong(shortHelp),
               withPathFlagDescription(fmt::format("directory path to {} population on demand", verb)),
               withLogMessage(fmt::format("[CLI] {} population on demand", doing)),
               withEndpoint(fmt::format("/placeholder/{}_population_on_demand", verb))});
  }

  CLI::App* corrupt = runnable(*dev, "corrupt-placeholder", "corrupt placeholder metadata for testing", noArgs,
                               [&o](const auto&) { return runCorruptPlaceholder(o.corrupt); });
  corrupt->footer(
      "Overwrite placeholder metadata fields through the skyfold HTTP server.\n"
      "Useful for injecting broken state to test sync error handling.");
  addTargetFlags(*corrupt, o.corrupt.target, "user ID", "path to the placeholder to corrupt");
  corrupt->add_flag("-e,--entry-uuid", o.corrupt.entryUUID, "overwrite existing entry UUID");
  corrupt->add_flag("-c,--has-been-created-on-server", o.corrupt.createdOnServer,
                    "overwrite existing hasBeenCreatedOnServer");
  corrupt->add_flag("--no-http", o.corrupt.noHTTP,
                    "directly overwrite placeholder metadata without using the skyfold HTTP server");
  markFlagsRequired(*corrupt, {"path"});
}

struct SyncRootOptions {
  UnregisterOptions unregister;
  std::string infoPath, infoUserID;
  DetectBadPathsOptions detect;
};

void addSyncRootCommands(CLI::App& app, SyncRootOptions& o) {
  CLI::App* group = parentOnly(app, "sync-root", "sync root related commands");
  runnable(*group, "list", "list sync roots", noArgs, [](const auto&) -> zx::Status {
    runSyncRootList();
    return {};
  });

  CLI::App* unregister =
      runnable(*group, "unregister", "unregister sync root", noArgs, [&o](const auto&) -> zx::Status {
        runSyncRootUnregister(o.unregister);
        return {};
      });
  unregister->footer(
      "if sync root path is not provided, the default sync root from the specified userID path will be used.");
  unregister->add_option("-u,--user-id", o.unregister.userID, "user ID");
  unregister->add_option("-p,--path", o.unregister.path, "optional sync root path");
  markFlagsRequired(*unregister, {"user-id"});

  CLI::App* info = runnable(*group, "info", "print sync root info", noArgs, [&o](const auto&) -> zx::Status {
    printSyncRootInfoCLI(o.infoPath, o.infoUserID,
                         zx::log::Entry().WithField("userID", o.infoUserID).WithField("syncRootPath", o.infoPath));
    return {};
  });
  info->add_option("-p,--path", o.infoPath, "path of the sync root");
  info->add_option("-u,--user-id", o.infoUserID, "user ID");
  markFlagsRequired(*info, {"path", "user-id"});

  CLI::App* detect = runnable(app, "detect-bad-paths", "scan a path for invalid Windows path segments", noArgs,
                              [&o](const auto&) { return runDetectBadPaths(o.detect, std::cout); });
  detect->add_option("-p,--path", o.detect.path, "path to scan for invalid Windows path segments");
  detect->add_option("-u,--user-id", o.detect.userID,
                     "user ID; used to resolve the sync root path when --path is omitted");
}

void addURLCommands(CLI::App& app, MakeURLOptions& o) {
  CLI::App* makeURL = runnable(app, "make-url", "Generate and display URLs for cloud filter placeholders", noArgs,
                               [&o](const auto&) { return runMakeURL(o, std::cout); });
  makeURL->footer(
      "Generate URLs for viewing and sharing cloud filter placeholders.\n"
      "For directories: generates view and share URLs\n"
      "For files: generates view URL and displays lock state");
  makeURL->add_option("-f,--filepath", o.filepath, "Path to the placeholder file or directory");
  makeURL->add_option("-u,--user-id", o.userID, "User ID");
  makeURL->add_option("-m,--zx-mode", o.zxMode, "Zembrix mode (prod/dev)")->capture_default_str();
  markFlagsRequired(*makeURL, {"filepath", "user-id"});

  initPlaceholderActionCmd(app, {withUse("browse"), withShort("browse"), withLong("browse local path on the browser"),
                                 withPathFlagDescription("local path to browse on the browser"),
                                 withLogMessage("[CLI] browsing path"), withEndpoint("/browse")});
}

// The deepest command the parser had reached: the one whose usage a refusal shows.
const CLI::App& failingCommand(const CLI::App& app) {
  const CLI::App* at = &app;
  for (auto chosen = at->get_subcommands(); !chosen.empty(); chosen = at->get_subcommands()) at = chosen.front();
  return *at;
}

}  // namespace

void SetBuildInfo(std::string version, std::string commit, std::string buildTime) {
  buildInfo = {std::move(version), std::move(commit), std::move(buildTime)};
}

int Execute(int argc, char** argv) {
  CLI::App app{"", "skyfold"};
  app.require_subcommand(0, 1);
  app.set_version_flag("--version",
                       zx::build_info::VersionText("skyfold", buildInfo.BuildVersion, buildInfo.BuildCommit));
  StartOptions startOptions;
  addStart(app, startOptions);
  addInfoCommands(app);
  ProcessOptions processOptions;
  addProcessCommands(app, processOptions);
  FileOptions fileOptions;
  addAccessCommands(app, fileOptions);
  addNotifyCommands(app, fileOptions);
  PlaceholderOptions placeholderOptions;
  addPlaceholderCommands(app, placeholderOptions);
  SyncRootOptions syncRootOptions;
  addSyncRootCommands(app, syncRootOptions);
  MakeURLOptions makeURLOptions;
  addURLCommands(app, makeURLOptions);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << failingCommand(app).help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << std::endl;
    return 0;
  } catch (const CLI::ParseError& e) {
    refuseCommand(failingCommand(app), zx::Error(e.what()));
  }
  if (app.get_subcommands().empty()) {
    std::cout << app.help();
    if (!std::cout) zx::log::Entry().Fatal("[CLI] failed to show help");
  }
  return 0;
}

}  // namespace zx::skyfold::cli
