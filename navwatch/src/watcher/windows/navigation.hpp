#pragma once

// Navigation detection: a window's folder is emitted only when it differs, as a Windows path,
// from the one last emitted for that window; emitting logs it, prints it with the
// standard-output flag and sends it to the broadcast channel's subscribers.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/broadcast.hpp"
#include "navwatch/src/watcher/windows/windows_sync.hpp"

namespace zx::navwatch::watcher::windows {

// Path equality on Windows paths: component by component, both separators, repeated and
// trailing separators and "." components (after the first) ignored, the drive letter compared
// without regard to case, every other difference significant.
bool same_windows_path(std::string_view a, std::string_view b);

void check_navigation(StateCell& state, std::uint64_t window_key, Path path);

// The handler's body: "NAV:" and the path on standard output with the flag, the navigation
// record, and a send that never waits.
void emit_navigation(zx::BroadcastSender<std::string>& sender, bool to_stdout, const Path& path);
NavigationHandler make_navigation_handler(zx::BroadcastSender<std::string> sender, bool to_stdout);

}  // namespace zx::navwatch::watcher::windows
