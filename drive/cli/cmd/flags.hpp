#pragma once

// The persistent flags of the root command, which every command inherits, and the one way a
// command turns them into its configuration.

#include <memory>
#include <string>
#include <vector>

#include "drive/cli/cmd/cmd.hpp"

namespace zx::util {
class Config;
}

namespace zx::cmd {

struct Flags {
  std::string mode = "prod";
  std::string logDir;
  std::string filesyncPortFlag;
  std::string serverFlag;
  std::string wsAddressFlag;
  std::string daemonDir;
  std::string dataDir;
  std::string tempDir;
  std::string cpuprofile;
  std::string memprofile;
  bool localSync = false;
  bool logFetch = true;
  bool toStdout = false;
  bool trace = false;
  std::vector<std::string> onlyUserIDs;
  int wsPoolSize = 4;
  std::string moduleConfig;  // empty: module_config.yaml found from the working folder
};

// The command line of this run: its flags as parsed and the executable's build values.
struct Invocation {
  Flags flags;
  BuildValues build;
};

// The configuration of a command from every persistent flag, in `mode` (the daemon's resolved
// mode; other commands pass --mode as given). Ends the process on a configuration it cannot make.
std::unique_ptr<util::Config> commandConfig(const Flags& f, const std::string& mode);

}  // namespace zx::cmd
