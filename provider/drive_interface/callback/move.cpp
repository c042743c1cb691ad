/*
 * Answers the notification Windows sends before an item is moved, either to another folder of the
 * sync root or out of it. Inside the root, handleNotifyMove checks the write block, the target's
 * identity and the scope, then handleMove has the server move the item before Windows may do so.
 * Outside it, handleMoveOutSyncRootScope tells recycling and temp-file swaps from a real
 * departure, which is queued as a delete. Each path acknowledges the request once, and dialogs
 * come after that, so the file operation does not wait for them.
 */
#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/winpath.hpp"
#include "provider/comctl32/task_dialog.hpp"
#include "provider/drive_interface/callback/delete.hpp"
#include "provider/drive_interface/callback/rename.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/names.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::callback {

namespace {

constexpr std::string_view kMoveOutTag = "[handleMoveOutSyncRootScope]";

// A dialog that cannot be shown is just logged: by then the request has been answered, and the
// outcome of the move no longer depends on it.
void showDialog(comctl32::DialogType type, std::string_view failureRecord, const zx::log::Entry& logEntry) {
  if (auto shown = comctl32::ShowTaskDialog(type); !shown) logEntry.WithError(shown.error()).Error(std::string(failureRecord));
}

}  // namespace

// The returned status is mostly that of the acknowledgement, not of the move: a refusal that
// reached Windows counts as handled. After a completed move it is the status of moving the local
// records.
zx::Status handleNotifyMove(const cldapi::NotifyRenameOrMoveRequest& request, UserContext& userContext,
                            const std::string& targetFolderFullPath, const zx::log::Entry& logEntry) {
  if (userContext.Trackers->IsWriteBlocked(request.FullPath)) {
    logEntry.Warn("[Callback] blocking move on write-blocked file");
    return ackNotifyRenameOrMoveCallback(request, STATUS_ACCESS_DENIED);
  }
  auto target = placeholder::EntryInfoFromPath(targetFolderFullPath);
  if (!target) return logErrAckNotifyMove(request, target.error(), "failed to get target parent entry info", logEntry);
  // Three outcomes: an error answers "unsuccessful", false answers "invalid request" and explains
  // itself in a dialog, true goes on.
  auto inScope = vetMoveMaintainerScope(request, *target, logEntry);
  if (!inScope) return logErrAckNotifyMove(request, inScope.error(), "vet move in scope failed", logEntry);
  if (!*inScope) {
    if (auto acked = ackNotifyRenameOrMoveCallback(request, STATUS_CLOUD_FILE_INVALID_REQUEST); !acked) return acked;
    showDialog(comctl32::DialogType::DialogCrossBoundaryMove, "[CALLBACK] failed to show dialog", logEntry);
    return {};
  }
  auto newParent = getNewParentUUID(*target);
  if (!newParent) return logErrAckNotifyMove(request, newParent.error(), "failed to get target parent uuid", logEntry);
  const std::string entityName = zx::winpath::base(request.FullPath);

  // The server can move an item only if it knows both the item and the new parent. The flag is
  // text, and anything but "1", an empty value included, counts as not created; either case ends
  // in the "not in sync" answer below.
  if (request.EntryInfo.Info.HasBeenCreatedOnServer != "1") {
    logEntry.Error("[CALLBACK] source file has not been created on server");
  } else if (target->Info.HasBeenCreatedOnServer != "1") {
    logEntry.Error("[CALLBACK] target folder has not been created on server");
  } else {
    return handleMove(request, userContext, *newParent, userContext.UserInfo->UserID, entityName,
                      userContext.ZxConfig.DriveDaemonAddr, request.EntryInfo, logEntry);
  }
  return ackNotifyRenameOrMoveCallback(request, STATUS_CLOUD_FILE_NOT_IN_SYNC);
}

