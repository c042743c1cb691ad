#pragma once

// What a placeholder tells about itself: its standard and basic information, its file times and
// attributes, and the state that its attributes and reparse tag show.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "provider/cldapi/placeholder_records.hpp"

namespace zx::skyfold::cldapi {

using platform::cfapi::CF_PLACEHOLDER_STATE;
using platform::win32::HANDLE;

struct PlaceholderStandardInfo {
  std::int64_t OnDiskDataSize = 0;
  std::int64_t ValidatedDataSize = 0;
  std::int64_t ModifiedDataSize = 0;
  std::int64_t PropertiesSize = 0;
  CF_PIN_STATE PinState = 0;
  CF_IN_SYNC_STATE InSyncState = 0;
  std::int64_t FileID = 0;
  std::int64_t SyncRootFileID = 0;
  std::uint32_t FileIdentityLength = 0;
  std::vector<std::uint8_t> FileIdentity;

  // Ten lines, the identity in lower-case hexadecimal.
  zx::Result<std::string> ToString() const;
};

struct PlaceholderBasicInfo {
  CF_PIN_STATE PinState = 0;
  CF_IN_SYNC_STATE InSyncState = 0;
  std::int64_t FileID = 0;
  std::int64_t SyncRootFileID = 0;
  std::uint32_t FileIdentityLength = 0;
  std::vector<std::uint8_t> FileIdentity;
};

// The placeholder must hold an identity of exactly the expected length (at least 1).
zx::Result<PlaceholderStandardInfo> GetPlaceholderStandardInfo(HANDLE handle, std::uint32_t expectedIdentityLength);
zx::Result<PlaceholderBasicInfo> GetPlaceholderBasicInfo(HANDLE handle, std::uint32_t expectedIdentityLength);

zx::Result<FileBasicInfo> GetFileBasicInfo(HANDLE handle);

// No bits for a plain file; with an error, no bits either, and callers look at the error first.
zx::Result<CF_PLACEHOLDER_STATE> GetPlaceholderState(HANDLE handle);
bool IsPlaceholder(CF_PLACEHOLDER_STATE state);
bool IsNotPlaceholder(CF_PLACEHOLDER_STATE state);
bool IsNotInSync(CF_PLACEHOLDER_STATE state);

// The zero point in time for 0.
std::chrono::system_clock::time_point ConvertFromWindowsFileTime(std::int64_t fileTime);

}  // namespace zx::skyfold::cldapi
