#pragma once

#include <functional>

#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::logging {

// The panic guard of long-running tasks: runs `task`; if it ends by throwing, the failure is
// stopped and logged on `entry` at error level as "Panic" with "stackTrace" and "panicMsg",
// and the caller goes on normally.
void SingleStackTrace(const Entry& entry, const std::function<void()>& task);

// For a catch block that has already stopped a failure: logs it the same way.
void LogCaughtPanic(const Entry& entry, std::exception_ptr failure);

}  // namespace zx::logging
