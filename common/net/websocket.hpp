#pragma once

// WebSocket client and server behind plain interfaces: callers block on reads and writes from
// their own threads, or hand a connection callbacks that its network thread calls. A client
// connection runs its network work on a thread of its own, a server all its connections on a
// few threads of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zx::net {

// Message type numbers are the WebSocket opcodes.
inline constexpr int kWsText = 1;
inline constexpr int kWsBinary = 2;
inline constexpr int kWsPing = 9;
inline constexpr int kWsPong = 10;
// Close status codes (RFC 6455).
inline constexpr int kWsCloseInternalError = 1011;

// A read or write that failed only because the peer went away: it closed the connection
// normally, reset or aborted it, or the stream ended; or the connection was already closed.
inline constexpr ErrorKind kErrWsPeerGone{"websocket peer went away"};

struct WsMessage {
  int type = 0;
  std::string data;
};

// One open WebSocket. Any thread may write (writes are serialised inside); one thread reads.
// Control frames are handled inside: a peer's ping is answered with a pong that carries its
// payload and then goes to the ping handler; a pong goes to the pong handler.
class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // The next data message (text or binary). Fails once the read deadline passes, the peer
  // closes or the connection is closed.
  virtual Result<WsMessage> read_message() = 0;
  // Writes one whole text, binary, ping or pong message.
  virtual Status write_message(int type, std::string_view data) = 0;
  // Writes one whole message without waiting for it: messages go out one at a time, in the order
  // they were handed over (with write_message's), and `done` runs on the connection's thread once
  // this one has gone out or failed. `done` must not block.
  virtual void write_async(int type, std::string data, std::function<void(Status)> done) = 0;
  // The same for bytes the caller keeps: they must stay as they are while `keep` is held, which
  // the connection does until `done` has run. A caller that waits for an answer anyway need not
  // also wait for its request to go out, nor copy it.
  virtual void write_async(int type, std::string_view data, std::shared_ptr<const void> keep,
                           std::function<void(Status)> done) = 0;
  // Reads and drops whatever the peer sends, without a thread waiting (pings are answered as
  // during read_message), until reading fails, the peer closes or the connection is closed; then
  // `ended` runs once on the connection's thread with why. For a peer with nothing to say; not
  // mixed with read_message. `ended` must not block.
  virtual void drain(std::function<void(const Error&)> ended) = 0;
  // Reads message after message on the connection's thread and gives each to `each` there, in
  // order, so that a reader that only routes what it reads costs no hand-over to a thread of its
  // own and back for every message; until reading fails (the read deadline included), the peer
  // closes, the connection is closed or `each` answers false; then `ended` runs once there with
  // why. Not mixed with read_message. Neither may block.
  virtual void read_each(std::function<bool(WsMessage)> each, std::function<void(const Error&)> ended) = 0;
  // Reads after this moment fail with "i/o timeout"; a read in progress is cut off.
  virtual Status set_read_deadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Called on the connection's own thread for every pong; it may call set_read_deadline.
  virtual void set_pong_handler(std::function<void(std::string_view payload)> handler) = 0;
  // Called on the connection's own thread for every ping; it may call set_read_deadline, so
  // that a peer that pings keeps a waiting reader alive.
  virtual void set_ping_handler(std::function<void(std::string_view payload)> handler) = 0;
  // Cuts off a read in progress, which fails; the network connection stays open but is no
  // longer fit for reading (a peer then sees no answers and no pongs until it is closed).
  virtual void cancel_read() = 0;
  // Every later write (message, ping or pong) that has not gone out within `limit` fails with
  // "i/o timeout" and closes the network connection, so that a peer that stopped reading holds
  // no writer forever. Zero (the default) lets writes wait.
  virtual void set_write_timeout(std::chrono::milliseconds limit) = 0;
  // Sends a close frame with a status code and a reason (cut to the 123 bytes a frame holds) and
  // waits up to `limit` for the peer's close frame; the network connection is closed after.
  virtual Status write_close(int code, std::string_view reason,
                             std::chrono::milliseconds limit = std::chrono::seconds(3)) = 0;
  // Closes the network connection at once, without a close frame. Later calls do nothing.
  virtual Status close() = 0;
};

struct WsDialOptions {
  // Limit for the TCP connect, the proxy tunnel, TLS and the upgrade together.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(45)};
  // An HTTP proxy ("http://[user:pass@]host:port") to tunnel through with CONNECT.
  std::optional<std::string> proxy;
  // When no proxy is given: take one from HTTPS_PROXY / HTTP_PROXY / NO_PROXY.
  bool proxy_from_environment = false;
  // PEM certificates trusted for wss:// besides the system roots.
  std::string extra_root_pem;
  // Added to the upgrade request in order; a name may repeat.
  std::vector<std::pair<std::string, std::string>> headers;
  // Messages go on being read while the caller handles the last one, until this many bytes of
  // them wait; for a stream of many small messages. 0: each read waits for its own message.
  std::size_t read_ahead_bytes = 0;
};

