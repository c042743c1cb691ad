#pragma once

// Inside common/net only: the steps of a client's opening that the plain dial
// (websocket_client.cpp) and the TLS dial (websocket_tls.cpp) share. Pulls in Boost.Beast.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/net/websocket_conn.hpp"

namespace zx::net::wsdetail {

struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string port;
  std::string target;
  std::string userinfo;
};

// TCP to the target, or to the proxy and through its CONNECT tunnel, within the stream's
// current deadline.
asio::awaitable<Status> open_transport(beast::tcp_stream& stream, const ParsedUrl& target,
                                       const std::optional<ParsedUrl>& proxy);

// The WebSocket upgrade over an open (and, for wss://, secured) transport.
template <class Ws>
asio::awaitable<Status> upgrade(Ws& ws, const ParsedUrl& target,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
  auto token = asio::as_tuple(asio::use_awaitable);
  if (!headers.empty()) {
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.insert(name, value);
    }));
  }
  websocket::response_type res;
  std::string host_header = target.host;
  if (!((target.scheme == "ws" && target.port == "80") || (target.scheme == "wss" && target.port == "443")))
    host_header += ":" + target.port;
  auto [hsec] = co_await ws.async_handshake(res, host_header, target.target, token);
  if (hsec) {
    if (res.result_int() != 0 && res.result_int() != 101)
      co_return fail(fmt::format("websocket: bad handshake (status {} {})", res.result_int(),
                                 std::string(res.reason())));
    co_return fail(fmt::format("websocket: {}", hsec.message()));
  }
  co_return Status{};
}

// The whole opening of a wss:// address.
Result<std::unique_ptr<WsConnection>> dial_tls(const ParsedUrl& target, const std::optional<ParsedUrl>& proxy,
                                               const WsDialOptions& options);

}  // namespace zx::net::wsdetail
