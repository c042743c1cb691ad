#pragma once

// A small HTTP/1.1 server for loopback interfaces. Handlers are registered by method and route
// and see plain values; the I/O machinery stays inside the implementation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace zx::net {

// Header fields in arrival order; names compare without regard to case and may repeat.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every field of that name by one field.
  void set(std::string name, std::string value);
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class SpooledBody;

struct HttpRequest {
  std::string method;                 // as sent, for example "PUT"
  std::string target;                 // the raw request target, query included
  std::string path;                   // the path, percent-decoded
  std::vector<std::string> segments;  // the path's segments, each percent-decoded on its own
  std::vector<std::pair<std::string, std::string>> query;  // decoded query parameters
  std::map<std::string, std::string, std::less<>> params;  // values of the route's {name} parts
  Headers headers;
  std::string body;  // the body, unless it was spooled
  // The body when it was larger than the server's spool threshold; it lives as long as the
  // request (and whoever else holds it).
  std::shared_ptr<const SpooledBody> spooled;
  // The in-memory body's share of the server's bound on body bytes held in memory, given back
  // when the last holder of the request lets go.
  std::shared_ptr<const void> body_memory;
  std::string remote;  // peer address and port
  // Cancelled when the client closes the connection before the answer (handlers that run on the
  // handler threads); never cancelled otherwise.
  zx::Context ctx;

  // The whole body, in memory or spooled.
  std::string_view body_bytes() const;

  std::optional<std::string_view> query_value(std::string_view name) const;
  // The route parameter of that name; empty when the route has none.
  std::string_view param(std::string_view name) const;
};

// Produces a response body while it is sent: fills up to n bytes and gives their count, 0 at the
// end. It runs on a handler thread and may block, and may use the request it answers, which lives
// until the body is sent. A failure cuts the connection off, so that the client sees an
// incomplete transfer and never takes a part for the whole.
using BodyReader = std::function<Result<std::size_t>(char* buffer, std::size_t n)>;

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body comes from here (in chunks on HTTP/1.1) and `body` is not sent.
  BodyReader stream;
  // When set, the body is these bytes, sent from where they lie (no copy is made, so they must
  // not change) and `body` is not sent.
  std::shared_ptr<const std::string> shared_body;

  static HttpResponse Text(int status, std::string body);
  static HttpResponse Json(int status, std::string body);
};

