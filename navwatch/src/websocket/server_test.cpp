#include "navwatch/src/websocket/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <future>
#include <thread>

#include "common/net/websocket.hpp"
#include "common/test_wait.hpp"
#include "navwatch/src/logging/capture.hpp"
#include "navwatch/src/websocket/navigation_event.hpp"
#include "navwatch/src/websocket/test_client.hpp"

namespace zx::navwatch::websocket {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The server of one test: bound on a free port, its accept loop on a thread of its own.
class Running {
 public:
  Running() : sender_(256), shutdown_(std::make_shared<ShutdownSignal>(false)) {
    auto listener = bind_websocket_server(0);
    EXPECT_TRUE(listener.has_value());
    port_ = listener->port();
    loop_ = std::thread([this, l = std::move(*listener)]() mutable { accept_loop(std::move(l), sender_, shutdown_); });
  }
  ~Running() { stop(); }

  void stop() {
    shutdown_->set(true);
    if (loop_.joinable()) loop_.join();
  }
  std::string url(std::string_view path = "/") const { return fmt::format("ws://127.0.0.1:{}{}", port_, path); }
  std::uint16_t port() const { return port_; }
  PathSender& sender() { return sender_; }
  // Waits until `n` client tasks have subscribed.
  bool subscribed(std::size_t n) {
    return zx::testing::WaitFor([&] { return sender_.receiver_count() == n; });
  }

 private:
  PathSender sender_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  std::uint16_t port_ = 0;
  std::thread loop_;
};

std::unique_ptr<net::WsConnection> dial(const std::string& url, net::WsDialOptions options = {}) {
  auto conn = net::ws_dial(url, options);
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
  return conn ? std::move(*conn) : nullptr;
}

TEST(BroadcastServer, EveryClientGetsEachLaterPathAsOneBinaryMessageInOrder) {
  logging::Capture logs;
  Running server;
  server.sender().send("C:\\before anyone");  // nobody subscribed: dropped
  auto a = dial(server.url("/"));
  auto b = dial(server.url("/anything?x=1"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(server.subscribed(2));
  // What clients say is ignored, and the task goes on delivering.
  ASSERT_TRUE(a->write_message(net::kWsText, "hello"));
  ASSERT_TRUE(a->write_message(net::kWsBinary, "\x01\x02"));
  const std::vector<std::string> paths = {"C:\\Users\\Ann\\My Files", "", "\\\\server\\share\\d\xc3\xbcr"};
  for (const auto& p : paths) server.sender().send(p);
  for (auto* conn : {a.get(), b.get()}) {
    for (const auto& p : paths) {
      auto m = conn->read_message();
      ASSERT_TRUE(m.has_value()) << m.error().message();
      EXPECT_EQ(m->type, net::kWsBinary);
      EXPECT_EQ(m->data, encode_navigation_event(p));
    }
  }
  EXPECT_EQ(logs->count("WebSocket client connected"), 2u);
  auto connected = logs->with_message("WebSocket client connected")[0];
  EXPECT_EQ(connected.target, "navwatch::websocket");
  EXPECT_EQ(logging::field_names(connected), std::vector<std::string>{"peer"});
  EXPECT_TRUE(logging::text_field(connected, "peer")->starts_with("127.0.0.1:"));
}

TEST(BroadcastServer, APingIsAnsweredWithItsPayload) {
  Running server;
  auto conn = dial(server.url());
  ASSERT_TRUE(conn);
  std::promise<std::string> pong;
  conn->set_pong_handler([&](std::string_view payload) { pong.set_value(std::string(payload)); });
  std::thread reader([&] { (void)conn->read_message(); });
  ASSERT_TRUE(conn->write_message(net::kWsPing, "abc"));
  auto got = pong.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "abc");
  (void)conn->close();
  reader.join();
}

TEST(BroadcastServer, AClientThatStoppedReadingIsToldHowManyItLostAndGoesOn) {
  logging::Capture logs;
  Running server;
  testing::SmallWindowClient slow(server.port());
  ASSERT_TRUE(server.subscribed(1));
  // Paths long enough that the socket buffers fill within the first few dozen: the client
  // task then waits in its send while the channel moves on without it.
  const std::size_t sent = 300;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < sent; ++i) paths.push_back(fmt::format("C:\\{:03}\\", i) + std::string(200000, 'p'));
  for (const auto& p : paths) server.sender().send(p);
  // Its first message after the gap is the oldest one still kept.
  std::vector<std::string> got;
  while (got.size() + 256 < sent || got.empty() || got.back() != encode_navigation_event(paths.back())) {
    auto m = slow.next();
    ASSERT_TRUE(m.has_value()) << "after " << got.size();
    got.push_back(std::move(*m));
  }
  auto lagged = logs->with_message("Client lagged behind event stream");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].level, logging::Level::warn);
  EXPECT_EQ(logging::field_names(lagged[0]), (std::vector<std::string>{"peer", "skipped"}));
  const auto skipped = static_cast<std::size_t>(*logging::int_field(lagged[0], "skipped"));
  ASSERT_EQ(got.size() + skipped, sent);
  const std::size_t before = sent - 256 - skipped;  // those sent before the channel overtook it
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::size_t index = i < before ? i : i + skipped;
    ASSERT_EQ(got[i], encode_navigation_event(paths[index])) << i;
  }
  slow.close();
}

