#include "common/net/websocket.hpp"

#include "common/net/http_server.hpp"
#include "common/net/test_conn.hpp"
#include "common/net/test_connect_proxy.hpp"
#include "common/test_wait.hpp"

#include <algorithm>
#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace zx::net {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<WsServer> echo_server() {
  auto server = ws_listen("127.0.0.1", 0);
  EXPECT_TRUE(server.has_value());
  (*server)->handle("/echo", [](std::shared_ptr<WsConnection> conn, const WsRequestInfo&) {
    while (true) {
      auto m = conn->read_message();
      if (!m) return;
      if (!conn->write_message(m->type, m->data)) return;
    }
  });
  return std::move(*server);
}

std::string url(const WsServer& s, std::string_view path) {
  return fmt::format("ws://127.0.0.1:{}{}", s.port(), path);
}

TEST(WebSocket, EchoesBinaryAndTextAndAnswersPings) {
  auto server = echo_server();
  auto conn = ws_dial(url(*server, "/echo?x=1"), {});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  std::string binary("\x00\x01\xff payload", 11);
  ASSERT_TRUE((*conn)->write_message(kWsBinary, binary));
  auto m = (*conn)->read_message();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->type, kWsBinary);
  EXPECT_EQ(m->data, binary);

  std::atomic<int> pongs{0};
  (*conn)->set_pong_handler([&](std::string_view) {
    ++pongs;
    (void)(*conn)->set_read_deadline(std::chrono::steady_clock::now() + 10s);
  });
  ASSERT_TRUE((*conn)->write_message(kWsPing, ""));
  ASSERT_TRUE((*conn)->write_message(kWsText, "hello"));
  m = (*conn)->read_message();  // the pong is handled while this read waits
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, kWsText);
  EXPECT_EQ(m->data, "hello");
  EXPECT_EQ(pongs.load(), 1);
  server->stop();
}

TEST(WebSocket, APeersPingsAreAnsweredWithTheirPayloadAndMoveTheReadDeadline) {
  // The server pings for a while before its one message; the client's reader, with a deadline
  // shorter than that wait, lives on because each ping pushes the deadline.
  auto server = ws_listen("127.0.0.1", 0);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  std::atomic<int> pongs{0};
  std::string lastPong;
  std::mutex mu;
  (*server)->handle("/pinger", [&](std::shared_ptr<WsConnection> conn, const WsRequestInfo&) {
    conn->set_pong_handler([&](std::string_view payload) {
      std::lock_guard lock(mu);
      lastPong = std::string(payload);
      ++pongs;
    });
    // The pongs arrive while this side reads.
    std::thread reader([conn] { (void)conn->read_message(); });
    for (int i = 0; i < 6; ++i) {
      if (!conn->write_message(kWsPing, "beat" + std::to_string(i))) break;
      std::this_thread::sleep_for(400ms);  // the pace of a pinging peer, well inside the deadline
    }
    (void)conn->write_message(kWsText, "after the pings");
    (void)zx::testing::WaitFor([&] { return pongs.load() >= 6; }, 10s);
    conn->cancel_read();
    reader.join();
  });
  auto conn = ws_dial(url(**server, "/pinger"), {});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  std::atomic<int> pings{0};
  (*conn)->set_ping_handler([&](std::string_view) {
    ++pings;
    (void)(*conn)->set_read_deadline(std::chrono::steady_clock::now() + 1s);
  });
  ASSERT_TRUE((*conn)->set_read_deadline(std::chrono::steady_clock::now() + 1s));
  auto m = (*conn)->read_message();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->data, "after the pings");
  EXPECT_EQ(pings.load(), 6);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return pongs.load() == 6; }, 10s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(lastPong, "beat5");
  }
  (*conn)->close();
  (*server)->stop();
}

TEST(WebSocket, BlockSizedMessagesArriveWholeBetweenSmallOnes) {
  // Each read reuses the room the last message needed, written over and never zero-filled.
  auto server = echo_server();
  auto conn = ws_dial(url(*server, "/echo"), {});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  std::string block(2 * 1024 * 1024 + 100, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + (i >> 12));
  for (const std::string& sent : {block, std::string("small"), block.substr(0, block.size() / 3), block}) {
    ASSERT_TRUE((*conn)->write_message(kWsBinary, sent));
    auto m = (*conn)->read_message();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_TRUE(m->data == sent) << "a message of " << sent.size() << " bytes came back as " << m->data.size();
  }
  server->stop();
}

