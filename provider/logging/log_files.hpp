#pragma once

// Where the provider's logs live and how they are named: the shared log folder under the
// user's local application data, the global and per-user files, and the patterns that pick
// one user's prod files (the provider's and the drive client's) for export.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"

namespace re2 {
class RE2;
}

namespace zx::skyfold::logging {

// LocalAppData (the variable's name in any letter case, as on Windows) joined with
// Zembrix\drive\logs.
zx::Result<std::string> GetLogsDir();

// ".json" or ".log".
std::string LogFileExtension(bool json);

// The names of the files outside launchers write into the log folder.
const std::vector<std::string>& StaticLogFiles();

// The provider's and the drive client's prod files of one user, live or rotated, compressed
// or not, by file name.
std::vector<std::shared_ptr<const re2::RE2>> UserLogRegexps(std::string_view userID);

// The fields that route a record to the user's file.
zx::log::Fields UserField(std::string_view userID);

}  // namespace zx::skyfold::logging
