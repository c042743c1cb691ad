#pragma once

// Inside the stand-in: what the hooks and the desktop's window queries need of the threads'
// message queues.

#include <functional>
#include <optional>

#include "platform/winmsg/winmsg.hpp"

namespace zx::platform::winmsg::detail {

// Milliseconds of the steady clock, as message and event times carry them.
DWORD TickCount();
// Queues work that the thread's next message wait runs before it looks at its messages; false
// when the thread has no queue.
bool PostCall(DWORD thread, std::function<void()> call);
// The creating thread of a message window of this process.
std::optional<DWORD> MessageWindowThread(HWND hwnd);

}  // namespace zx::platform::winmsg::detail

namespace zx::platform::winmsg::detail {

// Delivers the event to every hook of this process that takes it: a hook that skips its own
// process skips events whose source is this process.
void RaiseWinEvent(DWORD event, HWND hwnd, std::int32_t idObject, std::int32_t idChild, DWORD sourceProcess,
                   DWORD sourceThread);
// Hooks of this process that are set.
int HookCount();
// Makes sure that changes of the shared desktop file made by other processes from now on raise
// their events here, for as long as hooks are set.
void WatchDesktopFile();
// This process's id.
DWORD CurrentProcessId();

}  // namespace zx::platform::winmsg::detail
