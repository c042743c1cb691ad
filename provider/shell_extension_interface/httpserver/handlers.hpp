#pragma once

// The route handlers of the loopback server, by the table of registerHandlers.

#include "provider/shell_extension_interface/httpserver/router.hpp"

namespace zx::skyfold::httpserver {

#define ZX_HTTP_HANDLER(name) \
  httpResult name(net::HttpResponse& w, const Request& r, const UserContextMap& users, const zx::log::Entry& log)

ZX_HTTP_HANDLER(pingHandler);
ZX_HTTP_HANDLER(getPlaceholderInfo);
ZX_HTTP_HANDLER(getPlaceholderStandardInfo);
ZX_HTTP_HANDLER(isPlaceholderHandler);
ZX_HTTP_HANDLER(dehydrateHandler);
ZX_HTTP_HANDLER(enablePopulationOnDemand);
ZX_HTTP_HANDLER(disablePopulationOnDemand);
ZX_HTTP_HANDLER(revertPlaceholderHandler);
ZX_HTTP_HANDLER(restoreHandler);
ZX_HTTP_HANDLER(corruptPlaceholderHandler);
ZX_HTTP_HANDLER(isCloudLockedHandler);
ZX_HTTP_HANDLER(rescanHTTPHandler);
ZX_HTTP_HANDLER(localPathToBrowser);
ZX_HTTP_HANDLER(disconnectSyncRootHandler);
ZX_HTTP_HANDLER(reconnectSyncRootHandler);
ZX_HTTP_HANDLER(shellExtensionHandler);
ZX_HTTP_HANDLER(shellExtensionHandlerLockFile);
ZX_HTTP_HANDLER(shellExtensionHandlerUnlockFile);
ZX_HTTP_HANDLER(listFolderDeleteBlock);
ZX_HTTP_HANDLER(listPendingDeletesHandler);
ZX_HTTP_HANDLER(listWriteBlockedFile);
ZX_HTTP_HANDLER(listEditMapHandler);
ZX_HTTP_HANDLER(listDirStateHandler);
ZX_HTTP_HANDLER(listCollUUIDToSyncRootHandler);
ZX_HTTP_HANDLER(listCacheForIconsHandler);

#undef ZX_HTTP_HANDLER

}  // namespace zx::skyfold::httpserver
