// The sync-root id: one per drive user and Windows account.

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "platform/security/process_account.hpp"
#include "platform/security/security.hpp"
#include "platform/win32/local_memory.hpp"
#include "platform/win32/wide.hpp"
#include "provider/winrt_interface/storageapi/sync_root_info.hpp"

namespace zx::skyfold::storageapi {

namespace sec = platform::security;

zx::Result<std::string> MakeID(std::span<const std::uint8_t, 16> collID, std::string_view userID) {
  auto sid = getSid();
  if (!sid) return zx::fail(sid.error().wrap("failed to getSid"));
  return fmt::format("{}!{}!{}", zx::uuid::format(collID), *sid, userID);
}

zx::Result<std::string> getSid() {
  auto account = sec::CurrentProcessAccount();
  if (!account) return zx::fail(account.error().wrap("failed to get current user"));
  // The round trip through the binary form gives Windows' canonical text of the SID.
  auto wide = platform::win32::ToWide(account->sid);
  sec::PSID sid = nullptr;
  if (!wide || !sec::ConvertStringSidToSidW(wide->c_str(), &sid)) {
    return zx::fail("failed to convert string to user sid");
  }
  sec::LPWSTR text = nullptr;
  const bool converted = sec::ConvertSidToStringSidW(sid, &text);
  platform::win32::LocalFree(sid);
  if (!converted) return zx::fail("failed to convert user sid to string");
  auto out = platform::win32::FromWide(text);
  platform::win32::LocalFree(text);
  if (!out) return zx::fail("failed to convert user sid to string");
  return *out;
}

}  // namespace zx::skyfold::storageapi
