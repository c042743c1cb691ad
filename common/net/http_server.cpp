#include "common/net/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <sys/resource.h>
#include <mutex>
#include <thread>
#include <vector>

#include "common/close_on_exec.hpp"
#include "common/net/form.hpp"
#include "common/handler_pool.hpp"
#include "common/net/spooled_body.hpp"
#include "common/net/upgrade.hpp"

namespace zx::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// ---- Headers, requests, responses ----

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
  add(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

std::optional<std::string_view> HttpRequest::query_value(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view HttpRequest::body_bytes() const { return spooled ? spooled->bytes() : std::string_view(body); }

std::string_view HttpRequest::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

HttpResponse HttpResponse::Text(int status, std::string body) {
  HttpResponse r{status, {}, std::move(body)};
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

HttpResponse HttpResponse::Json(int status, std::string body) {
  HttpResponse r{status, {}, std::move(body)};
  r.headers.set("Content-Type", "application/json");
  return r;
}

// ---- Answering from any thread ----

namespace {

// What a responder needs of the server after the request has left the I/O thread: a way to
// post back onto the connection's thread for as long as the server runs.
struct Core {
  std::mutex mu;
  bool running = false;

  void post(const asio::any_io_executor& ex, std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (running) asio::post(ex, std::move(fn));
  }
};

}  // namespace

struct Responder::Slot {
  std::shared_ptr<Core> core;
  std::mutex mu;
  std::optional<HttpResponse> response;
  // The session's executor, and its wake-up timer, touched only on that executor's thread.
  asio::any_io_executor executor;
  asio::steady_timer* timer = nullptr;

  bool answered() {
    std::lock_guard lock(mu);
    return response.has_value();
  }
};

void Responder::operator()(HttpResponse response) const {
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->response) return;
    slot_->response = std::move(response);
  }
  slot_->core->post(slot_->executor, [slot = slot_] {
    if (slot->timer != nullptr) slot->timer->cancel();
  });
}

// ---- Request bodies, in memory or spooled ----

namespace {

constexpr std::size_t kBodyReadSlack = 64;
// The most Beast reads at once.
constexpr std::size_t kReadBufferBytes = 64 * 1024;

// The bytes of request bodies held in memory by all connections of one server.
struct BodyMemory {
  const std::size_t limit;
  std::atomic<std::size_t> used{0};

  explicit BodyMemory(std::size_t limit) : limit(limit) {}
  bool take(std::size_t n) {
    std::size_t now = used.load();
    do {
      if (n > limit - now) return false;
    } while (!used.compare_exchange_weak(now, now + n));
    return true;
  }
  void give(std::size_t n) { used.fetch_sub(n); }
};

// One body's share of the BodyMemory.
class BodyLease {
 public:
  explicit BodyLease(std::shared_ptr<BodyMemory> memory) : memory_(std::move(memory)) {}
  ~BodyLease() { release(); }
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;

  // Holds `total` bytes in all; false (and nothing more held) when the bound does not allow it.
  bool hold(std::size_t total) {
    if (total <= held_) return true;
    if (!memory_->take(total - held_)) return false;
    held_ = total;
    return true;
  }
  void release() {
    memory_->give(held_);
    held_ = 0;
  }

 private:
  std::shared_ptr<BodyMemory> memory_;
  std::size_t held_ = 0;
};

// A body kept in memory until it grows past the threshold or the server's memory bound, then in
// a SpooledBody.
struct SpoolBody {
  struct value_type {
    std::string memory;
    std::shared_ptr<SpooledBody> file;
    std::size_t threshold = std::numeric_limits<std::size_t>::max();
    std::string dir;
    std::shared_ptr<BodyLease> lease;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length && (*length > body_.threshold || !body_.lease->hold(static_cast<std::size_t>(*length)))) {
        spill(ec);
      } else if (length) {
        // With room past the end, a handler's parser that reads whole vector words (simdjson
        // reads up to 64 bytes beyond) reads the body where it lies instead of a copy.
        body_.memory.reserve(static_cast<std::size_t>(*length) + kBodyReadSlack);
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = asio::buffer_size(buffers);
      if (!body_.file && (body_.memory.size() + n > body_.threshold || !body_.lease->hold(body_.memory.size() + n))) {
        spill(ec);
        if (ec) return 0;
      }
      for (auto b : beast::buffers_range_ref(buffers)) {
        std::string_view bytes(static_cast<const char*>(b.data()), b.size());
        if (!body_.file) {
          body_.memory.append(bytes);
        } else if (!body_.file->Append(bytes)) {
          ec = make_error_code(boost::system::errc::io_error);
          return 0;
        }
      }
      return n;
    }

    void finish(beast::error_code& ec) {
      ec = {};
      if (body_.file && !body_.file->Finish()) ec = make_error_code(boost::system::errc::io_error);
    }

   private:
    // Moves what is in memory into a new spool file, where the rest will go.
    void spill(beast::error_code& ec) {
      auto file = SpooledBody::Create(body_.dir);
      if (!file || !(*file)->Append(body_.memory)) {
        ec = make_error_code(boost::system::errc::io_error);
        return;
      }
      body_.file = std::move(*file);
      std::string().swap(body_.memory);
      body_.lease->release();
    }

    value_type& body_;
  };
};

}  // namespace

