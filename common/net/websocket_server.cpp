#include "common/net/websocket.hpp"

#include <unistd.h>

#include <boost/beast/http.hpp>
#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/net/upgrade.hpp"
#include "common/net/websocket_conn.hpp"

namespace zx::net {

template class wsdetail::WsCore<wsdetail::PlainWs>;
template class wsdetail::WsConn<wsdetail::PlainWs>;

namespace {

using namespace wsdetail;
namespace http = beast::http;
using ServedConn = WsConn<PlainWs>;

WsPeer peer_of(const tcp::socket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  return WsPeer{ep.address().to_string(), ep.port()};
}

// An upgrade request read before the connection came here, and the bytes that came after it.
struct Opening {
  http::request<http::string_body> request;
  std::string after;
};

class Server final : public WsServer {
 public:
  explicit Server(WsServerOptions options = {}) : options_(options) {
    for (std::size_t i = 0; i < std::max<std::size_t>(options_.io_threads, 1); ++i)
      io_.push_back(std::make_shared<IoThread>());
    acceptor_.emplace(io_[0]->ioc());
    accept_retry_.emplace(io_[0]->ioc());
  }
  ~Server() override { stop(); }

  Status open(const std::string& host, std::uint16_t port) {
    return io_[0]->run([&]() -> Status {
      error_code ec;
      auto addr = asio::ip::make_address(host, ec);
      if (ec) return fail(fmt::format("listen {}: {}", host, ec.message()));
      tcp::endpoint ep(addr, port);
      acceptor_->open(ep.protocol(), ec);
      if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor_->bind(ep, ec);
      if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return fail(fmt::format("listen tcp {}:{}: {}", host, port, ec.message()));
      port_ = acceptor_->local_endpoint().port();
      if (!options_.defer_accept) start_accepting();
      return {};
    });
  }

  void handle(std::string path, Handler handler) override {
    std::lock_guard lock(mu_);
    handlers_[std::move(path)] = std::move(handler);
  }

  void admit(WsAdmitCheck check) override {
    std::lock_guard lock(mu_);
    admit_ = std::move(check);
  }

  void handle_any(Handler handler) override {
    std::lock_guard lock(mu_);
    fixed_ = std::move(handler);
  }

  void admit_peer(std::function<bool(const WsPeer&)> check) override {
    std::lock_guard lock(mu_);
    admit_peer_ = std::move(check);
  }

  void on_accept_failure(std::function<void(const Error&)> hook) override {
    std::lock_guard lock(mu_);
    accept_failed_ = std::move(hook);
  }

  void on_handshake_failure(std::function<void(const WsPeer&, const Error&)> hook) override {
    std::lock_guard lock(mu_);
    handshake_failed_ = std::move(hook);
  }

  std::uint16_t port() const override { return port_; }

  void start_accepting() override {
    io_[0]->post([this] {
      if (accepting_ || !acceptor_->is_open()) return;
      accepting_ = true;
      accept();
    });
  }

  // Takes over a connection whose upgrade request another server has already read, with the
  // bytes it read past the request.
  void adopt(tcp::socket socket, http::request<http::string_body> request, std::string after) {
    error_code ec;
    auto proto = socket.local_endpoint(ec).protocol();
    auto peer = peer_of(socket);
    auto fd = socket.release(ec);
    if (ec) return;
    auto io = next_io();
    tcp::socket own(io->ioc());
    own.assign(proto, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    serve(std::move(io), std::move(own), std::move(peer), Opening{std::move(request), std::move(after)});
  }

  void stop() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    io_[0]->run([this] {
      error_code ec;
      acceptor_->close(ec);
      accept_retry_->cancel();
    });
    std::list<Session> sessions;
    {
      std::lock_guard lock(mu_);
      sessions.swap(sessions_);
    }
    for (auto& s : sessions) {
      if (auto c = s.conn.lock()) (void)c->close();
    }
    for (auto& s : sessions) {
      if (s.thread.joinable()) s.thread.join();
    }
    // Last: until here a closing connection may still hand its thread work.
    for (auto& io : io_) io->join();
  }

 private:
  // One connection from its acceptance on: its thread, when its handler has one.
  struct Session {
    std::weak_ptr<WsConnection> conn;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  // What the opening found: the request and the handler that serves it.
  struct Opened {
    WsRequestInfo info;
    Handler handler;
  };

  std::shared_ptr<IoThread> next_io() { return io_[next_io_.fetch_add(1, std::memory_order_relaxed) % io_.size()]; }

