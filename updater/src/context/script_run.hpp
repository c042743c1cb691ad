#pragma once

// Running an installer's script to its end and keeping what it wrote. Both outputs are read
// while the program runs, so a full pipe never stalls it, and reading stops shortly after it
// exits even when a process it left behind still holds the pipes.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace zx::updater::context {

struct ScriptOutcome {
  int exit_code = -1;  // -1 when a signal ended the program
  std::string out;     // the last output_limit bytes of standard output
  std::string err;     // the last output_limit bytes of standard error
  bool out_cut = false;  // standard output was longer than output_limit
  bool killed = false;   // it ran out of its run_limit, or `stopping` ended
};

struct ScriptLimits {
  std::size_t output_limit = std::size_t{1} << 20;
  // How long the pipes are still read after the program exited.
  std::chrono::milliseconds drain_after_exit{3000};
  // The program is killed once it has run this long; zero is no limit.
  std::chrono::milliseconds run_limit{0};
  // The program is killed once this ends, when given.
  const Context* stopping = nullptr;
};

struct ScriptInput {
  // Fed to standard input, which then ends; the program may stop reading early.
  std::string_view stdin_text;
  // The program starts with no environment variables at all, rather than this process's.
  bool empty_environment = false;
};

// argv[0] is the program's path. Fails when the program cannot be started or waited for.
Result<ScriptOutcome> run_script(const std::vector<std::string>& argv, ScriptLimits limits = {},
                                 ScriptInput input = {});

}  // namespace zx::updater::context
