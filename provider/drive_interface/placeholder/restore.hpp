#pragma once

// Moving a file or folder whose placeholder state can no longer be trusted out of the sync root
// under a backup name, its local content kept as plain files, so that the drive client's view
// of that name can be fetched afresh.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"

namespace zx::skyfold::usercontext {
struct UserContext;
}

namespace zx::skyfold::placeholder {

// Why an entry was moved out; it is written into the backup name.
enum class BackupReason : int {
  Backup = 0,
  NameConflict = 1,
};
// "backup" or "name_conflict"; any other value is "backup".
std::string String(BackupReason reason);

struct restoreOptions {
  std::string backupDir;  // the folder that receives the moved-out entry
  BackupReason backupReason = BackupReason::Backup;
  bool openParentAfterRestore = false;
};
using RestoreOption = std::function<void(restoreOptions&)>;

// An empty folder leaves the default: the folder that holds the sync root.
RestoreOption WithBackUpDir(std::string backupDir);
// Backup, the default, leaves the reason as it is.
RestoreOption WithBackUpReason(BackupReason reason);
RestoreOption WithOpenParentAfterRestore(bool open);

// The backup path is empty when nothing had to be moved (every placeholder below the path was
// removed instead); on failure it is the name the last move attempt tried, when it got there.
struct RestoreResult {
  std::string BackupPath;
  std::optional<zx::Error> Err;
};

// Stops everything the provider and the drive client still do below the path, moves it out
// (retrying for a minute while another program holds it), has the parent populated again and
// checks that nothing moved out is still a placeholder. `ctx` bounds the pauses between
// attempts and the drive-client calls; `logPrefix` leads the progress lines and is the trace of
// a sync-root re-fetch. Refused before any change: a parent that is no placeholder created on
// the server, a user id that cannot be part of a file name, and a backup folder that is not an
// absolute path outside the sync root.
RestoreResult PerformRestore(const zx::Context& ctx, usercontext::UserContext& user, const std::string& path,
                             std::string_view logPrefix, const zx::log::Entry& logEntry,
                             const std::vector<RestoreOption>& options = {});

}  // namespace zx::skyfold::placeholder
