#include "provider/rstrtmgr/calls.hpp"

#include "platform/win32/file.hpp"
#include "provider/kernel32/system_dll.hpp"

namespace zx::skyfold::rstrtmgr::calls {
namespace {

using kernel32::Proc;
using kernel32::ProcSlot;

kernel32::LazySystemDLL& libRstrtmgr() {
  static kernel32::LazySystemDLL lib(u"rstrtmgr.dll");
  return lib;
}

ProcSlot pRmStartSession{0};
ProcSlot pRmEndSession{0};
ProcSlot pRmRegisterResources{0};
ProcSlot pRmGetList{0};
ProcSlot pRmShutdown{0};
ProcSlot pRmRestart{0};
ProcSlot pOpenProcess{0};
ProcSlot pQueryFullProcessImageNameW{0};
ProcSlot pCloseHandle{0};

}  // namespace

rm::DWORD RmStartSession(rm::DWORD* session, rm::DWORD flags, rm::WCHAR key[]) {
  return Proc<decltype(rm::RmStartSession)>(pRmStartSession, libRstrtmgr(), "RmStartSession")(session, flags, key);
}

rm::DWORD RmEndSession(rm::DWORD session) {
  return Proc<decltype(rm::RmEndSession)>(pRmEndSession, libRstrtmgr(), "RmEndSession")(session);
}

rm::DWORD RmRegisterResources(rm::DWORD session, rm::UINT nFiles, rm::LPCWSTR files[]) {
  return Proc<decltype(rm::RmRegisterResources)>(pRmRegisterResources, libRstrtmgr(), "RmRegisterResources")(
      session, nFiles, files, 0, nullptr, 0, nullptr);
}

rm::DWORD RmGetList(rm::DWORD session, rm::UINT* needed, rm::UINT* count, rm::RM_PROCESS_INFO apps[],
                    rm::DWORD* rebootReasons) {
  return Proc<decltype(rm::RmGetList)>(pRmGetList, libRstrtmgr(), "RmGetList")(session, needed, count, apps,
                                                                               rebootReasons);
}

rm::DWORD RmShutdown(rm::DWORD session, rm::ULONG flags) {
  return Proc<decltype(rm::RmShutdown)>(pRmShutdown, libRstrtmgr(), "RmShutdown")(session, flags, nullptr);
}

rm::DWORD RmRestart(rm::DWORD session) {
  return Proc<decltype(rm::RmRestart)>(pRmRestart, libRstrtmgr(), "RmRestart")(session, 0, nullptr);
}

rm::HANDLE OpenProcess(rm::DWORD access, rm::BOOL inherit, rm::DWORD pid) {
  return Proc<decltype(rm::OpenProcess)>(pOpenProcess, kernel32::libKernel32(), "OpenProcess")(access, inherit, pid);
}

rm::BOOL QueryFullProcessImageNameW(rm::HANDLE process, rm::DWORD flags, rm::LPWSTR name, rm::DWORD* size) {
  return Proc<decltype(rm::QueryFullProcessImageNameW)>(pQueryFullProcessImageNameW, kernel32::libKernel32(),
                                                        "QueryFullProcessImageNameW")(process, flags, name, size);
}

rm::BOOL CloseHandle(rm::HANDLE handle) {
  return Proc<decltype(platform::win32::CloseHandle)>(pCloseHandle, kernel32::libKernel32(), "CloseHandle")(handle);
}

}  // namespace zx::skyfold::rstrtmgr::calls
