#include "provider/drive_interface/callback/rename.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/winpath.hpp"
#include "provider/comctl32/task_dialog.hpp"
#include "provider/drive_interface/callback/answers.hpp"
#include "provider/drive_interface/callback/delete.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/names.hpp"
#include "provider/osutil/probes.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::callback {

namespace {

constexpr std::string_view kRenamePrefix = "[CALLBACK_RENAME] ";

}  // namespace

void addRenameAndMoveServices(callbackServices& services) {
  services.handleRename = handleRename;
  services.handleNotifyMove = handleNotifyMove;
  services.handleMoveOutSyncRootScope = handleMoveOutSyncRootScope;
  services.handleMoveCompletion = handleMoveCompletion;
}

zx::Status ackNotifyRenameOrMoveCallback(const cldapi::NotifyRenameOrMoveRequest& request, NTSTATUS completionStatus) {
  if (auto acked = completeRename(request.CbKeys, completionStatus); !acked) {
    return zx::fail(acked.error().wrap("execute ack rename failed"));
  }
  return {};
}

zx::Status removeReplacedTarget(const cldapi::NotifyRenameOrMoveRequest& request, UserContext& userContext,
                                const zx::log::Entry& logEntry) {
  if (request.IsFolder()) return {};
  auto exists = osutil::Exists(request.FullTargetPath);
  if (!exists) return zx::fail(exists.error().wrap("failed to check the rename's target"));
  if (!*exists || (*exists)->is_dir) return {};
  auto target = placeholder::StateAndInfoFromPath(request.FullTargetPath);
  if (!target) return zx::fail(target.error().wrap("failed to read the replaced file"));
  const auto& entry = target->EntryInfo;
  // A plain file, or one not on the server yet, has no entry there to take the name.
  if (!target->IsPlaceholder || entry.Info.HasBeenCreatedOnServer != "1" ||
      entry.Info.EntryUUID == request.EntryInfo.Info.EntryUUID) {
    return {};
  }
  cldapi::RequestContext replaced = request;
  replaced.FullPath = request.FullTargetPath;
  replaced.EntryInfo = entry;
  userContext.DeleteRequestOurOwn.Store(entry.Info.EntryUUID, {});
  if (auto deleted = drivehttp::Delete(userContext.Ctx, replaced, userContext.ZxConfig.DriveDaemonAddr,
                                       userContext.DriveFuncs.CallHTTPDelete);
      !deleted) {
    userContext.DeleteRequestOurOwn.Delete(entry.Info.EntryUUID);
    return zx::fail(deleted.error().wrap("failed to delete the replaced file on the server"));
  }
  logEntry.WithField("replacedPath", request.FullTargetPath).Info("[Callback] replaced file deleted on the server");
  return {};
}

zx::Status handleRename(const cldapi::NotifyRenameOrMoveRequest& request, UserContext& userContext,
                        const zx::log::Entry& logEntry) {
  auto log = logEntry;
  NTSTATUS status = 0;
  zx::Status renamed;
  if (osutil::DoNotUploadFilename(request.FullTargetPath, request.IsFolder(), log)) {
    logEntry.Info("[TEMP] notify rename ");
  } else if (userContext.Trackers->IsWriteBlocked(request.FullPath)) {
    logEntry.Warn("[Callback] blocking rename on write-blocked file");
    status = STATUS_ACCESS_DENIED;
  } else if (request.EntryInfo.Info.HasBeenCreatedOnServer == "1") {
    renamed = removeReplacedTarget(request, userContext, logEntry);
    if (renamed) {
      userContext.RenameRequestOurOwn.Store(request.EntryInfo.Info.EntryUUID, request.FullTargetPath);
      renamed = drivehttp::Rename(userContext.Ctx, request, userContext.ZxConfig.DriveDaemonAddr,
                                  userContext.DriveFuncs.CallHTTPRename);
    }
    if (!renamed) {
      userContext.RenameRequestOurOwn.Delete(request.EntryInfo.Info.EntryUUID);
      logEntry.WithError(renamed.error()).Error(fmt::format("{}http rename failed", kRenamePrefix));
      status = STATUS_UNSUCCESSFUL;
    } else {
      logEntry.Info(fmt::format("{}http rename successful", kRenamePrefix));
    }
  } else {
    logEntry.Info("[HAS_NOT_BEEN_CREATED_ON_SERVER] notify rename ");
    status = STATUS_CLOUD_FILE_NOT_IN_SYNC;
  }

  if (auto acked = ackNotifyRenameOrMoveCallback(request, status); !acked) return acked;
  if (!renamed && zx::utf8::ToLower(renamed.error().message()).find("writerkey=nil") != std::string::npos) {
    if (auto shown = comctl32::ShowTaskDialog(comctl32::DialogType::DialogRenameViewOnlyFolder); !shown) {
      logEntry.WithError(shown.error()).Error("[CALLBACK_RENAME]failed to show view-only rename dialog");
    }
  }
  // A refused rename leaves the item where it was: its records stay with it.
  if (status != 0) return {};
  return moveRecordsToTarget(request, request.EntryInfo, userContext, logEntry);
}

zx::Status moveRecordsToTarget(const cldapi::NotifyRenameOrMoveRequest& request,
                               const cldapi::EntryInfoRequest& entryInfo, UserContext& userContext,
                               const zx::log::Entry& logEntry) {
  if (auto updated = updateCollUUIDToCollRootIfLinkNode(request.FullPath, request.FullTargetPath, entryInfo,
                                                        userContext, logEntry);
      !updated) {
    return updated;
  }
  userContext.Trackers->RenamePathInIconCaches(request.FullPath, request.FullTargetPath, logEntry);
  return {};
}

zx::Status updateCollUUIDToCollRootIfLinkNode(const std::string& sourcePath, const std::string& targetPath,
                                              const cldapi::EntryInfoRequest& entryInfo, UserContext& userContext,
                                              const zx::log::Entry& logEntry) {
  const auto& linked = entryInfo.Info.LinkedCollUUID;
  if (entryInfo.DriveFSType == "LINK") {
    logEntry.Info("[NOTIFY_RENAME_LINK] updating collRootMap");
    userContext.CollUUIDToRoot.Store(linked, targetPath);
    return {};
  }
  if (userContext.CollUUIDToRoot.CompareAndSwap(linked, sourcePath, targetPath)) {
    logEntry.Info("[NOTIFY_RENAME_LINK] updating collRootMap");
  }
  return {};
}

zx::Status handleMoveCompletion(const cldapi::RenameOrMoveCompletionRequest& request, const zx::log::Entry& logEntry) {
  auto scope = placeholder::GetScopeInfoFromPath(request.FullPath);
  if (!scope) return zx::fail(scope.error().wrap("failed to get parent info from path"));
  if (auto updated = placeholder::UpdateMetaDataFromPath(
          request.FullPath, request.EntryInfo, logEntry,
          {placeholder::WithCollUUID(scope->CollUUID), placeholder::WithParentUUID(scope->DirUUID),
           placeholder::WithMaintainerUUID(scope->MaintainerUUID)});
      !updated) {
    return zx::fail(updated.error().wrap("failed to update metadata from path"));
  }
  return {};
}

}  // namespace zx::skyfold::callback
