#include "provider/cldapi/binding.hpp"

#include <fmt/format.h>

#include "platform/fs/errors.hpp"
#include "platform/win32/library.hpp"
#include "provider/kernel32/system_dll.hpp"
#include "provider/kernel32/win32_call.hpp"

namespace zx::skyfold::cldapi {
namespace {

namespace win32 = platform::win32;

// Loaded once and never released; a failed load is tried again on the next call.
kernel32::LazySystemDLL& cldapi() {
  static kernel32::LazySystemDLL library(kCldApiLibrary);
  return library;
}

}  // namespace

zx::Result<win32::FARPROC> Bind(ProcedureSlot& slot) {
  if (auto address = slot.address.load(std::memory_order_acquire)) return address;
  auto h = cldapi().Load();
  if (!h) return zx::fail(h.error().wrap(fmt::format("failed to bind {}", slot.name)));
  win32::SetLastError(0);
  std::string name(slot.name);
  win32::FARPROC address = win32::GetProcAddress(*h, name.c_str());
  if (address == nullptr) {
    return zx::fail(kernel32::LastWindowsError()
                        .wrap(fmt::format("failed to find {} in cldapi.dll", slot.name)));
  }
  // Threads that bind at once find the same address; whichever store lands is the one kept.
  slot.address.store(address, std::memory_order_release);
  return address;
}

Procedure<decltype(cf::CfConnectSyncRoot)> procCfConnectSyncRoot{{"CfConnectSyncRoot"}};
Procedure<decltype(cf::CfDisconnectSyncRoot)> procCfDisconnectSyncRoot{{"CfDisconnectSyncRoot"}};
Procedure<decltype(cf::CfExecute)> procCfExecute{{"CfExecute"}};
Procedure<decltype(cf::CfCreatePlaceholders)> procCfCreatePlaceholders{{"CfCreatePlaceholders"}};
Procedure<decltype(cf::CfOpenFileWithOplock)> procCfOpenFileWithOplock{{"CfOpenFileWithOplock"}};
Procedure<decltype(cf::CfRegisterSyncRoot)> procCfRegisterSyncRoot{{"CfRegisterSyncRoot"}};
Procedure<decltype(cf::CfUnregisterSyncRoot)> procCfUnregisterSyncRoot{{"CfUnregisterSyncRoot"}};
Procedure<decltype(cf::CfGetPlaceholderInfo)> procCfGetPlaceholderInfo{{"CfGetPlaceholderInfo"}};
Procedure<decltype(cf::CfGetTransferKey)> procCfGetTransferKey{{"CfGetTransferKey"}};
Procedure<decltype(cf::CfReleaseTransferKey)> procCfReleaseTransferKey{{"CfReleaseTransferKey"}};
Procedure<decltype(cf::CfUpdatePlaceholder)> procCfUpdatePlaceholder{{"CfUpdatePlaceholder"}};
Procedure<decltype(cf::CfSetInSyncState)> procCfSetInSyncState{{"CfSetInSyncState"}};
Procedure<decltype(cf::CfSetPinState)> procCfSetPinState{{"CfSetPinState"}};
Procedure<decltype(cf::CfRevertPlaceholder)> procCfRevertPlaceholder{{"CfRevertPlaceholder"}};
Procedure<decltype(cf::CfConvertToPlaceholder)> procCfConvertToPlaceholder{{"CfConvertToPlaceholder"}};
Procedure<decltype(cf::CfCloseHandle)> procCfCloseHandle{{"CfCloseHandle"}};
Procedure<decltype(cf::CfGetPlaceholderStateFromAttributeTag)> procCfGetPlaceholderStateFromAttributeTag{
    {"CfGetPlaceholderStateFromAttributeTag"}};
Procedure<decltype(cf::CfGetSyncRootInfoByPath)> procCfGetSyncRootInfoByPath{{"CfGetSyncRootInfoByPath"}};
Procedure<decltype(cf::CfReportProviderProgress)> procCfReportProviderProgress{{"CfReportProviderProgress"}};

}  // namespace zx::skyfold::cldapi
