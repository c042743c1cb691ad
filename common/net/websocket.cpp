/*
 * Opens WebSocket connections as a client, directly or through an HTTP proxy, and serves them on a
 * listening port or on sockets that another server hands over. Each connection has its own I/O
 * thread; callers post work there and block on a future. Client and server both complete their
 * opening through run_opening() before the connection is given out. The server accepts on a
 * further I/O thread and gives each socket a session thread, which runs the opening and then the
 * handler. Closing a connection fails its pending operations, and stop() relies on that to free
 * blocked handlers.
 */
#include "common/net/websocket.hpp"

#include "common/net/upgrade.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <variant>

#include <fmt/format.h>

namespace zx::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Operations that fail because this side closed the connection report this text rather than the
// socket's own error.
constexpr std::string_view kClosedText = "use of closed network connection";

std::string to_lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 127 may have, hence the
  // inner cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string port;
  std::string target;
  std::string userinfo;
};

Result<ParsedUrl> parse_url(std::string_view text, bool want_target) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return fail(fmt::format("parse {:?}: {}", std::string(text), u.error().message()));
  ParsedUrl out;
  out.scheme = to_lower(u->scheme());
  out.host = std::string(u->encoded_host());
  if (out.host.size() > 1 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.port = std::string(u->port());
  if (out.port.empty()) {
    if (out.scheme == "wss" || out.scheme == "https") out.port = "443";
    else out.port = "80";
  }
  if (want_target) {
    out.target = std::string(u->encoded_path());
    if (out.target.empty()) out.target = "/";
    if (u->has_query()) out.target += "?" + std::string(u->encoded_query());
  }
  if (u->has_userinfo()) out.userinfo = std::string(u->encoded_userinfo());
  if (out.host.empty()) return fail(fmt::format("parse {:?}: missing host", std::string(text)));
  return out;
}

