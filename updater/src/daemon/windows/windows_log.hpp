#pragma once

#include <string>

#include "updater/src/context/log_facade.hpp"
#include "updater/src/daemon/windows/run_loops.hpp"

namespace zx::updater::daemon::windows {

inline void log(context::LogLevel level, std::string text) { context::log(level, kWindowsTarget, std::move(text)); }

}  // namespace zx::updater::daemon::windows
