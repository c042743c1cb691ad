#pragma once

// Where the provider's logs live and how they are named: the shared log folder under the
// user's local application data, the global and per-user files, and the patterns that pick
// one user's files of one run mode (the provider's and the drive client's) for export.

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

// The navigation listener's standard error, which the provider sends into the log folder.
inline constexpr std::string_view kNavwatchStderrLog = "navwatch.stderr.log";

// The names of the files outside launchers write into the log folder; the plain-text logs of the
// provider and the drive client carry the run mode in their names.
std::vector<std::string> StaticLogFiles(std::string_view mode);

// The provider's and the drive client's files of one user in one run mode, live or rotated,
// compressed or not, by file name. The user id follows the mode's "_" directly, so that another
// user whose id ends in this one's is not taken for it.
std::vector<std::shared_ptr<const re2::RE2>> UserLogRegexps(std::string_view userID, std::string_view mode);

// The fields that route a record to the user's file.
zx::log::Fields UserField(std::string_view userID);

}  // namespace zx::skyfold::logging
