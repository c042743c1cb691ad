#include "provider/drive_interface/callback/access_rights.hpp"

#include "provider/usercontext/trackers.hpp"
#include "provider/usercontext/write_block.hpp"

namespace zx::skyfold::callback {

namespace {
std::string msg(std::string_view prefix, std::string_view text) { return std::string(prefix) + std::string(text); }
}  // namespace

zx::Status enableOrDeletePreventAddACL(bool hasWriteAccess, const std::string& fullPath, std::string_view logPrefix,
                                       usercontext::UserContext& userContext, const zx::log::Entry& logEntry) {
  auto& trackers = *userContext.Trackers;
  if (hasWriteAccess) {
    // While any cloud-locked file is being edited, folders the user may write to stay open for
    // the editor's own saves.
    if (!userContext.IsCloudLocked() || userContext.CloudLockedPlaceholderMap.Size() > 0) {
      if (auto lifted = trackers.EnableAddACL(fullPath, logEntry); !lifted) {
        return zx::fail(lifted.error().wrap("failed to DeletePreventAddACL"));
      }
      return {};
    }
    logEntry.Info(msg(logPrefix, "CLOUD_LOCK_ON and no active edits, setting prevent add ACL"));
  } else {
    logEntry.Info(msg(logPrefix, "no write access or cloud locked, setting prevent add ACL"));
  }
  if (auto set = trackers.PreventAddACL(fullPath, logPrefix, logEntry); !set) {
    return zx::fail(set.error().wrap("failed to SetPreventAddACL"));
  }
  return {};
}

zx::Status ApplyACLForFolder(const std::string& fullPath, bool hasWriteAccess, std::string_view logPrefix,
                             usercontext::UserContext& userContext, const zx::log::Entry& logEntry) {
  userContext.Trackers->UpdateDeletePermissionTracker(fullPath, hasWriteAccess, logEntry);
  return enableOrDeletePreventAddACL(hasWriteAccess, fullPath, logPrefix, userContext, logEntry);
}

zx::Status ApplyACLForFile(const std::string& fullPath, bool hasWriteAccess, usercontext::UserContext& userContext,
                           const std::string& trace, const zx::log::Entry& logEntry) {
  auto& trackers = *userContext.Trackers;
  if (hasWriteAccess) {
    if (auto removed = usercontext::RemoveWriteBlockCauseIfExist(fullPath, osutil::WriteBlockCause::NoZembrixWriteAccess,
                                                                trackers, logEntry);
        !removed) {
      return zx::fail(removed.error().wrap("RemoveWriteBlockCauseIfExist failed"));
    }
    return {};
  }
  logEntry.Info("[Callback] no write access to the file");
  if (auto added = usercontext::AddWriteBlockedCause(fullPath, osutil::WriteBlockCause::NoZembrixWriteAccess, trackers,
                                                     trace, logEntry);
      !added) {
    return zx::fail(added.error().wrap("failed to add NoZembrixWriteAccess cause"));
  }
  return {};
}

}  // namespace zx::skyfold::callback
