/*
 * Fills the router's table, binding each path to its handler, and holds the handler for /ping.
 * Routes added with register_ get form reading and error replies from the wrapper, while the
 * profiler's go through handleRaw and write their replies themselves. The router's mode decides
 * how far registration runs.
 */
#include "common/net/profiling.hpp"
#include "provider/shell_extension_interface/httpserver/export_logs.hpp"
#include "provider/shell_extension_interface/httpserver/handlers.hpp"

namespace zx::skyfold::httpserver {

// It touches neither users nor disk, so it can run on the connection's own thread without holding
// that up.
httpResult pingHandler(net::HttpResponse& w, const Request&, const UserContextMap&, const zx::log::Entry&) {
  w.body = "pong";
  return ok();
}

void registerHandlers(Router& router) {
  const std::string put = "PUT";
  // The shell extension finds the provider by it: it answers whatever else keeps the server busy.
  router.register_("/ping", pingHandler, put, true);
  router.register_("/shellextension/placeholder/info/get", shellExtensionHandler, put);
  router.register_("/shellextension/placeholder/file/lock", shellExtensionHandlerLockFile, put);
  router.register_("/shellextension/placeholder/file/unlock", shellExtensionHandlerUnlockFile, put);
  // The middleware's Origin rule names this path and the next one literally; renaming either here
  // means changing it there too.
  router.register_("/placeholder/info", getPlaceholderInfo, put);
  router.register_("/placeholder/standard_info", getPlaceholderStandardInfo, put);
  router.register_("/is_placeholder", isPlaceholderHandler, put);
  router.register_("/placeholder/dehydrate", dehydrateHandler, put);
  router.register_("/placeholder/enable_population_on_demand", enablePopulationOnDemand, put);
  router.register_("/placeholder/disable_population_on_demand", disablePopulationOnDemand, put);
  router.register_("/placeholder/revert", revertPlaceholderHandler, put);
  router.register_("/placeholder/restore", restoreHandler, put);
  router.register_("/user/is_cloud_locked", isCloudLockedHandler, put);
  router.register_("/user/rescan", rescanHTTPHandler, put);
  router.register_("/browse", localPathToBrowser, put);
  router.register_("/sync_root/disconnect", disconnectSyncRootHandler, put);
  router.register_("/sync_root/reconnect", reconnectSyncRootHandler, put);
  router.register_("/list/folder/delete_block", listFolderDeleteBlock, put);
  router.register_("/list/pending_deletes", listPendingDeletesHandler, put);
  router.register_("/list/write_blocked", listWriteBlockedFile, put);
  router.register_("/list/file/editing", listEditMapHandler, put);
  router.register_("/list/dir/transferred_state", listDirStateHandler, put);
  router.register_("/list/colluuid_to_syncrootpath", listCollUUIDToSyncRootHandler, put);
  router.register_("/list/cache_for_icons", listCacheForIconsHandler, put);
  // The mode is bound into the handler when the route is made, since a handler is not given the
  // router.
  router.register_("/user/export-logs", exportUserLogsRoute(router.mode()), "GET");
  // A production provider offers neither the test aid nor the profiler.
  if (router.prod()) return;
  // Whatever is registered below this point is absent in prod, where such a path gets the server's
  // 404.
  router.register_("/placeholder/corrupt", corruptPlaceholderHandler, put);
  for (auto& [route, handler] : net::ProfilingRoutes()) {
    // Paths match exactly, so the index needs a second entry to answer without its trailing slash.
    // The handler is copied here and moved only on the next line; the two calls can't change
    // places.
    if (route == net::kProfilingIndex) router.handleRaw("/debug/pprof", handler);
    router.handleRaw(route, std::move(handler));
  }
}

}  // namespace zx::skyfold::httpserver
