#pragma once

// A user's storage-provider sync-root record: its id, the values a new record is filled with,
// the lookup by id, the listing of every sync root on the machine, and the storage items of a
// path that the record and item properties are given.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "provider/winrt/windows/storage/provider/provider.hpp"

namespace zx::skyfold::storageapi {

namespace sp = winrt::storage::provider;

inline constexpr std::string_view kDefaultCloudIcon = "C:\\WINDOWS\\system32\\imageres.dll,-1043";
inline constexpr std::string_view kSyncRootVersion = "2.0.0.0";

// "<collection uuid>!<SID of the process's account>!<user id>".
zx::Result<std::string> MakeID(std::span<const std::uint8_t, 16> collID, std::string_view userID);
zx::Result<std::string> getSid();

// The writer and the detached buffer that Context was given; the caller releases both.
struct SyncRootContext {
  winrt::storage::streams::DataWriter writer;
  winrt::storage::streams::IBuffer buffer;
};
zx::Result<SyncRootContext> setSyncRootID(const sp::StorageProviderSyncRootInfo& syncRootInfo,
                                          std::span<const std::uint8_t, 16> collID, std::string_view userID);
zx::Status setSyncRootPath(const sp::StorageProviderSyncRootInfo& syncRootInfo, std::string_view syncRootPath);
zx::Status setSyncConfig(const sp::StorageProviderSyncRootInfo& syncRootInfo);
zx::Status setVersionAndDisplayName(const sp::StorageProviderSyncRootInfo& syncRootInfo, std::string_view userID);

// The record registered under `id`, owned by the caller.
zx::Result<sp::StorageProviderSyncRootInfo> GetSyncRootByID(std::string_view id);
// True for the lookup of an id that nothing is registered under.
bool IsElementNotFoundError(const zx::Error& err);

// Every sync root of the machine, by any provider; the view is owned by the caller.
zx::Result<winrt::foundation::collections::IVectorView> GetCurrentSyncRoots();
// Logs the count and every sync root through the process logger.
zx::Status ListCurrentSyncRoots();

struct syncRootField {
  std::string Name;
  std::function<zx::Result<std::string>()> GetValue;
};
std::vector<syncRootField> getSyncRootInfoFields(const sp::StorageProviderSyncRootInfo& info);
std::string syncRootFieldsToString(const sp::StorageProviderSyncRootInfo& info);

// Owned by the caller; both block until Windows has answered.
zx::Result<winrt::storage::StorageFolder> GetFolderFromPath(std::string_view fp);
zx::Result<winrt::storage::StorageFile> GetFileFromPath(std::string_view fp);

}  // namespace zx::skyfold::storageapi
