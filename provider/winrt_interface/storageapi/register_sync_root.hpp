#pragma once

// Registering and unregistering a user's sync root with the storage-provider registry. Both run
// on the COM thread (DoCOMWork) and block their caller until it has run them.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/winrt/windows/storage/provider/provider.hpp"

namespace zx::skyfold::storageapi {

// Applied in order after the standard values, before the record is registered.
using RegisterSyncRootOption = std::function<zx::Status(const winrt::storage::provider::StorageProviderSyncRootInfo&)>;

RegisterSyncRootOption WithDisallowPinning(bool disallow);
// An empty path gives the default cloud icon; otherwise the library's -108 (cloud-locked) or -101.
RegisterSyncRootOption WithIconResource(std::string iconDLLPath, bool isCloudLocked, zx::log::Entry logEntry);
// "Lock Status", "Share Status", "Read Only" and "View Only", numbered 1 to 4.
RegisterSyncRootOption WithPropertyDefinitions(zx::log::Entry logEntry);

zx::Status RegisterSyncRoot(std::string_view syncRootPath, std::string_view userID, std::span<const std::uint8_t, 16> collID,
                            const zx::log::Entry& logEntry, const std::vector<RegisterSyncRootOption>& opts);
zx::Status UnregisterSyncRoot(std::span<const std::uint8_t, 16> collID, std::string_view userID,
                              const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::storageapi
