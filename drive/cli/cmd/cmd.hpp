#pragma once

// The drive client's command line: the root command, which runs the daemon when no subcommand
// is named, its persistent flags, and the daemon command.

#include <string>

#include "common/error.hpp"

namespace zx::cmd {

struct BuildValues {
  std::string commit;
  std::string buildTime;
  std::string semVersion;
};

// Parses the command line and runs its command. Errors of the command line itself are printed
// by the parser with the usage and returned.
Status Execute(int argc, char** argv, BuildValues build);

// The run mode of the daemon: the flag, else ZEMBRIX_MODE, else the file "conf/default-mode"
// (byte for byte), else "dev".
std::string resolveMode(const std::string& modeFlag);

}  // namespace zx::cmd
