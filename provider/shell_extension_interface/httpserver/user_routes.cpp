#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/drive_interface/rescan/rescan.hpp"
#include "provider/logging/trace.hpp"
#include "provider/shell_extension_interface/httpserver/form.hpp"
#include "provider/shell_extension_interface/httpserver/handlers.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"

namespace zx::skyfold::httpserver {

httpResult isCloudLockedHandler(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                                const zx::log::Entry&) {
  auto user = extractUserContext(r, users);
  if (!user) return failed(400, user.error());
  if (auto written = writeResponse(w, httptype::IsCloudLockedResponse{(*user)->IsCloudLocked()}); !written)
    return failed(500, written.error().wrap("failed to write cloud lock response"));
  return ok();
}

// Held open until the rescan has ended; a second one for the user waits for the first.
httpResult rescanHTTPHandler(net::HttpResponse&, const Request& r, const UserContextMap& users, const zx::log::Entry&) {
  auto user = extractUserContext(r, users);
  if (!user) return failed(400, user.error().wrap("failed to extract user context"));
  auto trace = logging::RandomString();
  if (!trace) return failed(500, zx::Error("failed to generate rescan trace"));
  (*user)->LogEntry.WithField("userID", (*user)->UserInfo->UserID)
      .Info("[HTTP] Received rescan request, starting rescan process");
  if (auto rescanned = rescan::RunWithMutex(*user, *trace, (*user)->LogEntry); !rescanned)
    return failed(500, rescanned.error().wrap("rescan failed"));
  return ok();
}

httpResult localPathToBrowser(net::HttpResponse&, const Request& r, const UserContextMap& users,
                              const zx::log::Entry&) {
  auto target = extractUserAndPath(r, users);
  if (!target) return failed(400, target.error());
  const auto& [user, path] = *target;
  if (auto opened = placeholder::LocalPathToBrowser(path, *user, user->LogEntry.WithField("path", path));
      !opened)
    return failed(500, opened.error().wrap("failed to open browser to path"));
  return ok();
}

httpResult disconnectSyncRootHandler(net::HttpResponse&, const Request& r, const UserContextMap& users,
                                     const zx::log::Entry&) {
  auto user = extractUserContext(r, users);
  if (!user) return failed(400, user.error());
  auto trace = logging::RandomTrace(logging::TracePrefixHTTP);
  if (!trace) return failed(500, zx::Error("failed to generate random trace"));
  if (auto done = (*user)->SyncRootDisconnect(*trace, (*user)->LogEntry); !done)
    return failed(500, done.error().wrap("failed to disconnect sync root"));
  return ok();
}

httpResult reconnectSyncRootHandler(net::HttpResponse&, const Request& r, const UserContextMap& users,
                                    const zx::log::Entry&) {
  auto user = extractUserContext(r, users);
  if (!user) return failed(400, user.error());
  const zx::log::Entry log = (*user)->LogEntry.WithField("operation", "reconnectSyncRootHandler");
  auto trace = logging::RandomTrace(logging::TracePrefixHTTP);
  if (!trace) return failed(500, zx::Error("failed to generate random trace"));
  if (auto done = (*user)->SyncRootReconnect(*trace, log); !done)
    return failed(500, done.error().wrap("failed to reconnect sync root"));
  return ok();
}

}  // namespace zx::skyfold::httpserver
