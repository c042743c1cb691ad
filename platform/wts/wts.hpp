#pragma once

// The terminal-services and impersonation calls the update service makes to act as the user at
// the physical console. The console (its session and the user logged on there, if any) is a
// machine-state file, ZX_CONSOLE_STATE, or "console_state" under the Windows state folder:
//   {"session": 1, "user": "alice"}   a user is logged on at session 1
//   {"session": 1, "user": ""}        the logon screen: nobody is logged on
//   {"session": null}                 no session is attached to the console
// A missing file is the logon screen of session 1.
//
// Querying a user token needs the privilege that only the system account holds: a process has it
// when it was started by the service-control stand-in or its "exec --system" driver, which put
// ZX_SERVICE_ACCOUNT=LocalSystem in its environment, or when a test grants it through the driver
// API below. Every other process gets 1314.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "platform/win32/types.hpp"

namespace zx::platform::wts {

using win32::BOOL;
using win32::DWORD;
using win32::HANDLE;

inline constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;

// The session attached to the physical console, or kNoConsoleSession.
DWORD WTSGetActiveConsoleSessionId();
// The primary token of the user logged on in the session; FALSE with the last error set (1314
// without the privilege, 1008 when nobody is logged on there, 87 for another session id).
BOOL WTSQueryUserToken(DWORD session_id, HANDLE* token);
// Makes the calling thread carry the token's user until it reverts or ends.
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf();
BOOL CloseHandle(HANDLE token);

// Who the calling thread is, for the access checks of the other stand-ins ("the current user").
struct ThreadIdentity {
  DWORD session_id = 0;
  std::string user;
};
// The impersonated user, or none while the thread carries the process's own account.
std::optional<ThreadIdentity> CurrentThreadIdentity();

namespace testing {
struct Console {
  std::optional<DWORD> session;  // none: no session attached to the console
  std::string user;              // empty: nobody logged on
};
}  // namespace testing

// The console's machine state, for the session queries of the other stand-ins.
testing::Console ReadConsoleState();

namespace testing {
// Writes the console's machine state.
Status SetConsole(const Console& console);
// Grants or takes back the system account's privilege for this process.
void SetSystemPrivilege(bool held);
}  // namespace testing

}  // namespace zx::platform::wts