// Bytes the caller keeps go out in their turn among the other writes, are held until their
// write has ended and then let go; on a closed connection the write fails at once.
TEST(WebSocket, KeptBytesGoOutInTheirTurnAndAreHeldOnlyUntilTheirWriteEnds) {
  auto server = echo_server();
  auto conn = ws_dial(url(*server, "/echo"), {});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto block = std::make_shared<std::string>(2 * 1024 * 1024 + 100, '\0');
  for (std::size_t i = 0; i < block->size(); ++i) (*block)[i] = static_cast<char>(i * 7 + (i >> 12));
  auto small = std::make_shared<const std::string>("kept small");
  std::promise<Status> first, last;
  (*conn)->write_async(kWsBinary, *block, block, [&](Status st) { first.set_value(std::move(st)); });
  ASSERT_TRUE((*conn)->write_message(kWsText, "waited for"));
  (*conn)->write_async(kWsBinary, std::string("owned"), [](Status) {});
  (*conn)->write_async(kWsBinary, *small, small, [&](Status st) { last.set_value(std::move(st)); });
  auto f = first.get_future(), l = last.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(l.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(l.get());
  for (const std::string& want : {*block, std::string("waited for"), std::string("owned"), *small}) {
    auto m = (*conn)->read_message();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_TRUE(m->data == want) << "a message of " << want.size() << " bytes came back as " << m->data.size();
  }
  EXPECT_TRUE(zx::testing::WaitFor([&] { return block.use_count() == 1 && small.use_count() == 1; }, 5s));

  ASSERT_TRUE((*conn)->close());
  std::promise<Status> closed;
  (*conn)->write_async(kWsBinary, *small, small, [&](Status st) { closed.set_value(std::move(st)); });
  auto c = closed.get_future();
  ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
  auto st = c.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "use of closed network connection");
  EXPECT_TRUE(zx::testing::WaitFor([&] { return small.use_count() == 1; }, 5s));
  server->stop();
}

TEST(WebSocket, ServesUpgradesHandedOverByTheHttpServer) {
  auto up = ws_upgrade([](std::shared_ptr<WsConnection> conn, const WsRequestInfo& info) {
    auto m = conn->read_message();
    if (m) (void)conn->write_message(kWsBinary, info.path + ":" + m->data);
  });
  HttpServer http;
  http.Handle("GET", "/plain", [](const HttpRequest&) { return HttpResponse::Text(200, "plain"); });
  http.HandleUpgrade("/ws", up->handler());
  ASSERT_TRUE(http.Start());
  auto conn = ws_dial(fmt::format("ws://127.0.0.1:{}/ws", http.port()), {});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  ASSERT_TRUE((*conn)->write_message(kWsBinary, "hi"));
  auto m = (*conn)->read_message();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->data, "/ws:hi");
  http.Stop();
  up->stop();
}

namespace asio = boost::asio;
namespace beast = boost::beast;

// A masked text frame, as a client sends it.
std::string client_frame(std::string_view text) {
  std::string f;
  f += static_cast<char>(0x81);
  f += static_cast<char>(0x80 | text.size());
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
}

TEST(WebSocket, AFrameSentWithTheHandshakeIsNotLost) {
  auto echo = [](std::shared_ptr<WsConnection> conn, const WsRequestInfo&) {
    auto m = conn->read_message();
    if (m) (void)conn->write_message(kWsText, "got " + m->data);
  };
  auto up = ws_upgrade(echo);
  HttpServer http;
  http.HandleUpgrade("/ws", up->handler());
  ASSERT_TRUE(http.Start());
  auto own = ws_listen("127.0.0.1", 0);
  ASSERT_TRUE(own);
  (*own)->handle("/ws", echo);
  for (std::uint16_t port : {http.port(), (*own)->port()}) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(
                       "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
                       client_frame("early")));
    beast::flat_buffer buffer;
    beast::http::response<beast::http::empty_body> res;
    beast::http::read(s, buffer, res);
    ASSERT_EQ(res.result_int(), 101) << port;
    // The echo: an unmasked text frame of "got early".
    while (buffer.size() < 11) {
      pollfd echoed{s.native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&echoed, 1, 10'000), 1) << "the early frame was lost: no echo";
      auto more = buffer.prepare(64);
      buffer.commit(s.read_some(more));
    }
    EXPECT_EQ(beast::buffers_to_string(buffer.data()).substr(2, 9), "got early") << port;
  }
  http.Stop();
  up->stop();
  (*own)->stop();
}

