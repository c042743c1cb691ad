#include "common/net/websocket.hpp"

#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/close_on_exec.hpp"
#include "common/net/websocket_conn.hpp"
#include "common/net/websocket_dial.hpp"

namespace zx::net {

namespace wsdetail {

namespace {

namespace http = beast::http;

}  // namespace

asio::awaitable<Status> open_transport(beast::tcp_stream& stream, const ParsedUrl& target,
                                       const std::optional<ParsedUrl>& proxy) {
  // With as_tuple each step yields its error code as a value instead of throwing, so every failure
  // below returns a Status that names the step.
  auto token = asio::as_tuple(asio::use_awaitable);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // Behind a proxy only the proxy's own name is resolved here; the target's name travels
  // unresolved in the CONNECT request.
  const ParsedUrl& hop = proxy ? *proxy : target;
  auto [rec, results] = co_await resolver.async_resolve(hop.host, hop.port, token);
  if (rec) co_return fail(fmt::format("dial tcp {}:{}: {}", hop.host, hop.port, rec.message()));
  auto [cec, ep] = co_await stream.async_connect(results, token);
  if (cec) co_return fail(fmt::format("dial tcp {}:{}: {}", hop.host, hop.port, cec.message()));
  SetCloseOnExec(stream.socket().native_handle());
  // A message goes out in a few writes (a write buffer's worth each) and every write at once:
  // with Nagle's rule the part of a write short of a full segment would wait for the peer's
  // acknowledgment, which a peer may hold back. Where the option cannot be set, that wait is all
  // it costs.
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  if (proxy) {
    // parse_url strips the brackets from an IPv6 host, so they are put back here: host "::1" with
    // port 443 becomes "[::1]:443".
    std::string authority = target.host.find(':') != std::string::npos
                                ? fmt::format("[{}]:{}", target.host, target.port)
                                : fmt::format("{}:{}", target.host, target.port);
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy->userinfo.empty()) req.set(http::field::proxy_authorization, "Basic " + base64::encode(proxy->userinfo));
    auto [wec, wn] = co_await http::async_write(stream, req, token);
    if (wec) co_return fail(fmt::format("proxyconnect tcp: {}", wec.message()));
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    // The response ends at its header: what follows a successful CONNECT is tunnel traffic, so the
    // parser must not wait for a body.
    parser.skip(true);
    auto [pec, pn] = co_await http::async_read_header(stream, buf, parser, token);
    if (pec) co_return fail(fmt::format("proxyconnect tcp: {}", pec.message()));
    if (parser.get().result_int() != 200)
      co_return fail(fmt::format("proxyconnect tcp: {} {}", parser.get().result_int(),
                                 std::string(parser.get().reason())));
  }

  co_return Status{};
}

}  // namespace wsdetail

namespace {

using namespace wsdetail;

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The address as an error may show it: a user:password part is never repeated.
std::string without_userinfo(std::string_view text) {
  auto scheme_end = text.find("://");
  std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  auto at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return fmt::format("{}xxxxx{}", text.substr(0, start), text.substr(start + at));
}

Result<ParsedUrl> parse_url(std::string_view text, bool want_target) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return fail(fmt::format("parse {:?}: {}", without_userinfo(text), u.error().message()));
  ParsedUrl out;
  out.scheme = to_lower(u->scheme());
  out.host = std::string(u->encoded_host());
  // The resolver and make_address take an IPv6 address without its URL brackets.
  if (out.host.size() > 1 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.port = std::string(u->port());
  if (out.port.empty()) {
    if (out.scheme == "wss" || out.scheme == "https") out.port = "443";
    else out.port = "80";
  }
  if (want_target) {
    // Path and query keep their escapes, since they go into the request line as they are; a
    // fragment is dropped.
    out.target = std::string(u->encoded_path());
    if (out.target.empty()) out.target = "/";
    if (u->has_query()) out.target += "?" + std::string(u->encoded_query());
  }
  // Basic authentication carries the credentials themselves, not their URL escapes.
  if (u->has_userinfo()) out.userinfo = u->userinfo();
  if (out.host.empty()) return fail(fmt::format("parse {:?}: missing host", without_userinfo(text)));
  return out;
}

bool is_loopback_host(const std::string& host) {
  if (to_lower(host) == "localhost") return true;
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// A variable set to an empty string counts as unset, so the lower-case name is still tried.
std::string env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

}  // namespace

std::optional<std::string> proxy_from_environment(std::string_view url) {
  auto u = parse_url(url, false);
  // Loopback hosts go direct whatever the variables say.
  if (!u || is_loopback_host(u->host)) return std::nullopt;
  bool secure = u->scheme == "wss" || u->scheme == "https";
  std::string proxy = secure ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::nullopt;
  std::string no_proxy = env("NO_PROXY", "no_proxy");
  std::string host = to_lower(u->host);
  std::size_t pos = 0;
  // "<=" gives the last entry its turn and ends the loop: for "a,b" (size 3) pos goes 0, 2, then
  // 4.
  while (pos <= no_proxy.size()) {
    std::size_t end = no_proxy.find(',', pos);
    if (end == std::string::npos) end = no_proxy.size();
    std::string entry = to_lower(no_proxy.substr(pos, end - pos));
    entry.erase(0, entry.find_first_not_of(' '));
    entry.erase(entry.find_last_not_of(' ') + 1);
    // A port in an entry is ignored: "example.com:8080" exempts the host on every port.
    if (auto colon = entry.find(':'); colon != std::string::npos && entry.find(']') == std::string::npos)
      entry = entry.substr(0, colon);
    if (entry == "*") return std::nullopt;
    if (!entry.empty()) {
      if (entry.front() == '.') entry.erase(0, 1);
      // Matches the host itself or a subdomain at a dot: "example.com" covers "api.example.com"
      // but not "badexample.com".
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

  // An explicit proxy wins; the environment is consulted only without one.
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
    // run_opening blocks until the coroutine ends, which keeps the locals captured by reference
    // valid.
    auto st = run_opening(*conn, [&]() -> asio::awaitable<Status> {
      auto& stream = beast::get_lowest_layer(raw->ws());
      // Set once for all the steps, so they share one limit: of 45 seconds, a connect that takes
      // 40 leaves 5 for the upgrade.
      stream.expires_after(options.handshake_timeout);
      if (auto st = co_await open_transport(stream, *target, proxy); !st) co_return st;
      if (auto st = co_await upgrade(raw->ws(), *target, options.headers); !st) co_return st;
      // Without this the handshake deadline would go on to cut off reads and writes of the open
      // connection.
      stream.expires_never();
      co_return Status{};
    });
    if (!st) return fail(st.error());
    // Must come before the first read, which can only happen once the caller has the connection.
    conn->set_read_ahead(options.read_ahead_bytes);
    return std::unique_ptr<WsConnection>(std::move(conn));
  }

  return dial_tls(*target, proxy, options);
}

}  // namespace zx::net
