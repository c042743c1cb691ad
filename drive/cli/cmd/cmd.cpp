#include "drive/cli/cmd/cmd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "drive/cli/daemon/run.hpp"
#include "drive/filesync_daemon/collection/grant_statement.hpp"
#include "drive/filesync_daemon/logging/hook.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/userroot.hpp"
#include "drive/filesync_daemon/sentryagent/sentryagent.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cmd {
namespace {

// The persistent flags of the root command.
struct Flags {
  std::string mode = "prod";
  std::string logDir;
  std::string filesyncPortFlag;
  std::string serverFlag;
  std::string wsAddressFlag;
  std::string daemonDir;
  std::string dataDir;
  std::string tempDir;
  bool localSync = false;
  bool logFetch = true;
  bool toStdout = false;
  bool trace = false;
  std::vector<std::string> onlyUserIDs;
  int wsPoolSize = 4;
};

daemon::ShouldLoadUserFunc userFilter(std::vector<std::string> onlyUserIDs) {
  for (auto& id : onlyUserIDs) id = collection::ToLower(id);
  return [ids = std::move(onlyUserIDs)](std::string_view userID) {
    if (ids.empty()) return true;
    auto lower = collection::ToLower(userID);
    return std::find(ids.begin(), ids.end(), lower) != ids.end();
  };
}

// Crash reports are sent only for machines where one of the users belongs to a reporting domain.
bool crashReportingWanted(const util::Config& c) {
  std::vector<std::string> emails;
  for (const auto& u : userkeys::CryptoKeySource(c.CryptoAddress()).GetAvailableUsers()) emails.push_back(u.UserID);
  return sentryagent::ReportingEnabled(emails, sentryagent::Settings::FromEnvironment());
}

void runDaemon(const Flags& f, const BuildValues& build) {
  std::string mode = resolveMode(f.mode);
  if (f.daemonDir.empty() || f.logDir.empty() || f.dataDir.empty()) {
    logging::Entry().Fatal(fmt::format(
        "daemonDir is {}, logDir is {}, metadaDataDir is {}, none are allowed to be \"\".", f.daemonDir, f.logDir,
        f.dataDir));
  }
  if (f.wsPoolSize < 1 || f.wsPoolSize > 10) {
    logging::Entry().Fatal(fmt::format("ws-pool-size must be between 1 and 10, got {}", f.wsPoolSize));
  }
  auto config = util::NewConfig(util::Mode{mode}, f.filesyncPortFlag, f.serverFlag, f.wsAddressFlag, f.daemonDir,
                                "Zembrix", f.dataDir, f.tempDir, f.logFetch, f.logDir,
                                {util::WithLocalSync(f.localSync)});
  logging::InitDaemonLog(config->Mode().ZembrixMode(), f.logDir, f.toStdout, f.trace);
  sentryagent::Init(build.commit, mode, crashReportingWanted(*config));
  daemon::Run(*config, build.commit, userFilter(f.onlyUserIDs), f.wsPoolSize);
}

}  // namespace

std::string resolveMode(const std::string& modeFlag) {
  if (!modeFlag.empty()) return modeFlag;
  if (const char* env = std::getenv("ZEMBRIX_MODE"); env != nullptr && *env != '\0') return env;
  std::ifstream file("conf/default-mode", std::ios::binary);
  if (!file) {
    logging::Entry()
        .WithError(Error(fmt::format("open conf/default-mode: {}", std::strerror(errno))))
        .Error("unable to read the default mode file");
  } else {
    std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!contents.empty()) return contents;
  }
  return "dev";
}

Status Execute(int argc, char** argv, BuildValues build) {
  Flags f;
  f.logDir = osutil::GetLogsDir();
  auto home = osutil::GetHomeDir();
  if (!home) logging::Entry().WithError(home.error()).Fatal("unable to find the drive root folder");
  f.daemonDir = *home;
  f.dataDir = osutil::GetApplicationData();

  CLI::App root{"A Zembrix drive binary that functions as a filesync daemon as well as a CLI that allows a zembrix "
                "user to upload their directories or files from their computer into one's owned collections.",
                "Zembrix_Client.exe"};
  root.fallthrough();
  root.add_option("--mode", f.mode, "ZEMBRIX_MODE")->capture_default_str();
  root.add_option("--logdir", f.logDir, "log dir location")->capture_default_str();
  root.add_option("--port", f.filesyncPortFlag, "port used to specify which drive daemon we are connecting to");
  root.add_option("--server", f.serverFlag, "backend https://host:port");
  root.add_option("--wsaddress", f.wsAddressFlag, "backend wss://host:port");
  root.add_option("--dir", f.daemonDir, "drive root directory")->capture_default_str();
  root.add_option("--datadir", f.dataDir, "drive metadata directory")->capture_default_str();
  root.add_option("--tempdir", f.tempDir, "directory for writing temp data");
  root.add_flag("--localsync", f.localSync, "global local sync");
  root.add_flag("--logfetch", f.logFetch, "activity log fetch")->capture_default_str();
  root.add_flag("--stdout", f.toStdout, "log to stdout as well as logdir");
  root.add_flag("--trace", f.trace, "enable verbose logging from Trace log level");
  root.add_option("--onlyUserIDs", f.onlyUserIDs, "load only this set of userIDs (optional)")->delimiter(',');
  root.add_option("--ws-pool-size", f.wsPoolSize, "WebSocket connection pool size per user")->capture_default_str();

  auto* daemonCmd = root.add_subcommand("daemon", "Run drive executable as a daemon");
  daemonCmd->allow_extras();
  daemonCmd->callback([&] { runDaemon(f, build); });
  // With no subcommand the executable is the daemon.
  root.callback([&] {
    if (root.get_subcommands().empty()) runDaemon(f, build);
  });

  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = root.exit(e);
    if (code == 0) return {};
    return fail(e.what());
  }
  return {};
}

}  // namespace zx::cmd