// ---- Routes ----

namespace {

struct Route {
  std::string method;
  std::vector<std::string> parts;  // literal text, "{name}" or a final "*"
  std::size_t literals = 0;
  std::size_t order = 0;
  Handler sync;
  AsyncHandler async;
  std::shared_ptr<UpgradeHandler> upgrade;
  RouteOptions options;
};

bool is_param(std::string_view part) {
  return part.size() >= 2 && part.front() == '{' && part.back() == '}';
}

std::vector<std::string> split_route(std::string_view route) {
  std::vector<std::string> parts;
  if (route.starts_with('/')) route.remove_prefix(1);
  if (route.empty()) return parts;
  for (;;) {
    auto slash = route.find('/');
    parts.emplace_back(route.substr(0, slash));
    if (slash == std::string_view::npos) break;
    route.remove_prefix(slash + 1);
  }
  return parts;
}

// Matches the decoded segments against the route; fills the parameters on success.
bool match(const Route& route, const std::vector<std::string>& segments,
           std::map<std::string, std::string, std::less<>>& params) {
  const auto& parts = route.parts;
  bool star = !parts.empty() && parts.back() == "*";
  std::size_t fixed = star ? parts.size() - 1 : parts.size();
  if (star ? segments.size() < fixed : segments.size() != fixed) return false;
  std::map<std::string, std::string, std::less<>> found;
  for (std::size_t i = 0; i < fixed; ++i) {
    if (is_param(parts[i])) {
      if (segments[i].empty()) return false;
      found.emplace(parts[i].substr(1, parts[i].size() - 2), segments[i]);
    } else if (parts[i] != segments[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

}  // namespace

// ---- Server ----

namespace {

// Runs fn on a handler thread and resumes the awaiting coroutine on its own executor with the
// result. fn must not throw.
template <class T>
asio::awaitable<T> on_pool(HandlerPool& pool, std::function<T()> fn) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&pool, ex](auto handler, std::function<T()> job) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        pool.post([h, ex, job = std::move(job)] {
          auto result = std::make_shared<T>(job());
          asio::post(ex, [h, result] { (*h)(std::move(*result)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

HttpResponse fault_answer() { return HttpResponse{500, {}, {}, {}}; }

// A request shed for load: the client may come back in a second.
HttpResponse busy_answer() {
  auto busy = HttpResponse::Text(503, "server busy, try again later\n");
  busy.headers.set("Retry-After", "1");
  return busy;
}

// Half of the process's descriptors at most go to connections: the rest stay for its own files,
// stores and outgoing connections.
std::size_t descriptor_share() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  return std::max<std::size_t>(1, static_cast<std::size_t>(limit.rlim_cur) / 2);
}

// A request handed to the handler threads, for the session that waits for its answer.
struct QueuedRequest {
  std::mutex mu;
  std::optional<HttpResponse> response;  // guarded by mu
  // The session's wake-up, touched only on the session's executor.
  asio::steady_timer* wake = nullptr;

  bool answered() {
    std::lock_guard lock(mu);
    return response.has_value();
  }
};

}  // namespace

struct HttpServer::Impl {
  enum class State { kNew, kListening, kRunning, kStopped };

  HttpServerOptions options;

  std::mutex routes_mu;
  std::vector<std::shared_ptr<const Route>> routes;
  std::vector<std::shared_ptr<const Route>> upgrades;
  std::size_t next_order = 0;

  std::mutex state_mu;
  std::condition_variable state_cv;
  State state = State::kNew;

  // One context per I/O thread, each run by its thread alone, so that a connection's steps
  // never run at once; the first also runs the acceptor, which hands connections round in turn.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::size_t next_io = 0;
  std::optional<tcp::acceptor> acceptor;
  std::optional<HandlerPool> pool;
  std::vector<std::thread> io_threads;
  std::shared_ptr<Core> core = std::make_shared<Core>();
  std::atomic<std::uint16_t> port{0};
  std::shared_ptr<BodyMemory> body_memory;
  std::atomic<std::size_t> connections{0};

  // Read at every connection: the descriptor limit may change while the server runs.
  std::size_t connection_bound() const { return std::min(options.max_connections, descriptor_share()); }

  void add(std::string method, std::string route, Handler sync, AsyncHandler async,
           std::shared_ptr<UpgradeHandler> upgrade, RouteOptions route_options = {}) {
    auto r = std::make_shared<Route>();
    r->options = std::move(route_options);
    r->method = std::move(method);
    r->parts = split_route(route);
    r->literals = static_cast<std::size_t>(std::count_if(
        r->parts.begin(), r->parts.end(), [](const auto& p) { return !is_param(p) && p != "*"; }));
    r->sync = std::move(sync);
    r->async = std::move(async);
    r->upgrade = std::move(upgrade);
    std::lock_guard lock(routes_mu);
    r->order = next_order++;
    (r->upgrade ? upgrades : routes).push_back(std::move(r));
  }

  enum class Found { kRoute, kNoPath, kNoMethod };

  Found find(const std::vector<std::shared_ptr<const Route>>& table, std::string_view method,
             HttpRequest& req, std::shared_ptr<const Route>& out) {
    std::lock_guard lock(routes_mu);
    bool path_matched = false;
    for (const auto& r : table) {
      std::map<std::string, std::string, std::less<>> params;
      if (!match(*r, req.segments, params)) continue;
      path_matched = true;
      if (r->method != "*" && r->method != method) continue;
      if (!out || r->literals > out->literals) {
        out = r;
        req.params = std::move(params);
      }
    }
    if (out) return Found::kRoute;
    return path_matched ? Found::kNoMethod : Found::kNoPath;
  }

  static void fill(HttpRequest& out, const http::request_header<>& in) {
    out.method = std::string(in.method_string());
    out.target = std::string(in.target());
    for (const auto& f : in) out.headers.add(std::string(f.name_string()), std::string(f.value()));
  }

  // Fills the decoded path, segments and query; false when the target is malformed.
  static bool parse_target(HttpRequest& out) {
    auto url = boost::urls::parse_origin_form(out.target);
    if (!url) return false;
    out.path = url->path();
    for (auto seg : url->segments()) out.segments.emplace_back(seg);
    auto query = ParseURLEncoded(url->encoded_query());
    if (!query) return false;
    out.query = std::move(*query);
    return true;
  }

  void report_fault(const HttpRequest& req, std::exception_ptr fault) {
    if (!options.on_fault) return;
    try {
      options.on_fault(req, fault);
    } catch (...) {
      // The hook's own failure must not take the server down with it.
    }
  }

  // The answer's status line and header, with a body of the given kind yet to fill.
  template <class Body>
  static http::response<Body> message(unsigned version, bool keep_alive, const HttpResponse& response) {
    http::response<Body> res;
    res.version(version);
    res.result(static_cast<unsigned>(response.status));
    for (auto& [n, v] : response.headers.fields()) res.insert(n, v);
    res.keep_alive(keep_alive);
    return res;
  }

  template <class Stream>
  static asio::awaitable<bool> write(Stream& stream, unsigned version, bool keep_alive,
                                     HttpResponse response) {
    if (response.shared_body) {
      // Sent from where the bytes lie; the pointer in this frame keeps them alive meanwhile.
      auto res = message<http::span_body<const char>>(version, keep_alive, response);
      res.body() = {response.shared_body->data(), response.shared_body->size()};
      res.prepare_payload();
      auto [ec, n] = co_await http::async_write(stream, res, kAsTuple);
      co_return !ec;
    }
    auto res = message<http::string_body>(version, keep_alive, response);
    res.body() = std::move(response.body);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, kAsTuple);
    co_return !ec;
  }

  enum class After { kGoOn, kClose, kAbort };

  // Sends a response whose body comes from a reader: chunked on HTTP/1.1, up to the closing of
  // the connection on HTTP/1.0. A reader that fails leaves the body unfinished and the
  // connection to be aborted.
  template <class Stream>
  asio::awaitable<After> write_streamed(Stream& stream, unsigned version, bool keep_alive,
                                       std::shared_ptr<const HttpRequest> req, HttpResponse response) {
    const bool chunked = version >= 11;
    http::response<http::empty_body> head;
    head.version(version);
    head.result(static_cast<unsigned>(response.status));
    for (auto& [n, v] : response.headers.fields()) head.insert(n, v);
    head.keep_alive(chunked && keep_alive);
    if (chunked) head.chunked(true);
    http::response_serializer<http::empty_body> sr(head);
    auto [herr, hn] = co_await http::async_write_header(stream, sr, kAsTuple);
    if (herr) co_return After::kAbort;

    constexpr std::size_t kChunk = 256 * 1024;
    auto buffer = std::make_shared<std::vector<char>>(kChunk);
    auto reader = std::make_shared<BodyReader>(std::move(response.stream));
    const std::function<Result<std::size_t>()> read = [this, reader, buffer, req]() -> Result<std::size_t> {
      try {
        return (*reader)(buffer->data(), buffer->size());
      } catch (...) {
        report_fault(*req, std::current_exception());
        return fail("response body reader threw");
      }
    };
    for (;;) {
      auto got = co_await on_pool(*pool, read);
      if (!got) co_return After::kAbort;
      if (*got == 0) break;
      auto data = asio::buffer(buffer->data(), std::min(*got, buffer->size()));
      auto [werr, wn] = chunked ? co_await asio::async_write(stream, http::make_chunk(data), kAsTuple)
                                : co_await asio::async_write(stream, data, kAsTuple);
      if (werr) co_return After::kAbort;
    }
    if (!chunked) co_return After::kClose;
    auto [lerr, ln] = co_await asio::async_write(stream, http::make_chunk_last(), kAsTuple);
    if (lerr) co_return After::kAbort;
    co_return keep_alive ? After::kGoOn : After::kClose;
  }

  HttpResponse call(const Handler& handler, const HttpRequest& req) {
    try {
      return handler(req);
    } catch (...) {
      report_fault(req, std::current_exception());
      return fault_answer();
    }
  }

  asio::awaitable<HttpResponse> dispatch_async(const Route& route, std::shared_ptr<const HttpRequest> req) {
    auto slot = std::make_shared<Responder::Slot>();
    slot->core = core;
    slot->executor = co_await asio::this_coro::executor;
    Responder responder(slot);
    try {
      route.async(*req, responder);
    } catch (...) {
      report_fault(*req, std::current_exception());
      responder(fault_answer());
    }
    asio::steady_timer timer(slot->executor, asio::steady_timer::time_point::max());
    slot->timer = &timer;
    while (!slot->answered()) co_await timer.async_wait(kAsTuple);
    slot->timer = nullptr;
    std::lock_guard lock(slot->mu);
    co_return std::move(*slot->response);
  }

  // Runs the handler on a handler thread: the answer, 503 when the request could not wait, or
  // none when its client left while it waited. A request that waits is taken back from the
  // threads' queue before it ever runs.
  asio::awaitable<std::optional<HttpResponse>> run_queued(Handler handler, std::shared_ptr<const HttpRequest> req) {
    auto ex = co_await asio::this_coro::executor;
    auto queued = std::make_shared<QueuedRequest>();
    auto wake_session = [this, queued, ex] {
      core->post(ex, [queued] {
        if (queued->wake != nullptr) queued->wake->cancel();
      });
    };
    auto job = [this, queued, handler = std::move(handler), req, wake_session] {
      HttpResponse response = call(handler, *req);
      {
        std::lock_guard lock(queued->mu);
        queued->response = std::move(response);
      }
      wake_session();
    };
    auto ticket = pool->try_post(std::move(job), options.max_waiting_requests);
    if (!ticket) co_return busy_answer();
    asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
    queued->wake = &wake;
    auto left = req->ctx.on_done(wake_session);
    if (options.max_queue_wait.count() > 0) wake.expires_after(options.max_queue_wait);
    std::optional<HttpResponse> outcome;
    while (!queued->answered()) {
      if (req->ctx.done() && pool->withdraw(*ticket)) break;
      auto [ec] = co_await wake.async_wait(kAsTuple);
      if (ec) continue;
      // The wait's bound passed: shed, unless a thread took it meanwhile; then its answer counts,
      // however long it takes.
      if (pool->withdraw(*ticket)) {
        outcome = busy_answer();
        break;
      }
      wake.expires_at(asio::steady_timer::time_point::max());
    }
    queued->wake = nullptr;
    if (queued->answered()) {
      std::lock_guard lock(queued->mu);
      outcome = std::move(queued->response);
    }
    co_return outcome;
  }

  // Reads the connection while the request's handler waits or runs: the client's close (or a
  // broken connection) cancels the request's context; bytes of a next request stay in the buffer.
  static asio::awaitable<void> watch_hangup(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                            zx::CancelFunc cancel) {
    auto [err, n] = co_await stream.async_read_some(buffer.prepare(kReadBufferBytes), kAsTuple);
    if (!err) {
      buffer.commit(n);
    } else if (err != asio::error::operation_aborted) {
      cancel(zx::Error("the client closed the connection"));
    }
  }

  asio::awaitable<std::optional<HttpResponse>> dispatch_watched(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                                const Route& route, std::shared_ptr<HttpRequest> req) {
    auto hangup = zx::with_cancel(zx::Context());
    req->ctx = hangup.ctx;
    auto ex = co_await asio::this_coro::executor;
    // The watcher runs on this connection's executor, as this coroutine does: the flag and the
    // timer need no lock.
    auto ended = std::make_shared<bool>(false);
    asio::steady_timer waiter(ex, asio::steady_timer::time_point::max());
    asio::co_spawn(ex, watch_hangup(stream, buffer, hangup.cancel), [ended, &waiter](std::exception_ptr) {
      *ended = true;
      waiter.cancel();
    });
    // Named, not temporaries inside the co_await: g++ 12 destroys such temporaries twice.
    Handler handler = route.sync;
    std::shared_ptr<const HttpRequest> request = req;
    std::optional<HttpResponse> response = co_await run_queued(std::move(handler), std::move(request));
    boost::system::error_code ec;
    stream.socket().cancel(ec);
    while (!*ended) co_await waiter.async_wait(kAsTuple);
    co_return response;
  }

  // The route's answer; none when the request was dropped unanswered.
  asio::awaitable<std::optional<HttpResponse>> dispatch(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                        const Route& route, std::shared_ptr<HttpRequest> req) {
    if (route.async) {
      // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
      std::shared_ptr<const HttpRequest> request = req;
      co_return co_await dispatch_async(route, std::move(request));
    }
    if (route.options.inline_handler) co_return call(route.sync, *req);
    co_return co_await dispatch_watched(stream, buffer, route, req);
  }

  FrontDecision front(const FrontHook& hook, const HttpRequest& req) {
    if (!hook) return {};
    try {
      return hook(req);
    } catch (...) {
      report_fault(req, std::current_exception());
      return FrontDecision{fault_answer(), {}};
    }
  }
  FrontDecision front(const HttpRequest& req) { return front(options.front, req); }

  // Ends a connection whose request will not be read: the client may still be sending, and a
  // close with unread bytes would reset the connection before the client read the answer. What
  // comes within a second is read into a small buffer and dropped.
  static asio::awaitable<void> discard_and_close(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(1));
    std::array<char, 4096> sink;
    for (;;) {
      auto [rerr, n] = co_await stream.async_read_some(asio::buffer(sink), kAsTuple);
      if (rerr) break;
    }
    stream.socket().close(ec);
  }

  asio::awaitable<void> refuse_busy(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(std::chrono::seconds(1));
    if (co_await write(stream, 11, false, HttpResponse::Text(503, "too many connections"))) {
      co_await discard_and_close(stream);
    }
    connections.fetch_sub(1);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    // The connection leaves the count when the session ends, also when an upgrade handler took
    // the socket over.
    struct Counted {
      std::atomic<std::size_t>& n;
      ~Counted() { n.fetch_sub(1); }
    } counted{connections};
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // Beast reads as much as the buffer has room for: left at the few hundred bytes a header
    // needs, a body of megabytes would come in thousands of reads, each a system call and a
    // timer set again.
    buffer.reserve(kReadBufferBytes);
    boost::system::error_code ec;
    auto peer = stream.socket().remote_endpoint(ec);
    std::string remote = ec ? std::string() : peer.address().to_string() + ":" +
                                                  std::to_string(peer.port());
    bool first_request = true;
    for (;;) {
      http::request_parser<SpoolBody> parser;
      parser.body_limit(options.body_limit);
      stream.expires_after(options.idle_timeout);
      if (options.header_timeout.count() > 0) {
        // The idle wait ends with the next request's first byte; its header then has its own limit.
        if (!first_request && buffer.size() == 0) {
          auto [werr, wn] = co_await stream.async_read_some(buffer.prepare(kReadBufferBytes), kAsTuple);
          if (werr) break;
          buffer.commit(wn);
        }
        stream.expires_after(options.header_timeout);
      }
      first_request = false;
      auto [herr, hn] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
      if (herr == http::error::body_limit) {
        // A stated length beyond the limit is refused before any byte of the body is read.
        if (co_await write(stream, 11, false, HttpResponse::Text(413, "request body too large"))) {
          co_await discard_and_close(stream);
          co_return;
        }
        break;
      }
      if (herr) {
        if (herr != http::error::end_of_stream && herr != beast::error::timeout &&
            herr != asio::error::operation_aborted && herr != asio::error::connection_reset) {
          co_await write(stream, 11, false, HttpResponse::Text(400, "bad request"));
        }
        break;
      }
      auto& head = parser.get();
      unsigned version = head.version();

      auto req = std::make_shared<HttpRequest>();
      req->remote = remote;
      fill(*req, head.base());
      if (!parse_target(*req)) {
        co_await write(stream, version, false, HttpResponse::Text(400, "bad request target"));
        break;
      }
      // Two Host fields leave open which one the request is for (RFC 9110 7.2).
      if (req->headers.get_all("Host").size() > 1) {
        co_await write(stream, version, false, HttpResponse::Text(400, "bad request: more than one Host"));
        break;
      }

      if (head.find(http::field::upgrade) != head.end()) {
        std::shared_ptr<const Route> up;
        if (find(upgrades, req->method, *req, up) == Found::kRoute) {
          auto decision = front(*req);
          if (decision.answer) {
            for (auto& [n, v] : decision.headers.fields()) decision.answer->headers.set(n, v);
            co_await write(stream, version, false, std::move(*decision.answer));
            break;
          }
          stream.expires_never();
          http::request<http::string_body> upgrade_request(std::move(parser.release().base()));
          up->upgrade->OnUpgrade(stream.release_socket(), std::move(upgrade_request), std::move(buffer));
          co_return;
        }
      }

      // Everything that can answer from the header answers before any byte of the body is read:
      // the fronts, and a path or method without a route.
      auto decision = front(*req);
      std::optional<HttpResponse> early = std::move(decision.answer);
      std::shared_ptr<const Route> route;
      if (!early) {
        switch (find(routes, req->method, *req, route)) {
          case Found::kNoPath:
            early = options.not_found;
            break;
          case Found::kNoMethod:
            early = options.method_not_allowed;
            break;
          case Found::kRoute:
            if (route->options.front) {
              auto own = front(route->options.front, *req);
              for (auto& [n, v] : own.headers.fields()) decision.headers.set(n, v);
              early = std::move(own.answer);
            }
            break;
        }
      }
      if (early) {
        auto answer = std::move(*early);
        for (auto& [n, v] : decision.headers.fields()) answer.headers.set(n, v);
        // The body is never read: the connection ends after the answer, unless there is none.
        const bool go_on = parser.is_done() && head.keep_alive();
        stream.expires_never();
        if (!co_await write(stream, version, go_on, std::move(answer))) break;
        if (go_on) continue;
        co_await discard_and_close(stream);
        co_return;
      }

      if (auto expect = head.find(http::field::expect);
          expect != head.end() && iequals(expect->value(), "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        auto [cerr, cn] = co_await http::async_write(stream, cont, kAsTuple);
        if (cerr) break;
      }
      // The header's limit is not the body's.
      if (options.header_timeout.count() > 0) stream.expires_after(options.idle_timeout);
      parser.get().body().threshold = options.spool_threshold;
      parser.get().body().dir = options.spool_dir;
      parser.get().body().lease = std::make_shared<BodyLease>(body_memory);
      auto [berr, bn] = co_await http::async_read(stream, buffer, parser, kAsTuple);
      if (berr) {
        if (berr == http::error::body_limit) {
          co_await write(stream, version, false, HttpResponse::Text(413, "request body too large"));
        } else if (berr == boost::system::errc::io_error) {
          co_await write(stream, version, false, HttpResponse::Text(507, "request body could not be stored"));
        }
        break;
      }
      bool keep_alive = parser.get().keep_alive();
      auto& body = parser.get().body();
      req->body = std::move(body.memory);
      req->spooled = std::move(body.file);
      req->body_memory = std::move(body.lease);

      stream.expires_never();
      auto answered = co_await dispatch(stream, buffer, *route, req);
      // Its client left while it waited: nobody reads an answer.
      if (!answered) break;
      HttpResponse response = std::move(*answered);
      for (auto& [n, v] : decision.headers.fields()) response.headers.set(n, v);
      stream.expires_never();
      if (!response.stream) {
        if (!co_await write(stream, version, keep_alive, std::move(response)) || !keep_alive) break;
        continue;
      }
      auto after = co_await write_streamed(stream, version, keep_alive, req, std::move(response));
      if (after == After::kGoOn) continue;
      if (after == After::kClose) break;
      // A body that broke off: reset the connection, so that not even a client reading up to
      // the connection's end can take what came for the whole body.
      stream.socket().set_option(asio::socket_base::linger(true, 0), ec);
      stream.socket().close(ec);
      co_return;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      asio::io_context& target = *ios[next_io++ % ios.size()];
      auto [ec, socket] = co_await acceptor->async_accept(target, kAsTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        // Out of descriptors or a similar passing shortage: pause instead of spinning.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(kAsTuple);
        continue;
      }
      SetCloseOnExec(socket.native_handle());
      auto executor = socket.get_executor();
      if (connections.fetch_add(1) >= connection_bound()) {
        asio::co_spawn(executor, refuse_busy(std::move(socket)), asio::detached);
        continue;
      }
      // A session that throws ends its own connection, never the thread that serves the others.
      asio::co_spawn(executor, session(std::move(socket)), [](std::exception_ptr) {});
    }
  }

  // Binds and listens; the caller holds state_mu.
  Status listen() {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options.address, ec);
    if (ec) return fail("http server: bad address " + options.address + ": " + ec.message());
    tcp::endpoint endpoint(address, options.port);
    for (std::size_t i = 0; i < std::max<std::size_t>(options.io_threads, 1); ++i)
      ios.push_back(std::make_unique<asio::io_context>(1));
    acceptor.emplace(*ios.front());
    if (!acceptor->open(endpoint.protocol(), ec)) SetCloseOnExec(acceptor->native_handle());
    if (ec || acceptor->set_option(asio::socket_base::reuse_address(true), ec) ||
        acceptor->bind(endpoint, ec) || acceptor->listen(asio::socket_base::max_listen_connections, ec)) {
      acceptor.reset();
      ios.clear();
      return fail("http server: listen on " + options.address + ":" + std::to_string(options.port) +
                  ": " + ec.message());
    }
    port = acceptor->local_endpoint().port();
    state = State::kListening;
    return {};
  }

  Status start_listening() {
    std::lock_guard lock(state_mu);
    if (state != State::kNew) return fail("http server: already listening");
    return listen();
  }

  Status start() {
    std::lock_guard lock(state_mu);
    if (state == State::kNew) {
      if (auto st = listen(); !st) return st;
    } else if (state != State::kListening) {
      return fail("http server: already started");
    }
    pool.emplace(options.handler_threads, options.max_handler_threads);
    body_memory = std::make_shared<BodyMemory>(options.body_memory_limit);
    {
      std::lock_guard core_lock(core->mu);
      core->running = true;
    }
    asio::co_spawn(*ios.front(), accept_loop(), asio::detached);
    for (auto& io : ios) {
      io_threads.emplace_back([io = io.get()] {
        auto guard = asio::make_work_guard(*io);
        io->run();
      });
    }
    state = State::kRunning;
    return {};
  }

  // Closing the listener is the one step of a stop that can fail.
  Status close_listener() {
    boost::system::error_code ec;
    if (acceptor && acceptor->is_open()) acceptor->close(ec);
    acceptor.reset();
    if (ec) return fail("failed to close the listener: " + ec.message());
    return {};
  }

  Status stop() {
    {
      std::lock_guard lock(state_mu);
      if (state == State::kStopped) return {};
      auto was = state;
      state = State::kStopped;
      state_cv.notify_all();
      if (was == State::kListening) {
        Status closed = close_listener();
        ios.clear();
        return closed;
      }
      if (was != State::kRunning) return {};
    }
    {
      std::lock_guard core_lock(core->mu);
      core->running = false;
    }
    for (auto& io : ios) io->stop();
    for (auto& t : io_threads) t.join();
    io_threads.clear();
    pool->stop();
    Status closed = close_listener();
    // Destroying the contexts destroys every suspended session and with it its socket.
    ios.clear();
    pool.reset();
    return closed;
  }
};

HttpServerOptions LoopbackServerOptions(std::string address, std::uint16_t port) {
  HttpServerOptions o;
  o.address = std::move(address);
  o.port = port;
  o.spool_threshold = 1024 * 1024;
  o.body_memory_limit = 64 * 1024 * 1024;
  o.max_connections = 1024;
  o.max_handler_threads = 32;
  o.max_waiting_requests = 64;
  o.max_queue_wait = std::chrono::seconds(10);
  o.header_timeout = std::chrono::seconds(5);
  o.idle_timeout = std::chrono::seconds(60);
  return o;
}

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

HttpServer::~HttpServer() { (void)Stop(); }

void HttpServer::Handle(std::string method, std::string route, Handler handler, RouteOptions options) {
  impl_->add(std::move(method), std::move(route), std::move(handler), nullptr, nullptr, std::move(options));
}

void HttpServer::HandleAsync(std::string method, std::string route, AsyncHandler handler) {
  impl_->add(std::move(method), std::move(route), nullptr, std::move(handler), nullptr);
}

void HttpServer::HandleUpgrade(std::string route, std::shared_ptr<UpgradeHandler> handler) {
  impl_->add("*", std::move(route), nullptr, nullptr, std::move(handler));
}

Status HttpServer::Listen() { return impl_->start_listening(); }

Status HttpServer::Start() { return impl_->start(); }

Status HttpServer::Stop() { return impl_->stop(); }

void HttpServer::Wait() {
  std::unique_lock lock(impl_->state_mu);
  impl_->state_cv.wait(lock, [&] { return impl_->state == Impl::State::kStopped; });
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::base_url() const {
  const auto& a = impl_->options.address;
  bool v6 = a.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + a + "]" : a) + ":" + std::to_string(port());
}

}  // namespace zx::net
