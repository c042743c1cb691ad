#pragma once

// The Restart Manager as rstrtmgr.dll has it, with Windows codes: sessions that register files,
// list the processes holding them (those whose open descriptors name the file), shut them down
// and start the restartable ones again. A process says how it wants to be listed by registering
// an application record; unregistered processes are listed as consoles under their command name.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "platform/win32/types.hpp"

namespace zx::platform::restartmgr {

using win32::BOOL;
using win32::DWORD;
using win32::LPCWSTR;
using win32::ULONG;
using win32::WCHAR;
using UINT = std::uint32_t;

inline constexpr DWORD ERROR_FAIL_SHUTDOWN = 351;
inline constexpr DWORD ERROR_FAIL_RESTART = 352;
inline constexpr DWORD ERROR_MAX_SESSIONS_REACHED = 353;
inline constexpr DWORD ERROR_REQUEST_OUT_OF_SEQUENCE = 776;

inline constexpr UINT CCH_RM_SESSION_KEY = 32;
inline constexpr UINT CCH_RM_MAX_APP_NAME = 255;
inline constexpr UINT CCH_RM_MAX_SVC_NAME = 63;
inline constexpr UINT kMaxSessions = 64;

inline constexpr ULONG RmForceShutdown = 0x1;

enum RM_APP_TYPE : DWORD {
  RmUnknownApp = 0,
  RmMainWindow = 1,
  RmOtherWindow = 2,
  RmService = 3,
  RmExplorer = 4,
  RmConsole = 5,
  RmCritical = 1000,
};

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct RM_UNIQUE_PROCESS {
  DWORD dwProcessId;
  FILETIME ProcessStartTime;
};

struct RM_PROCESS_INFO {
  RM_UNIQUE_PROCESS Process;
  WCHAR strAppName[CCH_RM_MAX_APP_NAME + 1];
  WCHAR strServiceShortName[CCH_RM_MAX_SVC_NAME + 1];
  RM_APP_TYPE ApplicationType;
  ULONG AppStatus;
  DWORD TSSessionId;
  BOOL bRestartable;
};
static_assert(sizeof(RM_PROCESS_INFO) == 668);

using RM_WRITE_STATUS_CALLBACK = void (*)(UINT nPercentComplete);

DWORD RmStartSession(DWORD* pSessionHandle, DWORD dwSessionFlags, WCHAR strSessionKey[]);
DWORD RmEndSession(DWORD dwSessionHandle);
DWORD RmRegisterResources(DWORD dwSessionHandle, UINT nFiles, LPCWSTR rgsFileNames[], UINT nApplications,
                          RM_UNIQUE_PROCESS rgApplications[], UINT nServices, LPCWSTR rgsServiceNames[]);
DWORD RmGetList(DWORD dwSessionHandle, UINT* pnProcInfoNeeded, UINT* pnProcInfo, RM_PROCESS_INFO rgAffectedApps[],
                DWORD* lpdwRebootReasons);
// Asks each holder to end (SIGTERM) and waits for it up to the shut-down wait; with
// RmForceShutdown one that stays is killed, otherwise the answer is ERROR_FAIL_SHUTDOWN.
DWORD RmShutdown(DWORD dwSessionHandle, ULONG lActionFlags, RM_WRITE_STATUS_CALLBACK fnStatus);
// Starts each restartable process the session shut down again, with its arguments, folder and
// environment.
DWORD RmRestart(DWORD dwSessionHandle, DWORD dwRestartFlags, RM_WRITE_STATUS_CALLBACK fnStatus);

// How a process wants to be listed; kept in the stand-ins' state folder until the process ends.
struct Application {
  std::string name;
  RM_APP_TYPE type = RmConsole;
  std::string service;  // the short name of a service
  bool restartable = false;
};
Status RegisterApplication(const Application& app);
// The record of a process; nullopt when it registered none.
std::optional<Application> RegisteredApplication(int pid);

namespace testing {
// The next `rounds` calls of RmGetList each find one holder more than the call before reported.
void GrowListOnNextCalls(unsigned rounds);
// The most sessions that were open at once since the last reset.
unsigned MostSessionsOpen();
void ResetMostSessionsOpen();
}  // namespace testing

}  // namespace zx::platform::restartmgr
