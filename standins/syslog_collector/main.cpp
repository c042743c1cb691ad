// A syslog collector for tests and the demo stack: `syslog_collector [port]` listens on
// 127.0.0.1 (port 0, the default, picks a free one), prints "listening on 127.0.0.1:<port>",
// then accepts TCP connections and writes every line feed-terminated message it receives to
// standard output, one line each, as it arrives. Text after a connection's last line feed is
// written as a line of its own when the connection closes. It runs until it is stopped.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::mutex outputMutex;

void writeLine(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void serve(tcp::socket socket) {
  std::string buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = asio::read_until(socket, asio::dynamic_buffer(buffer), '\n', ec);
    if (ec) {
      if (!buffer.empty()) writeLine(buffer);
      return;
    }
    writeLine(buffer.substr(0, n - 1));
    buffer.erase(0, n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
  if (port > 65535) {
    std::fprintf(stderr, "usage: syslog_collector [port]\n");
    return 2;
  }
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "listen: %s\n", ec.message().c_str());
    return 1;
  }
  writeLine(fmt::format("listening on 127.0.0.1:{}", acceptor.local_endpoint().port()));
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(serve, std::move(socket)).detach();
  }
}