// Decides whether the item may go into the target folder: false is a refusal, an error means the
// target is no folder type known here. For a link, what counts is the collection it points to, not
// the one it lies in: an item of collection A may enter a link that sits in B but leads to A.
// Maintainers are compared for plain directories alone.
zx::Result<bool> vetMoveMaintainerScope(const cldapi::NotifyRenameOrMoveRequest& request,
                                        const cldapi::EntryInfoRequest& targetFolderEntryInfo,
                                        const zx::log::Entry& logEntry) {
  const auto& item = request.EntryInfo.Info;
  const auto& target = targetFolderEntryInfo.Info;
  logEntry.WithField("maintainerUUID", zx::uuid::format(item.MaintainerUUID))
      .WithField("targetParentMaintainerUUID", zx::uuid::format(target.MaintainerUUID))
      .WithField("targetParentCollUUID", zx::uuid::format(target.CollUUID))
      .WithField("targetParentLinkedCollUUID", zx::uuid::format(target.LinkedCollUUID))
      .Debug("[Callback]");
  if (targetFolderEntryInfo.DriveFSType == "LINK") {
    if (item.CollUUID == target.LinkedCollUUID) {
      logEntry.Debug("[Callback] target folder is a link and in the same collection scope");
      return true;
    }
    logEntry.Info("[Callback] target folder is a link and not in the same collection scope");
    return false;
  }
  if (targetFolderEntryInfo.DriveFSType == "DIR") {
    // Both must match for a directory. Collection is checked first, so when both differ the log
    // names the collection.
    if (item.CollUUID != target.CollUUID) {
      logEntry.Info("[Callback] target folder is a directory and not in the same collection scope");
      return false;
    }
    if (item.MaintainerUUID != target.MaintainerUUID) {
      logEntry.Info("[Callback] target folder is a directory and not in the same maintainer scope");
      return false;
    }
    logEntry.Debug("[Callback] target folder is a dir in the same collection and maintainer scope");
    return true;
  }
  return zx::fail("target folder is not a link or a directory");
}

// The parent to name to the server. Content seen under a link belongs to the root folder of the
// linked collection, so the link's own EntryUUID would be the wrong parent.
zx::Result<zx::uuid::Bytes> getNewParentUUID(const cldapi::EntryInfoRequest& targetParentEntryInfo) {
  if (targetParentEntryInfo.DriveFSType != "LINK") return targetParentEntryInfo.Info.EntryUUID;
  // A link without a root UUID fails here, before the server is sent an empty parent.
  if (targetParentEntryInfo.Info.RootDirUUID == zx::uuid::Bytes{}) {
    return zx::fail("no access to true root of the collection");
  }
  return targetParentEntryInfo.Info.RootDirUUID;
}

// The order matters: clear what the move would replace, note the move as our own, move on the
// server, let Windows proceed, then carry the local records over. A failure before the server has
// moved the item refuses the move, so the item stays at its source.
zx::Status handleMove(const cldapi::NotifyRenameOrMoveRequest& request, UserContext& userContext,
                      const zx::uuid::Bytes& targetFolderUUID, const std::string& userID,
                      const std::string& entityName, const std::string& driveDaemonAddr,
                      const cldapi::EntryInfoRequest& entryInfo, const zx::log::Entry& logEntry) {
  logEntry.Info("[Callback] processing move request");
  if (auto replaced = removeReplacedTarget(request, userContext, logEntry); !replaced) {
    return logErrAckNotifyMove(request, replaced.error(), "failed to http move", logEntry);
  }
  // Stored before the call, so the note is in place by the time the server acts. A failed call
  // takes it back, or a target path that was never reached would stay on record for this entry.
  userContext.RenameRequestOurOwn.Store(entryInfo.Info.EntryUUID, request.FullTargetPath);
  if (auto moved = drivehttp::Move(userContext.Ctx, targetFolderUUID, entityName, entryInfo, userID, driveDaemonAddr,
                                   userContext.DriveFuncs.CallHTTPMove);
      !moved) {
    userContext.RenameRequestOurOwn.Delete(entryInfo.Info.EntryUUID);
    return logErrAckNotifyMove(request, moved.error(), "failed to http move", logEntry);
  }
  logEntry.Info("[Callback] completed move request");
  // Windows goes ahead only after the server has accepted. If this answer fails, the records keep
  // the source path, as the item may not have left it.
  if (auto acked = ackNotifyRenameOrMoveCallback(request, 0); !acked) return acked;
  return moveRecordsToTarget(request, entryInfo, userContext, logEntry);
}

// Turns a failure into a refusal. The error itself goes to the log; the caller gets the status of
// the acknowledgement instead.
zx::Status logErrAckNotifyMove(const cldapi::NotifyRenameOrMoveRequest& request, const zx::Error& err,
                               std::string_view msg, const zx::log::Entry& logEntry) {
  logEntry.WithError(err).Error(fmt::format("[Callback] {}", msg));
  return ackNotifyRenameOrMoveCallback(request, STATUS_CLOUD_FILE_UNSUCCESSFUL);
}

