#pragma once

// The watcher thread: a single-threaded COM apartment with a message loop that owns the
// watcher's state, runs a first location check before it reports its start, hooks Explorer's
// window events, runs one check per location-check message, and on WM_QUIT unhooks, clears its
// state and leaves COM.

#include <cstdint>
#include <future>
#include <string>

#include "common/broadcast.hpp"
#include "common/error.hpp"
#include "common/watched.hpp"
#include "navwatch/src/watcher/windows/windows_sync.hpp"

namespace zx::navwatch::watcher::windows {

// Sent exactly once: the thread's id once it runs, or why it could not start.
using StartReport = std::promise<Result<std::uint32_t>>;

void sta_thread_main(StartReport report, zx::BroadcastSender<std::string> sender, bool to_stdout);

// The loop's handling of one location-check message, with the re-run it may owe.
void handle_location_check_message(StateCell& state);

// Set when the message loop ended because GetMessageW failed: the watcher is gone while the
// program would otherwise look healthy, so the start-up waits on this beside its stop signal.
zx::Watched<bool>& message_loop_failed();

}  // namespace zx::navwatch::watcher::windows