// A raw client that writes the given bytes after connecting and waits for the server to end the
// connection; what the server sent before is returned.
std::string raw_exchange(std::uint16_t port, std::string_view bytes) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  if (!bytes.empty()) asio::write(s, asio::buffer(bytes.data(), bytes.size()));
  std::string got;
  boost::system::error_code ec;
  char chunk[4096];
  while (!ec) got.append(chunk, s.read_some(asio::buffer(chunk), ec));
  return got;
}

const std::string kUpgradeHead =
    "Host: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

struct OpeningFailures {
  std::mutex mu;
  std::vector<std::pair<WsPeer, std::string>> seen;
  void add(const WsPeer& peer, const Error& err) {
    std::lock_guard lock(mu);
    seen.emplace_back(peer, err.message());
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

TEST(WebSocket, AnyPathServerReportsEveryFailedOpeningToItsHook) {
  WsServerOptions options;
  options.handshake_timeout = 300ms;
  auto server = ws_listen("127.0.0.1", 0, options);
  ASSERT_TRUE(server.has_value());
  (*server)->handle_any([](std::shared_ptr<WsConnection> conn, const WsRequestInfo& info) {
    (void)conn->write_message(kWsText, info.target + " from " + (info.peer.is_loopback() ? "loopback" : "?"));
  });
  OpeningFailures failures;
  (*server)->on_handshake_failure([&](const WsPeer& peer, const Error& err) { failures.add(peer, err); });
  (*server)->admit([](const WsRequestInfo& info) -> WsAdmission { return info.path == "/no" ? 403 : 0; });
  for (std::string_view target : {"/", "/anything?x=1"}) {
    auto conn = ws_dial(url(**server, target), {});
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto m = (*conn)->read_message();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->data, std::string(target) + " from loopback");
  }
  EXPECT_EQ(failures.size(), 0u);

  // A peer that connects and says nothing is let go at the limit; one that connects and leaves,
  // one refused and one whose request is no upgrade are reported too.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(raw_exchange((*server)->port(), ""), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  {
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    probe.connect({asio::ip::make_address("127.0.0.1"), (*server)->port()});
  }
  EXPECT_NE(raw_exchange((*server)->port(), "GET /no HTTP/1.1\r\n" + kUpgradeHead).find("HTTP/1.1 403"),
            std::string::npos);
  EXPECT_NE(raw_exchange((*server)->port(), "GET /x HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 400"),
            std::string::npos);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return failures.size() == 4; }));
  std::lock_guard lock(failures.mu);
  for (const auto& [peer, text] : failures.seen) {
    EXPECT_EQ(peer.ip, "127.0.0.1");
    EXPECT_NE(peer.port, 0);
    EXPECT_EQ(peer.text(), "127.0.0.1:" + std::to_string(peer.port));
  }
  // The peer that left is reported whenever the server reads its end, so only the refusal's
  // text is looked for, not its place.
  EXPECT_TRUE(std::any_of(failures.seen.begin(), failures.seen.end(),
                          [](const auto& f) { return f.second == "upgrade refused with status 403"; }));
  (*server)->stop();
}

TEST(WebSocket, ADeferredServerHoldsEarlyPeersInTheBacklogUntilItAccepts) {
  WsServerOptions options;
  options.defer_accept = true;
  auto server = ws_listen("127.0.0.1", 0, options);
  ASSERT_TRUE(server.has_value());
  auto early = std::async(std::launch::async, [&] { return ws_dial(url(**server, "/"), {}); });
  EXPECT_EQ(early.wait_for(200ms), std::future_status::timeout);  // connected, not yet answered
  (*server)->handle_any([](std::shared_ptr<WsConnection> conn, const WsRequestInfo&) {
    (void)conn->write_message(kWsText, "served");
  });
  (*server)->start_accepting();
  auto conn = early.get();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ((*conn)->read_message()->data, "served");
  (*server)->stop();
}

TEST(WebSocket, PeerCheckClosesTheConnectionBeforeAnythingIsRead) {
  auto server = echo_server();
  std::atomic<int> checked{0};
  server->admit_peer([&](const WsPeer& peer) {
    ++checked;
    return peer.ip != "127.0.0.1";
  });
  EXPECT_EQ(raw_exchange(server->port(), "GET /echo HTTP/1.1\r\n" + kUpgradeHead), "");
  EXPECT_EQ(checked.load(), 1);
  server->stop();

  struct Case {
    WsPeer peer;
    bool loopback;
    std::string text;
  } cases[] = {{{"127.0.0.1", 53114}, true, "127.0.0.1:53114"},
               {{"127.255.0.9", 1}, true, "127.255.0.9:1"},
               {{"::1", 8}, true, "[::1]:8"},
               {{"10.0.0.1", 2}, false, "10.0.0.1:2"},
               {{"::ffff:127.0.0.1", 3}, false, "[::ffff:127.0.0.1]:3"},
               {{"fe80::1", 4}, false, "[fe80::1]:4"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.peer.is_loopback(), c.loopback) << c.text;
    EXPECT_EQ(c.peer.text(), c.text);
  }
}

