#pragma once

// Running an installer's script to its end and keeping what it wrote. Both outputs are read
// while the program runs, so a full pipe never stalls it, and reading stops shortly after it
// exits even when a process it left behind still holds the pipes.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zx::updater::context {

struct ScriptOutcome {
  int exit_code = -1;  // -1 when a signal ended the program
  std::string out;     // the last output_limit bytes of standard output
  std::string err;     // the last output_limit bytes of standard error
};

struct ScriptLimits {
  std::size_t output_limit = std::size_t{1} << 20;
  // How long the pipes are still read after the program exited.
  std::chrono::milliseconds drain_after_exit{3000};
};

// argv[0] is the program's path. Standard input is empty. Fails when the program cannot be
// started or waited for.
Result<ScriptOutcome> run_script(const std::vector<std::string>& argv, ScriptLimits limits = {});

}  // namespace zx::updater::context
