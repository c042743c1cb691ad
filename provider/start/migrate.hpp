#pragma once

// What an older setup may have left at a user's sync-root path: an old storage-provider
// registration, or a plain folder, which is archived (never deleted while it has entries).

#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::start {

// An entry of a folder tree that could not be read, opened for writing or closed again.
struct scanResult {
  std::string path;
  zx::Error err;
};

zx::Status migrateIfNeeded(const usercontext::UserInfo& skyfoldUser, const zx::log::Entry& logEntry, zx::Clock& clock);
zx::Status migrateLegacyDriveRootDir(const usercontext::UserInfo& userInfo, const zx::log::Entry& logEntry,
                                     zx::Clock& clock);
std::vector<scanResult> scanWriteAccessBlocked(std::string_view syncRootPath);
void printScanResults(const std::vector<scanResult>& scanResults, const zx::log::Entry& logEntry);

// "<path>_archived_YYYY-MM-DD_HH-MM-SS" in the local time of `now`.
std::string archivedPath(std::string_view path, zx::Clock::time_point now);
// Moves the folder as Windows would: refused while an item below it is held without delete
// sharing.
zx::Status moveFolder(std::string_view from, std::string_view to);

}  // namespace zx::skyfold::start
