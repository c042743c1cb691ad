#pragma once

// The commands of the executable, each registered on the root by its row of the command table.

#include <string>

#include "drive/cli/cmd/flags.hpp"

namespace CLI {
class App;
}

namespace zx::cmd {

// Runs the daemon; the root runs it too when no subcommand is named.
void runDaemon(const Invocation& inv);

void runVersion(const Invocation& inv);
void runStacktrace(const Invocation& inv);

}  // namespace zx::cmd
