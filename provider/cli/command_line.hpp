#pragma once

// The provider's command root "skyfold": every command hangs under it.

#include <string>

namespace zx::skyfold::cli {

// Fixes the build values that version prints and start hands on; before Execute.
void SetBuildInfo(std::string version, std::string commit, std::string buildTime);

// Parses the process's arguments and runs the chosen command. Help (also of a command run
// without a subcommand) returns; a failure prints "Error: <text>" and the command's usage on
// standard error and ends the process with the fatal record, exit status 1.
void Execute(int argc, char** argv);

}  // namespace zx::skyfold::cli
