/*
 * Moves an item out of the sync root under a backup name and has its parent populated again.
 * PerformRestore vets the parent and the backup target, quiets the activity below the path, moves
 * the item, refreshes the parent and then inspects what was moved. The helpers each return a
 * status, and the first failure ends the run without undoing earlier steps. From the move onwards,
 * results carry the backup path even on failure.
 */
#include "provider/drive_interface/placeholder/restore.hpp"

#include <fmt/format.h>

#include "common/winpath.hpp"
#include "provider/drive_interface/placeholder/move_out.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/kernel32/walk.hpp"
#include "provider/osutil/launch.hpp"
#include "provider/usercontext/trackers.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::placeholder {
namespace cf = platform::cfapi;
namespace {

zx::Status vetParent(const std::string& parent) {
  auto placeholder = IsPlaceholderFromPath(parent);
  if (!placeholder) {
    return zx::fail(placeholder.error().wrap(fmt::format("Failed to check if parent directory {} is a placeholder", parent)));
  }
  if (!*placeholder) return zx::fail(fmt::format("{}: {}", "parent is not a placeholder", parent));
  auto entry = EntryInfoFromPath(parent);
  if (!entry) return zx::fail(entry.error().wrap(fmt::format("Failed to get entry info for parent directory {}", parent)));
  // The flag is text and only the exact string "1" passes, so an empty value or "0" refuses the
  // restore.
  if (entry->Info.HasBeenCreatedOnServer != "1") {
    return zx::fail(fmt::format("{}: {}", "parent has not been created on server", parent));
  }
  return {};
}

zx::Status checkNotPlaceholder(const std::string& path) {
  auto placeholder = IsPlaceholderFromPath(path);
  if (!placeholder) return zx::fail(placeholder.error().wrap(fmt::format("Failed to check placeholder state for {}", path)));
  if (*placeholder) return zx::fail(fmt::format("Path {} is a placeholder", path));
  return {};
}

// With no backup path there is nothing to inspect and the check passes. A file is tested alone, a
// folder by walking its subtree.
zx::Status postRestoreCheck(usercontext::UserContext& user, const moveOutResult& moved, const zx::log::Entry& log) {
  if (moved.BackupPath.empty()) return {};
  // In the cloud locked state the mere existence of a backup path is an error, whatever was moved.
  if (user.IsCloudLocked()) return zx::fail(fmt::format("Path {} should not exist in cloud locked state", moved.BackupPath));
  if (!moved.IsDir) return checkNotPlaceholder(moved.BackupPath);
  zx::log::Entry walkLog = log;
  auto tree = kernel32::GetSubTreePathsNoCallback(moved.BackupPath, walkLog);
  if (!tree) return zx::fail(tree.error().wrap("failed to walk directory in post restore check"));
  for (const auto& entry : *tree) {
    // The first placeholder found, or the first state that can't be read, ends the walk with an
    // error naming that path.
    if (auto plain = checkNotPlaceholder(entry.Path); !plain) return plain;
  }
  return {};
}

// The sync root takes a rescan instead of on-demand population. That call yields no status here,
// so this branch reports success whatever the rescan does.
zx::Status repopulateParent(usercontext::UserContext& user, const std::string& parent, std::string_view logPrefix,
                            const zx::log::Entry& log) {
  if (user.IsSyncRootPath(parent)) {
    user.RescanAndRefetchSyncRoot(std::string(logPrefix), log);
    return {};
  }
  return EnablePopulationOnDemandFromPath(user, parent);
}

zx::Status openParent(usercontext::UserContext& user, const std::string& parent, std::string_view logPrefix,
                      const zx::log::Entry& log) {
  log.Info(fmt::format("{}Starting explorer on parent directory", logPrefix));
  // A launcher set on the user context replaces the system one; an empty function falls back to
  // osutil.
  const auto& open = user.StartDefaultAppOnPath;
  auto opened = open ? open(parent) : osutil::StartDefaultAppOnPath(parent);
  if (!opened) return zx::fail(opened.error().wrap(fmt::format("trigger fetch placeholder failed: {}", parent)));
  log.Info(fmt::format("{}Refreshed parent directory placeholder", logPrefix));
  return {};
}

// A plain item has no pin state: it is moved as it stands.
zx::Status unpinTree(const std::string& path) {
  auto placeholder = IsPlaceholderFromPath(path);
  if (!placeholder) return zx::fail(placeholder.error());
  if (!*placeholder) return {};
  // UNSPECIFIED clears the pin without asking for dehydration, as UNPINNED would. The local
  // content has to survive into the backup.
  return SetPinStateFromPath(path, cf::CF_PIN_STATE_UNSPECIFIED, cf::CF_SET_PIN_FLAG_RECURSE);
}

RestoreResult failedRestore(std::string backupPath, const zx::Error& err) {
  return {std::move(backupPath), err.wrap("Failed to perform restore operation")};
}

}  // namespace

RestoreResult PerformRestore(const zx::Context& ctx, usercontext::UserContext& user, const std::string& rawPath,
                             std::string_view logPrefix, const zx::log::Entry& logEntry,
                             const std::vector<RestoreOption>& options) {
  const restoreOptions opts = buildRestoreOptions(user, options);
  // The path is cleaned before the parent is derived, so every later step works on the same
  // spelling.
  const std::string path = winpath::clean(rawPath);
  const std::string parent = winpath::dir(path);
  const auto log = logEntry.WithField("path", path);

  if (auto vetted = vetParent(parent); !vetted) {
    return {"", vetted.error().wrap(fmt::format("Failed to vet parent directory for path {}", path))};
  }
  if (auto safe = vetBackupTarget(user, opts); !safe) {
    return {"", safe.error().wrap(fmt::format("Failed to vet backup target for path {}", path))};
  }

  // This object lives until the function returns, so it also spans the repopulation and the final
  // check, not just the move.
  ignoredWhileMoving ignored(user, path);
  if (user.Trackers) user.Trackers->RemoveWriteBlockItemsInSubtree(path, log);
  // Hydration is cancelled before the move so that it does not go on filling files that are being
  // relocated.
  user.CancelAllHydrating(path);
  if (auto unpinned = unpinTree(path); !unpinned) {
    return failedRestore("", unpinned.error().wrap("failed to unset pin state before move out"));
  }
  log.Info(fmt::format("{}Moving out path", logPrefix));
  const moveOutResult moved = moveOutWithRetry(ctx, user, path, opts, log);
  // The path goes back along with the error, so the caller can find content that a failed attempt
  // may have left there.
  if (moved.Err) return failedRestore(moved.BackupPath, *moved.Err);

  // The parent is refreshed only after the move, once the old name has been given up. A failure
  // from here on leaves the item in its backup place.
  if (auto repopulated = repopulateParent(user, parent, logPrefix, log); !repopulated) {
    return failedRestore(moved.BackupPath, repopulated.error());
  }
  if (opts.openParentAfterRestore) {
    if (auto opened = openParent(user, parent, logPrefix, log); !opened) {
      return failedRestore(moved.BackupPath, opened.error());
    }
  }
  // This runs last and can turn a finished move into a reported failure; the backup stays where it
  // is.
  if (auto checked = postRestoreCheck(user, moved, log); !checked) {
    return failedRestore(moved.BackupPath, checked.error().wrap("post restore check failed"));
  }
  log.WithField("backUpPath", moved.BackupPath).Info(fmt::format("{}Restore finished", logPrefix));
  return {moved.BackupPath, std::nullopt};
}

}  // namespace zx::skyfold::placeholder
