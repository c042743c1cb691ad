#pragma once

// The sync-root registrations of this machine, in one file in the state folder that every
// program reads, changed only under a file lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zx::platform::cfapi {

struct SyncRootRecord {
  std::string path;    // as registered
  std::string native;  // the Linux folder
  std::string provider_name;
  std::string provider_version;
  std::string identity;       // sync-root identity bytes
  std::string file_identity;  // the root folder's placeholder identity bytes
  std::int64_t root_file_id = 0;
  std::uint16_t hydration_primary = 0, hydration_modifier = 0;
  std::uint16_t population_primary = 0, population_modifier = 0;
  std::uint32_t in_sync_policy = 0, hard_link_policy = 0, placeholder_management_policy = 0;
  std::uint32_t provider_status = 0;
};

Result<std::vector<SyncRootRecord>> LoadSyncRoots();
// Reads, changes and writes the registrations under the lock; `change` returning an error
// leaves the file as it was.
Status ChangeSyncRoots(const std::function<Status(std::vector<SyncRootRecord>&)>& change);

// The root that holds a Linux path (the root itself or anything below it).
std::optional<SyncRootRecord> RootOf(const std::vector<SyncRootRecord>& roots, const std::string& native);
// The file id of the sync-root folder that holds a Linux path; none outside every root.
std::optional<std::int64_t> SyncRootFileIdOf(const std::string& native);

}  // namespace zx::platform::cfapi
