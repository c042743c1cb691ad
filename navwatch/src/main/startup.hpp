#pragma once

// The listener as a process: settings, logging, the watcher, the broadcast server, the wait for
// Ctrl+C and the stop in order.

#include <span>
#include <string>

#include "common/error.hpp"

namespace zx::navwatch::main {

// Start-up, wait and stop; an error of the start-up or the stop ends it.
Status navwatch_main(std::span<const std::string> args);

// The process's exit status: 0 after a complete stop or the usage text, 1 after an error (its
// report goes to standard error), 101 when the threads of the server cannot be created.
int run_runtime(std::span<const std::string> args);

}  // namespace zx::navwatch::main
