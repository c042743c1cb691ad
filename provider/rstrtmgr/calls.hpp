#pragma once

// The Restart Manager and process calls as this package binds them: rstrtmgr.dll is loaded from
// the system folder at first use.

#include "platform/restartmgr/process.hpp"
#include "platform/restartmgr/restartmgr.hpp"

namespace zx::skyfold::rstrtmgr::calls {

namespace rm = platform::restartmgr;

rm::DWORD RmStartSession(rm::DWORD* session, rm::DWORD flags, rm::WCHAR key[]);
rm::DWORD RmEndSession(rm::DWORD session);
rm::DWORD RmRegisterResources(rm::DWORD session, rm::UINT nFiles, rm::LPCWSTR files[]);
rm::DWORD RmGetList(rm::DWORD session, rm::UINT* needed, rm::UINT* count, rm::RM_PROCESS_INFO apps[],
                    rm::DWORD* rebootReasons);
rm::DWORD RmShutdown(rm::DWORD session, rm::ULONG flags);
rm::DWORD RmRestart(rm::DWORD session);

rm::HANDLE OpenProcess(rm::DWORD access, rm::BOOL inherit, rm::DWORD pid);
rm::BOOL QueryFullProcessImageNameW(rm::HANDLE process, rm::DWORD flags, rm::LPWSTR name, rm::DWORD* size);
rm::BOOL CloseHandle(rm::HANDLE handle);

}  // namespace zx::skyfold::rstrtmgr::calls