// A frame from a client, masked or not (payloads below 64 KiB).
std::string frame(int opcode, std::string_view payload, bool masked, bool fin = true) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const char m = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    f += static_cast<char>(m | payload.size());
  } else {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  const char mask[4] = {1, 2, 3, 4};
  if (masked) f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
  return f;
}

TEST(WebSocket, ReadErrorsTellAPeerThatWentAwayFromAPeerThatBrokeTheRules) {
  WsServerOptions options;
  options.max_message_bytes = 1000;
  auto server = ws_listen("127.0.0.1", 0, options);
  ASSERT_TRUE(server.has_value());
  std::mutex mu;
  std::vector<Error> ends;
  (*server)->handle_any([&](std::shared_ptr<WsConnection> conn, const WsRequestInfo&) {
    while (true) {
      auto m = conn->read_message();
      if (m) continue;
      std::lock_guard lock(mu);
      ends.push_back(m.error());
      return;
    }
  });
  const std::string open = "GET / HTTP/1.1\r\n" + kUpgradeHead;
  struct Case {
    std::string name;
    std::string frames;
    bool reset;
    bool gone;
  } cases[] = {
      {"close frame", frame(8, "\x03\xe8", true), false, true},
      {"end of stream", "", false, true},
      {"reset", "", true, true},
      {"message over the limit", frame(2, std::string(1001, 'x'), true), false, false},
      {"fragments over the limit", frame(2, std::string(600, 'x'), true, false) + frame(0, std::string(600, 'x'), true),
       false, false},
      {"unmasked frame", frame(2, "hi", false), false, false},
      {"message at the limit, then close", frame(2, std::string(1000, 'x'), true) + frame(8, "", true), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      s.connect({asio::ip::make_address("127.0.0.1"), (*server)->port()});
      asio::write(s, asio::buffer(open));
      beast::flat_buffer buffer;
      beast::http::response<beast::http::empty_body> res;
      beast::http::read(s, buffer, res);
      ASSERT_EQ(res.result_int(), 101);
      if (!c.frames.empty()) asio::write(s, asio::buffer(c.frames));
      if (c.reset) s.set_option(asio::socket_base::linger(true, 0));
      if (c.frames.empty()) {
        boost::system::error_code ec;
        s.close(ec);
      } else {
        // Wait for the server to end the connection, as a peer that reads its answer would.
        boost::system::error_code ec;
        char chunk[256];
        while (!ec) (void)s.read_some(asio::buffer(chunk), ec);
      }
    }
    ASSERT_TRUE(zx::testing::WaitFor([&] {
      std::lock_guard lock(mu);
      return ends.size() == 1;
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(ends[0].is(kErrWsPeerGone), c.gone) << ends[0].message();
    ends.clear();
  }
  (*server)->stop();
}

TEST(WebSocket, UnknownPathIsRefusedWithItsStatus) {
  auto server = echo_server();
  auto conn = ws_dial(url(*server, "/nowhere"), {});
  ASSERT_FALSE(conn.has_value());
  EXPECT_NE(conn.error().message().find("404"), std::string::npos) << conn.error().message();
  auto refused = ws_dial("ws://127.0.0.1:1/echo", {});
  ASSERT_FALSE(refused.has_value());
}

TEST(WebSocket, ReadDeadlineCutsOffAWaitingRead) {
  auto server = echo_server();
  auto conn = ws_dial(url(*server, "/echo"), {});
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->set_read_deadline(std::chrono::steady_clock::now() + 50ms));
  auto m = (*conn)->read_message();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "i/o timeout");
  // Reading is over for good, but the connection can still be written and closed with a reason.
  EXPECT_EQ((*conn)->read_message().error().message(), "i/o timeout");
  EXPECT_TRUE((*conn)->write_message(kWsBinary, "still here"));
  EXPECT_TRUE((*conn)->write_close(kWsCloseInternalError, "done with you", 500ms));
}

// The deadline is armed on the connection's thread without the caller waiting for it: a read
// right after it runs under it all the same, with or without read-ahead, and a deadline moved on
// before each message lets every one through.
TEST(WebSocket, ADeadlineSetJustBeforeAReadAppliesToThatRead) {
  auto server = echo_server();
  for (std::size_t ahead : {std::size_t{0}, std::size_t{1024}}) {
    SCOPED_TRACE(ahead);
    WsDialOptions options;
    options.read_ahead_bytes = ahead;
    auto conn = ws_dial(url(*server, "/echo"), options);
    ASSERT_TRUE(conn.has_value());
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE((*conn)->write_message(kWsBinary, fmt::format("m{}", i)));
      ASSERT_TRUE((*conn)->set_read_deadline(std::chrono::steady_clock::now() + 10s));
      auto m = (*conn)->read_message();
      ASSERT_TRUE(m.has_value()) << i << ": " << m.error().message();
      EXPECT_EQ(m->data, fmt::format("m{}", i));
    }
    ASSERT_TRUE((*conn)->set_read_deadline(std::chrono::steady_clock::now() - 1ms));
    auto late = (*conn)->read_message();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message(), "i/o timeout");
  }
}