// Dials a ws:// or wss:// address. Certificate verification failures have texts that start
// with "x509: "; a refused upgrade names the HTTP status in its text.
Result<std::unique_ptr<WsConnection>> ws_dial(std::string_view url, const WsDialOptions& options);

// Number of PEM certificates in a bundle that can be parsed.
std::size_t count_pem_certificates(std::string_view pem);

// The proxy that the environment names for an address, or nothing for a direct connection.
std::optional<std::string> proxy_from_environment(std::string_view url);

// The far end of an accepted connection.
struct WsPeer {
  std::string ip;  // "127.0.0.1", "::1"
  std::uint16_t port = 0;
  // The address as logs write it: ip:port, an IPv6 address in brackets.
  std::string text() const;
  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;
};

struct WsRequestInfo {
  std::string method;
  std::string path;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  WsPeer peer;
};

// What an admission check makes of an upgrade: status 0 lets it through; any other status
// refuses it, with the body as plain text (a default text when empty).
struct WsAdmission {
  WsAdmission(int status = 0) : status(status) {}  // NOLINT: a bare status is an admission
  WsAdmission(int status, std::string body) : status(status), body(std::move(body)) {}
  int status = 0;
  std::string body;
};
using WsAdmitCheck = std::function<WsAdmission(const WsRequestInfo&)>;

struct WsServerOptions {
  // From the accepted connection to the end of the upgrade: a peer that sends no request in
  // time holds nothing. A peer that broke the rules is waited for no longer to close its side.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(45)};
  // The largest message a peer may send; a larger one, or a frame that would make one, fails the
  // read as soon as its frame header arrives.
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  // Bound and listening, but connections wait in the backlog until start_accepting(): for an
  // owner that sets its handler and hooks after binding.
  bool defer_accept = false;
  // Connections open at once, from their acceptance (handshakes included) to their close; one
  // more is closed at once, and reported as a failed opening.
  std::size_t max_connections = 1024;
  // The threads that read and write every connection of the server.
  std::size_t io_threads = 2;
  // True: each connection's handler runs on a thread of its own for as long as it serves the
  // connection, and may block; the connection closes when it returns. False: the handler runs
  // on one of the server's threads and must not block: it hands the connection on (to drain,
  // write_async, a record that others write through) and returns, and the connection costs no
  // thread while it is open. It stays open until it is closed or its last holder lets go.
  bool handler_thread = true;
};

// A loopback WebSocket server; WsServerOptions::handler_thread says how it runs its handlers.
// The hooks run on the server's threads: set them before the first peer can connect.
class WsServer {
 public:
  using Handler = std::function<void(std::shared_ptr<WsConnection>, const WsRequestInfo&)>;

  virtual ~WsServer() = default;
  // Routes upgrades of a path (query ignored) to a handler; others are answered 404.
  virtual void handle(std::string path, Handler handler) = 0;
  // Serves upgrades of every path with one handler, in place of the routes.
  virtual void handle_any(Handler handler) = 0;
  // Decides on each accepted peer before anything is read or sent: false closes the connection.
  virtual void admit_peer(std::function<bool(const WsPeer&)> check) = 0;
  // Sees every failed accept; the server goes on accepting.
  virtual void on_accept_failure(std::function<void(const Error&)> hook) = 0;
  // Sees every opening that did not become a WebSocket: a refused or malformed request, a peer
  // that went away or stayed silent past the handshake limit.
  virtual void on_handshake_failure(std::function<void(const WsPeer&, const Error&)> hook) = 0;
  // Decides on every request for a handled path before it is accepted, before the handshake
  // itself is checked (a request that is no valid handshake is then refused with 400).
  virtual void admit(WsAdmitCheck check) = 0;
  virtual std::uint16_t port() const = 0;
  // With defer_accept: begins accepting. Later calls do nothing.
  virtual void start_accepting() = 0;
  // Stops accepting, closes every open connection and waits for every handler thread to return.
  virtual void stop() = 0;
};

class UpgradeHandler;

// WebSocket connections handed over by an HttpServer route (HttpServer::HandleUpgrade with
// handler()), served as a WsServer with these options serves its own (deferred accepting
// aside).
class WsUpgrade {
 public:
  virtual ~WsUpgrade() = default;
  virtual std::shared_ptr<UpgradeHandler> handler() = 0;
  virtual void admit(WsAdmitCheck check) = 0;
  // Closes every open connection and waits for every handler thread to return. Stop the
  // HttpServer first, so that no new connection arrives.
  virtual void stop() = 0;
};
std::shared_ptr<WsUpgrade> ws_upgrade(WsServer::Handler handler, const WsServerOptions& options = {});

// Listens on host:port (port 0 picks a free one) and starts accepting.
Result<std::unique_ptr<WsServer>> ws_listen(const std::string& host, std::uint16_t port,
                                            const WsServerOptions& options = {});

}  // namespace zx::net
