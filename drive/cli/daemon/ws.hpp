#pragma once

// What the two WebSocket routes share: the upgrade with its checks, the record of one upgraded
// connection, and the log entry of their errors.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/net/websocket.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/controller.hpp"

namespace zx::net {
class HttpServer;
}

namespace zx::daemon {

// How long one write (a frame, a ping, an error message) to a loopback client may take: a
// client that stopped reading must not hold a writer, and whatever waits for that writer, for
// ever.
inline constexpr std::chrono::seconds kWsWriteTimeout{10};

// One upgraded loopback WebSocket. Its stopper is its own, not the request's: only the route's
// code (and a block streamer) ends it.
struct connWithContext {
  connWithContext(std::shared_ptr<net::WsConnection> c, util::CancelCtx s, std::vector<std::string> events,
                  std::string user)
      : conn(std::move(c)), stopper(std::move(s)), eventSubscribed(std::move(events)), userID(std::move(user)) {}

  std::shared_ptr<net::WsConnection> conn;
  util::CancelCtx stopper;
  std::mutex mutex;  // every write to conn
  std::vector<std::string> eventSubscribed;
  std::string userID;
};

std::shared_ptr<connWithContext> NewConnWithContext(std::shared_ptr<net::WsConnection> conn,
                                                    std::vector<std::string> events, std::string userID);

// The entry the routes log their errors on.
logging::Entry logErr(const std::optional<Error>& err);

// The first value of a request header (names compare ignoring case); empty when there is none.
std::string_view headerValue(const net::WsRequestInfo& request, std::string_view name);

// What a route checks before its upgrade: a refusal (status and text), or status 0 to go on.
using WsPreCheck = std::function<net::WsAdmission(const net::WsRequestInfo&)>;
// Runs on the upgraded connection: on a thread of its own for as long as the connection is
// served, or, with handler_thread off in the route's options, on the server's thread, handing the
// connection on (net::WsServerOptions).
using WsServe = std::function<void(std::shared_ptr<net::WsConnection>, const net::WsRequestInfo&)>;

// The upgrade step of both routes, after the route's own check: an Origin other than the
// allowed one (ignoring letter case), or none, is refused 403; a method other than GET 405;
// a request that is no valid handshake 400. An upgraded connection gets the write time-out and
// a pong handler that moves its read deadline `pongWait` ahead.
net::WsAdmission upgradeToWS(const net::WsRequestInfo& request, std::string_view allowedOrigin);

// Serves `path` for every method through the checks above; plain requests get the refusal that
// an upgrade would have had. Stop the returned upgrade after the HTTP server.
std::shared_ptr<net::WsUpgrade> registerWebSocket(net::HttpServer& router, const std::string& path,
                                                  std::string allowedOrigin, std::chrono::milliseconds pongWait,
                                                  WsPreCheck check, WsServe serve,
                                                  const net::WsServerOptions& options = {});

}  // namespace zx::daemon
