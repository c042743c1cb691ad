/*
 * Connects in the constructor and then sends requests one after another on the same socket, with
 * send() blocking until the whole response is parsed. Network and parse errors come out as
 * exceptions. The read buffer lives as long as the socket, so bytes read past one response begin
 * the next.
 */
#pragma once

// For tests: a plain blocking HTTP client that keeps one connection open.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zx::net::testing {

class Conn {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  using Fields = std::vector<std::pair<std::string, std::string>>;

  explicit Conn(std::uint16_t port) : socket_(io_), host_("127.0.0.1:" + std::to_string(port)) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }

  // The Host header is "127.0.0.1:<port>" unless `fields` names one ("" leaves it out).
  Response send(boost::beast::http::verb method, std::string target, std::string body = {}, Fields fields = {}) {
    boost::beast::http::request<boost::beast::http::string_body> req{method, target, 11};
    bool host = false;
    for (auto& [n, v] : fields) {
      if (boost::beast::iequals(n, "Host")) {
        host = true;
        if (v.empty()) continue;
      }
      // insert() adds a line even when the name is already there, so a test can send duplicate
      // headers.
      req.insert(n, v);
    }
    if (!host) req.set(boost::beast::http::field::host, host_);
    req.body() = std::move(body);
    // Must follow the body, since Content-Length is worked out from its size.
    req.prepare_payload();
    boost::beast::http::write(socket_, req);
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    // The parser's default limit would reject a large response body.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::http::read(socket_, buffer_, parser);
    return parser.release();
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string host_;
};

}  // namespace zx::net::testing
