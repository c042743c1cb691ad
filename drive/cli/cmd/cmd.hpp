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

// A command's error of this kind is a mistake in its command line (an argument it cannot take),
// which is refused with the command's usage like the parser's own refusals.
inline constexpr ErrorKind kErrUsage{"command line refused"};

// Parses the command line and runs its command; gives the exit status. 0 after help, the version
// and a command that succeeded; 2 after a line the parser or the command refused ("Error: " and the
// reason, then the command's usage, on standard error); 1 after a command that failed ("Error: "
// and the reason alone). Plain runs end the process themselves on a failure (a fatal record: 1).
int Execute(int argc, char** argv, BuildValues build);

// The run mode of the daemon: the flag, else ZEMBRIX_MODE, else the file "conf/default-mode"
// without surrounding white space, else "dev".
std::string resolveMode(const std::string& modeFlag);

}  // namespace zx::cmd
