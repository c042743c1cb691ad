#pragma once

// Navwatch, the process-wide Explorer listener: at most one watcher thread per process, started
// and waited for until it runs, and stopped.

#include <string>

#include "common/broadcast.hpp"
#include "common/error.hpp"
#include "common/watched.hpp"

namespace zx::navwatch::watcher::windows {

// Starts the watcher thread with the sender of navigation paths (released on failure) and the
// standard-output flag; blocks until the thread has reported its start.
Status start_listener(zx::BroadcastSender<std::string> sender, bool to_stdout);
// Stops the running watcher thread and waits for it to end; success when none runs.
Status stop_listener();

// True once the running watcher's message loop has failed by itself (see thread_main.hpp);
// false again at the next start.
zx::Watched<bool>& watcher_loop_failed();

namespace testing {
// Fails on a thread that holds the listener slot, as a fault inside start or stop would.
void fault_while_holding_slot();
}  // namespace testing

}  // namespace zx::navwatch::watcher::windows
