/*
 * Removes a local subtree in fixed steps: items unknown to the server are moved out, the rest is
 * unpinned, cached icon entries are dropped, the tree is deleted and the shell is told. The first
 * step that returns an error ends the run, and earlier steps are not undone. A separate test
 * decides whether an entry counts as shared.
 */
#include <fmt/format.h>

#include "common/winpath.hpp"
#include "platform/fs/fs.hpp"
#include "provider/drive_interface/drivetype/fstype.hpp"
#include "provider/drive_interface/placeholder/move_out.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/shellapi/notify.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::placeholder {
namespace cf = platform::cfapi;

zx::Status UnPinRemoveWithUpdateMaps(const std::string& pathToRemove, bool isShared, usercontext::UserContext& user,
                                     usercontext::UserTrackers& trackers, const zx::log::Entry& logEntry) {
  // An ignored path reports success although nothing was removed.
  if (user.IsPathIgnored(pathToRemove)) {
    logEntry.WithField("fullPath", pathToRemove).Info("[Placeholder] path is ignored, skipping unpin and remove");
    return {};
  }
  // Windows may ask about this removal as if the user made it: it is the provider's own.
  const auto own = user.OwnChanges->MarkFor(pathToRemove);
  // Items the server has never seen would be lost with the tree: they leave as backups first.
  auto movedWhole = moveOutItemsNotOnServer(user, pathToRemove, logEntry);
  if (!movedWhole) return zx::fail(movedWhole.error().wrap("failed to move out items not yet on server"));
  if (isShared) trackers.RemoveWriteBlockItemsInSubtree(pathToRemove, logEntry);
  // When the whole path was moved out, an empty status stands in for the unpin call. The later
  // steps still run, RemoveTree included.
  if (auto unpinned = *movedWhole ? zx::Status{}
                                  : SetPinStateFromPath(pathToRemove, cf::CF_PIN_STATE_UNPINNED,
                                                        cf::CF_SET_PIN_FLAG_RECURSE);
      !unpinned) {
    return zx::fail(unpinned.error().wrap("failed to set pin state to unpinned recursively"));
  }
  trackers.RemovePathFromIconCaches(pathToRemove, logEntry);
  if (auto removed = platform::fs::RemoveTree(pathToRemove); !removed) {
    return zx::fail(removed.error().wrap(fmt::format("failed to remove fullPath: {}", pathToRemove)));
  }
  // The notice names the parent, since the path itself has just been deleted.
  if (auto told = shellapi::notifyShellChange(shellapi::SHCNE_UPDATEDIR, zx::winpath::dir(pathToRemove)); !told) {
    return zx::fail(told.error().wrap("failed to NotifyShellIconChangeDir for parentDir"));
  }
  return {};
}

// Either condition is enough: a link counts as shared even inside the user's default collection.
// For other entries UserInfo is dereferenced, so it must be set.
bool IsEntryShared(const usercontext::UserContext& user, const EntryInfoRequest& entryInfo) {
  return entryInfo.DriveFSType == drivetype::String(drivetype::FSType_LINK) ||
         entryInfo.Info.CollUUID != user.UserInfo->DefaultCollUUID;
}

}  // namespace zx::skyfold::placeholder
