/*
 * Admits, upgrades and prepares the daemon's loopback WebSocket connections. registerWebSocket
 * builds one admission check from the route's own check followed by upgradeToWS, and uses it both
 * for real upgrades and for plain HTTP requests on the same path. A connection that passes gets
 * its write time-out and pong handler before it is handed to the route's serve function.
 */
#include "drive/cli/daemon/ws.hpp"

#include <fmt/format.h>

#include "common/net/http_server.hpp"
#include "common/utf8.hpp"

namespace zx::daemon {

std::shared_ptr<connWithContext> NewConnWithContext(std::shared_ptr<net::WsConnection> conn,
                                                    std::vector<std::string> events, std::string userID) {
  return std::make_shared<connWithContext>(std::move(conn), util::NewCancelCtx(Context::background()),
                                           std::move(events), std::move(userID));
}

logging::Entry logErr(const std::optional<Error>& err) {
  auto entry = logging::UserField("");
  if (err) entry = entry.WithError(*err);
  return entry;
}

std::string_view headerValue(const net::WsRequestInfo& request, std::string_view name) {
  for (const auto& [n, v] : request.headers) {
    // The returned view points into the request and must not outlive it.
    if (utf8::ToLower(n) == utf8::ToLower(name)) return v;
  }
  return {};
}

net::WsAdmission upgradeToWS(const net::WsRequestInfo& request, std::string_view allowedOrigin) {
  auto origin = headerValue(request, "Origin");
  // The test for an empty Origin stands on its own, so a request without the header is refused
  // whatever allowedOrigin holds.
  if (origin.empty() || utf8::ToLower(origin) != utf8::ToLower(allowedOrigin)) {
    return net::WsAdmission(403, "Forbidden\n");
  }
  if (request.method != "GET") return net::WsAdmission(405, "Method Not Allowed\n");
  return 0;
}

std::shared_ptr<net::WsUpgrade> registerWebSocket(net::HttpServer& router, const std::string& path,
                                                  std::string allowedOrigin, std::chrono::milliseconds pongWait,
                                                  WsPreCheck check, WsServe serve,
                                                  const net::WsServerOptions& options) {
  // The route's check runs first, so its refusal wins: a request that fails it and also has a
  // wrong Origin gets the route's status, not 403. The captures are copies because both handlers
  // below outlive this call.
  auto admit = [check, allowedOrigin](const net::WsRequestInfo& info) -> net::WsAdmission {
    if (auto own = check(info); own.status != 0) return own;
    return upgradeToWS(info, allowedOrigin);
  };
  auto upgrade = net::ws_upgrade([serve = std::move(serve), pongWait](std::shared_ptr<net::WsConnection> conn,
                                                                      const net::WsRequestInfo& info) {
    conn->set_write_timeout(kWsWriteTimeout);
    // The handler lives in the connection: it must not own it.
    net::WsConnection* raw = conn.get();
    // Only a pong moves the deadline here; a first deadline, before any pong, is left to serve.
    conn->set_pong_handler([raw, pongWait](std::string_view) {
      (void)raw->set_read_deadline(std::chrono::steady_clock::now() + pongWait);
    });
    serve(std::move(conn), info);
  }, options);
  upgrade->admit(admit);
  router.HandleUpgrade(path, upgrade->handler());
  // A request without an upgrade header: whatever its checks say, it is no handshake.
  router.Handle("*", path, [admit](const net::HttpRequest& req) {
    net::WsRequestInfo info{req.method, req.path, req.target, req.headers.fields()};
    auto refused = admit(info);
    // Status 0 means that every check passed, so the lack of an upgrade is the only thing left to
    // refuse.
    if (refused.status == 0) refused = net::WsAdmission(400, "Bad Request\n");
    net::HttpResponse res{refused.status, {}, refused.body, {}};
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.headers.set("X-Content-Type-Options", "nosniff");
    return res;
  });
  return upgrade;
}

}  // namespace zx::daemon
