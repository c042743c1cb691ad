#include "provider/cldapi/binding.hpp"

#include <fmt/format.h>

namespace zx::skyfold::cldapi {
namespace {

namespace win32 = platform::win32;

std::atomic<win32::HMODULE> library{nullptr};

// Loaded once and never released; a failed load is tried again on the next call.
zx::Result<win32::HMODULE> Library(std::string_view procedure) {
  if (auto h = library.load(std::memory_order_acquire)) return h;
  win32::SetLastError(0);
  win32::HMODULE h = win32::LoadLibraryExW(kCldApiLibrary.data(), nullptr, win32::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (h == nullptr) {
    auto code = win32::GetLastError();
    return zx::fail(fmt::format("failed to load cldapi.dll for {}: {}", procedure, PlatformMessage(code)));
  }
  library.store(h, std::memory_order_release);
  return h;
}

}  // namespace

zx::Result<win32::FARPROC> Bind(ProcedureSlot& slot) {
  if (auto address = slot.address.load(std::memory_order_acquire)) return address;
  auto h = Library(slot.name);
  if (!h) return zx::fail(h.error());
  win32::SetLastError(0);
  std::string name(slot.name);
  win32::FARPROC address = win32::GetProcAddress(*h, name.c_str());
  if (address == nullptr) {
    auto code = win32::GetLastError();
    return zx::fail(fmt::format("failed to find {} in cldapi.dll: {}", slot.name, PlatformMessage(code)));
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
