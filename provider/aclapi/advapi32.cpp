#include "provider/aclapi/advapi32.hpp"

#include <string>

#include <fmt/format.h>

#include "common/log/logger.hpp"
#include "platform/win32/error.hpp"
#include "provider/cldapi/check.hpp"

namespace zx::skyfold::aclapi {
namespace {

namespace win32 = platform::win32;

std::atomic<win32::HMODULE> advapi32{nullptr};

[[noreturn]] void Unbound(std::string_view what, std::uint32_t code) {
  zx::log::Entry().Fatal(fmt::format("[ACLAPI] {}: {}", what, cldapi::PlatformMessage(code)));
}

win32::HMODULE Library(std::string_view procedure) {
  if (auto h = advapi32.load(std::memory_order_acquire)) return h;
  win32::SetLastError(0);
  win32::HMODULE h = win32::LoadLibraryExW(u"advapi32.dll", nullptr, win32::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (h == nullptr) Unbound(fmt::format("failed to load advapi32.dll for {}", procedure), win32::GetLastError());
  advapi32.store(h, std::memory_order_release);
  return h;
}

}  // namespace

win32::FARPROC BindAdvapi32(AdvapiProcedureSlot& slot) {
  if (auto address = slot.address.load(std::memory_order_acquire)) return address;
  auto h = Library(slot.name);
  win32::SetLastError(0);
  std::string name(slot.name);
  win32::FARPROC address = win32::GetProcAddress(h, name.c_str());
  if (address == nullptr) Unbound(fmt::format("failed to find {} in advapi32.dll", slot.name), win32::GetLastError());
  slot.address.store(address, std::memory_order_release);
  return address;
}

AdvapiProcedure<decltype(sec::SetNamedSecurityInfoW)> procSetNamedSecurityInfoW{{"SetNamedSecurityInfoW"}};
AdvapiProcedure<decltype(sec::SetEntriesInAclW)> procSetEntriesInACLW{{"SetEntriesInAclW"}};
AdvapiProcedure<decltype(sec::GetAce)> getAce{{"GetAce"}};
AdvapiProcedure<decltype(sec::DeleteAce)> deleteAce{{"DeleteAce"}};

}  // namespace zx::skyfold::aclapi