TEST(WebSocket, AWriteToAPeerThatStoppedReadingTimesOutAndEndsTheConnection) {
  auto server = ws_listen("127.0.0.1", 0);
  ASSERT_TRUE(server.has_value());
  std::promise<Status> outcome;
  (*server)->handle("/flood", [&](std::shared_ptr<WsConnection> conn, const WsRequestInfo&) {
    conn->set_write_timeout(200ms);
    const std::string block(1 << 20, 'x');
    Status st;
    // The socket buffers on both sides take a few MiB; after that every write waits.
    for (int i = 0; i < 1024 && st; ++i) st = conn->write_message(kWsBinary, block);
    outcome.set_value(st);
    if (!st) {
      EXPECT_FALSE(conn->write_message(kWsBinary, "after"));
    }
  });
  auto conn = ws_dial(url(**server, "/flood"), {});
  ASSERT_TRUE(conn.has_value());
  auto fut = outcome.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  auto st = fut.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "i/o timeout");
  (*server)->stop();
}

TEST(WebSocket, DialSendsRepeatedHeadersAndAdmissionRefusesWithAText) {
  auto server = echo_server();
  std::mutex mu;
  std::vector<std::string> methods;
  server->admit([&](const WsRequestInfo& info) -> WsAdmission {
    {
      std::lock_guard lock(mu);
      methods.push_back(info.method);
    }
    if (info.method != "GET") return 405;
    std::vector<std::string> events;
    for (const auto& [name, value] : info.headers)
      if (name == "x-events") events.push_back(value);
    if (events != std::vector<std::string>{"A", "B, C"}) return WsAdmission(400, "want two x-events lines\n");
    return 0;
  });
  WsDialOptions options;
  options.headers = {{"x-events", "A"}, {"x-events", "B, C"}};
  auto ok = ws_dial(url(*server, "/echo"), options);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  auto refused = ws_dial(url(*server, "/echo"), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("400"), std::string::npos) << refused.error().message();

  // The check sees a request before its handshake is looked at, and its text is the body.
  auto raw = [&](boost::beast::http::verb method, testing::Conn::Fields fields) {
    testing::Conn c(server->port());
    return c.send(method, "/echo", "", std::move(fields));
  };
  const testing::Conn::Fields handshake = {{"Connection", "Upgrade"},
                                           {"Upgrade", "websocket"},
                                           {"Sec-WebSocket-Version", "13"},
                                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto text = raw(boost::beast::http::verb::get, handshake);
  EXPECT_EQ(text.result_int(), 400);
  EXPECT_EQ(text.body(), "want two x-events lines\n");
  EXPECT_EQ(text[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(raw(boost::beast::http::verb::put, {}).result_int(), 405);
  auto noHandshake = raw(boost::beast::http::verb::get, {{"x-events", "A"}, {"x-events", "B, C"}});
  EXPECT_EQ(noHandshake.result_int(), 400);
  std::lock_guard lock(mu);
  EXPECT_EQ(methods.back(), "GET");
  server->stop();
}

TEST(WebSocket, CloseIsFinalAndEndsTheReaderOnBothSides) {
  auto server = ws_listen("127.0.0.1", 0);
  ASSERT_TRUE(server.has_value());
  std::atomic<bool> server_read_failed{false};
  (*server)->handle("/hold", [&](std::shared_ptr<WsConnection> conn, const WsRequestInfo& info) {
    EXPECT_EQ(info.path, "/hold");
    auto m = conn->read_message();
    server_read_failed = !m.has_value();
  });
  auto conn = ws_dial(url(**server, "/hold"), {});
  ASSERT_TRUE(conn.has_value());
  std::thread reader([&] {
    auto m = (*conn)->read_message();
    EXPECT_FALSE(m.has_value());
  });
  std::this_thread::sleep_for(20ms);  // let the read start; the outcome is the same either way
  EXPECT_TRUE((*conn)->close());
  EXPECT_TRUE((*conn)->close());
  reader.join();
  auto w = (*conn)->write_message(kWsBinary, "x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "use of closed network connection");
  (*server)->stop();
  EXPECT_TRUE(server_read_failed.load());
}

// With read-ahead, messages that arrive while the reader is busy wait for it in order, the
// reading pauses and goes on as the queue fills and empties, the peer's close comes after the
// last message, and a later read fails rather than waits.
TEST(WebSocket, ReadAheadKeepsOrderAcrossPausesAndEndsWithThePeersClose) {
  auto server = ws_listen("127.0.0.1", 0);
  ASSERT_TRUE(server.has_value());
  constexpr int kMessages = 200;
  (*server)->handle("/burst", [](std::shared_ptr<WsConnection> conn, const WsRequestInfo&) {
    for (int i = 0; i < kMessages; ++i) {
      if (!conn->write_message(i % 2 ? kWsText : kWsBinary, fmt::format("message {:03}", i))) return;
    }
    (void)conn->write_close(1000, "done");
  });
  WsDialOptions options;
  options.read_ahead_bytes = 64;  // five messages: the reading pauses often
  auto conn = ws_dial(url(**server, "/burst"), options);
  ASSERT_TRUE(conn.has_value());
  for (int i = 0; i < kMessages; ++i) {
    if (i % 50 == 0) std::this_thread::sleep_for(5ms);  // a slow reader now and then fills the queue
    auto m = (*conn)->read_message();
    ASSERT_TRUE(m.has_value()) << i << ": " << m.error().message();
    EXPECT_EQ(m->data, fmt::format("message {:03}", i));
    EXPECT_EQ(m->type, i % 2 ? kWsText : kWsBinary);
  }
  auto end = (*conn)->read_message();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "websocket: close 1000 done");
  EXPECT_FALSE((*conn)->read_message().has_value());
  (*server)->stop();
}

// A reader waiting on a quiet connection with read-ahead is ended by a close from another thread.
TEST(WebSocket, CloseEndsAReadAheadReaderOnAQuietConnection) {
  auto server = ws_listen("127.0.0.1", 0);
  ASSERT_TRUE(server.has_value());
  (*server)->handle("/quiet", [](std::shared_ptr<WsConnection> conn, const WsRequestInfo&) {
    (void)conn->write_message(kWsBinary, "one");
    while (conn->read_message()) {
    }
  });
  WsDialOptions options;
  options.read_ahead_bytes = 1024;
  auto conn = ws_dial(url(**server, "/quiet"), options);
  ASSERT_TRUE(conn.has_value());
  auto first = (*conn)->read_message();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data, "one");
  std::promise<Result<WsMessage>> second;
  std::thread reader([&] { second.set_value((*conn)->read_message()); });
  auto got = second.get_future();
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);  // nothing more comes
  EXPECT_TRUE((*conn)->close());
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  auto m = got.get();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "use of closed network connection");
  reader.join();
  (*server)->stop();
}

