#pragma once

// For tests: a WebSocket client that does its own upgrade over a socket with a small receive
// buffer, so that what the server sends backs up after a few kilobytes instead of the tens of
// MiB that loopback buffers grow to. It reads only when asked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace zx::navwatch::websocket::testing {

namespace asio = boost::asio;

// The Host line of a client that dials the loopback port.
inline std::string host_line(std::uint16_t port) { return fmt::format("Host: 127.0.0.1:{}\r\n", port); }

// An upgrade request for "/" with the given header lines, each ending in CRLF.
inline std::string upgrade_request(std::string_view header_lines) {
  return fmt::format(
      "GET / HTTP/1.1\r\n{}Connection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      header_lines);
}

class SmallWindowClient {
 public:
  explicit SmallWindowClient(std::uint16_t port) : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    socket_.set_option(asio::socket_base::receive_buffer_size(4096));
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket_, asio::buffer(upgrade_request(host_line(port))));
    while (buffer_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return;
    upgraded_ = buffer_.starts_with("HTTP/1.1 101");
    buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
  }

  // The payload of the next binary message (one unmasked frame), or none once the server ends.
  std::optional<std::string> next() {
    if (!need(2)) return std::nullopt;
    std::uint64_t len = static_cast<unsigned char>(buffer_[1]) & 0x7f;
    std::size_t head = 2;
    if (len == 126 || len == 127) {
      const std::size_t n = len == 126 ? 2 : 8;
      if (!need(2 + n)) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(buffer_[2 + i]);
      head += n;
    }
    if (!need(head + len)) return std::nullopt;
    std::string payload = buffer_.substr(head, len);
    buffer_.erase(0, head + len);
    return payload;
  }

  // Whether the server answered the upgrade with 101.
  bool upgraded() const { return upgraded_; }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  bool fill() {
    char chunk[65536];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    buffer_.append(chunk, n);
    return !ec;
  }
  bool need(std::size_t n) {
    while (buffer_.size() < n)
      if (!fill()) return false;
    return true;
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string buffer_;
  bool upgraded_ = false;
};

}  // namespace zx::navwatch::websocket::testing
