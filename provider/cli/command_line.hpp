#pragma once

// The provider's command root "skyfold": every command hangs under it.

#include <string>

namespace zx::skyfold::cli {

// Fixes the build values that version prints and start hands on; before Execute.
void SetBuildInfo(std::string version, std::string commit, std::string buildTime);

// Parses the process's arguments and runs the chosen command; gives the exit status (0) after
// help, the version and a command that succeeded. A refused command line prints "Error: <text>"
// and the command's usage on standard error and ends the process with status 2; a command that
// fails prints "Error: <text>" alone and ends it with status 1. Either is recorded in the log
// files as the fatal record.
int Execute(int argc, char** argv);

}  // namespace zx::skyfold::cli
