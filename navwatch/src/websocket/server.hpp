#pragma once

// The navigation broadcast server: a WebSocket server on 127.0.0.1 that sends every path of the
// broadcast channel to every connected client as one binary NavigationEvent message. It takes
// no requests; it answers pings and otherwise only sends.

#include <cstdint>
#include <memory>
#include <string>

#include "common/broadcast.hpp"
#include "common/error.hpp"
#include "common/watched.hpp"

namespace zx::net {
class WsServer;
}

namespace zx::navwatch::websocket {

using PathSender = BroadcastSender<std::string>;
using ShutdownSignal = Watched<bool>;

// Bound and listening; connections wait in the backlog until accept_loop runs.
class Listener {
 public:
  explicit Listener(std::unique_ptr<net::WsServer> server);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  std::uint16_t port() const;
  // "127.0.0.1:<port>", the port the system chose when 0 was asked for.
  std::string local_address() const;
  net::WsServer& server() { return *server_; }

 private:
  std::unique_ptr<net::WsServer> server_;
};

// Binds 127.0.0.1 (never another interface) and the port; the error reads "failed to bind
// websocket server on 127.0.0.1:<port>" with the system's error as cause.
Result<Listener> bind_websocket_server(std::uint16_t port);

// Accepts loopback clients (at most a few dozen at once, the rest refused) and serves each as a
// task of its own, all of them on the server's one network thread, until the shutdown signal
// turns true; then it closes the listener and every client connection (without a Close frame)
// and returns. It never fails.
void accept_loop(Listener listener, PathSender sender, std::shared_ptr<ShutdownSignal> shutdown);

}  // namespace zx::navwatch::websocket
