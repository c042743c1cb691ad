#pragma once

// The custom states Explorer shows beside each item of a sync root, from the user's icon-state
// sets, and the push of one file's lock state into Windows' own item properties.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/usercontext/user_context.hpp"
#include "provider/winrt/windows/storage/provider/provider.hpp"

namespace zx::skyfold::storageapi {

inline constexpr std::int32_t ZembrixLockPropertyID = 1;
inline constexpr std::int32_t ZembrixSharePropertyID = 2;
inline constexpr std::int32_t ZembrixReadOnlyPropertyID = 3;
inline constexpr std::int32_t ZembrixViewOnlyPropertyID = 4;

using winrt::storage::provider::StorageProviderItemProperty;

struct iconResourcePaths {
  std::string lock;
  std::string share;
  std::string viewOnly;
};

// Built once per library path and kept until another path asks.
iconResourcePaths getIconPaths(std::string_view zxIconDLLPath);

// A new property owned by the caller.
zx::Result<StorageProviderItemProperty> createProperty(std::int32_t propertyID, std::string_view propertyValue,
                                                       std::string_view iconResourcePath);
zx::Result<StorageProviderItemProperty> createLockProperty(std::string_view zxIconDLLPath);
zx::Result<StorageProviderItemProperty> createShareProperty(std::string_view zxIconDLLPath);
zx::Result<StorageProviderItemProperty> createReadOnlyProperty(std::string_view zxIconDLLPath);
zx::Result<StorageProviderItemProperty> createViewOnlyProperty(std::string_view zxIconDLLPath);

bool isInSharedFolder(const std::string& itemPath, const usercontext::UserContext& userContext);
bool isFileLocked(const std::string& filePath, const usercontext::UserContext& userContext);
bool isFileReadOnly(const std::string& filePath, const usercontext::UserContext& userContext);
bool isPathViewOnly(const std::string& itemPath, const usercontext::UserContext& userContext);

// The item's states in their fixed order; a state that cannot be made is left out. The caller
// owns each property.
std::vector<StorageProviderItemProperty> collectItemProperties(const std::string& itemPath,
                                                               const usercontext::UserContext& userContext,
                                                               const zx::log::Entry& logEntry);

// Hands the list to Windows as the file's complete set of properties; the list's references
// pass to the call.
zx::Status setItemProperties(std::string_view filePath, std::vector<StorageProviderItemProperty> properties);

// Blocks until Windows has applied the file's lock state, then tells the shell that the file and
// its folder changed. The mode says where the icon library is looked for.
zx::Status UpdateLockProperty(const std::string& filePath, bool locked, const drivehttp::ZembrixMode& mode,
                              const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::storageapi