std::string base64(std::string_view in) {
  // Three input bytes become four characters, rounded up, and EVP_EncodeBlock also writes a
  // closing NUL. Five bytes need 4 * 2 + 1 = 9; it returns 8, and the resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns how many certificates were added, or, with a null store, how many could be parsed.
// Reading stops at the first block that does not parse.
std::size_t add_pem_certificates(X509_STORE* store, std::string_view pem) {
  std::size_t added = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (store == nullptr || X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference, so the one from the PEM reader is released in either
    // case.
    X509_free(cert);
  }
  // The loop ends on a failed read, even at the normal end of input. The error it leaves in this
  // thread's OpenSSL queue could be mistaken for a failure of a later call.
  ERR_clear_error();
  BIO_free(bio);
  return added;
}

// Runs the network side of one connection on its own thread. Public operations post work to
// that thread and wait for it, so the Beast stream is only touched there.
class IoThread {
 public:
  // The work guard keeps run() from returning while nothing is queued.
  IoThread() : guard_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~IoThread() { join(); }
  void join() {
    if (thread_.joinable()) {
      // Without the guard, run() returns once the outstanding work is done. Operations that could
      // wait forever must therefore be cancelled before join().
      guard_.reset();
      thread_.join();
    }
  }
  asio::io_context& ioc() { return ioc_; }
  bool on_thread() { return ioc_.get_executor().running_in_this_thread(); }

  template <class F>
  auto run(F&& f) -> decltype(f()) {
    using R = decltype(f());
    // Posting and then waiting from the I/O thread itself would block the only thread able to run
    // the work.
    if (on_thread()) return f();
    std::promise<R> p;
    auto fut = p.get_future();
    // Capturing by reference works because this frame stays in place until the future is ready.
    asio::post(ioc_, [&] {
      if constexpr (std::is_void_v<R>) {
        f();
        p.set_value();
      } else {
        p.set_value(f());
      }
    });
    return fut.get();
  }

 private:
  // The thread is declared last, so the context and the guard exist before it starts to run.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One connection, client or server side. Reading and writing may go on at once from different
// threads. Writers queue on write_mu_; reads have no such lock, so only one read_message() may be
// waiting at a time. The blocking calls wait for the I/O thread and so must not be made from the
// pong handler, which runs on it.
template <class Ws>
class WsConn final : public WsConnection {
 public:
  template <class... Args>
  explicit WsConn(Args&&... args) : ws_(io_.ioc(), std::forward<Args>(args)...), timer_(io_.ioc()) {
    // Beast reports control frames while a read is in progress, so the pong handler is called only
    // as long as something is reading.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong && pong_handler_) pong_handler_(std::string_view(payload));
    });
  }

  // Closing first makes pending operations complete, so the join can end. The join comes before
  // any member is destroyed, because handlers still running on the I/O thread use them.
  ~WsConn() override {
    (void)close();
    io_.join();
  }

  IoThread& io() { return io_; }
  Ws& ws() { return ws_; }

  // Waits for one whole message. The promise is shared because either the read or the deadline
  // timer may answer the caller; whichever comes first clears waiting_, and the other then leaves
  // the promise alone, since it can be set only once.
  Result<WsMessage> read_message() override {
    if (closed_.load()) return fail(std::string(kClosedText));
    auto p = std::make_shared<std::promise<Result<WsMessage>>>();
    auto fut = p->get_future();
    asio::post(io_.ioc(), [this, p] {
      // The read that was pending when the deadline passed may still be running, and the stream
      // allows only one read at a time, so no new one is started.
      if (timed_out_) {
        p->set_value(fail("i/o timeout"));
        return;
      }
      waiting_ = p;
      buffer_.clear();
      ws_.async_read(buffer_, [this, p](error_code ec, std::size_t) {
        // After a deadline the caller has had its answer; the read only ran on so that the
        // stream stays fit for writing (a close frame may still follow).
        if (waiting_ != p) return;
        waiting_.reset();
        if (ec) {
          if (closed_.load()) p->set_value(fail(std::string(kClosedText)));
          else if (ec == websocket::error::closed)
            p->set_value(fail(fmt::format("websocket: close {} {}", ws_.reason().code,
                                          std::string(ws_.reason().reason.data(), ws_.reason().reason.size()))));
          else p->set_value(fail(ec.message()));
          return;
        }
        WsMessage m;
        m.type = ws_.got_binary() ? kWsBinary : kWsText;
        m.data = beast::buffers_to_string(buffer_.data());
        p->set_value(std::move(m));
      });
    });
    return fut.get();
  }

  // Sends one message or control frame and waits until it is written. The lock covers the wait, so
  // a second writer starts only after the first has finished, as the stream requires. The promise
  // and the data are used by reference, which holds because the caller stays blocked until the
  // result is set.
  Status write_message(int type, std::string_view data) override {
    if (closed_.load()) return fail(std::string(kClosedText));
    std::lock_guard lock(write_mu_);
    std::promise<Status> p;
    auto fut = p.get_future();
    asio::post(io_.ioc(), [this, &p, type, data] {
      auto done = [this, &p](error_code ec, std::size_t = 0) {
        if (!ec) p.set_value({});
        else if (closed_.load()) p.set_value(fail(std::string(kClosedText)));
        else p.set_value(fail(ec.message()));
      };
      switch (type) {
        case kWsText:
        case kWsBinary:
          ws_.binary(type == kWsBinary);
          ws_.async_write(asio::buffer(data.data(), data.size()), done);
          break;
        case kWsPing:
          // A control frame carries at most 125 bytes, which is also the capacity of ping_data, so
          // a longer payload is cut.
          ping_payload_ = websocket::ping_data(data.data(), std::min<std::size_t>(data.size(), 125));
          ws_.async_ping(ping_payload_, [done](error_code ec) { done(ec); });
          break;
        case kWsPong:
          ping_payload_ = websocket::ping_data(data.data(), std::min<std::size_t>(data.size(), 125));
          ws_.async_pong(ping_payload_, [done](error_code ec) { done(ec); });
          break;
        default:
          p.set_value(fail(fmt::format("websocket: unsupported message type {}", type)));
      }
    });
    return fut.get();
  }

  // Applies to the waiting read and to later ones. Once a deadline has passed, the connection
  // stays timed out and a new deadline changes nothing.
  Status set_read_deadline(std::chrono::steady_clock::time_point deadline) override {
    io_.run([this, deadline] {
      if (closed_.load() || timed_out_) return;
      // Moving the expiry cancels the earlier wait, whose handler then gets an error and returns,
      // so a later deadline replaces the former one.
      timer_.expires_at(deadline);
      timer_.async_wait([this](error_code ec) {
        if (ec) return;
        // Reads fail from now on; writes still work, so the connection can still be closed
        // with a reason.
        timed_out_ = true;
        if (auto p = std::exchange(waiting_, nullptr)) p->set_value(fail("i/o timeout"));
      });
    });
    return {};
  }

  void set_pong_handler(std::function<void(std::string_view)> handler) override {
    io_.run([this, &handler] { pong_handler_ = std::move(handler); });
  }

  // The cancel covers every outstanding operation on the socket, so a write in progress ends as
  // well. The connection is not marked closed, and the waiting read returns the cancellation's own
  // error text.
  void cancel_read() override {
    io_.run([this] {
      error_code ec;
      beast::get_lowest_layer(ws_).socket().cancel(ec);
    });
  }

  // Sends a close frame, waits up to limit for the peer's answer, and then closes the socket
  // whatever the outcome. The returned status is that of the closing handshake. A peer that has
  // already closed or ended the stream counts as success.
  Status write_close(int code, std::string_view reason, std::chrono::milliseconds limit) override {
    if (closed_.load()) return fail(std::string(kClosedText));
    std::lock_guard lock(write_mu_);
    // A close frame carries at most 123 bytes of reason; a cut never splits a UTF-8 sequence.
    std::size_t n = std::min<std::size_t>(reason.size(), 123);
    // reason[n] is the first byte left out. If a three-byte character occupies bytes 122 to 124,
    // byte 123 is a continuation byte, so n steps back to 122, where the character starts, and the
    // whole character is dropped.
    if (n < reason.size())
      while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), n));
    std::promise<Status> p;
    auto fut = p.get_future();
    asio::post(io_.ioc(), [this, &p, why, limit] {
      websocket::stream_base::timeout t;
      ws_.get_option(t);
      // Beast applies the handshake timeout to the closing handshake too.
      t.handshake_timeout = limit;
      ws_.set_option(t);
      ws_.async_close(why, [this, &p](error_code ec) {
        if (!ec || ec == websocket::error::closed || ec == asio::error::eof) p.set_value({});
        else if (closed_.load()) p.set_value(fail(std::string(kClosedText)));
        else p.set_value(fail(ec.message()));
      });
    });
    auto st = fut.get();
    (void)close();
    return st;
  }

  // Only the first call does the work; later ones return success. The flag is set before the
  // socket closes, so operations that this interrupts report the closed text. It does not take
  // write_mu_, which lets it break off a blocked write and lets write_close() call it with the
  // lock held.
  Status close() override {
    if (closed_.exchange(true)) return {};
    return io_.run([this]() -> Status {
      timer_.cancel();
      return shut_socket();
    });
  }

 private:
  Status shut_socket() {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    error_code ec;
    if (!sock.is_open()) return {};
    // Shutdown may fail when the peer has already gone; that error is dropped, and only a failing
    // close is reported.
    sock.shutdown(tcp::socket::shutdown_both, ec);
    ec.clear();
    sock.close(ec);
    if (ec) return fail(ec.message());
    return {};
  }

  // Declared first and so destroyed last, since the stream and the timer refer to its context.
  IoThread io_;
  Ws ws_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  websocket::ping_data ping_payload_;
  std::function<void(std::string_view)> pong_handler_;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
  bool timed_out_ = false;  // io thread only
  std::shared_ptr<std::promise<Result<WsMessage>>> waiting_;  // io thread only: the read's caller
};

