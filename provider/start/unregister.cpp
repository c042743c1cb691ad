// Complete removal of a user's sync root, as the command line asks for it.

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "provider/aclapi/aclapi.hpp"
#include "provider/cldapi/sync_root.hpp"
#include "provider/drive_interface/identity/from_handle.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/open.hpp"
#include "provider/start/migrate.hpp"
#include "provider/start/register.hpp"
#include "provider/winrt_interface/storageapi/register_sync_root.hpp"

namespace zx::skyfold::start {

namespace fs = platform::fs;
namespace cf = platform::cfapi;

namespace {

// Whether the item exists only here: no placeholder, not in step, or never created on the server.
bool IsLocalOnly(const std::string& path) {
  auto state = placeholder::StateFromPath(path);
  if (!state || !(*state & cf::CF_PLACEHOLDER_STATE_PLACEHOLDER) || !(*state & cf::CF_PLACEHOLDER_STATE_IN_SYNC)) {
    return true;
  }
  auto entry = placeholder::EntryInfoFromPath(path);
  return !entry || entry->Info.HasBeenCreatedOnServer == "0";
}

// The first local-only item below the folder, if any; links are items of their own and are not
// followed.
std::optional<std::string> FindLocalOnly(const std::string& folder) {
  auto entries = fs::ReadDir(folder);
  if (!entries) return folder;
  for (const auto& e : *entries) {
    const std::string path = folder + "\\" + e.name;
    if (e.is_symlink || IsLocalOnly(path)) return path;
    if (e.is_dir) {
      if (auto below = FindLocalOnly(path)) return below;
    }
  }
  return std::nullopt;
}

}  // namespace

zx::Result<EntryInfoRequest> getSyncRootEntryInfo(std::string_view syncRootPath, const zx::log::Entry& logEntry) {
  auto opened = osutil::openWrapper(syncRootPath);
  if (!opened) return zx::fail(opened.error().wrap("failed to open sync root path"));
  auto entry = identity::EntryInfoFromHandle(opened->Handle);
  if (auto closed = opened->CleanUp(); !closed) {
    logEntry.WithError(closed.error()).Error("failed to close sync root path");
  }
  if (!entry) return zx::fail(entry.error().wrap("failed to get entry info from handle"));
  return *entry;
}

zx::Status UnregisterRemoveAll(std::string_view syncRootPath, std::string_view userID, const zx::log::Entry& logEntry,
                               zx::Clock& clock) {
  const std::string root(syncRootPath);
  auto entry = getSyncRootEntryInfo(root, logEntry);
  if (!entry) return zx::fail(entry.error().wrap(fmt::format("Error getting sync root entry info: {}", root)));

  logEntry.Info("[Start] Granting full control permissions to sync root path");
  if (auto granted = aclapi::GrantFullControl(root, logEntry); !granted) {
    logEntry.WithError(granted.error()).Warn("[Start] Failed to grant full control permissions, continuing anyway");
  }
  // Decided while the placeholders are still those of a registered root.
  const auto localOnly = FindLocalOnly(root);

  if (auto cfGone = cldapi::UnregisterSyncRoot(root); !cfGone) {
    return zx::fail(cfGone.error().wrap_as(fmt::format("Error unregistering sync root: {}", cfGone.error().message())));
  }
  logEntry.Info("[Start] Sync root unregistered successfully from cloud filter API");
  if (auto rtGone = storageapi::UnregisterSyncRoot(entry->Info.CollUUID, userID, logEntry); !rtGone) {
    return zx::fail(rtGone.error().wrap("failed to unregister winrt sync root"));
  }
  logEntry.Info("[Start] Sync root unregistered successfully from winRT API");

  if (localOnly) {
    // Files that never reached the server would be lost with the folder: keep them under the
    // archive name instead.
    const std::string archive = archivedPath(root, clock.now());
    if (auto moved = moveFolder(root, archive); !moved) {
      return zx::fail(moved.error().wrap_as(fmt::format("Error removing sync root: {}", moved.error().message())));
    }
    logEntry.WithField("archivedPath", archive)
        .WithField("localOnlyPath", *localOnly)
        .Info("[Start] Sync root holds local-only files, archived instead of removed");
    return {};
  }
  if (auto removed = fs::RemoveTree(root); !removed) {
    return zx::fail(removed.error().wrap_as(fmt::format("Error removing sync root: {}", removed.error().message())));
  }
  logEntry.Info("[Start] Sync root removed successfully");
  return {};
}

}  // namespace zx::skyfold::start
