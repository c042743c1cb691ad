#pragma once

// The drive client's entry: runs the command line and turns its outcome into the exit status.

#include "drive/cli/cmd/cmd.hpp"

namespace zx::client {

// The exit status of cmd::Execute: 0 done, 1 a command that failed, 2 a command line refused.
// Commands that end the process themselves (a fatal record: 1) never return here.
int Main(int argc, char** argv, cmd::BuildValues build);

}  // namespace zx::client
