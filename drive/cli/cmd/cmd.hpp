#pragma once

// The drive client's command line: the root command, which runs the daemon when no subcommand
// is named, its persistent flags and its commands.

#include <string>

#include "common/error.hpp"

namespace zx::cmd {

// Fixed when the executable is built.
struct BuildValues {
  std::string commit;
  std::string buildTime;   // "YYYY-MM-DD_hh:mm:ss"
  std::string semVersion;  // "2.2.0"
  std::string agentSwitch;  // non-empty: the process-diagnostics agent is wanted
};

// Parses the command line and runs its command. A line the parser refuses, or a command that
// fails, gives the error (the parser has printed it with the usage); help and success give none.
Status Execute(int argc, char** argv, BuildValues build);

// The run mode of the daemon: the flag, else ZEMBRIX_MODE, else the file "conf/default-mode"
// without surrounding white space, else "dev".
std::string resolveMode(const std::string& modeFlag);

}  // namespace zx::cmd
