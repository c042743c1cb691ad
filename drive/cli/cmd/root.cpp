#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/build_info/build_info.hpp"
#include "common/exit_status.hpp"
#include "drive/cli/cmd/cmd.hpp"
#include "drive/cli/cmd/commands.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/userroot.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cmd {
namespace {

// One row of the command table. A plain run reports its own failures (a fatal record ends the
// process); a run that fails returns its error to the parser.
struct command {
  const char* name;
  const char* summary;
  void (*run)(const Invocation&);
};

// The commands in the order of registration (the help lists them by name).
const std::vector<command>& commandTable() {
  static const std::vector<command> table = {
      {"daemon", "Run drive executable as a daemon", runDaemon},
      {"stacktrace", "Log drive's stacktrace", runStacktrace},
      {"version", "Print the version number of this drive executable", runVersion},
  };
  return table;
}

using addCommand = void (*)(CLI::App&, const Invocation&, Status&);
const std::vector<addCommand>& flaggedCommands() {
  static const std::vector<addCommand> table = {addDecodeCommand, addDialCommands, addDoctorCommand, addExpireDeviceKeyCommand,
                                                addJobCommands, addLocalNodeCommands, addLockInfoCommand, addMakeACLCommand, addMigrationFlagCommand, addPrintSyncTreeCommand, addRemoteNodeCommands, addRewrapCommand,
                                                addShareCommand, addUploadCommand, addURLCommands};
  return table;
}

void registerPersistentFlags(CLI::App& root, Flags& f) {
  // The folder defaults are known before anything is parsed.
  f.logDir = osutil::GetLogsDir();
  auto home = osutil::GetHomeDir();
  if (!home) logging::Entry().WithError(home.error()).Fatal("unable to find the drive root folder");
  f.daemonDir = *home;
  f.dataDir = osutil::GetApplicationData();

  root.add_option("--mode", f.mode, "ZEMBRIX_MODE")->capture_default_str();
  root.add_option("--logdir", f.logDir, "log dir location")->capture_default_str();
  root.add_option("--port", f.filesyncPortFlag, "port used to specify which drive daemon we are connecting to");
  root.add_option("--server", f.serverFlag, "backend https://host:port");
  root.add_option("--wsaddress", f.wsAddressFlag, "backend wss://host:port");
  root.add_option("--dir", f.daemonDir, "drive root directory")->capture_default_str();
  root.add_option("--datadir", f.dataDir, "drive metadata directory")->capture_default_str();
  root.add_option("--tempdir", f.tempDir, "directory for writing temp data");
  root.add_option("--cpuprofile", f.cpuprofile, "cpu profile file path");
  root.add_option("--memprofile", f.memprofile, "memory profile file path");
  root.add_flag("--localsync", f.localSync, "global local sync")->capture_default_str();
  root.add_flag("--logfetch", f.logFetch, "activity log fetch")->capture_default_str();
  root.add_flag("--stdout", f.toStdout, "log to stdout as well as logdir")->capture_default_str();
  root.add_flag("--trace", f.trace, "enable verbose logging from Trace log level")->capture_default_str();
  root.add_option("--onlyUserIDs", f.onlyUserIDs, "load only this set of userIDs (optional)")->delimiter(',');
  root.add_option("--ws-pool-size", f.wsPoolSize, "WebSocket connection pool size per user")->capture_default_str();
  root.add_option("--config", f.moduleConfig,
                  "module configuration file (default: module_config.yaml found from the working folder)");
}

// A command line the parser or a command refused: the reason and the usage of the command named
// (of the root when none was).
int refused(const CLI::App& root, const std::string& reason) {
  const CLI::App* named = &root;
  for (auto subs = named->get_subcommands(); !subs.empty(); subs = named->get_subcommands()) named = subs.front();
  std::cerr << "Error: " << reason << "\n" << named->help() << std::flush;
  return kExitUsage;
}

}  // namespace

int Execute(int argc, char** argv, BuildValues build) {
  Invocation inv;
  inv.build = std::move(build);

  CLI::App root{"A Zembrix drive binary that functions as a filesync daemon as well as a CLI that allows a zembrix "
                "user to upload their directories or files from their computer into one's owned collections.",
                "Zembrix_Client.exe"};
  root.footer("This is a zembrix drive binary.");
  root.set_version_flag("--version", build_info::VersionText("Zembrix_Client", inv.build.semVersion, inv.build.commit));
  // Persistent flags may stand after the subcommand too.
  root.fallthrough();
  registerPersistentFlags(root, inv.flags);

  // Positional arguments are ignored unless a command takes them; unknown flags are still errors.
  std::vector<std::string> ignored;
  for (const auto& row : commandTable()) {
    std::string name = row.name;
    auto* sub = root.add_subcommand(name, row.summary);
    sub->add_option("args", ignored)->group("");
    sub->callback([run = row.run, &inv] { run(inv); });
  }
  Status outcome;
  for (auto add : flaggedCommands()) add(root, inv, outcome);
  root.callback([&] {
    if (root.get_subcommands().empty()) runDaemon(inv);
  });

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << std::endl;
    return 0;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return root.exit(e);
    return refused(root, e.what());
  }
  if (!outcome && outcome.error().is(kErrUsage)) return refused(root, outcome.error().message());
  if (!outcome) {
    // A failure while running is no mistake in the command line: its reason alone.
    std::cerr << "Error: " << outcome.error().message() << std::endl;
    return kExitFailure;
  }
  return 0;
}

}  // namespace zx::cmd
