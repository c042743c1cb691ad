/*
 * Fills the loopback server's router with its route table. Most endpoints go through
 * registerHandler, which wraps a handler function and the shared Env in a GenericHandler for PUT
 * and OPTIONS. The API viewer and the ping bypass it and are registered as inline handlers, and
 * the two WebSockets are set up by their own functions, whose upgrade objects go back to the
 * caller. The daemon's mode decides whether the profiling and test routes are added.
 */
#include "drive/cli/daemon/routes.hpp"

#include "common/net/http_server.hpp"
#include "common/net/profiling.hpp"
#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/stream_blocks.hpp"
#include "drive/cli/daemon/subscribe_all.hpp"
#include "drive/docs/docs.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::daemon {
namespace {

// Both WebSockets ping this often and give a client this long to answer.
constexpr std::chrono::milliseconds kWsPingPeriod{1500};
// Twice the ping period, so a second ping is due before the first answer is late: with a ping at 0
// ms and the next at 1500 ms, the first has until 3000 ms.
constexpr std::chrono::milliseconds kWsPongWait{3000};

net::HttpResponse pingHandler(const net::HttpRequest&) { return net::HttpResponse::Text(200, "pong"); }

// Shared by the bare "/swagger" and by unknown pages below "/swagger/", so both give the same
// answer.
net::HttpResponse notFound() { return net::HttpResponse::Text(404, "404 page not found\n"); }

// The API description viewer below "/swagger/": the page, the document, and the bare prefix
// sent on to the page.
net::HttpResponse swagger(const net::HttpRequest& req, const std::string& host) {
  // The route is registered for every method, so the method has to be refused here. This comes
  // before the path checks: a POST to an unknown page gets 405, not 404.
  if (req.method != "GET") return net::HttpResponse::Text(405, "Method not allowed");
  if (req.path == "/swagger/") {
    // The Location has no host, so a browser stays on the address it used to reach the daemon. The
    // body is left empty.
    net::HttpResponse res{301, {}, {}, {}};
    res.headers.set("Location", "/swagger/index.html");
    return res;
  }
  if (req.path == "/swagger/index.html") {
    net::HttpResponse res{200, {}, std::string(docs::IndexHTML()), {}};
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    return res;
  }
  if (req.path == "/swagger/doc.json") {
    // Produced for each request, with the host fixed when the routes were registered and not the
    // Host header that the client sent.
    net::HttpResponse res{200, {}, docs::ReadDoc(host), {}};
    res.headers.set("Content-Type", "application/json; charset=utf-8");
    return res;
  }
  return notFound();
}

}  // namespace

// The lambda holds the GenericHandler by shared_ptr, so the copies given to the router for the two
// methods use the same handler object, and it lives as long as the last of them. fn is moved into
// it and cannot be used here afterwards.
void registerHandler(const std::string& endpoint, net::HttpServer& router, Env& env, HandlerFunc fn) {
  auto handler = std::make_shared<GenericHandler>(std::move(fn), env);
  auto serve = [handler](const net::HttpRequest& req) { return handler->ServeHTTP(req); };
  router.Handle("PUT", endpoint, serve);
  // Browsers send OPTIONS as a preflight before a cross-origin PUT, so without this line the web
  // application's calls could fail before their PUT is sent. The same handler receives both
  // methods and has to tell them apart.
  router.Handle("OPTIONS", endpoint, serve);
}

