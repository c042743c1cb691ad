#pragma once

// The process-wide debug switch: set once by the entry before any command runs, read later by
// the installer, possibly on the service's thread.

namespace zx::updater::context {

void set_debug_mode(bool on);
bool is_debug();

}  // namespace zx::updater::context