// A raw TCP client that connects, writes, and reads until the server ends the connection.
std::string raw(std::uint16_t port, std::string_view bytes, bool reset = false) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  if (!bytes.empty()) asio::write(s, asio::buffer(bytes.data(), bytes.size()));
  if (reset) {
    s.set_option(asio::socket_base::linger(true, 0));
    return {};
  }
  std::string got;
  boost::system::error_code ec;
  char chunk[4096];
  while (!ec) got.append(chunk, s.read_some(asio::buffer(chunk), ec));
  return got;
}

// The error of the first "WebSocket client task ended with error" warning, once there is one.
std::optional<std::string> ended_with(logging::Capture& logs) {
  if (!logs->wait_for("WebSocket client task ended with error")) return std::nullopt;
  return logging::text_field(logs->with_message("WebSocket client task ended with error")[0], "error");
}

TEST(BroadcastServer, WebPagesAndOtherHostNamesAreRefused) {
  Running server;
  net::WsDialOptions page;
  page.headers = {{"Origin", "https://example.com"}};
  auto refused = net::ws_dial(server.url(), page);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("403"), std::string::npos) << refused.error().message();
  // A page that reaches the port under a name of its own names that name in Host.
  net::WsDialOptions rebound;
  rebound.headers = {{"Host", "evil.example:80"}};
  // The dial names the address it dials in Host; a second Host is refused as well.
  EXPECT_FALSE(net::ws_dial(server.url(), rebound).has_value());
  // The status line of the answer to an upgrade with the given Host line.
  const auto upgrade = [&](std::string_view host) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(s, asio::buffer(testing::upgrade_request(host)));
    std::string status(12, '\0');
    asio::read(s, asio::buffer(status));
    return status;
  };
  EXPECT_EQ(upgrade("Host: evil.example\r\n"), "HTTP/1.1 403");
  EXPECT_EQ(upgrade(testing::host_line(server.port() + 1)), "HTTP/1.1 403");
  EXPECT_EQ(upgrade(""), "HTTP/1.1 403");
  EXPECT_EQ(upgrade(fmt::format("Host: LOCALHOST:{}\r\n", server.port())), "HTTP/1.1 101");
  EXPECT_TRUE(net::ws_dial(fmt::format("ws://localhost:{}/", server.port()), {}).has_value());
}

TEST(BroadcastServer, OnlyFailedOpeningsAndBrokenRulesLeaveAWarning) {
  logging::Capture logs;
  Running server;
  // A port probe: connected and gone without a request.
  { raw(server.port(), "", true); }
  ASSERT_TRUE(logs->wait_for("WebSocket client task ended with error"));
  auto warning = logs->with_message("WebSocket client task ended with error")[0];
  EXPECT_EQ(warning.level, logging::Level::warn);
  EXPECT_EQ(logging::text_field(warning, "error"), "websocket handshake failed");
  EXPECT_EQ(logging::field_names(warning), (std::vector<std::string>{"peer", "error"}));
  logs->clear();

  // A client that closes, and one that resets its connection, end quietly.
  auto closing = dial(server.url());
  ASSERT_TRUE(server.subscribed(1));
  ASSERT_TRUE(closing->write_close(1000, "bye", 2s));
  ASSERT_TRUE(server.subscribed(0));
  const std::string upgrade = testing::upgrade_request(testing::host_line(server.port()));
  {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(s, asio::buffer(upgrade));
    ASSERT_TRUE(server.subscribed(1));
    s.set_option(asio::socket_base::linger(true, 0));
  }
  ASSERT_TRUE(server.subscribed(0));
  EXPECT_EQ(logs->count("WebSocket client task ended with error"), 0u);

  // An unmasked frame breaks the rules.
  {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(s, asio::buffer(upgrade));
    ASSERT_TRUE(server.subscribed(1));
    asio::write(s, asio::buffer(std::string("\x82\x02hi", 4)));
    boost::system::error_code ec;
    char chunk[256];
    while (!ec) (void)s.read_some(asio::buffer(chunk), ec);
  }
  auto broken = ended_with(logs);
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->starts_with("websocket read error: ")) << *broken;
}

