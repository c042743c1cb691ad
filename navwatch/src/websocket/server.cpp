#include "navwatch/src/websocket/server.hpp"

#include <strings.h>

#include <fmt/format.h>

#include "common/net/websocket.hpp"
#include "navwatch/src/websocket/log_target.hpp"
#include "navwatch/src/websocket/client.hpp"

namespace zx::navwatch::websocket {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

net::WsServerOptions server_options() {
  net::WsServerOptions options;
  // Any local process can connect; one that never finishes its opening is let go.
  options.handshake_timeout = std::chrono::seconds(10);
  // A frame is at most 16 MiB. The limit applies to the message a frame belongs to, so it
  // also holds a message to that size: a client's messages are dropped unread anyway.
  options.max_message_bytes = 16 * 1024 * 1024;
  options.defer_accept = true;
  // The provider is the one client; beyond a few dozen the connections are refused, so that
  // a flood of local connections costs neither descriptors nor memory without bound.
  options.max_connections = 64;
  options.io_threads = 1;
  options.handler_thread = false;
  return options;
}

// Only a client that is no web page, addressing this server by its loopback name: a browser
// always sends Origin, and a page that reaches the port through a name of its own (DNS
// rebinding) names that in Host.
net::WsAdmission admit_upgrade(const net::WsRequestInfo& info, std::uint16_t port) {
  int hosts = 0;
  bool host_ok = false;
  for (const auto& [name, value] : info.headers) {
    if (strcasecmp(name.c_str(), "Origin") == 0) return net::WsAdmission(403, "origin not allowed\n");
    if (strcasecmp(name.c_str(), "Host") == 0) {
      ++hosts;
      host_ok = strcasecmp(value.c_str(), fmt::format("127.0.0.1:{}", port).c_str()) == 0 ||
                strcasecmp(value.c_str(), fmt::format("localhost:{}", port).c_str()) == 0;
    }
  }
  if (hosts != 1 || !host_ok) return net::WsAdmission(403, "host not allowed\n");
  return 0;
}

}  // namespace

Listener::Listener(std::unique_ptr<net::WsServer> server) : server_(std::move(server)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const { return server_->port(); }
std::string Listener::local_address() const { return fmt::format("{}:{}", kLoopback, port()); }

Result<Listener> bind_websocket_server(std::uint16_t port) {
  auto server = net::ws_listen(kLoopback, port, server_options());
  if (!server) return fail(server.error().wrap_as(fmt::format("failed to bind websocket server on {}:{}", kLoopback, port)));
  return Listener(std::move(*server));
}

void accept_loop(Listener listener, PathSender sender, std::shared_ptr<ShutdownSignal> shutdown) {
  auto& server = listener.server();
  const std::uint16_t port = listener.port();
  server.admit_peer([](const net::WsPeer& peer) {
    if (peer.is_loopback()) return true;
    kLog.warn("Rejected non-loopback websocket client", {{"peer", peer.text()}});
    return false;
  });
  server.on_accept_failure(
      [](const Error& err) { kLog.warn("Failed to accept websocket client", {{"error", err.message()}}); });
  server.on_handshake_failure([](const net::WsPeer& peer, const Error&) {
    kLog.warn("WebSocket client task ended with error",
              {{"peer", peer.text()}, {"error", std::string("websocket handshake failed")}});
  });
  server.admit([port](const net::WsRequestInfo& info) { return admit_upgrade(info, port); });
  server.handle_any([sender, shutdown](std::shared_ptr<net::WsConnection> conn, const net::WsRequestInfo& info) {
    serve_client(std::move(conn), info.peer, sender, shutdown);
  });
  server.start_accepting();

  while (!shutdown->wait_until([](bool stop) { return stop; }, std::chrono::hours(24))) {
  }
  kLog.debug("WebSocket server stopped");
  // Closes the listener and every client connection; client tasks see the signal as well.
  server.stop();
}

}  // namespace zx::navwatch::websocket
