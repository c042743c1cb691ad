#include "provider/drive_interface/callback/post_transfer.hpp"

#include <fmt/format.h>

#include "common/elapsed.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "common/winpath.hpp"
#include "platform/cfapi/cfapi.h"
#include "provider/drive_interface/callback/delete.hpp"
#include "provider/drive_interface/callback/open_close.hpp"
#include "provider/drive_interface/callback/server_caches.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/logging/trace.hpp"
#include "provider/usercontext/trackers.hpp"
#include "provider/usercontext/write_block.hpp"

namespace zx::skyfold::callback {

namespace {

namespace cf = platform::cfapi;
using osutil::WriteBlockCause;
using Steady = std::chrono::steady_clock;

std::string prefixed(std::string_view prefix, std::string_view text) { return fmt::format("{}{}", prefix, text); }

std::string childPath(const std::string& folderPath, const drivetype::Entry& entry) {
  return zx::winpath::join({folderPath, entry.Name});
}

}  // namespace

zx::Status postTransferChildren(const browseResult& serverSlice, const std::vector<drivetype::Entry>& toTransfer,
                                const std::string& folderPath, UserContext& userContext, const std::string& trace,
                                const zx::log::Entry& logEntry) {
  const auto started = Steady::now();
  const bool inDefaultColl = serverSlice.CollUUID == userContext.UserInfo->DefaultCollUUID;
  for (const auto& entry : serverSlice.Entries) {
    if (auto done = postProcessOneEntry(entry, inDefaultColl, serverSlice.CollUUID, folderPath, userContext, trace,
                                        logEntry);
        !done) {
      logEntry.WithError(done.error()).Error(prefixed(kPostTransferPrefix, "postProcessOneEntry"));
    }
  }
  const auto loopMs = zx::MillisSince(started);
  logEntry.WithField("elapsed", loopMs).Trace("postProcessOneEntry loop done");
  const auto pinStarted = Steady::now();
  auto pinned = queueCheckPin(toTransfer, folderPath, kPostTransferPrefix, logEntry);
  logEntry.WithField("numEntries", serverSlice.Entries.size())
      .WithField("postProcessLoop", loopMs)
      .WithField("queuePinEvent_ms", zx::MillisSince(pinStarted))
      .WithField("totalElapsed", zx::MillisSince(started))
      .Info("page done");
  return pinned;
}

zx::Status postProcessOneEntry(const drivetype::Entry& entry, bool inDefaultColl, const zx::uuid::Bytes& collUUID,
                               const std::string& folderPath, UserContext& userContext, const std::string& trace,
                               const zx::log::Entry& logEntryIn) {
  const auto logEntry = logEntryIn.WithField("entryName", entry.Name);
  const std::string fullPath = childPath(folderPath, entry);
  if (entry.Type == "FILE") {
    if (inDefaultColl) return {};
    if (auto locked = addOrRemoveWriteBlockByLock(entry, fullPath, collUUID, userContext, trace, logEntry); !locked) {
      return zx::fail(locked.error().wrap("failed to check lock/unlock for the file"));
    }
    if (auto acl = addOrRemoveWriteBlockByDriveACL(entry, folderPath, userContext, trace, logEntry); !acl) {
      return zx::fail(acl.error().wrap("failed to check ACL write for the file"));
    }
    return {};
  }
  if (entry.Type == "DIR") {
    if (inDefaultColl) return {};
    return ApplyACLForFolder(fullPath, entry.ACL.Writer, "[POST_TRANSFER]", userContext, logEntry);
  }
  if (entry.Type == "LINK") {
    if (!entry.LinkedRootACL) return zx::fail("linkedRootACL is nil for a link entry");
    // A link whose root node is unknown cannot be written into, whatever its rights say.
    const bool hasWriteAccess = entry.LinkedRootACL->Writer && entry.LinkedRootACL->NodeID != zx::uuid::kNilText;
    return enableOrDeletePreventAddACL(hasWriteAccess, fullPath, "[POST_TRANSFER]", userContext, logEntry);
  }
  return zx::fail(fmt::format("unknown entry type: {}", entry.Type));
}

zx::Status ApplyACLForFolder(const std::string& fullPath, bool hasWriteAccess, std::string_view logPrefix,
                             UserContext& userContext, const zx::log::Entry& logEntry) {
  userContext.Trackers->UpdateDeletePermissionTracker(fullPath, hasWriteAccess, logEntry);
  return enableOrDeletePreventAddACL(hasWriteAccess, fullPath, logPrefix, userContext, logEntry);
}

zx::Status enableOrDeletePreventAddACL(bool hasWriteAccess, const std::string& fullPath, std::string_view logPrefix,
                                       UserContext& userContext, const zx::log::Entry& logEntry) {
  auto& trackers = *userContext.Trackers;
  auto preventAdd = [&](std::string_view why) -> zx::Status {
    logEntry.Info(prefixed(logPrefix, why));
    if (auto set = trackers.PreventAddACL(fullPath, logPrefix, logEntry); !set) {
      return zx::fail(set.error().wrap("failed to SetPreventAddACL"));
    }
    return {};
  };
  if (!hasWriteAccess) return preventAdd("no write access or cloud locked, setting prevent add ACL");
  // While any cloud-locked file of the user is being edited, folders with write right stay open
  // for adding: the application may need to save beside it.
  const bool activeEdits = userContext.CloudLockedPlaceholderMap.Size() > 0;
  if (userContext.IsCloudLocked() && !activeEdits) {
    return preventAdd("CLOUD_LOCK_ON and no active edits, setting prevent add ACL");
  }
  if (auto lifted = trackers.EnableAddACL(fullPath, logEntry); !lifted) {
    return zx::fail(lifted.error().wrap("failed to DeletePreventAddACL"));
  }
  return {};
}

zx::Status addOrRemoveWriteBlockByDriveACL(const drivetype::Entry& entry, const std::string& folderPath,
                                           UserContext& userContext, const std::string& trace,
                                           const zx::log::Entry& logEntry) {
  return ApplyACLForFile(childPath(folderPath, entry), entry.ACL.Writer, userContext, trace,
                         logEntry.WithField("ACL", entry.ACL.String()));
}

zx::Status ApplyACLForFile(const std::string& fullPath, bool hasWriteAccess, UserContext& userContext,
                           const std::string& trace, const zx::log::Entry& logEntry) {
  auto& trackers = *userContext.Trackers;
  if (hasWriteAccess) {
    if (auto removed = usercontext::RemoveWriteBlockCauseIfExist(fullPath, WriteBlockCause::NoZembrixWriteAccess,
                                                                 trackers, logEntry);
        !removed) {
      return zx::fail(removed.error().wrap("RemoveWriteBlockCauseIfExist failed"));
    }
    return {};
  }
  logEntry.Info("[Callback] no write access to the file");
  if (auto added = usercontext::AddWriteBlockedCause(fullPath, WriteBlockCause::NoZembrixWriteAccess, trackers, trace,
                                                     logEntry);
      !added) {
    return zx::fail(added.error().wrap("failed to add NoZembrixWriteAccess cause"));
  }
  return {};
}

zx::Status addOrRemoveWriteBlockByLock(const drivetype::Entry& entry, const std::string& fullPath,
                                       const zx::uuid::Bytes& collUUID, UserContext& userContext,
                                       const std::string& trace, const zx::log::Entry& logEntry) {
  auto& trackers = *userContext.Trackers;
  if (lockInfoEmpty(entry.LockInfo)) {
    if (auto removed = usercontext::RemoveWriteBlockCauseIfExist(fullPath, WriteBlockCause::ZembrixLock, trackers,
                                                                 logEntry);
        !removed) {
      return zx::fail(removed.error().wrap("failed to remove Zembrix lock"));
    }
    return {};
  }
  if (zx::utf8::EqualIgnoringCase(entry.LockInfo.LockedByUserID, userContext.UserInfo->UserID)) {
    return unlockFileIfNotOpen(entry, fullPath, collUUID, userContext, trace, logEntry);
  }
  if (auto added = usercontext::AddWriteBlockedCause(fullPath, WriteBlockCause::ZembrixLock, trackers, trace, logEntry,
                                                     {usercontext::WithLockedByUserID(entry.LockInfo.LockedByUserID)});
      !added) {
    return zx::fail(added.error().wrap("failed to add Zembrix lock"));
  }
  logEntry.Info("[Callback] entry is locked by another user, blocked write access");
  return {};
}

zx::Status unlockFileIfNotOpen(const drivetype::Entry& entry, const std::string& fullPath,
                               const zx::uuid::Bytes& collUUID, UserContext& userContext, const std::string& traceIn,
                               const zx::log::Entry& logEntryIn) {
  if (userContext.Trackers->FileEditing.Load(fullPath) || userContext.HasOnGoingLocalJob(fullPath, logEntryIn)) {
    return {};
  }
  auto entryUUID = entry.GetEntryUUID();
  if (!entryUUID) return zx::fail(entryUUID.error().wrap("failed to parse entry UUID"));
  const std::string trace = logging::ChainTrace(traceIn, logging::TraceEventStaleLockCheck);
  const auto logEntry = logEntryIn.WithField("trace", trace);

  cldapi::EntryInfoRequest identity;
  identity.Info.CollUUID = collUUID;
  identity.Info.EntryUUID = *entryUUID;
  identity.Info.Version.assign(entry.Version.begin(), entry.Version.end());
  identity.Info.HasBeenCreatedOnServer = "1";
  identity.DriveFSType = entry.Type;
  if (auto handled = HandleOpenFileCompletion(fullPath, userContext, trace, kLockSourcePostFetchPlaceholder, logEntry,
                                              identity);
      !handled) {
    return zx::fail(handled.error().wrap("HandleOpenFileCompletion failed"));
  }
  if (userContext.Trackers->FileEditing.Load(fullPath)) {
    logEntry.Info("[POST_TRANSFER] untracked file is still open, keeping lock until close");
    return {};
  }
  logEntry.Info("[POST_TRANSFER] file is locked by us but not being edited, unlocking");
  return tryUnlockFile(userContext, logEntry,
                       {.FullPath = fullPath,
                        .CollUUID = collUUID,
                        .EntryUUID = *entryUUID,
                        .Trace = trace,
                        .LoggingSource = std::string(kLockSourcePostFetchPlaceholder)});
}

zx::Status queueCheckPin(const std::vector<drivetype::Entry>& entriesTransferred, const std::string& folderPath,
                         std::string_view logPrefix, const zx::log::Entry& logEntry) {
  auto info = placeholder::StandardInfoFromPath(folderPath);
  if (!info) return zx::fail(info.error().wrap(fmt::format("failed to get standard info from path {}", folderPath)));
  switch (info->PinState) {
    case cf::CF_PIN_STATE_UNSPECIFIED:
      return {};
    case cf::CF_PIN_STATE_PINNED:
      for (const auto& entry : entriesTransferred) {
        const std::string child = childPath(folderPath, entry);
        if (auto set = placeholder::SetPinStateFromPath(child, cf::CF_PIN_STATE_PINNED, cf::CF_SET_PIN_FLAG_RECURSE);
            !set) {
          logEntry.WithError(set.error()).WithField("path", child).Error(prefixed(logPrefix, "SetPinStateFromPath failed"));
        }
      }
      return {};
    case cf::CF_PIN_STATE_UNPINNED:
      logEntry.Debug(prefixed(logPrefix, "skipping pin check for child entries in UNPINNED folder"));
      return {};
    case cf::CF_PIN_STATE_EXCLUDED:
    case cf::CF_PIN_STATE_INHERIT:
      logEntry.WithField("pinState", static_cast<int>(info->PinState))
          .Warn(prefixed(logPrefix, "unexpected pin state for folder"));
      return {};
    default:
      return zx::fail(fmt::format("unknown pin state {} for folder {}", static_cast<int>(info->PinState), folderPath));
  }
}

zx::Status postTransferFolder(bool hasWriteAccess, const std::string& folderPath, UserContext& userContext,
                              const std::string& fsType, std::string_view logPrefix, const zx::log::Entry& logEntry) {
  if (fsType != "LINK") userContext.Trackers->UpdateDeletePermissionTracker(folderPath, hasWriteAccess, logEntry);
  if (auto acl = enableOrDeletePreventAddACL(hasWriteAccess, folderPath, logPrefix, userContext, logEntry); !acl) {
    return zx::fail(acl.error().wrap("failed to enableOrDeletePreventAddACL for the folder"));
  }
  return markInSyncIfNoPendingDeletesUnder(userContext, folderPath, logPrefix, logEntry);
}

}  // namespace zx::skyfold::callback