  void accept() {
    auto io = next_io();
    acceptor_->async_accept(io->ioc(), [this, io](error_code ec, tcp::socket sock) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
      if (ec) {
        // A failed accept (out of descriptors, a connection aborted while queued) leaves the
        // listener as it was: go on, after a pause, since a lack of descriptors fails every
        // accept at once until one is freed.
        if (auto hook = locked(accept_failed_)) hook(Error(ec.message()));
        accept_retry_->expires_after(kAcceptRetryPause);
        accept_retry_->async_wait([this](error_code wec) {
          if (!wec && acceptor_->is_open()) accept();
        });
        return;
      }
      auto peer = peer_of(sock);
      if (auto check = locked(admit_peer_); !check || check(peer)) serve(io, std::move(sock), std::move(peer), {});
      accept();
    });
  }

  template <class T>
  T locked(const T& value) {
    std::lock_guard lock(mu_);
    return value;
  }

  // Not once the server stops: a peer still opening then is simply let go.
  void report_failed_opening(const WsPeer& peer, const Error& err) {
    std::function<void(const WsPeer&, const Error&)> hook;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      hook = handshake_failed_;
    }
    if (hook) hook(peer, err);
  }

  // Whatever fails here (the bound reached, no memory, no thread) ends this connection only.
  void serve(std::shared_ptr<IoThread> io, tcp::socket socket, WsPeer peer, std::optional<Opening> pre) {
    try {
      if (open_->load() >= options_.max_connections) {
        error_code ec;
        socket.close(ec);
        report_failed_opening(peer, Error("too many connections"));
        return;
      }
      auto conn = std::make_shared<ServedConn>(ServedConn::Served{}, io, std::move(socket));
      open_->fetch_add(1);
      conn->core().set_slot(std::shared_ptr<void>(nullptr, [open = open_](void*) { open->fetch_sub(1); }));
      conn->ws().read_message_max(options_.max_message_bytes);
      // A peer that broke the rules is sent a close frame, and its side of the closing is waited
      // for no longer than an opening.
      websocket::stream_base::timeout limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
      limits.handshake_timeout = options_.handshake_timeout;
      limits.idle_timeout = websocket::stream_base::none();
      conn->ws().set_option(limits);
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        prune_sessions();
        sessions_.push_back(Session{conn, {}, nullptr});
      }
      open_connection(*io, std::move(conn), std::move(peer), std::move(pre));
    } catch (const std::exception& e) {
      report_failed_opening(peer, Error(e.what()));
    }
  }

  // With mu_ held: forgets connections that have ended, joining their threads.
  void prune_sessions() {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const bool ended = it->finished ? it->finished->load() : it->conn.expired();
      if (ended) {
        if (it->thread.joinable()) it->thread.join();
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void open_connection(IoThread& io, std::shared_ptr<ServedConn> conn, WsPeer peer, std::optional<Opening> pre) {
    auto opened = std::make_shared<Opened>();
    opened->info.peer = std::move(peer);
    asio::co_spawn(io.ioc(), opening(conn, opened, std::move(pre)),
                   [this, conn, opened](std::exception_ptr e, Status st) mutable {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         st = fail(ex.what());
                       }
                     }
                     if (!st) {
                       (void)conn->close();
                       report_failed_opening(opened->info.peer, st.error());
                       return;
                     }
                     try {
                       start_handler(std::move(conn), std::move(opened));
                     } catch (const std::exception& ex) {
                       report_failed_opening(opened->info.peer, Error(ex.what()));
                     }
                   });
  }