// A reader on the connection's own thread gets every message in order and learns once why the
// reading ended, whichever way it ends.
TEST(WebSocket, ReadEachHandsEveryMessageOverInOrderOnTheConnectionsThreadAndEndsOnce) {
  auto server = ws_listen("127.0.0.1", 0);
  ASSERT_TRUE(server.has_value());
  // The query says whether the server closes after its messages, and how many it sends.
  (*server)->handle("/each", [](std::shared_ptr<WsConnection> conn, const WsRequestInfo& info) {
    const int n = std::atoi(info.target.substr(info.target.find('=') + 1).c_str());
    for (int i = 0; i < n; ++i)
      if (!conn->write_message(i % 2 ? kWsText : kWsBinary, fmt::format("message {:03}", i))) return;
    if (info.target.starts_with("/each?close")) {
      (void)conn->write_close(1000, "done");
      return;
    }
    while (conn->read_message()) {
    }
  });
  struct Case {
    std::string target;
    int stopAt;     // the reader answers false at this message (-1: never)
    bool deadline;  // the reading may last 200 ms
    bool closeHere; // the connection is closed once every message has been read
    int seen;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"/each?close=100", -1, false, false, 100, "websocket: close 1000 done"},
      {"/each?quiet=10", 2, false, false, 3, "the reader stopped reading"},
      {"/each?quiet=2", -1, true, false, 2, "i/o timeout"},
      {"/each?quiet=5", -1, false, true, 5, "use of closed network connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto conn = ws_dial(url(**server, c.target), {});
    ASSERT_TRUE(conn.has_value());
    if (c.deadline) {
      ASSERT_TRUE((*conn)->set_read_deadline(std::chrono::steady_clock::now() + 200ms));
    }
    std::mutex mu;
    std::vector<WsMessage> got;
    std::set<std::thread::id> threads;
    std::promise<void> allRead;
    int endings = 0;
    std::promise<std::string> ended;
    (*conn)->read_each(
        [&](WsMessage m) {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
          got.push_back(std::move(m));
          if (static_cast<int>(got.size()) == c.seen && c.closeHere) allRead.set_value();
          return static_cast<int>(got.size()) - 1 != c.stopAt;
        },
        [&](const Error& why) {
          std::lock_guard lock(mu);
          if (++endings == 1) ended.set_value(why.message());
        });
    if (c.closeHere) {
      ASSERT_EQ(allRead.get_future().wait_for(10s), std::future_status::ready);
      EXPECT_TRUE((*conn)->close());
    }
    auto why = ended.get_future();
    ASSERT_EQ(why.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(why.get(), c.why);
    conn->reset();  // the connection's thread has ended: nothing more can come
    std::lock_guard lock(mu);
    EXPECT_EQ(endings, 1);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.seen));
    for (int i = 0; i < c.seen; ++i) {
      EXPECT_EQ(got[i].data, fmt::format("message {:03}", i));
      EXPECT_EQ(got[i].type, i % 2 ? kWsText : kWsBinary);
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  }
  (*server)->stop();
}

