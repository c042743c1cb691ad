/*
 * Declares the route functions, which all share the signature of HandlerFunc, so that any of them
 * can be given to a GenericHandler. Each reads its fields from the Request, works through the Env
 * and returns a response or a HandlerError; the frame then writes the HTTP answer.
 */
#pragma once

// The handlers of the route table, registered in table order by registerRoutes.

#include "drive/cli/daemon/frame.hpp"

namespace zx::daemon {

// Listings and information.
HandlerResult browseDefaultCollectionHandler(Request& r, Env& env);
// The Request is passed non-const because the first field read parses the body and fills the field
// map.
HandlerResult browseCollectionHandler(Request& r, Env& env);
HandlerResult browseLinkHandler(Request& r, Env& env);
HandlerResult browseDirHandler(Request& r, Env& env);
HandlerResult browseDefaultCollectionPaginatedHandler(Request& r, Env& env);
// Letter case varies among these names and is part of them: a definition spelled differently
// compiles as another function, and the mismatch appears only at link time.
HandlerResult BrowseCollectionPaginatedHandler(Request& r, Env& env);
HandlerResult BrowseLinkPaginatedHandler(Request& r, Env& env);
HandlerResult BrowseDirPaginatedHandler(Request& r, Env& env);
HandlerResult BrowseSnapshotHandler(Request& r, Env& env);
HandlerResult listFileVersionsHandler(Request& r, Env& env);
HandlerResult downloadFileVersionsHandler(Request& r, Env& env);
HandlerResult restoreFileVersionHandler(Request& r, Env& env);
// A jsonResponse is encoded in its constructor, so later changes to the JSON value do not reach
// the answer.
HandlerResult listCollectionsHandler(Request& r, Env& env);
HandlerResult listSharedCollectionsHandler(Request& r, Env& env);
HandlerResult fetchCollectionInfoHandler(Request& r, Env& env);
// Request::Value gives an empty view both for an absent field and for one whose first value is
// empty; Values tells them apart by returning null.
HandlerResult fetchLinkInfoHandler(Request& r, Env& env);
HandlerResult findLinksHandler(Request& r, Env& env);
HandlerResult listLinksHandler(Request& r, Env& env);
HandlerResult fetchFileInfoHandler(Request& r, Env& env);
HandlerResult FetchDownloadFolderInfoHandler(Request& r, Env& env);
HandlerResult listSyncTreeHandler(Request& r, Env& env);
HandlerResult clearSyncTreeHandler(Request& r, Env& env);
HandlerResult listSharesHandler(Request& r, Env& env);
HandlerResult listLocalNodesInfoHandler(Request& r, Env& env);
HandlerResult listRemoteNodesInfoHandler(Request& r, Env& env);
HandlerResult findNodeHandler(Request& r, Env& env);
HandlerResult listTrashCollectionsHandler(Request& r, Env& env);
HandlerResult openDirPathHandler(Request& r, Env& env);
HandlerResult NodePathInfoHandler(Request& r, Env& env);
HandlerResult GetSyncStatusHandler(Request& r, Env& env);

// Collections and shares.
HandlerResult createCollectionHandlerV2(Request& r, Env& env);
// The V1 and V2 forms are separate functions rather than overloads, so the name given at
// registration decides which one a route runs.
HandlerResult createCollectionHandlerV1(Request& r, Env& env);
HandlerResult upgradeCollectionHandler(Request& r, Env& env);
HandlerResult linkCollectionHandler(Request& r, Env& env);
HandlerResult getPendingShares(Request& r, Env& env);
HandlerResult clearSharingJob(Request& r, Env& env);
HandlerResult CanDirBePromotedHandler(Request& r, Env& env);
HandlerResult shareCollHandler(Request& r, Env& env);
HandlerResult shareCollHandlerV2(Request& r, Env& env);
HandlerResult cliShareHandler(Request& r, Env& env);
HandlerResult updateCollPermissionForUsers(Request& r, Env& env);
HandlerResult updateCollExpirationForUsers(Request& r, Env& env);
HandlerResult updateCollExpirationForUsersV2(Request& r, Env& env);

// Devices and users.
HandlerResult stopServingPendingRemovalUser(Request& r, Env& env);
// Bad input is answered with 400 only if RequestError is the outermost error; wrapping it again
// before returning turns it into 500.
HandlerResult deleteDeviceDataHandler(Request& r, Env& env);
HandlerResult getRootPath(Request& r, Env& env);

// File operations and cloud-file jobs.
HandlerResult StartUploadCloudFileJobHandler(Request& r, Env& env);
HandlerResult StartUpdateCloudFileJobHandler(Request& r, Env& env);
HandlerResult TriggerLegacyMigrationHandler(Request& r, Env& env);
// The user store's "not initialized" error may be returned wrapped: it still gives 503 and no
// crash report.
HandlerResult cancelCloudFileJobHandler(Request& r, Env& env);
HandlerResult listActiveCloudFileJobHandler(Request& r, Env& env);
HandlerResult CreateCloudDirHandler(Request& r, Env& env);
HandlerResult GetCloudUsersHandler(Request& r, Env& env);
HandlerResult GetIsCloudLockedHandler(Request& r, Env& env);
HandlerResult createFileHandler(Request& r, Env& env);
HandlerResult CreateDirHandler(Request& r, Env& env);
// A handler that fails on a name clash returns NameConflictInfo, not a plain error; only that adds
// the server's entry to the 409 answer.
HandlerResult RenameHandler(Request& r, Env& env);
HandlerResult moveHandler(Request& r, Env& env);
HandlerResult deleteHandler(Request& r, Env& env);
HandlerResult expungeHandler(Request& r, Env& env);
HandlerResult lockFileHandler(Request& r, Env& env);
HandlerResult unlockFileHandler(Request& r, Env& env);

// Edit sessions, downloads and local sync.
HandlerResult downloadFileHandler(Request& r, Env& env);
HandlerResult watchFileHandler(Request& r, Env& env);
HandlerResult localSyncRuleUpdate(Request& r, Env& env);
HandlerResult localSyncRuleCancel(Request& r, Env& env);
// Handlers can run at the same time for different connections, so state reached through env is
// shared between them.
HandlerResult hasActiveUpdateSyncRuleJob(Request& r, Env& env);
HandlerResult listActiveSyncRuleJob(Request& r, Env& env);
HandlerResult updateMigrationFlag(Request& r, Env& env);
// The single folders that the bulk uploader switches off and the command line switches on.
HandlerResult localSyncStop(Request& r, Env& env);
HandlerResult localSyncStart(Request& r, Env& env);
HandlerResult pauseSyncerHandler(Request& r, Env& env);
HandlerResult resumeSyncerHandler(Request& r, Env& env);
HandlerResult editSessionStart(Request& r, Env& env);
HandlerResult editSessionStatus(Request& r, Env& env);
HandlerResult checkPreReqHandleExe(Request& r, Env& env);
HandlerResult getActiveEditJobs(Request& r, Env& env);
HandlerResult clearEditJobs(Request& r, Env& env);
HandlerResult openFilePathHandler(Request& r, Env& env);
HandlerResult locateHandler(Request& r, Env& env);
// Where the answer is an octetStreamResponse, its reader runs after the handler has returned. It
// must own what it needs, and its failure can no longer change the 200 status.
HandlerResult downloadDriveFileHandler(Request& r, Env& env);
HandlerResult downloadAttachmentHandler(Request& r, Env& env);

// Organisation exports.
HandlerResult startExportHandler(Request& r, Env& env);
HandlerResult cancelExportHandler(Request& r, Env& env);
HandlerResult deleteExportHandler(Request& r, Env& env);
HandlerResult exportProgressHandler(Request& r, Env& env);

// Logs and diagnostics.
HandlerResult getIndexedLogs(Request& r, Env& env);
// An exception that leaves a handler skips the error mapping: the client gets 500 with an empty
// body, and the report is marked fatal.
HandlerResult logStacktrace(Request& r, Env& env);
HandlerResult diagnosticDashboardHandler(Request& r, Env& env);

}  // namespace zx::daemon