// Takes over the caller's references to connMap and pipe, but only borrows router and env. Env's
// configuration is read during the call, for the web application's address and for the mode, so a
// later change of either does not alter what was registered.
std::vector<std::shared_ptr<net::WsUpgrade>> registerRoutes(net::HttpServer& router, Env& env,
                                                            const std::string& daemonAddress,
                                                            std::shared_ptr<ConnMap> connMap,
                                                            std::shared_ptr<asyncjob::NotificationPipe> pipe) {
  // Pages the daemon holds, so answered on the connection's own thread.
  router.Handle(
      "*", "/swagger/*",
      [host = daemonAddress](const net::HttpRequest& req) {
        // "/swagger" without its slash is not below the prefix.
        return req.path == "/swagger" ? notFound() : swagger(req, host);
      },
      {.inline_handler = true});

  // A WebSocket may come only from the local web application (and the provider, which names
  // it as its origin).
  const std::string webApp = env.Config().LocalWebAddress();
  std::vector<std::shared_ptr<net::WsUpgrade>> upgrades;
  // Both pointers are moved into this route and are null below this line; anything added later
  // that needs the pipe or the connection map has to take its copy before it. The upgrade made
  // here is the first in the returned vector, that of the block stream the second.
  upgrades.push_back(ServeSubscribeAll(router, std::move(connMap), std::move(pipe), webApp, kWsPingPeriod, kWsPongWait));
  upgrades.push_back(ServeStreamBlocks(router, env.UserStore(), webApp, kWsPingPeriod, kWsPongWait));

  // The routes of the table, each with registerHandler, in table order.
  registerHandler("/browse/drive", router, env, browseDefaultCollectionHandler);
  registerHandler("/browse/collection", router, env, browseCollectionHandler);
  registerHandler("/browse/link", router, env, browseLinkHandler);
  registerHandler("/browse/dir", router, env, browseDirHandler);
  // Registration is for the exact path, so "/browse/drive" does not answer for this longer one;
  // each paginated variant needs a line and a handler of its own.
  registerHandler("/browse/drive/paginated", router, env, browseDefaultCollectionPaginatedHandler);
  registerHandler("/browse/collection/paginated", router, env, BrowseCollectionPaginatedHandler);
  registerHandler("/browse/link/paginated", router, env, BrowseLinkPaginatedHandler);
  registerHandler("/browse/dir/paginated", router, env, BrowseDirPaginatedHandler);
  registerHandler("/browse/snapshot", router, env, BrowseSnapshotHandler);
  registerHandler("/file/versions", router, env, listFileVersionsHandler);
  registerHandler("/download/version", router, env, downloadFileVersionsHandler);
  registerHandler("/restore/version", router, env, restoreFileVersionHandler);
  registerHandler("/collection/list", router, env, listCollectionsHandler);
  registerHandler("/collections/shared/list", router, env, listSharedCollectionsHandler);
  registerHandler("/pending/device_removal", router, env, stopServingPendingRemovalUser);
  registerHandler("/collection/info", router, env, fetchCollectionInfoHandler);
  registerHandler("/link/info", router, env, fetchLinkInfoHandler);
  registerHandler("/link/find", router, env, findLinksHandler);
  registerHandler("/links/list", router, env, listLinksHandler);
  registerHandler("/file/info", router, env, fetchFileInfoHandler);
  registerHandler("/download_folder/info", router, env, FetchDownloadFolderInfoHandler);
  // The capital T belongs to the path, since URL paths are case-sensitive; the same holds for
  // "isActive", "migrationF" and "handleExe" further down.
  registerHandler("/syncTree/list", router, env, listSyncTreeHandler);
  registerHandler("/syncTree/clear", router, env, clearSyncTreeHandler);
  registerHandler("/shared/list", router, env, listSharesHandler);
  registerHandler("/nodes/info", router, env, listLocalNodesInfoHandler);
  registerHandler("/nodes/remote_info", router, env, listRemoteNodesInfoHandler);
  registerHandler("/local/node/find", router, env, findNodeHandler);
  registerHandler("/collections/trash/list", router, env, listTrashCollectionsHandler);
  registerHandler("/rootdir", router, env, openDirPathHandler);
  registerHandler("/node/path_info", router, env, NodePathInfoHandler);
  registerHandler("/get/sync_status/dir", router, env, GetSyncStatusHandler);
  registerHandler("/logs/get", router, env, getIndexedLogs);
  registerHandler("/collection/create/v2", router, env, createCollectionHandlerV2);
  // The path without a suffix is bound to the V1 handler, so a caller that leaves out "/v2" gets
  // the older behaviour and not the newest.
  registerHandler("/collection/create", router, env, createCollectionHandlerV1);
  registerHandler("/collection/upgrade", router, env, upgradeCollectionHandler);
  registerHandler("/collections/shared/add", router, env, linkCollectionHandler);
  registerHandler("/promote/dir", router, env, makeShareableDirHandler);
  registerHandler("/share/coll", router, env, shareCollHandler);
  registerHandler("/share/respond", router, env, respondShareHandler);
  registerHandler("/coll/permission/update", router, env, updateCollPermissionForUsers);
  registerHandler("/coll/permission/expiration/update", router, env, updateCollExpirationForUsers);
  registerHandler("/share/coll/invitee", router, env, shareCollInviteeHandler);
  registerHandler("/share/pending/status", router, env, getPendingShares);
  registerHandler("/share/pending/clear", router, env, clearSharingJob);
  registerHandler("/promote/dir/precheck", router, env, CanDirBePromotedHandler);
  // This route and the two "/v2" permission routes below have handlers separate from those of
  // their unsuffixed namesakes above. A change to one handler therefore does not carry over to the
  // other path by itself, and both stay reachable.
  registerHandler("/share/coll/v2", router, env, shareCollHandlerV2);
  registerHandler("/coll/permission/update/v2", router, env, updateCollPermissionForUsersV2);
  registerHandler("/coll/permission/expiration/update/v2", router, env, updateCollExpirationForUsersV2);
  // Like "/share/coll/v2", this answers 200 once the job is queued; the job's outcome, with the
  // caller's request_id, is pushed to "ASYNCJOB" subscribers.
  registerHandler("/cli/share", router, env, cliShareHandler);
  registerHandler("/upload/cloud/file/start", router, env, StartUploadCloudFileJobHandler);
  registerHandler("/update/cloud/file/start", router, env, StartUpdateCloudFileJobHandler);
  registerHandler("/update/cloud/migrate", router, env, TriggerLegacyMigrationHandler);
  registerHandler("/cloud/file/cancel", router, env, cancelCloudFileJobHandler);
  registerHandler("/cloud/file/status", router, env, listActiveCloudFileJobHandler);
  registerHandler("/create/cloud/dir", router, env, CreateCloudDirHandler);
  registerHandler("/get/cloud/users", router, env, GetCloudUsersHandler);
  registerHandler("/get/cloud/locked/status", router, env, GetIsCloudLockedHandler);
  // Easily confused with "/download/file" further down: this path runs downloadFileHandler, that
  // one downloadDriveFileHandler.
  registerHandler("/browse/file", router, env, downloadFileHandler);
  registerHandler("/create/file", router, env, createFileHandler);
  registerHandler("/create/dir", router, env, CreateDirHandler);
  registerHandler("/rename", router, env, RenameHandler);
  registerHandler("/move", router, env, moveHandler);
  registerHandler("/delete", router, env, deleteHandler);
  registerHandler("/expunge", router, env, expungeHandler);
  registerHandler("/lock", router, env, lockFileHandler);
  registerHandler("/unlock", router, env, unlockFileHandler);
  registerHandler("/watch_file", router, env, watchFileHandler);
  registerHandler("/export/start", router, env, startExportHandler);
  registerHandler("/export/cancel", router, env, cancelExportHandler);
  registerHandler("/export/delete", router, env, deleteExportHandler);
  registerHandler("/export/progress", router, env, exportProgressHandler);
  registerHandler("/local/sync/update", router, env, localSyncRuleUpdate);
  registerHandler("/local/sync/cancel", router, env, localSyncRuleCancel);
  registerHandler("/local/sync/isActive", router, env, hasActiveUpdateSyncRuleJob);
  registerHandler("/local/sync/list", router, env, listActiveSyncRuleJob);
  registerHandler("/local/sync/update/migrationF", router, env, updateMigrationFlag);
  registerHandler("/local/sync/stop", router, env, localSyncStop);
  registerHandler("/local/sync/start", router, env, localSyncStart);
  registerHandler("/syncer/pause", router, env, pauseSyncerHandler);
  registerHandler("/syncer/resume", router, env, resumeSyncerHandler);
  registerHandler("/edit/session/start", router, env, editSessionStart);
  registerHandler("/edit/session/status", router, env, editSessionStatus);
  registerHandler("/edit/prerequisite/handleExe", router, env, checkPreReqHandleExe);
  registerHandler("/edit/session/list", router, env, getActiveEditJobs);
  registerHandler("/edit/session/clear", router, env, clearEditJobs);
  registerHandler("/file/open", router, env, openFilePathHandler);
  registerHandler("/locate", router, env, locateHandler);
  registerHandler("/download/file", router, env, downloadDriveFileHandler);
  registerHandler("/download/attachment", router, env, downloadAttachmentHandler);
  registerHandler("/delete/device/data", router, env, deleteDeviceDataHandler);
  registerHandler("/root_path", router, env, getRootPath);
  // This route and the next stand outside the mode check below, so a production daemon has them
  // too.
  registerHandler("/log/stacktrace", router, env, logStacktrace);
  registerHandler("/diagnostics/files", router, env, diagnosticDashboardHandler);

  // Only the exact string "prod" counts as production; with any other mode the extra routes are
  // added. Run makes the same comparison before it takes program paths from the environment.
  const bool prod = env.Config().Mode().ZembrixMode() == "prod";
  // Neither the profiler nor the test routes are for a production daemon.
  if (!prod) {
    // In production these calls are skipped altogether, so the extra paths are not in the router
    // at all, instead of being there and refusing.
    net::registerProfiling(router);
    registerTestRoutes(router, env);
  }
  // Answered on the connection's own thread: whatever load waits for the handler threads, the
  // daemon still says it is there.
  router.Handle("GET", "/ping", pingHandler, {.inline_handler = true});
  // registerHandler would have added OPTIONS by itself, but it offers neither GET nor the inline
  // option, so the ping names both methods here. Its handler ignores the request and uses no Env,
  // so it depends on no user or store.
  router.Handle("OPTIONS", "/ping", pingHandler, {.inline_handler = true});
  // Nothing in this function keeps the upgrades, so the caller has to hold on to them to be able
  // to stop the sockets at shutdown.
  return upgrades;
}

}  // namespace zx::daemon
