#pragma once

// Runs a program with an argument vector, never through a shell, so no character of an
// argument is taken as syntax.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace zx::platform::fs {

struct ProgramResult {
  int exit_code = 0;
  std::string output;  // standard output and standard error together
};

// Starts argv[0] (looked up on PATH when it has no slash) with the arguments, waits for it and
// returns its exit code and combined output. Fails only when it cannot be started.
Result<ProgramResult> RunProgram(const std::vector<std::string>& argv);

// Starts argv[0] (looked up on PATH when it has no slash) with the arguments and this process's
// standard streams, and waits for it: its exit code. Fails only when it cannot be started.
Result<int> RunProgramAttached(const std::vector<std::string>& argv);

// Starts argv[0] (looked up on PATH when it has no slash) with the arguments in a session of
// its own, detached from this process: it is not waited for, outlives this process and leaves
// no zombie. Its standard streams go to /dev/null. Fails when it cannot be started.
Status StartProgram(const std::vector<std::string>& argv);

}  // namespace zx::platform::fs
