#pragma once

// Renames and moves of placeholders in the sync root: a rename or a move inside the root is
// carried to the drive client before Windows may go on, and refused where the item is
// write-blocked, not on the server yet, or would cross a collection or maintainer boundary; a
// move out of the root counts as a delete. After a move the placeholder takes its new folder's
// scope into its identity.

#include <string>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/uuid.hpp"
#include "platform/cfapi/cfapi.h"
#include "provider/cldapi/requests.hpp"
#include "provider/drive_interface/callback/answers.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::callback {

using platform::cfapi::NTSTATUS;


// The rename, move and move-completion handling of the user's callback handler.
void addRenameAndMoveServices(callbackServices& services);

zx::Status ackNotifyRenameOrMoveCallback(const cldapi::NotifyRenameOrMoveRequest& request, NTSTATUS completionStatus);

zx::Status handleRename(const cldapi::NotifyRenameOrMoveRequest& request, UserContext& userContext,
                        const zx::log::Entry& logEntry);

// A rename or move over an existing file replaces it (MoveFileEx with MOVEFILE_REPLACE_EXISTING),
// and Windows raises nothing for the file that goes: its entry leaves the server here, before
// the item takes its name there. The entry is marked as the provider's own delete, so that the
// server's delete event leaves the path, which then holds the moved item, alone.
zx::Status removeReplacedTarget(const cldapi::NotifyRenameOrMoveRequest& request, UserContext& userContext,
                                const zx::log::Entry& logEntry);

// `targetFolderFullPath` is the folder that is to hold the item.
zx::Status handleNotifyMove(const cldapi::NotifyRenameOrMoveRequest& request, UserContext& userContext,
                            const std::string& targetFolderFullPath, const zx::log::Entry& logEntry);
// Whether the move stays in its collection and maintainer scope.
zx::Result<bool> vetMoveMaintainerScope(const cldapi::NotifyRenameOrMoveRequest& request,
                                        const cldapi::EntryInfoRequest& targetFolderEntryInfo,
                                        const zx::log::Entry& logEntry);
zx::Result<zx::uuid::Bytes> getNewParentUUID(const cldapi::EntryInfoRequest& targetParentEntryInfo);
zx::Status handleMove(const cldapi::NotifyRenameOrMoveRequest& request, UserContext& userContext,
                      const zx::uuid::Bytes& targetFolderUUID, const std::string& userID,
                      const std::string& entityName, const std::string& driveDaemonAddr,
                      const cldapi::EntryInfoRequest& entryInfo, const zx::log::Entry& logEntry);
// Logs the failed move and refuses it; the result is the acknowledgement's.
zx::Status logErrAckNotifyMove(const cldapi::NotifyRenameOrMoveRequest& request, const zx::Error& err,
                               std::string_view msg, const zx::log::Entry& logEntry);

zx::Status handleMoveOutSyncRootScope(const cldapi::NotifyRenameOrMoveRequest& request, UserContext& userContext,
                                      const zx::log::Entry& logEntry);
// Acrobat saving a PDF of the sync root moves it into a temporary file of its sandbox.
bool isAcrobatTempPDFMovePattern(const cldapi::NotifyRenameOrMoveRequest& request);

// Keeps the local root folder of each linked collection at the item's new path.
zx::Status updateCollUUIDToCollRootIfLinkNode(const std::string& sourcePath, const std::string& targetPath,
                                              const cldapi::EntryInfoRequest& entryInfo, UserContext& userContext,
                                              const zx::log::Entry& logEntry);

// After an allowed rename or move: the link-root map and the icon-state caches follow the item.
zx::Status moveRecordsToTarget(const cldapi::NotifyRenameOrMoveRequest& request,
                               const cldapi::EntryInfoRequest& entryInfo, UserContext& userContext,
                               const zx::log::Entry& logEntry);

zx::Status handleMoveCompletion(const cldapi::RenameOrMoveCompletionRequest& request, const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::callback