  // On the connection's thread, once it is a WebSocket.
  void start_handler(std::shared_ptr<ServedConn> conn, std::shared_ptr<Opened> opened) {
    if (!options_.handler_thread) {
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
      }
      opened->handler(conn, opened->info);
      return;
    }
    std::lock_guard lock(mu_);
    if (stopped_) return;
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.conn.lock() == conn; });
    if (it == sessions_.end()) return;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    it->thread = std::thread([conn, opened, finished]() mutable {
      opened->handler(conn, opened->info);
      (void)conn->close();
      conn.reset();
      finished->store(true);
    });
    it->finished = std::move(finished);
  }

  asio::awaitable<Status> opening(std::shared_ptr<ServedConn> conn, std::shared_ptr<Opened> opened,
                                  std::optional<Opening> pre) {
    WsRequestInfo& info = opened->info;
    auto token = asio::as_tuple(asio::use_awaitable);
    auto& stream = beast::get_lowest_layer(conn->ws());
    stream.expires_after(options_.handshake_timeout);
    http::request<http::string_body> req;
    std::string after;
    if (pre) {
      req = std::move(pre->request);
      after = std::move(pre->after);
    } else {
      beast::flat_buffer buf;
      auto [rec, rn] = co_await http::async_read(stream, buf, req, token);
      if (rec) co_return fail(rec.message());
      after = beast::buffers_to_string(buf.data());
    }
    info.method = std::string(req.method_string());
    info.target = std::string(req.target());
    info.path = info.target.substr(0, info.target.find('?'));
    for (const auto& f : req) info.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    WsAdmitCheck check;
    {
      std::lock_guard lock(mu_);
      if (fixed_) opened->handler = fixed_;
      else if (auto it = handlers_.find(info.path); it != handlers_.end()) opened->handler = it->second;
      check = admit_;
    }
    WsAdmission refused;
    if (!opened->handler) refused = WsAdmission(404, "404 page not found\n");
    else if (check) refused = check(info);
    if (refused.status == 0 && !websocket::is_upgrade(req)) refused = 400;
    if (refused.status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(refused.status), req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = refused.body.empty() ? fmt::format("{} refused\n", refused.status) : refused.body;
      res.prepare_payload();
      co_await http::async_write(stream, res, token);
      co_return fail(fmt::format("upgrade refused with status {}", refused.status));
    }
    if (after.empty()) {
      auto [aec] = co_await conn->ws().async_accept(req, token);
      if (aec) co_return fail(aec.message());
    } else {
      // Frames the client sent with its handshake: the websocket reads the handshake again
      // from these bytes and keeps what follows it for its first frames.
      std::ostringstream head;
      head << req.base();
      std::string bytes = std::move(head).str() + after;
      auto [aec] = co_await conn->ws().async_accept(asio::buffer(bytes), token);
      if (aec) co_return fail(aec.message());
    }
    stream.expires_never();
    co_return Status{};
  }

  const WsServerOptions options_;
  std::vector<std::shared_ptr<IoThread>> io_;  // the first one also accepts
  std::atomic<std::size_t> next_io_{0};
  std::optional<tcp::acceptor> acceptor_;
  static constexpr std::chrono::milliseconds kAcceptRetryPause{50};
  std::optional<asio::steady_timer> accept_retry_;
  bool accepting_ = false;  // accepting thread only
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::mutex mu_;
  bool stopped_ = false;
  std::map<std::string, Handler> handlers_;
  Handler fixed_;
  WsAdmitCheck admit_;
  std::function<bool(const WsPeer&)> admit_peer_;
  std::function<void(const Error&)> accept_failed_;
  std::function<void(const WsPeer&, const Error&)> handshake_failed_;
  std::list<Session> sessions_;
};

class Upgrade final : public WsUpgrade, public UpgradeHandler, public std::enable_shared_from_this<Upgrade> {
 public:
  Upgrade(WsServer::Handler handler, const WsServerOptions& options) : server_(options) {
    server_.handle_any(std::move(handler));
  }
  std::shared_ptr<UpgradeHandler> handler() override { return shared_from_this(); }
  void admit(WsAdmitCheck check) override { server_.admit(std::move(check)); }
  void stop() override { server_.stop(); }
  void OnUpgrade(tcp::socket socket, http::request<http::string_body> request, beast::flat_buffer buffer) override {
    server_.adopt(std::move(socket), std::move(request), beast::buffers_to_string(buffer.data()));
  }

 private:
  Server server_;
};

}  // namespace

std::shared_ptr<WsUpgrade> ws_upgrade(WsServer::Handler handler, const WsServerOptions& options) {
  return std::make_shared<Upgrade>(std::move(handler), options);
}

std::string WsPeer::text() const {
  return ip.find(':') == std::string::npos ? fmt::format("{}:{}", ip, port) : fmt::format("[{}]:{}", ip, port);
}

bool WsPeer::is_loopback() const {
  error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  return addr.to_v6() == asio::ip::address_v6::loopback();
}

Result<std::unique_ptr<WsServer>> ws_listen(const std::string& host, std::uint16_t port,
                                            const WsServerOptions& options) {
  auto server = std::make_unique<Server>(options);
  if (auto st = server->open(host, port); !st) return fail(st.error());
  return std::unique_ptr<WsServer>(std::move(server));
}

}  // namespace zx::net
