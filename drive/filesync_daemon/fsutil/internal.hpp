#pragma once

// The routines behind FSUtil, shared by its source files.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "platform/fs/fs.hpp"

namespace zx::fsutil {

// The fields every log line of a user's file operation carries: the user, and the trace when
// there is one.
inline logging::Entry Log(std::string_view userID, std::string_view trace) {
  auto e = logging::UserField(userID);
  if (!trace.empty()) e = e.WithField("trace", trace);
  return e;
}

}  // namespace zx::fsutil

namespace zx::fsutil::detail {

inline constexpr int kMaxAttempts = 5;
using fsutil::kTagFileName;

// Moves the path aside under a free conflict name; "" when there was nothing to move.
Result<std::string> moveConflict(std::string_view path, std::string_view userID,
                                 std::string_view trace);
Status handleLocalFileConflict(std::string_view pathname, std::string_view syncHash,
                               bool isDownload, std::string_view downloadHash,
                               std::string_view userID, std::string_view trace);
Status removeIfUnchangedSince(std::string_view path, const platform::fs::FileInfo& start,
                              std::string_view userID, std::string_view trace);
Status renameCanonically(std::string_view from, std::string_view to, std::string_view username);
Status createDir(std::string_view newpath, std::string_view userID, std::string_view trace);
Status moveDir(std::string_view from, std::string_view to, std::string_view userID,
               std::string_view trace);
Status moveOrCreateDir(std::string_view from, std::string_view to, std::string_view userID,
                       std::string_view trace);
Status createFile(std::string_view newpath, std::string_view userID, std::string_view trace);
Status moveFile(std::string_view from, std::string_view to, bool hasContentChanged,
                std::string_view userID, std::string_view trace);
Status unlinkFile(std::string_view original, std::string_view newpath, std::string_view userID);
Status moveOrCreateFile(std::string_view from, std::string_view to, bool hasContentChanged,
                        std::string_view userID, std::string_view trace);
Status copyFile(std::string_view source, std::string_view dest);

Status updateFile(std::string_view dst, std::string_view tmpfilepath, std::string_view serverHash,
                  std::string_view syncStoreHash, std::string_view userID, std::string_view trace);
Result<std::string> tempFileWithData(const ReadFn& readerSrc, std::string_view tempDir);
Status deletePathname(std::string_view deletepath, std::string_view storedHash,
                      std::string_view userRoot, std::string_view userID, std::string_view trace);

// Whether the two paths lie in the same folder and their names differ only in letter case.
bool CaseOnlyRename(std::string_view from, std::string_view to);
// The path with a trailing separator in its own style.
std::string WithTrailingSeparator(std::string_view path);
// Copies the whole stream into an open file.
Status CopyInto(const ReadFn& reader, platform::fs::File& file);

}  // namespace zx::fsutil::detail
