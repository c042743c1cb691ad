/*
 * Reads the identity stored in an open placeholder and decodes it into the entry it stands for.
 */
#include "provider/drive_interface/identity/from_handle.hpp"

namespace zx::skyfold::identity {

zx::Result<cldapi::PlaceholderBasicInfo> BasicInfoFromHandle(platform::win32::HANDLE handle) {
  auto length = GetIdentityLength();
  if (!length) return zx::fail(length.error());
  // The length has to be known before the read, because it is handed to the call.
  auto info = cldapi::GetPlaceholderBasicInfo(handle, *length);
  if (!info) return zx::fail(info.error().wrap("failed to get placeholder info"));
  return info;
}

zx::Result<EntryInfoRequest> EntryInfoFromHandle(platform::win32::HANDLE handle) {
  // An error from the read carries both prefixes, this one in front.
  auto info = BasicInfoFromHandle(handle);
  if (!info) return zx::fail(info.error().wrap("failed to get basic info from handle"));
  auto entry = ToEntryInfo(info->FileIdentity);
  if (!entry) return zx::fail(entry.error().wrap("failed to convert file identity to entry info"));
  return entry;
}

}  // namespace zx::skyfold::identity
