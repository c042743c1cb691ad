#pragma once

// The drive client's entry: runs the command line and turns its outcome into the exit status.

#include "drive/cli/cmd/cmd.hpp"

namespace zx::client {

// 0 after help or a command that succeeded; 1, with the error's text on standard output, after
// a line the parser refused or a command that failed. Commands that end the process themselves
// (a fatal record: 1) never return here.
int Main(int argc, char** argv, cmd::BuildValues build);

}  // namespace zx::client
