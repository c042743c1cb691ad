#pragma once

// The listener's panic records: every panic of any thread, once the hook is installed, leaves one
// plain-text block in "navwatch.stderr.log" before the handler it replaced runs.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/panic.hpp"

namespace zx::navwatch::main {

struct PanicContext {
  std::chrono::system_clock::time_point time;
  std::string thread_name;
  std::uint64_t thread_number = 0;
  std::string backtrace;
};

// The block of one panic, each line ended by a line feed, closed by 40 dashes.
std::string panic_record(const PanicInfo& info, const PanicContext& context);

// Creates the log folder, opens the panic log and installs the hook; answers the panic log's path.
Result<std::string> install_panic_hook(const std::string& logs_dir);

}  // namespace zx::navwatch::main
