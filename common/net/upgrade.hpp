#pragma once

// For code inside common/net that takes over upgraded connections (WebSocket servers). It pulls
// in Boost.Beast, so keep it out of headers that the rest of the tree includes.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zx::net {

class UpgradeHandler {
 public:
  virtual ~UpgradeHandler() = default;

  // Called on the server's I/O thread with the connection, the request (its header read, no
  // body) and whatever bytes were read past it. Start asynchronous work on the socket's
  // executor and return; the server's Stop ends that work with the server's I/O context.
  virtual void OnUpgrade(boost::asio::ip::tcp::socket socket,
                         boost::beast::http::request<boost::beast::http::string_body> request,
                         boost::beast::flat_buffer buffer) = 0;
};

}  // namespace zx::net