TEST(BroadcastServer, AFrameLargerThanSixteenMiBEndsItsClientAtItsHeader) {
  logging::Capture logs;
  Running server;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  asio::write(s, asio::buffer(testing::upgrade_request(testing::host_line(server.port()))));
  asio::streambuf response;
  asio::read_until(s, response, "\r\n\r\n");
  ASSERT_TRUE(server.subscribed(1));
  // A masked binary frame that announces 40 MiB (64-bit length) and brings a few bytes of it.
  std::string head("\x82\xff", 2);
  const std::uint64_t length = 40u << 20;
  for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xff);
  head += std::string("\x01\x02\x03\x04", 4) + std::string(1024, 'x');
  asio::write(s, asio::buffer(head));
  // The answer is a close frame (too big) at once: the rest of the frame is not waited for.
  timeval wait{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  char chunk[4];
  while (answer.size() < 4) {
    const ssize_t n = ::recv(s.native_handle(), chunk, 4 - answer.size(), 0);
    ASSERT_GT(n, 0) << "no close frame";
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(answer, std::string("\x88\x02\x03\xf1", 4));
  s.shutdown(asio::socket_base::shutdown_send);
  auto ended = ended_with(logs);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->starts_with("websocket read error: ")) << *ended;
  ASSERT_TRUE(server.subscribed(0));
}

TEST(BroadcastServer, APeerThatSaysNothingIsLetGoAfterTenSeconds) {
  logging::Capture logs;
  Running server;
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  silent.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  const auto start = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  char byte;
  (void)silent.read_some(asio::buffer(&byte, 1), ec);  // ends when the server lets go
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(ec) << "the server sent something";
  EXPECT_GE(held, 9s);
  EXPECT_LT(held, 30s);
  ASSERT_TRUE(logs->wait_for("WebSocket client task ended with error"));
  EXPECT_EQ(logging::text_field(logs->with_message("WebSocket client task ended with error")[0], "error"),
            "websocket handshake failed");
}

TEST(BroadcastServer, ShutdownClosesTheListenerAndEveryClientWithoutACloseFrame) {
  logging::Capture logs;
  Running server;
  auto conn = dial(server.url());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(server.subscribed(1));
  server.stop();
  auto m = conn->read_message();
  ASSERT_FALSE(m.has_value());
  EXPECT_FALSE(m.error().message().starts_with("websocket: close")) << m.error().message();
  EXPECT_FALSE(net::ws_dial(server.url(), {}).has_value());
  auto stopped = logs->with_message("WebSocket server stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, logging::Level::debug);
  EXPECT_EQ(logs->count("WebSocket client task ended with error"), 0u);
}

TEST(BroadcastServer, BindsTheIPv4LoopbackOnlyAndNamesTheAddressWhenItCannot) {
  auto first = bind_websocket_server(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->local_address(), fmt::format("127.0.0.1:{}", first->port()));
  auto second = bind_websocket_server(first->port());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), fmt::format("failed to bind websocket server on 127.0.0.1:{}", first->port()));
  ASSERT_NE(second.error().cause(), nullptr);
  EXPECT_NE(second.error().cause()->message().find("in use"), std::string::npos) << second.error().cause()->message();
  EXPECT_FALSE(net::ws_dial(fmt::format("ws://[::1]:{}/", first->port()), {}).has_value());
}

}  // namespace
}  // namespace zx::navwatch::websocket
