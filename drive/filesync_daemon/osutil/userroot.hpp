#pragma once

// The user's two local folders (the user root where local sync keeps collections, and the
// sync root that the provider registers), the legacy-root rename, and the drive client's
// well-known folders.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::osutil {

inline constexpr ErrorKind kErrInvalidDaemonDir{"Invalid daemonDir"};

// A name usable as one folder name: a leading "." or blank becomes "_", a name over 255 bytes
// is cut (at a character boundary, with a short hash of the whole id so that two long ids never
// share a root), and each restricted character becomes "_".
std::string StripFSRestrictedCharacters(std::string_view str);
// Trimmed of white space at both ends, each restricted character replaced by "_".
std::string RemoveRestrictedCharactersSimple(std::string_view str);

// Refuses a user id that cannot stand as one element of a local path (the user's data folder
// and files), by the one rule for such names: on Windows ". " would name the folder that holds
// every user's stores.
Status CheckUserIDPathElement(std::string_view uid);

// The user root for a daemon folder and product folder name.
Result<std::string> UserRoot(std::string_view daemonDir, std::string_view zxName,
                             std::string_view uid);
// The same from anything with DaemonDir() and ZXName() (the configuration).
template <class Config>
  requires requires(const Config& c) {
    c.DaemonDir();
    c.ZXName();
  }
Result<std::string> UserRoot(const Config& cfg, std::string_view uid) {
  return UserRoot(cfg.DaemonDir(), cfg.ZXName(), uid);
}

Result<std::string> GetSyncRootPath(std::string_view userID);
// The folder that holds drive roots: the override ZEMBRIX_DRIVE_ROOT_DIR (which must exist and
// be readable, else the error), or the home folder ("" when unknown).
Result<std::string> GetHomeDir();
// Fails only when opening the path for reading is refused for lack of permission (or the
// failure is not tied to the path).
Status VerifyPathPermission(std::string_view path);

Status RenameLegacyUserRoot(std::string_view daemonDir, std::string_view zxName,
                            std::string_view uid);
bool HasLegacyFolderBeenMigrated(std::string_view daemonDir, std::string_view zxName,
                                 std::string_view uid);

std::string GetLogsDir();
std::string GetApplicationData();

}  // namespace zx::osutil
