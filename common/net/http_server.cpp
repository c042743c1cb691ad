#include "common/net/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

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
// post back onto it for as long as it runs.
struct Core {
  std::mutex mu;
  asio::io_context* io = nullptr;

  void post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (io != nullptr) asio::post(*io, std::move(fn));
  }
};

}  // namespace

struct Responder::Slot {
  std::shared_ptr<Core> core;
  std::mutex mu;
  std::optional<HttpResponse> response;
  // The session's wake-up timer; touched only on the I/O thread.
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
  slot_->core->post([slot = slot_] {
    if (slot->timer != nullptr) slot->timer->cancel();
  });
}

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

struct HttpServer::Impl {
  enum class State { kNew, kRunning, kStopped };

  HttpServerOptions options;

  std::mutex routes_mu;
  std::vector<std::shared_ptr<const Route>> routes;
  std::vector<std::shared_ptr<const Route>> upgrades;
  std::size_t next_order = 0;

  std::mutex state_mu;
  std::condition_variable state_cv;
  State state = State::kNew;

  std::optional<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::thread_pool> pool;
  std::thread io_thread;
  std::shared_ptr<Core> core = std::make_shared<Core>();
  std::atomic<std::uint16_t> port{0};

  void add(std::string method, std::string route, Handler sync, AsyncHandler async,
           std::shared_ptr<UpgradeHandler> upgrade) {
    auto r = std::make_shared<Route>();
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

  static void fill(HttpRequest& out, const http::request<http::string_body>& in) {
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
    for (auto p : url->params()) out.query.emplace_back(p.key, p.value);
    return true;
  }

  template <class Stream>
  static asio::awaitable<bool> write(Stream& stream, unsigned version, bool keep_alive,
                                     HttpResponse response) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(response.status));
    for (auto& [n, v] : response.headers.fields()) res.insert(n, v);
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, kAsTuple);
    co_return !ec;
  }

  asio::awaitable<HttpResponse> dispatch(const Route& route, HttpRequest req) {
    auto slot = std::make_shared<Responder::Slot>();
    slot->core = core;
    Responder responder(slot);
    if (route.sync) {
      asio::post(*pool, [handler = route.sync, req = std::move(req), responder] {
        try {
          responder(handler(req));
        } catch (...) {
          responder(HttpResponse::Text(500, "internal error"));
        }
      });
    } else {
      try {
        route.async(std::move(req), responder);
      } catch (...) {
        responder(HttpResponse::Text(500, "internal error"));
      }
    }
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    slot->timer = &timer;
    while (!slot->answered()) co_await timer.async_wait(kAsTuple);
    slot->timer = nullptr;
    std::lock_guard lock(slot->mu);
    co_return std::move(*slot->response);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    auto peer = stream.socket().remote_endpoint(ec);
    std::string remote = ec ? std::string() : peer.address().to_string() + ":" +
                                                  std::to_string(peer.port());
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.body_limit);
      stream.expires_after(options.idle_timeout);
      auto [herr, hn] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
      if (herr) {
        if (herr != http::error::end_of_stream && herr != beast::error::timeout &&
            herr != asio::error::operation_aborted && herr != asio::error::connection_reset) {
          co_await write(stream, 11, false, HttpResponse::Text(400, "bad request"));
        }
        break;
      }
      auto& head = parser.get();
      unsigned version = head.version();

      HttpRequest req;
      req.remote = remote;
      fill(req, head);
      if (!parse_target(req)) {
        co_await write(stream, version, false, HttpResponse::Text(400, "bad request target"));
        break;
      }

      if (head.find(http::field::upgrade) != head.end()) {
        std::shared_ptr<const Route> up;
        if (find(upgrades, req.method, req, up) == Found::kRoute) {
          stream.expires_never();
          up->upgrade->OnUpgrade(stream.release_socket(), parser.release(), std::move(buffer));
          co_return;
        }
      }

      if (auto expect = head.find(http::field::expect);
          expect != head.end() && iequals(expect->value(), "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        auto [cerr, cn] = co_await http::async_write(stream, cont, kAsTuple);
        if (cerr) break;
      }
      auto [berr, bn] = co_await http::async_read(stream, buffer, parser, kAsTuple);
      if (berr) {
        if (berr == http::error::body_limit) {
          co_await write(stream, version, false, HttpResponse::Text(413, "request body too large"));
        }
        break;
      }
      bool keep_alive = parser.get().keep_alive();
      req.body = std::move(parser.get().body());

      std::shared_ptr<const Route> route;
      HttpResponse response;
      switch (find(routes, req.method, req, route)) {
        case Found::kNoPath:
          response = HttpResponse::Text(404, "not found");
          break;
        case Found::kNoMethod:
          response = HttpResponse::Text(405, "method not allowed");
          break;
        case Found::kRoute:
          stream.expires_never();
          response = co_await dispatch(*route, std::move(req));
          break;
      }
      stream.expires_after(options.idle_timeout);
      if (!co_await write(stream, version, keep_alive, std::move(response)) || !keep_alive) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kAsTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        // Out of descriptors or a similar passing shortage: pause instead of spinning.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(kAsTuple);
        continue;
      }
      asio::co_spawn(acceptor->get_executor(), session(std::move(socket)), asio::detached);
    }
  }

  Status start() {
    std::lock_guard lock(state_mu);
    if (state != State::kNew) return fail("http server: already started");
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options.address, ec);
    if (ec) return fail("http server: bad address " + options.address + ": " + ec.message());
    tcp::endpoint endpoint(address, options.port);
    io.emplace(1);
    acceptor.emplace(*io);
    if (acceptor->open(endpoint.protocol(), ec) ||
        acceptor->set_option(asio::socket_base::reuse_address(true), ec) ||
        acceptor->bind(endpoint, ec) || acceptor->listen(asio::socket_base::max_listen_connections, ec)) {
      acceptor.reset();
      io.reset();
      return fail("http server: listen on " + options.address + ":" + std::to_string(options.port) +
                  ": " + ec.message());
    }
    port = acceptor->local_endpoint().port();
    pool.emplace(std::max<std::size_t>(1, options.handler_threads));
    {
      std::lock_guard core_lock(core->mu);
      core->io = &*io;
    }
    asio::co_spawn(*io, accept_loop(), asio::detached);
    io_thread = std::thread([this] {
      auto guard = asio::make_work_guard(*io);
      io->run();
    });
    state = State::kRunning;
    return {};
  }

  void stop() {
    {
      std::lock_guard lock(state_mu);
      if (state == State::kStopped) return;
      bool was_running = state == State::kRunning;
      state = State::kStopped;
      state_cv.notify_all();
      if (!was_running) return;
    }
    {
      std::lock_guard core_lock(core->mu);
      core->io = nullptr;
    }
    io->stop();
    io_thread.join();
    pool->stop();
    pool->join();
    // Destroying the context destroys every suspended session and with it its socket.
    acceptor.reset();
    io.reset();
    pool.reset();
  }
};

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(std::string method, std::string route, Handler handler) {
  impl_->add(std::move(method), std::move(route), std::move(handler), nullptr, nullptr);
}

void HttpServer::HandleAsync(std::string method, std::string route, AsyncHandler handler) {
  impl_->add(std::move(method), std::move(route), nullptr, std::move(handler), nullptr);
}

void HttpServer::HandleUpgrade(std::string route, std::shared_ptr<UpgradeHandler> handler) {
  impl_->add("*", std::move(route), nullptr, nullptr, std::move(handler));
}

Status HttpServer::Start() { return impl_->start(); }

void HttpServer::Stop() { impl_->stop(); }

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
