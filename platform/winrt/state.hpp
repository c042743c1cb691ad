#pragma once

// What the storage-provider registry keeps across processes: the registered sync roots and the
// storage-provider properties set on items, in one JSON file of the state folder
// (ZX_WINDOWS_STATE_DIR/winrt/storage_provider.json) keyed by the members' names.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace zx::platform::winrt {

struct PropertyDefinitionRecord {
  std::int32_t Id = 0;
  std::string DisplayNameResource;
};

struct SyncRootRecord {
  std::string Id;
  std::string Context;  // bytes
  std::string Path;     // the folder's Windows path
  std::string DisplayNameResource;
  std::string IconResource;
  std::int32_t HydrationPolicy = 0;
  std::uint32_t HydrationPolicyModifier = 0;
  std::int32_t PopulationPolicy = 0;
  std::uint32_t InSyncPolicy = 0;
  std::uint32_t HardlinkPolicy = 0;
  bool ShowSiblingsAsGroup = false;
  std::string Version;
  std::int32_t ProtectionMode = 0;
  bool AllowPinning = false;
  std::vector<PropertyDefinitionRecord> StorageProviderItemPropertyDefinitions;
  std::optional<std::string> RecycleBinUri;
};

struct ItemPropertyRecord {
  std::int32_t Id = 0;
  std::string Value;
  std::string IconResource;
};

struct RegistryState {
  std::vector<SyncRootRecord> SyncRoots;
  std::map<std::string, std::vector<ItemPropertyRecord>> ItemProperties;  // by the item's path
};

Result<RegistryState> LoadRegistry();
// Reads, changes and writes the state under the lock; a failing change leaves it as it was.
Status ChangeRegistry(const std::function<Status(RegistryState&)>& change);
// Registers a sync root, replacing one of the same id.
Status StoreSyncRoot(const SyncRootRecord& record);

// The sync roots as `winrt_state list` prints them: an array of objects keyed by member name,
// the context as hexadecimal digits.
nlohmann::ordered_json SyncRootsJson(const std::vector<SyncRootRecord>& roots);

}  // namespace zx::platform::winrt
