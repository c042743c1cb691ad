#pragma once

#include <source_location>
#include <string>

#include "updater/src/context/log_facade.hpp"
#include "updater/src/daemon/windows/run_loops.hpp"

namespace zx::updater::daemon::windows {

// The record names the statement that logs, not this line.
inline void log(context::LogLevel level, std::string text,
                std::source_location location = std::source_location::current()) {
  context::log(level, kWindowsTarget, std::move(text), location);
}

}  // namespace zx::updater::daemon::windows