// Answers one request of an asynchronous handler. It may be called from any thread and at any
// time; only the first call counts, and calls after the server stopped are dropped.
class Responder {
 public:
  struct Slot;
  explicit Responder(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  void operator()(HttpResponse response) const;

 private:
  std::shared_ptr<Slot> slot_;
};

// Runs on one of the server's handler threads and may block.
using Handler = std::function<HttpResponse(const HttpRequest&)>;
// Runs on the server's I/O thread and must not block: it answers through the responder,
// then or later.
using AsyncHandler = std::function<void(HttpRequest, Responder)>;

// Takes over connections that ask for a protocol upgrade; defined in common/net/upgrade.hpp.
class UpgradeHandler;

// What the front hook makes of a request before it is routed.
struct FrontDecision {
  // Answer with this at once; no route sees the request (an upgrade is refused with it).
  std::optional<HttpResponse> answer;
  // Set on whatever answers the request (a route, a 404 or 405, a fault's 500).
  Headers headers;
};
// Sees every request, upgrades included, with its header only: before any byte of the body is
// read, so that a refused request costs no memory. A refused request that has a body ends its
// connection. It runs on the server's I/O thread and must not block.
using FrontHook = std::function<FrontDecision(const HttpRequest&)>;
// What a route adds to the server's handling.
struct RouteOptions {
  // Like the server's front hook, for this route's requests only, after the server's: with the
  // header only, before any byte of the body is read.
  FrontHook front;
  // Runs on the connection's I/O thread instead of a handler thread, so it never waits behind
  // other requests: for cheap routes that answer at once from what the process holds ("/ping",
  // static pages), which then answer under any load. It must not block.
  bool inline_handler = false;
};

// Told of an exception that escaped a handler or a response's BodyReader, on the thread where it
// was caught. The request is then answered 500 with no body, or cut off when the answer had begun.
using FaultHook = std::function<void(const HttpRequest&, std::exception_ptr)>;

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port, read back with port()
  // Handler threads kept ready; more are started while every one is busy, up to the maximum.
  std::size_t handler_threads = 4;
  std::size_t max_handler_threads = 1024;
  // Threads that read and write the connections, each connection on one of them. With more
  // than one, the front hook, asynchronous handlers and upgrade handlers of different
  // connections may run at once.
  std::size_t io_threads = 1;
  std::size_t body_limit = 64 * 1024 * 1024;
  // Request body bytes held in memory across all connections; a body that would go beyond is
  // spooled instead (see spool_threshold), whatever its size.
  std::size_t body_memory_limit = std::numeric_limits<std::size_t>::max();
  // Connections served at once (upgraded ones leave the count), and never more than half the
  // process's descriptor limit, so that a flood of connections is refused before the process
  // runs out of descriptors for its own files; one more is answered 503 and closed.
  std::size_t max_connections = std::numeric_limits<std::size_t>::max();
  // Requests that wait for a handler thread while every one is busy, and how long one may wait
  // (0: as long as it takes). Beyond either the request is answered 503 with "Retry-After"; a
  // request whose client hung up while it waited is dropped without running.
  std::size_t max_waiting_requests = std::numeric_limits<std::size_t>::max();
  std::chrono::milliseconds max_queue_wait{0};
  // Bodies larger than this are kept in an owner-only temporary file in spool_dir (the system's
  // temporary folder when empty) instead of in memory.
  std::size_t spool_threshold = std::numeric_limits<std::size_t>::max();
  std::string spool_dir;
  std::chrono::milliseconds idle_timeout{60'000};  // a kept-alive connection with no request
  // Reading a request's header, from a new connection's start or a kept-alive one's first byte
  // (a slow sender cannot hold a connection with a trickle). 0: only the idle limit applies.
  std::chrono::milliseconds header_timeout{0};
  FrontHook front;
  FaultHook on_fault;
  // The answers for a path that no route has, and for a method that its routes do not take.
  HttpResponse not_found = HttpResponse::Text(404, "not found");
  HttpResponse method_not_allowed = HttpResponse::Text(405, "method not allowed");
};

// The bounds of a loopback interface, which any local program or web page can call: bodies
// above 1 MiB spooled, 64 MiB of bodies in memory in all, 1024 connections, 32 handler threads
// with at most 64 requests waiting for them and for at most 10 s, a header within 5 s and an
// idle keep-alive connection closed after 60 s. The body limit is the caller's.
HttpServerOptions LoopbackServerOptions(std::string address, std::uint16_t port);

// Routes are "/literal/{name}/literal": each {name} part matches one path segment, decoded,
// whose value the handler reads with param(name); a final "*" matches any remaining segments.
// The method "*" matches every method. When several routes match, the one with the most
// literal segments wins, then the one registered first. A path that no route matches gets 404,
// a path whose routes all want other methods 405, both before the body is read. Routes may be
// added while the server runs.
class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // While the handler waits for its thread or runs, the connection is read: a client that closes
  // it cancels the request's ctx, so that the work it asked for can stop.
  void Handle(std::string method, std::string route, Handler handler, RouteOptions options = {});
  void HandleAsync(std::string method, std::string route, AsyncHandler handler);
  // Requests on this route that carry an "Upgrade" header go to the handler with their
  // connection; others on it are answered as usual.
  void HandleUpgrade(std::string route, std::shared_ptr<UpgradeHandler> handler);

  // Binds, so that port() is known before anything is served; connections wait until Start.
  Status Listen();
  // Binds (unless Listen did) and starts serving on the server's own threads.
  Status Start();
  // Closes the listener and every connection and joins the threads; handlers that are running
  // finish first. Safe to call more than once; only the first call can fail, when the listener
  // does not close.
  Status Stop();
  // Blocks until Stop is called (from another thread).
  void Wait();

  std::uint16_t port() const;
  // "http://<address>:<port>"
  std::string base_url() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zx::net
