#pragma once

// The move-out shared by the restore and by removals that must not lose items the server has
// never seen: within this package only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/drive_interface/placeholder/restore.hpp"
#include "provider/usercontext/own_changes.hpp"

namespace zx::skyfold::usercontext {
struct UserContext;
}

namespace zx::skyfold::placeholder {

// The defaults, then the options in order; the backup folder comes out cleaned.
restoreOptions buildRestoreOptions(const usercontext::UserContext& user, const std::vector<RestoreOption>& options);

// The backup name's parts may come from a loopback caller: the user id must be a valid file
// name element and the backup folder an absolute path outside the sync root.
zx::Status vetBackupTarget(const usercontext::UserContext& user, const restoreOptions& options);

// "<name>_<reason>_<user>_<YYYY-MM-DD_hh-mm-ss><ext>" in local time, ".profile" being all
// extension; a number after the time ("_1", "_2" ...) tells apart backups of one second.
struct backupName {
  std::string stem;  // up to and including the time
  std::string ext;
  std::string withSuffix(int n) const;
};
backupName makeBackupName(std::string_view path, BackupReason reason, std::string_view userID,
                          Clock::time_point when);

struct moveOutResult {
  std::string BackupPath;  // empty when nothing had to be moved
  bool IsDir = false;
  std::optional<zx::Error> Err;
};

// Attempts until one moves (or removes) the entry, pausing 2 s between attempts for at most a
// minute, while the failure is another program's hold on it; every attempt cancels the drive
// client's jobs below the path and prepares the entry afresh.
moveOutResult moveOutWithRetry(const zx::Context& ctx, usercontext::UserContext& user, const std::string& path,
                               const restoreOptions& options, const zx::log::Entry& logEntry);

// Moves out, as backups, the items at or below the path that the server has never seen (plain
// items and placeholders not yet created there), so that removing the path loses none of them.
// True when that was the path itself, leaving nothing to remove.
zx::Result<bool> moveOutItemsNotOnServer(usercontext::UserContext& user, const std::string& path,
                                         const zx::log::Entry& logEntry);

// The path is in the user's ignore set for the guard's life, so the provider's other handlers
// keep away from the tree while it is changed, and marked as the provider's own change, so the
// delete and rename callbacks of the move-out never reach the drive client.
class ignoredWhileMoving {
 public:
  ignoredWhileMoving(usercontext::UserContext& user, std::string path);
  ~ignoredWhileMoving();
  ignoredWhileMoving(const ignoredWhileMoving&) = delete;
  ignoredWhileMoving& operator=(const ignoredWhileMoving&) = delete;

 private:
  usercontext::UserContext& user_;
  std::string path_;
  usercontext::OwnChangeMarks::Mark own_;
};

}  // namespace zx::skyfold::placeholder