// The client side of the opening: TCP, the proxy tunnel, TLS and the upgrade, all within one
// deadline on the caller's connection.
template <class Ws>
asio::awaitable<Status> client_open(Ws& ws, ParsedUrl target, std::optional<ParsedUrl> proxy,
                                    std::chrono::milliseconds limit) {
  auto& stream = beast::get_lowest_layer(ws);
  auto token = asio::as_tuple(asio::use_awaitable);
  // Set once and not renewed between steps: if connecting takes 3 of 10 seconds, 7 remain for the
  // tunnel, TLS and the upgrade.
  stream.expires_after(limit);

  tcp::resolver resolver(co_await asio::this_coro::executor);
  // With a proxy, the proxy's name is the one resolved here; the target's name goes to the proxy
  // as text.
  const ParsedUrl& hop = proxy ? *proxy : target;
  auto [rec, results] = co_await resolver.async_resolve(hop.host, hop.port, token);
  if (rec) co_return fail(fmt::format("dial tcp {}:{}: {}", hop.host, hop.port, rec.message()));
  auto [cec, ep] = co_await stream.async_connect(results, token);
  if (cec) co_return fail(fmt::format("dial tcp {}:{}: {}", hop.host, hop.port, cec.message()));

  if (proxy) {
    // An IPv6 host needs its brackets back, or its colons would run into the port: "::1" and "443"
    // give "[::1]:443".
    std::string authority = target.host.find(':') != std::string::npos
                                ? fmt::format("[{}]:{}", target.host, target.port)
                                : fmt::format("{}:{}", target.host, target.port);
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy->userinfo.empty()) req.set(http::field::proxy_authorization, "Basic " + base64(proxy->userinfo));
    auto [wec, wn] = co_await http::async_write(stream, req, token);
    if (wec) co_return fail(fmt::format("proxyconnect tcp: {}", wec.message()));
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    // A successful CONNECT reply has no body, and what follows its header belongs to the tunnel.
    // The parser is told to treat the message as complete after the header.
    parser.skip(true);
    auto [pec, pn] = co_await http::async_read_header(stream, buf, parser, token);
    if (pec) co_return fail(fmt::format("proxyconnect tcp: {}", pec.message()));
    if (parser.get().result_int() != 200)
      co_return fail(fmt::format("proxyconnect tcp: {} {}", parser.get().result_int(),
                                 std::string(parser.get().reason())));
  }

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& tls = ws.next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
      co_return fail("tls: cannot set server name");
    // The certificate must chain to a known root and match the target's name. With a proxy the
    // handshake runs inside the tunnel, so the proxy's name plays no part.
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, token);
    if (hec) {
      // When the certificate was rejected, the verify result says why, for example that it has
      // expired, where the handshake error is more general.
      long verify = SSL_get_verify_result(tls.native_handle());
      if (verify != X509_V_OK)
        co_return fail(fmt::format("x509: {}", X509_verify_cert_error_string(verify)));
      co_return fail(fmt::format("tls: {}", hec.message()));
    }
  }

  websocket::response_type res;
  std::string host_header = target.host;
  // The port is left out when it is the scheme's default: "ws" on 80 sends the bare host, "ws" on
  // 8080 adds ":8080".
  if (!((target.scheme == "ws" && target.port == "80") || (target.scheme == "wss" && target.port == "443")))
    host_header += ":" + target.port;
  auto [hsec] = co_await ws.async_handshake(res, host_header, target.target, token);
  if (hsec) {
    if (res.result_int() != 0 && res.result_int() != 101)
      co_return fail(fmt::format("websocket: bad handshake (status {} {})", res.result_int(),
                                 std::string(res.reason())));
    co_return fail(fmt::format("websocket: {}", hsec.message()));
  }
  // The deadline belongs to the stream, not to the opening, and would otherwise cut off later
  // reads and writes.
  stream.expires_never();
  co_return Status{};
}

