#pragma once

// The console's control events as kernel32 delivers them: handlers registered with
// SetConsoleCtrlHandler run on a thread of their own when the user presses Ctrl+C (SIGINT here),
// the last added first, until one answers TRUE. When none does, or none is registered, the
// event gets the system's default handling: the process ends at once.

#include "platform/win32/types.hpp"

namespace zx::platform::winmsg {

using win32::BOOL;
using win32::DWORD;

inline constexpr DWORD CTRL_C_EVENT = 0;

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

// Adds (add TRUE) or removes a handler. FALSE with the last error when it cannot: a null
// handler (ERROR_INVALID_PARAMETER), a handler to remove that is not registered, or an
// injected fault.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// For tests: the next `times` registrations fail with `code`, as a console that cannot take a
// handler would.
void InjectConsoleCtrlFault(DWORD code, int times = 1);

}  // namespace zx::platform::winmsg
