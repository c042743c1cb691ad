#pragma once

#include <functional>

namespace zx::csclient {

// Runs a task on another thread of the caller's; false when it cannot, and the task is then not run.
using RunAside = std::function<bool(std::function<void()>)>;

}  // namespace zx::csclient
