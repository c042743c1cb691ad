#pragma once

// The service-control manager as the update service sees it: the dispatcher that hands the
// process's main thread to control calls, the control handler's registration and the status
// reports.
//
// A process was started as a service when its environment names the service and a status
// file (ZX_SERVICE_NAME, ZX_SERVICE_STATUS), as the `scm` driver starts it. The dispatcher then
// runs the service's entry on a thread of its own with the name as its only argument, and on
// the main thread turns SIGTERM into the stop control and SIGUSR1 into the interrogate control,
// until the service reports itself stopped. Every status report is appended to the status file
// as one line: "<STATE> accepts=<n> win32=<n> specific=<n>".

#include <string>

#include "platform/win32/types.hpp"

namespace zx::platform::service {

using win32::BOOL;
using win32::DWORD;
using win32::LPCWSTR;
using win32::LPVOID;
using win32::LPWSTR;

inline constexpr const char* kServiceNameVariable = "ZX_SERVICE_NAME";
inline constexpr const char* kStatusFileVariable = "ZX_SERVICE_STATUS";

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 1;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;

inline constexpr DWORD NO_ERROR = 0;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName = nullptr;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc = nullptr;
};

// Blocks until the service has reported SERVICE_STOPPED; FALSE with 1063 when the process was
// not started as a service.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
// Null with 1060 for a name other than the service's.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler, LPVOID context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// The name of a state as the status file writes it ("RUNNING", "STOPPED", ...).
std::string StateName(DWORD state);

}  // namespace zx::platform::service