// The server side closes with a reason; a peer that reads sees it and answers the close, one
// that does not read is given up on after the limit.
TEST(WebSocket, CloseWithAReasonReachesAReadingPeer) {
  auto server = ws_listen("127.0.0.1", 0);
  ASSERT_TRUE(server.has_value());
  const std::string accented = std::string(122, 'a') + "\xc3\xa9";  // "é" would end at byte 124
  std::promise<Status> closed;
  std::atomic<std::chrono::milliseconds::rep> took{0};
  (*server)->handle("/close", [&](std::shared_ptr<WsConnection> conn, const WsRequestInfo& info) {
    auto start = std::chrono::steady_clock::now();
    auto st = conn->write_close(kWsCloseInternalError, info.target == "/close?long" ? accented : "gave up: x", 200ms);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    auto again = conn->write_message(kWsBinary, "late");
    EXPECT_FALSE(again.has_value());
    closed.set_value(st);
  });
  for (std::string_view target : {"/close", "/close?long"}) {
    SCOPED_TRACE(target);
    closed = {};
    auto conn = ws_dial(url(**server, target), {});
    ASSERT_TRUE(conn.has_value());
    auto m = (*conn)->read_message();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), target == "/close" ? std::string("websocket: close 1011 gave up: x")
                                                      : "websocket: close 1011 " + std::string(122, 'a'));
    EXPECT_TRUE(closed.get_future().get().has_value());
    EXPECT_LT(took.load(), 200);
  }
  closed = {};
  auto silent = ws_dial(url(**server, "/close"), {});  // never reads, so never answers the close
  ASSERT_TRUE(silent.has_value());
  (void)closed.get_future().get();
  EXPECT_GE(took.load(), 150);
  (*server)->stop();
}

