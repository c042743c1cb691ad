/*
 * Turns one page of server entries into updates of the user's path trackers and of the map from
 * collection to local root. The page function hands the entries one by one, in order, to the
 * per-entry function and then marks the listed folder itself. FILE, DIR and LINK entries take
 * separate branches, but permission marks that come from an access record all go through
 * updateIconPermCacheFromFlags. The trackers are shared through the UserContext and outlive the
 * page, so a path that a page does not touch keeps the marks an earlier one gave it.
 */
#include "provider/drive_interface/callback/server_caches.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "common/winpath.hpp"
#include "provider/drive_interface/callback/population.hpp"
#include "provider/drive_interface/callback/shell_notify.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::callback {

bool lockInfoEmpty(const drivetype::LockInfo& lock) {
  return lock.LockedByUserID.empty() && lock.LockedByDeviceID.empty() && lock.LockedAt.empty() &&
         lock.CanForceUnlockAt.empty();
}

// Writer outranks the other two flags, and viewer counts only together with reader. A branch that
// stores one mark deletes the other, so a path that goes from viewer to plain reader does not end
// up with both.
void updateIconPermCacheFromFlags(const std::string& entryPath, bool reader, bool viewer, bool writer,
                                  usercontext::UserContext& userContext, const zx::log::Entry& logEntry) {
  auto& trackers = *userContext.Trackers;
  if (writer) {
    trackers.PathToIsReadOnly->Delete(entryPath);
    trackers.PathToIsViewOnly->Delete(entryPath);
  } else if (!reader) {
    // With neither writer nor reader both marks stay as they were: a path marked read-only earlier
    // remains read-only.
    logEntry.Trace("[UPDATE_ICON_PERMISSION_CACHE] unexpected ACL case for file/dir");
  } else if (viewer) {
    logEntry.Debug("[UPDATE_ICON_PERMISSION_CACHE] caching view-only path");
    trackers.PathToIsViewOnly->Store(entryPath);
    trackers.PathToIsReadOnly->Delete(entryPath);
  } else {
    logEntry.Debug("[UPDATE_ICON_PERMISSION_CACHE] caching read-only path");
    trackers.PathToIsReadOnly->Store(entryPath);
    trackers.PathToIsViewOnly->Delete(entryPath);
  }
}

void storeCollUUIDToRootAndUpdateIconCaches(const browseResult& serverSlice, const std::string& folderPath,
                                            usercontext::UserContext& userContext, std::string_view logPrefix,
                                            const zx::log::Entry& logEntry) {
  const auto started = std::chrono::steady_clock::now();
  const std::string prefix(logPrefix);
  const bool inDefaultColl = serverSlice.CollUUID == userContext.UserInfo->DefaultCollUUID;
  for (const auto& entry : serverSlice.Entries) {
    // A failed entry is logged and the loop goes on, so it costs the other entries nothing and the
    // folder below still gets its marks.
    if (auto cached = storeCollUUIDToRootAndUpdateIconCache(entry, folderPath, userContext, inDefaultColl, logEntry);
        !cached) {
      logEntry.WithError(cached.error()).WithField("entryName", entry.Name).Error(prefix + "failed to process entry for caching");
    }
  }
  if (!inDefaultColl) userContext.Trackers->PathToIsShared->Store(folderPath);
  // Runs for the default collection as well, where the files and directories inside the folder are
  // skipped.
  UpdateIconPermCache(folderPath, serverSlice.ACLInfo, userContext, logEntry);
  logEntry.WithField("elapsed", std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count())
      .Trace(prefix + "storeCollUUIDToRootAndUpdateIconCaches done");
}

zx::Status storeCollUUIDToRootAndUpdateIconCache(const drivetype::Entry& entry, const std::string& folderPath,
                                                 usercontext::UserContext& userContext, bool inDefaultColl,
                                                 const zx::log::Entry& logEntryIn) {
  const std::string entryPath = zx::winpath::join({folderPath, entry.Name});
  const auto logEntry = logEntryIn.WithField("entryName", entry.Name);
  auto& trackers = *userContext.Trackers;
  if (entry.Type == "FILE") {
    // In the default collection a file returns before any tracker is touched, so its lock state is
    // not recorded either.
    if (inDefaultColl) return {};
    trackers.PathToIsShared->Store(entryPath);
    updateLockInfoForFileEntry(entry, entryPath, userContext, logEntry);
    UpdateIconPermCache(entryPath, entry.ACL, userContext, logEntry);
    return {};
  }
  if (entry.Type == "DIR") {
    if (inDefaultColl) return {};
    trackers.PathToIsShared->Store(entryPath);
    UpdateIconPermCache(entryPath, entry.ACL, userContext, logEntry);
    return {};
  }
  if (entry.Type == "LINK") {
    auto linked = drivetype::ToUUID(entry.LinkedCollectionID, "failed to parse UUID");
    // Parsing comes before the stores, so a link with an unusable ID leaves neither a map entry
    // nor a shared mark behind.
    if (!linked) return zx::fail(linked.error().wrap("failed to parse linked collection UUID"));
    // The map holds one path per collection: a later link to the same collection replaces the path
    // of an earlier one.
    userContext.CollUUIDToRoot.Store(*linked, entryPath);
    trackers.PathToIsShared->Store(entryPath);
    logEntry.WithField("linkedCollUUID", zx::uuid::format(*linked))
        .Trace("[CACHE_ICON_AND_LINK_INFO]cached linked root path and isShared");
    updateIconPermCacheForLinkNode(entry, entryPath, userContext, logEntry);
    return {};
  }
  return zx::fail(fmt::format("unknown entry type {}", entry.Type));
}

void updateLockInfoForFileEntry(const drivetype::Entry& entry, const std::string& entryPath,
                                usercontext::UserContext& userContext, const zx::log::Entry& logEntry) {
  auto& locked = *userContext.Trackers->PathToIsLocked;
  // Must be read before the Delete or Store below, which would hide whether the state changed. A
  // file listed as locked twice in a row leaves early the second time.
  const bool wasLocked = locked.Has(entryPath);
  if (lockInfoEmpty(entry.LockInfo)) {
    locked.Delete(entryPath);
    if (!wasLocked) return;
    logEntry.Debug("[UPDATE_LOCK_CACHE] lock removed");
  } else {
    if (wasLocked) return;
    logEntry.Debug("[UPDATE_LOCK_CACHE] caching locked file path");
    locked.Store(entryPath);
  }
  // Comes after the tracker update, so the new state is already in place when Explorer reacts.
  NotifyShellForNewPlaceholder(entryPath, logEntry);
}

void updateIconPermCacheForLinkNode(const drivetype::Entry& entry, const std::string& entryPath,
                                    usercontext::UserContext& userContext, const zx::log::Entry& logEntry) {
  // A link without an access record ends up like one with write access: both marks are removed.
  if (!entry.LinkedRootACL) {
    userContext.Trackers->PathToIsReadOnly->Delete(entryPath);
    userContext.Trackers->PathToIsViewOnly->Delete(entryPath);
    return;
  }
  // The collection's pseudo root: an access record for it says nothing about the link's folder.
  if (entry.LinkedRootACL->NodeID == zx::uuid::kNilText) {
    // Returning here keeps the marks the link already had, unlike the missing record above, which
    // clears them.
    logEntry.Info(
        "[UPDATE_ICON_PERMISSION_CACHE]linked root ACL is for pseudo root, skipping permission icon cache");
    return;
  }
  UpdateIconPermCache(entryPath, *entry.LinkedRootACL, userContext, logEntry);
}

}  // namespace zx::skyfold::callback