// Runs an opening coroutine on the connection's I/O thread and waits for its status; a standard
// exception becomes a failed status. The callable is held in this frame until the coroutine ends,
// which keeps a lambda's captures valid across its suspensions. It must not be called from that
// I/O thread, which would then wait for itself.
template <class Conn, class F>
Status run_opening(Conn& conn, F make) {
  std::promise<Status> p;
  auto fut = p.get_future();
  asio::co_spawn(conn.io().ioc(), make(), [&p](std::exception_ptr e, Status s) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        p.set_value(fail(ex.what()));
      }
      return;
    }
    p.set_value(std::move(s));
  });
  return fut.get();
}

bool is_loopback_host(const std::string& host) {
  if (to_lower(host) == "localhost") return true;
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// The upper-case name wins, and a variable set to an empty value counts as unset.
std::string env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

}  // namespace

std::size_t count_pem_certificates(std::string_view pem) { return add_pem_certificates(nullptr, pem); }

std::optional<std::string> proxy_from_environment(std::string_view url) {
  auto u = parse_url(url, false);
  if (!u || is_loopback_host(u->host)) return std::nullopt;
  bool secure = u->scheme == "wss" || u->scheme == "https";
  std::string proxy = secure ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::nullopt;
  std::string no_proxy = env("NO_PROXY", "no_proxy");
  std::string host = to_lower(u->host);
  std::size_t pos = 0;
  // Using <= lets an empty list or a trailing comma yield one last empty entry, which is skipped;
  // pos then passes the size and the loop ends.
  while (pos <= no_proxy.size()) {
    std::size_t end = no_proxy.find(',', pos);
    if (end == std::string::npos) end = no_proxy.size();
    std::string entry = to_lower(no_proxy.substr(pos, end - pos));
    entry.erase(0, entry.find_first_not_of(' '));
    // For an entry of spaces only, the first erase has already emptied it; here npos + 1 wraps to
    // 0, which is still a valid position.
    entry.erase(entry.find_last_not_of(' ') + 1);
    if (auto colon = entry.find(':'); colon != std::string::npos && entry.find(']') == std::string::npos)
      entry = entry.substr(0, colon);
    if (entry == "*") return std::nullopt;
    if (!entry.empty()) {
      // ".example.com" and "example.com" mean the same: both match example.com and
      // api.example.com. The dot put before the entry in the suffix test keeps badexample.com from
      // matching.
      if (entry.front() == '.') entry.erase(0, 1);
      if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return std::nullopt;
    }
    pos = end + 1;
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

Result<std::unique_ptr<WsConnection>> ws_dial(std::string_view url, const WsDialOptions& options) {
  auto target = parse_url(url, true);
  if (!target) return fail(target.error());
  if (target->scheme != "ws" && target->scheme != "wss")
    return fail(fmt::format("websocket: bad scheme {:?}", target->scheme));

  // A proxy named in the options wins; the environment is read only when there is none and the
  // caller asked for it.
  std::optional<std::string> proxy_text = options.proxy;
  if (!proxy_text && options.proxy_from_environment) proxy_text = proxy_from_environment(url);
  std::optional<ParsedUrl> proxy;
  if (proxy_text) {
    auto p = parse_url(*proxy_text, false);
    if (!p) return fail(p.error().wrap("proxy"));
    if (p->scheme != "http") return fail(fmt::format("proxy: unsupported scheme {:?}", p->scheme));
    proxy = std::move(*p);
  }

  if (target->scheme == "ws") {
    auto conn = std::make_unique<WsConn<PlainWs>>();
    auto* raw = conn.get();
    auto st = run_opening(*conn, [&] { return client_open(raw->ws(), *target, proxy, options.handshake_timeout); });
    // Returning here destroys the connection, which closes its socket and ends its thread.
    if (!st) return fail(st.error());
    return std::unique_ptr<WsConnection>(std::move(conn));
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);  // no system roots: start from an empty pool
  // These roots are added to the system's, not used in their place.
  if (!options.extra_root_pem.empty())
    add_pem_certificates(SSL_CTX_get_cert_store(ctx->native_handle()), options.extra_root_pem);
  auto conn = std::make_unique<WsConn<TlsWs>>(*ctx);
  auto* raw = conn.get();
  auto st = run_opening(*conn, [&] { return client_open(raw->ws(), *target, proxy, options.handshake_timeout); });
  if (!st) return fail(st.error());
  // The stream keeps a reference to its context's native handle, which OpenSSL counts itself.
  return std::unique_ptr<WsConnection>(std::move(conn));
}

namespace {

// Accepts connections, or adopts them from another server, and runs a handler for each on a thread
// of its own. mu_ guards the handlers, the admission check, the session list and the stopped flag.
class Server final : public WsServer {
 public:
  Server() : acceptor_(io_.ioc()) {}
  ~Server() override { stop(); }

  Status open(const std::string& host, std::uint16_t port) {
    return io_.run([&]() -> Status {
      error_code ec;
      auto addr = asio::ip::make_address(host, ec);
      if (ec) return fail(fmt::format("listen {}: {}", host, ec.message()));
      tcp::endpoint ep(addr, port);
      acceptor_.open(ep.protocol(), ec);
      // Each step runs only if those before it succeeded, so ec keeps the first error for the
      // message.
      if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor_.bind(ep, ec);
      if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return fail(fmt::format("listen tcp {}:{}: {}", host, port, ec.message()));
      // Read back from the socket because, when port 0 is asked for, the system picks the number.
      port_ = acceptor_.local_endpoint().port();
      accept();
      return {};
    });
  }

  void handle(std::string path, Handler handler) override {
    std::lock_guard lock(mu_);
    handlers_[std::move(path)] = std::move(handler);
  }

  void admit(std::function<int(const WsRequestInfo&)> check) override {
    std::lock_guard lock(mu_);
    admit_ = std::move(check);
  }

  std::uint16_t port() const override { return port_; }

  // Takes over a connection whose upgrade request another server has already read.
  void adopt(tcp::socket socket, http::request<http::string_body> request) {
    error_code ec;
    // The protocol is read before release(), after which the socket object no longer has the
    // descriptor.
    auto proto = socket.local_endpoint(ec).protocol();
    auto fd = socket.release(ec);
    if (!ec) start_session(proto, fd, std::move(request));
  }

  // Serves every adopted upgrade with one handler, whatever its path.
  void serve_all_with(Handler handler) {
    std::lock_guard lock(mu_);
    fixed_ = std::move(handler);
  }


  // Stops accepting, closes the open connections and waits for their handlers to return. It must
  // not be called from a handler, whose thread would then join itself. A second call returns at
  // once, even if the first is still waiting.
  void stop() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    io_.run([this] {
      error_code ec;
      acceptor_.close(ec);
    });
    // The list is moved out so that the joins happen without mu_: a session thread still in its
    // opening needs that lock and could otherwise never finish.
    std::list<Session> sessions;
    {
      std::lock_guard lock(mu_);
      sessions.swap(sessions_);
    }
    // All connections are closed before the first join, so the handlers wind down side by side. A
    // session whose connection is already gone has nothing to lock.
    for (auto& s : sessions) {
      if (auto c = s.conn.lock()) (void)c->close();
    }
    for (auto& s : sessions) {
      if (s.thread.joinable()) s.thread.join();
    }
    io_.join();
  }

 private:
  // The weak pointer keeps the list from prolonging a connection's life; it is there only so that
  // stop() can close it.
  struct Session {
    std::weak_ptr<WsConnection> conn;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket sock) {
      // Closing the acceptor in stop() completes the wait with an error, which ends the chain of
      // accepts.
      if (ec) return;
      error_code rec;
      auto proto = sock.local_endpoint(rec).protocol();
      // The accepted socket is tied to the server's context. Only the bare descriptor can move to
      // the connection, which runs on a context of its own.
      auto fd = sock.release(rec);
      if (!rec) start_session(proto, fd);
      accept();
    });
  }

  // Takes ownership of fd and closes it when no session can be started. The lock is held
  // throughout, so stop() sees a session either not at all or with its thread in place, and none
  // is added once stopped_ is set.
  void start_session(tcp protocol, tcp::socket::native_handle_type fd,
                     std::optional<http::request<http::string_body>> request = std::nullopt) {
    std::lock_guard lock(mu_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    // Join handler threads that have ended so long runs do not pile them up.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->finished->load()) {
        // Joining with the lock held is brief, because finished is the last thing the thread sets
        // and it takes no lock after that.
        it->thread.join();
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    auto conn = std::make_shared<WsConn<PlainWs>>();
    error_code ec;
    beast::get_lowest_layer(conn->ws()).socket().assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    sessions_.push_back(Session{conn, {}, finished});
    sessions_.back().thread = std::thread([this, conn, finished, request = std::move(request)]() mutable {
      serve(conn, std::move(request));
      (void)conn->close();
      // Dropping this reference before finished is set means that, unless the handler kept the
      // connection, its I/O thread has ended by the time the session counts as over.
      conn.reset();
      finished->store(true);
    });
  }

  // Runs the opening on the connection's I/O thread, then the handler on this session thread. An
  // adopted request arrives in pre, and nothing is read for it.
  void serve(const std::shared_ptr<WsConn<PlainWs>>& conn, std::optional<http::request<http::string_body>> pre) {
    WsRequestInfo info;
    Handler handler;
    auto st = run_opening(*conn, [&]() -> asio::awaitable<Status> {
      auto token = asio::as_tuple(asio::use_awaitable);
      auto& stream = beast::get_lowest_layer(conn->ws());
      stream.expires_after(std::chrono::seconds(45));
      http::request<http::string_body> req;
      if (pre) {
        req = std::move(*pre);
      } else {
        beast::flat_buffer buf;
        auto [rec, rn] = co_await http::async_read(stream, buf, req, token);
        if (rec) co_return fail(rec.message());
      }
      info.target = std::string(req.target());
      // Handlers are matched on the exact path without the query, so "/ws?x=1" finds "/ws".
      info.path = info.target.substr(0, info.target.find('?'));
      for (const auto& f : req) info.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      std::function<int(const WsRequestInfo&)> check;
      {
        // The handler and the check are copied under the lock and called without it, so they may
        // call back into the server.
        std::lock_guard lock(mu_);
        if (fixed_) handler = fixed_;
        else if (auto it = handlers_.find(info.path); it != handlers_.end()) handler = it->second;
        check = admit_;
      }
      // Zero means go on. An unknown path is refused before a request that is no upgrade, and the
      // admission check sees only requests that pass both tests; any other value it returns
      // becomes the HTTP status, such as 403.
      int refused = 0;
      if (!handler) refused = 404;
      else if (!websocket::is_upgrade(req)) refused = 400;
      else if (check) refused = check(info);
      if (refused != 0) {
        http::response<http::string_body> res{static_cast<http::status>(refused), req.version()};
        res.set(http::field::content_type, "text/plain");
        res.body() = refused == 404 ? "404 page not found\n" : fmt::format("{} refused\n", refused);
        res.prepare_payload();
        co_await http::async_write(stream, res, token);
        co_return fail("not a websocket upgrade");
      }
      auto [aec] = co_await conn->ws().async_accept(req, token);
      if (aec) co_return fail(aec.message());
      stream.expires_never();
      co_return Status{};
    });
    // The handler may block in read_message() because it is not on the I/O thread. When it
    // returns, the session thread closes the connection.
    if (st && handler) handler(conn, info);
  }

  IoThread io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  bool stopped_ = false;
  std::map<std::string, Handler> handlers_;
  Handler fixed_;
  std::function<int(const WsRequestInfo&)> admit_;
  std::list<Session> sessions_;
};

// Lets another server's upgraded connections use the session handling of Server. The inner server
// never opens its acceptor, so sessions come only through OnUpgrade().
class Upgrade final : public WsUpgrade, public UpgradeHandler, public std::enable_shared_from_this<Upgrade> {
 public:
  explicit Upgrade(WsServer::Handler handler) { server_.serve_all_with(std::move(handler)); }
  std::shared_ptr<UpgradeHandler> handler() override { return shared_from_this(); }
  void admit(std::function<int(const WsRequestInfo&)> check) override { server_.admit(std::move(check)); }
  void stop() override { server_.stop(); }
  void OnUpgrade(tcp::socket socket, http::request<http::string_body> request, beast::flat_buffer) override {
    server_.adopt(std::move(socket), std::move(request));
  }

 private:
  Server server_;
};

}  // namespace

// The object has to be owned by a shared_ptr, since handler() hands out further references through
// shared_from_this().
std::shared_ptr<WsUpgrade> ws_upgrade(WsServer::Handler handler) {
  return std::make_shared<Upgrade>(std::move(handler));
}

Result<std::unique_ptr<WsServer>> ws_listen(const std::string& host, std::uint16_t port) {
  auto server = std::make_unique<Server>();
  if (auto st = server->open(host, port); !st) return fail(st.error());
  return std::unique_ptr<WsServer>(std::move(server));
}

}  // namespace zx::net
