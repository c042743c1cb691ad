#include "common/net/websocket.hpp"

#include <unistd.h>

#include <boost/beast/http.hpp>
#include <list>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "common/net/upgrade.hpp"
#include "common/net/websocket_conn.hpp"

namespace zx::net {

template class wsdetail::WsConn<wsdetail::PlainWs>;

namespace {

using namespace wsdetail;
namespace http = beast::http;

WsPeer peer_of(const tcp::socket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  return WsPeer{ep.address().to_string(), ep.port()};
}

class Server final : public WsServer {
 public:
  explicit Server(WsServerOptions options = {}) : options_(options), acceptor_(io_.ioc()), accept_retry_(io_.ioc()) {}
  ~Server() override { stop(); }

  Status open(const std::string& host, std::uint16_t port) {
    return io_.run([&]() -> Status {
      error_code ec;
      auto addr = asio::ip::make_address(host, ec);
      if (ec) return fail(fmt::format("listen {}: {}", host, ec.message()));
      tcp::endpoint ep(addr, port);
      acceptor_.open(ep.protocol(), ec);
      if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor_.bind(ep, ec);
      if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return fail(fmt::format("listen tcp {}:{}: {}", host, port, ec.message()));
      port_ = acceptor_.local_endpoint().port();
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
    asio::post(io_.ioc(), [this] {
      if (accepting_ || !acceptor_.is_open()) return;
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
    if (!ec) start_session(proto, fd, std::move(peer), Opening{std::move(request), std::move(after)});
  }

  void stop() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    io_.run([this] {
      error_code ec;
      acceptor_.close(ec);
      accept_retry_.cancel();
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
    io_.join();
  }

 private:
  // An upgrade request read before the session began, and the bytes that came after it.
  struct Opening {
    http::request<http::string_body> request;
    std::string after;
  };

  struct Session {
    std::weak_ptr<WsConnection> conn;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket sock) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // A failed accept (out of descriptors, a connection aborted while queued) leaves the
        // listener as it was: go on, after a pause, since a lack of descriptors fails every
        // accept at once until one is freed.
        if (auto hook = locked(accept_failed_)) hook(Error(ec.message()));
        accept_retry_.expires_after(kAcceptRetryPause);
        accept_retry_.async_wait([this](error_code wec) {
          if (!wec && acceptor_.is_open()) accept();
        });
        return;
      }
      auto peer = peer_of(sock);
      if (auto check = locked(admit_peer_); check && !check(peer)) {
        error_code cec;
        sock.close(cec);
        accept();
        return;
      }
      error_code rec;
      auto proto = sock.local_endpoint(rec).protocol();
      auto fd = sock.release(rec);
      if (!rec) start_session(proto, fd, std::move(peer));
      accept();
    });
  }

  template <class T>
  T locked(const T& value) {
    std::lock_guard lock(mu_);
    return value;
  }

  void start_session(tcp protocol, tcp::socket::native_handle_type fd, WsPeer peer,
                     std::optional<Opening> request = std::nullopt) {
    std::lock_guard lock(mu_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    // Join handler threads that have ended so long runs do not pile them up.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    auto conn = std::make_shared<WsConn<PlainWs>>();
    conn->ws().read_message_max(options_.max_message_bytes);
    error_code ec;
    beast::get_lowest_layer(conn->ws()).socket().assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    sessions_.push_back(Session{conn, {}, finished});
    sessions_.back().thread = std::thread([this, conn, finished, peer = std::move(peer),
                                           request = std::move(request)]() mutable {
      serve(conn, std::move(peer), std::move(request));
      (void)conn->close();
      conn.reset();
      finished->store(true);
    });
  }

  void serve(const std::shared_ptr<WsConn<PlainWs>>& conn, WsPeer peer, std::optional<Opening> pre) {
    WsRequestInfo info;
    info.peer = std::move(peer);
    Handler handler;
    auto st = run_opening(*conn, [&]() -> asio::awaitable<Status> {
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
        if (fixed_) handler = fixed_;
        else if (auto it = handlers_.find(info.path); it != handlers_.end()) handler = it->second;
        check = admit_;
      }
      WsAdmission refused;
      if (!handler) refused = WsAdmission(404, "404 page not found\n");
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
    });
    if (st && handler) {
      handler(conn, info);
    } else if (!st) {
      if (auto hook = locked(handshake_failed_)) hook(info.peer, st.error());
    }
  }

  const WsServerOptions options_;
  IoThread io_;
  tcp::acceptor acceptor_;
  static constexpr std::chrono::milliseconds kAcceptRetryPause{50};
  asio::steady_timer accept_retry_;
  bool accepting_ = false;  // io thread only
  std::uint16_t port_ = 0;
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
  explicit Upgrade(WsServer::Handler handler) { server_.handle_any(std::move(handler)); }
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

std::shared_ptr<WsUpgrade> ws_upgrade(WsServer::Handler handler) {
  return std::make_shared<Upgrade>(std::move(handler));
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
