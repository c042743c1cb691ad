#include <fmt/format.h>

#include "common/winpath.hpp"
#include "platform/fs/fs.hpp"
#include "provider/drive_interface/placeholder/move_out.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/kernel32/walk.hpp"
#include "provider/osutil/probes.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::placeholder {
namespace {

zx::Result<bool> isOnServer(const std::string& path) {
  auto placeholder = IsPlaceholderFromPath(path);
  if (!placeholder) return zx::fail(placeholder.error().wrap(fmt::format("Failed to check placeholder state for {}", path)));
  if (!*placeholder) return false;
  auto entry = EntryInfoFromPath(path);
  if (!entry) return zx::fail(entry.error().wrap(fmt::format("Failed to get entry info for path {}", path)));
  return entry->Info.HasBeenCreatedOnServer != "0";
}

}  // namespace

zx::Result<bool> moveOutItemsNotOnServer(usercontext::UserContext& user, const std::string& path,
                                         const zx::log::Entry& logEntry) {
  if (auto there = platform::fs::Lstat(path); !there) {
    if (osutil::StatErrNotFound(there.error())) return false;
    return zx::fail(there.error());
  }
  zx::log::Entry walkLog = logEntry;
  auto tree = kernel32::GetSubTreePathsNoCallback(path, walkLog);
  if (!tree) return zx::fail(tree.error().wrap(fmt::format("Failed to walk directory tree {}", path)));
  const restoreOptions options = buildRestoreOptions(user, {});
  std::string movedFolder;
  for (const auto& entry : *tree) {
    if (!movedFolder.empty() && winpath::has_prefix(entry.Path, movedFolder)) continue;
    auto onServer = isOnServer(entry.Path);
    if (!onServer) return zx::fail(onServer.error());
    if (*onServer) continue;
    if (auto safe = vetBackupTarget(user, options); !safe) return zx::fail(safe.error());
    auto log = logEntry.WithField("path", entry.Path);
    ignoredWhileMoving ignored(user, entry.Path);
    const moveOutResult moved = moveOutWithRetry(user.Ctx, user, entry.Path, options, log);
    if (moved.Err) return zx::fail(*moved.Err);
    log.WithField("backUpPath", moved.BackupPath).Info("[Placeholder] moved out item not yet on server before removal");
    if (winpath::equal(entry.Path, path)) return true;
    movedFolder = entry.Path;
  }
  return false;
}

}  // namespace zx::skyfold::placeholder