TEST(WebSocket, StopClosesOpenConnections) {
  auto server = echo_server();
  auto conn = ws_dial(url(*server, "/echo"), {});
  ASSERT_TRUE(conn.has_value());
  server->stop();
  auto m = (*conn)->read_message();
  EXPECT_FALSE(m.has_value());
  server->stop();
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

TEST(WebSocket, HeldConnectionsCostNoThreadAndOneBeyondTheBoundIsClosedWhileTheOthersAreServed) {
  WsServerOptions options;
  options.handler_thread = false;
  options.io_threads = 1;
  options.max_connections = 20;
  auto server = ws_listen("127.0.0.1", 0, options);
  ASSERT_TRUE(server.has_value());
  std::atomic<int> ended{0};
  (*server)->handle_any([&](std::shared_ptr<WsConnection> conn, const WsRequestInfo&) {
    conn->write_async(kWsText, "hello", [](Status) {});
    // The drain's callback holds the connection until the peer goes.
    conn->drain([conn, &ended](const Error&) { ++ended; });
  });
  OpeningFailures failures;
  (*server)->on_handshake_failure([&](const WsPeer& peer, const Error& err) { failures.add(peer, err); });

  const std::size_t before = thread_count();
  asio::io_context io;  // run by nobody: the peers below are blocking sockets of this thread
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> peers;
  for (int i = 0; i < 20; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), (*server)->port()});
    asio::write(*s, asio::buffer("GET / HTTP/1.1\r\n" + kUpgradeHead));
    std::string got;
    char chunk[512];
    while (got.find("hello") == std::string::npos) got.append(chunk, s->read_some(asio::buffer(chunk)));
    ASSERT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
    peers.push_back(std::move(s));
  }
  EXPECT_EQ(thread_count(), before);

  EXPECT_EQ(raw_exchange((*server)->port(), "GET / HTTP/1.1\r\n" + kUpgradeHead), "");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return failures.size() == 1; }));
  EXPECT_EQ(failures.seen[0].second, "too many connections");

  peers.back()->close();
  ASSERT_TRUE(zx::testing::WaitFor([&] { return ended.load() == 1; }));
  auto again = ws_dial(url(**server, "/"), {});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ((*again)->read_message()->data, "hello");
  (*server)->stop();
  EXPECT_EQ(ended.load(), 21);
}

TEST(WebSocket, DialsThroughAConnectProxy) {
  auto server = echo_server();
  testing::ConnectProxy proxy(false);
  WsDialOptions opts;
  opts.proxy = fmt::format("http://user:pw@127.0.0.1:{}", proxy.port());
  auto conn = ws_dial(url(*server, "/echo"), opts);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  ASSERT_TRUE((*conn)->write_message(kWsBinary, "through"));
  auto m = (*conn)->read_message();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "through");
  EXPECT_NE(proxy.seen().find(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", server->port())), std::string::npos);
  EXPECT_NE(proxy.seen().find("Proxy-Authorization: Basic dXNlcjpwdw=="), std::string::npos);
  (void)(*conn)->close();
  server->stop();
}

TEST(WebSocket, ProxyCredentialsAreSentDecodedAndNeverShown) {
  auto server = echo_server();
  testing::ConnectProxy proxy(false);
  WsDialOptions opts;
  // "p@ss word" escaped as a URL must write it: the proxy sees the password itself.
  opts.proxy = fmt::format("http://user:p%40ss%20word@127.0.0.1:{}", proxy.port());
  auto conn = ws_dial(url(*server, "/echo"), opts);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_NE(proxy.seen().find("Proxy-Authorization: Basic dXNlcjpwQHNzIHdvcmQ="), std::string::npos) << proxy.seen();
  (void)(*conn)->close();

  for (std::string bad : {"http://user:secret@[::1", "http://user:secret@:3128"}) {
    opts.proxy = bad;
    auto refused = ws_dial(url(*server, "/echo"), opts);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message().find("secret"), std::string::npos) << refused.error().message();
  }
  server->stop();
}

TEST(WebSocket, ProxyRefusalFailsTheDial) {
  auto server = echo_server();
  testing::ConnectProxy proxy(true);
  WsDialOptions opts;
  opts.proxy = fmt::format("http://127.0.0.1:{}", proxy.port());
  auto conn = ws_dial(url(*server, "/echo"), opts);
  ASSERT_FALSE(conn.has_value());
  EXPECT_NE(conn.error().message().find("proxyconnect tcp: 407"), std::string::npos) << conn.error().message();
}

TEST(WebSocket, ProxyFromEnvironment) {
  ::setenv("HTTPS_PROXY", "proxy.example:3128", 1);
  ::setenv("HTTP_PROXY", "http://plain.example:80", 1);
  ::setenv("NO_PROXY", "skip.example, .inner.example:443", 1);
  struct Case {
    const char* url;
    std::optional<std::string> proxy;
  } cases[] = {
      {"wss://server.example/collection_ws", "http://proxy.example:3128"},
      {"ws://server.example/collection_ws", "http://plain.example:80"},
      {"wss://skip.example/x", std::nullopt},
      {"wss://a.inner.example/x", std::nullopt},
      {"wss://127.0.0.1:9/x", std::nullopt},
      {"wss://localhost/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_from_environment(c.url), c.proxy) << c.url;
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  EXPECT_EQ(proxy_from_environment("wss://server.example/x"), std::nullopt);
}

TEST(WebSocket, CountsPemCertificates) {
  EXPECT_EQ(count_pem_certificates(""), 0u);
  EXPECT_EQ(count_pem_certificates("no certificates here\n"), 0u);
}

}  // namespace
}  // namespace zx::net