// The order of the cases decides: recycling is let through even for a cloud-locked user, the lock
// then stops everything else, and a temp-file swap must be caught before the delete at the end.
zx::Status handleMoveOutSyncRootScope(const cldapi::NotifyRenameOrMoveRequest& request, UserContext& userContext,
                                      const zx::log::Entry& logEntry) {
  auto record = [&](std::string_view message) { return fmt::format("{}{}", kMoveOutTag, message); };
  // Lower-cased because the folder is usually spelled "$Recycle.Bin". Nothing is queued for
  // deletion on this path.
  if (zx::utf8::ToLower(request.FullTargetPath).find("$recycle.bin") != std::string::npos) {
    logEntry.Debug(record("completed move request"));
    return ackNotifyRenameOrMoveCallback(request, 0);
  }
  if (userContext.IsCloudLocked()) {
    logEntry.Info(record("user is cloud locked, reject moving out of sync root scope"));
    if (auto acked = ackNotifyRenameOrMoveCallback(request, STATUS_CLOUD_FILE_INVALID_REQUEST); !acked) return acked;
    showDialog(comctl32::DialogType::DialogMoveOutOfZembrixLockOn, record(" failed to show dialog"), logEntry);
    return {};
  }
  // Here the PDF leaves as part of a save and is not being given up. Without this branch it would
  // be queued for deletion like any other item that leaves.
  if (isAcrobatTempPDFMovePattern(request)) {
    logEntry.Info(record("routing Acrobat temp-file move to rename temp completion"));
    if (auto acked = ackNotifyRenameOrMoveCallback(request, 0); !acked) return acked;
    cldapi::RenameOrMoveCompletionRequest completion;
    // Copies just the shared request part. The paths are set afterwards so that they describe the
    // finished move: FullPath is where the file is now, SourcePath where it came from.
    static_cast<cldapi::RequestContext&>(completion) = request;
    completion.FullPath = request.FullTargetPath;
    completion.SourcePath = request.FullPath;
    // Windows has already been told to proceed, so a failure here can be reported to the caller
    // but no longer stops the move.
    if (auto done = userContext.CompleteTempFileSwap(completion, logEntry); !done) {
      return zx::fail(done.error().wrap("failed to handle rename temp completion for Acrobat temp-file move"));
    }
    return {};
  }
  // Leaving the sync root is a delete of the item; the drive client's answer decides. Only a
  // move that Windows was allowed to make: one whose answer failed leaves the item in place, and
  // deleting it on the server would lose what it holds there.
  if (auto acked = ackNotifyRenameOrMoveCallback(request, 0); !acked) return acked;
  (void)userContext.ToDeleteDebouncer.send(static_cast<const cldapi::RequestContext&>(request), userContext.Ctx);
  logEntry.Debug(record("completed move request"));
  // Skips the warning alone; the delete has already been handed to the debouncer.
  if (osutil::IsUnderLocalAppDataTemp(request.FullTargetPath)) {
    logEntry.Debug(record("suppressing move-out warning for local temp target"));
    return {};
  }
  showDialog(comctl32::DialogType::DialogMoveOutOfZembrixLockOff, record(" failed to show dialog"), logEntry);
  return {};
}

// All conditions must hold, since a wrong match would skip the delete of an item that really left:
// a PDF file, moved to a .tmp name in the sandbox folder under the user's local temp, by one of
// two known programs.
bool isAcrobatTempPDFMovePattern(const cldapi::NotifyRenameOrMoveRequest& request) {
  if (request.EntryInfo.DriveFSType != "FILE") return false;
  if (zx::utf8::ToLower(zx::winpath::ext(request.FullPath)) != ".pdf") return false;
  if (zx::utf8::ToLower(zx::winpath::ext(request.FullTargetPath)) != ".tmp") return false;
  if (!osutil::IsUnderLocalAppDataTemp(request.FullTargetPath)) return false;
  const std::string target = osutil::NormalizeWindowsPath(request.FullTargetPath);
  // The backslashes on both sides make this match a whole folder name, not part of one. The text
  // is lower case, so the match relies on the normalized form of the path.
  if (target.find("\\acrobat_sbx\\") == std::string::npos) return false;
  // Compares the file name alone, so the folder the program is installed in does not matter.
  const std::string image = zx::utf8::ToLower(zx::winpath::base(request.ProcessInfo.ImagePath));
  return image == "acrobat.exe" || image == "acrord32.exe";
}

}  // namespace zx::skyfold::callback
