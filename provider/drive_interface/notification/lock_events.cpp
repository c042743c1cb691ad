#include "provider/drive_interface/notification/lock_events.hpp"

#include "common/winpath.hpp"
#include "provider/drive_interface/callback/shell_notify.hpp"
#include "provider/usercontext/trackers.hpp"
#include "provider/usercontext/user_context.hpp"
#include "provider/usercontext/write_block.hpp"

namespace zx::skyfold::notification {

zx::Status handleLockFileEvent(const ProcessedEvent& e, UserContext& user, const std::string& trace,
                               const zx::log::Entry& logEntry) {
  const std::string fullPath = e.FullPath();
  const zx::log::Entry log = logEntry.WithField("lockedByUserID", e.lockedByUserID);
  user.Trackers->PathToIsLocked->Store(fullPath);
  callback::NotifyShellForNewPlaceholder(fullPath, log);
  // The lock holder keeps writing to the file.
  if (zx::winpath::equal_fold(e.lockedByUserID, user.UserInfo->UserID)) {
    log.Info("[LOCK_NOTIFICATION] same userID");
    return {};
  }
  if (auto blocked = usercontext::AddWriteBlockedCause(fullPath, osutil::WriteBlockCause::ZembrixLock, *user.Trackers,
                                                       trace, log, {usercontext::WithLockedByUserID(e.lockedByUserID)});
      !blocked) {
    return zx::fail(blocked.error().wrap("failed to add write block cause for lock notification"));
  }
  log.Info("[LOCK_NOTIFICATION] Blocked write access for file");
  return {};
}

zx::Status handleUnlockFileEvent(const ProcessedEvent& e, UserContext& user, const zx::log::Entry& logEntry) {
  const std::string fullPath = e.FullPath();
  user.Trackers->PathToIsLocked->Delete(fullPath);
  callback::NotifyShellForNewPlaceholder(fullPath, logEntry);
  if (auto removed = usercontext::RemoveWriteBlockCauseIfExist(fullPath, osutil::WriteBlockCause::ZembrixLock,
                                                               *user.Trackers, logEntry);
      !removed) {
    return zx::fail(removed.error().wrap("failed to remove ZembrixLock"));
  }
  logEntry.Info("[UNLOCK_NOTIFICATION] successfully handled");
  return {};
}

}  // namespace zx::skyfold::notification
