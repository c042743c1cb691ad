// Folders that refuse new items (the prevent-add entry and its record) and folders whose
// deletion is refused.

#include "common/winpath.hpp"
#include "provider/aclapi/aclapi.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::usercontext {
namespace {

std::string prefixed(std::string_view prefix, std::string_view message) {
  std::string out(prefix);
  out += message;
  return out;
}

}  // namespace

// Denies adding items to the folder and records it. The outcome of enabling is held in enabled
// until the DACEs have been passed to FreeACL, so that happens on success and failure alike before
// an error is returned.
zx::Status UserTrackers::PreventAddACL(const std::string& folderPath, std::string_view logPrefix,
                                       const zx::log::Entry& logEntry) {
  auto log = logEntry.WithField("folderPath", folderPath);
  auto acl = aclapi::CreatePreventAddDACEs(folderPath);
  if (!acl) return zx::fail(acl.error().wrap("failed to create preventAdd DACEs"));
  log.Info(prefixed(logPrefix, "setting preventAdd DACEs on folder"));
  auto enabled = aclapi::PreventAddACL(folderPath, *acl);
  if (enabled) {
    log.Debug(prefixed(logPrefix, "adding preventAdd DACEs"));
    // Recorded only after the entry was set, so a failed attempt adds nothing to the tracker.
    PreventAddACLTracker->Store(folderPath);
  }
  // A failed release is logged and does not change the method's result.
  if (auto freed = aclapi::FreeACL(*acl); !freed) {
    log.WithError(freed.error())
        .Error(prefixed(logPrefix, "failed to free DACEs after successful enable; deferring cleanup until delete"));
  }
  if (!enabled) return zx::fail(enabled.error().wrap("failed to enable preventAdd DACEs"));
  return {};
}

zx::Status UserTrackers::EnableAddACL(const std::string& folderPath, const zx::log::Entry& logEntry) {
  auto log = logEntry.WithField("folderPath", folderPath);
  // Dropped first, so that the tracker does not list the folder while its entry is already lifted.
  PreventAddACLTracker->Delete(folderPath);
  if (auto lifted = aclapi::EnableAddACL(folderPath, log); !lifted) {
    return zx::fail(lifted.error().wrap("failed to disable preventAdd ACL"));
  }
  return {};
}

zx::Status UserTrackers::UpdatePreventAddACLTrackerAfterRename(const std::string& fullOldPath,
                                                               const std::string& fullNewPath,
                                                               std::string_view logPrefix,
                                                               const zx::log::Entry& logEntry) {
  // The deny entries travel with the folders; only the records move.
  for (const auto& oldPath : PreventAddACLTracker->TakeSubtree(fullOldPath)) {
    // Renaming C:\S\a to C:\S\b turns a recorded C:\S\a\x into C:\S\b\x: the part below the old
    // path is kept and joined to the new one.
    std::string newPath = JoinRemainder(fullNewPath, SubtreeRemainder(fullOldPath, oldPath));
    PreventAddACLTracker->Store(newPath);
    logEntry.WithField("oldPath", oldPath)
        .WithField("newPath", newPath)
        .Info(prefixed(logPrefix, "Updated view-only tracker after rename"));
  }
  return {};
}

// Walks up from the parent, so an item's own view-only mark does not count, nor does one on the
// sync root. With root C:\S, the answer for C:\S\a\b.txt depends on C:\S\a alone.
bool UserTrackers::IsUnderViewOnly(const std::string& fullPath) const {
  // Asked for every server event; most users have no view-only folder.
  if (PathToIsViewOnly->Size() == 0) return false;
  const std::string root = winpath::clean(UserInfo->SyncRootPath);
  std::string current = winpath::dir(winpath::clean(fullPath));
  while (!winpath::equal_fold(current, root)) {
    if (PathToIsViewOnly->Has(current)) return true;
    std::string parent = winpath::dir(current);
    // A path outside the root never meets it; the climb then ends where a folder is its own
    // parent.
    if (parent == current) break;
    current = std::move(parent);
  }
  return false;
}

// Changes the record only when it disagrees with the access: write access removes an existing
// block, lack of it adds a missing one, and the other two cases just leave a trace line.
void UserTrackers::UpdateDeletePermissionTracker(const std::string& fullPath, bool hasWriteAccess,
                                                 const zx::log::Entry& logEntry) {
  auto log = logEntry.WithField("path", fullPath);
  const bool recorded = BlockFolderDelete.Has(fullPath);
  if (hasWriteAccess && recorded) {
    BlockFolderDelete.Delete(fullPath);
    log.Info("[BLOCK_DELETE] had write access to the folder, removing block");
  } else if (hasWriteAccess) {
    log.Trace("[BLOCK_DELETE] no action, has write access to the folder");
  } else if (recorded) {
    log.Trace("[BLOCK_DELETE] no action, already blocked delete access");
  } else {
    BlockFolderDelete.Store(fullPath);
    log.Info("[BLOCK_DELETE] blocking delete access to the folder");
  }
}

}  // namespace zx::skyfold::usercontext
