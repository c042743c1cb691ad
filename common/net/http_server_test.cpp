/*
 * Runs an HttpServer on a loopback port and checks what a client sees on the wire: routing,
 * answers made from the header alone, streamed and spooled bodies, load shedding, cancellation,
 * upgrades, timeouts and shutdown. A typical test registers handlers, starts the server and sends
 * requests through Conn, or writes raw bytes to the socket where their exact form or timing
 * matters. Handlers and hooks run on the server's threads, so what they record reaches the test
 * through mutexes, atomics, latches and promises. Those also fix the order of events, for example
 * that a handler is already running before the next step is taken. counting_reader and
 * expected_bytes compute the same byte pattern separately, one as the source of a body and the
 * other as its check.
 */
#include "common/net/http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <future>
#include <poll.h>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/net/spooled_body.hpp"
#include "common/net/test_conn.hpp"
#include "common/net/upgrade.hpp"
#include "common/test_dir.hpp"
#include "common/test_wait.hpp"

namespace zx::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Conn = testing::Conn;

// Replies to an upgrade with one line of plain text and no handshake: the target, the Upgrade
// field, then the bytes that came behind the header. The socket is taken by value, so it closes
// when OnUpgrade returns and the client sees the end of the connection.
class EchoUpgrade : public UpgradeHandler {
 public:
  void OnUpgrade(tcp::socket socket, http::request<http::string_body> request,
                 beast::flat_buffer buffer) override {
    // The buffer holds bytes the server already took off the socket while reading the header. They
    // can't be read from the socket again, so a handler that ignored the buffer would lose the
    // start of the client's data.
    std::string line = std::string(request.target()) + " " + std::string(request[http::field::upgrade]) +
                       " " + beast::buffers_to_string(buffer.data());
    // A real handler would start asynchronous work; a short blocking write is enough here.
    asio::write(socket, asio::buffer(line));
  }
};

TEST(HttpServer, HandlerSeesDecodedRequestAndShapesTheAnswer) {
  HttpServer server;
  server.Handle("PUT", "/post/{user}/sign", [](const HttpRequest& req) {
    // What the handler sees travels back as JSON, so the checks run on the test's own thread and
    // need no lock. "-" marks a query value or header that is absent.
    nlohmann::json seen = {
        {"method", req.method},
        {"user", req.param("user")},
        {"path", req.path},
        {"x", req.query_value("x").value_or("-")},
        {"header", req.headers.get("x-thing").value_or("-")},
        {"all", req.headers.get_all("X-Many")},
        {"body", req.body},
    };
    auto res = HttpResponse::Json(201, seen.dump());
    res.headers.add("X-Answer", "yes");
    return res;
  });
  ASSERT_TRUE(server.Start());
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));

  Conn conn(server.port());
  // The user segment contains an encoded slash. Were the path decoded before it is split, "a%2Fb"
  // would turn into two segments and the three-segment route would not match. Split first, the
  // segment decodes to "a/b?#%@x.com", and the encoded "?" and "#" start neither a query nor a
  // fragment.
  auto res = conn.send(http::verb::put, "/post/a%2Fb%3F%23%25%40x.com/sign?x=1%202", "{\"a\":1}",
                       {{"X-Thing", "thing"}, {"X-Many", "1"}, {"x-many", "2"}});
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(res["X-Answer"], "yes");
  EXPECT_EQ(res[http::field::content_type], "application/json");
  auto seen = nlohmann::json::parse(res.body());
  EXPECT_EQ(seen["method"], "PUT");
  EXPECT_EQ(seen["user"], "a/b?#%@x.com");
  EXPECT_EQ(seen["path"], "/post/a/b?#%@x.com/sign");
  EXPECT_EQ(seen["x"], "1 2");
  EXPECT_EQ(seen["header"], "thing");
  // The two fields were sent as "X-Many" and "x-many"; both are found under one name, in the order
  // they arrived.
  EXPECT_EQ(seen["all"], nlohmann::json::array({"1", "2"}));
  EXPECT_EQ(seen["body"], "{\"a\":1}");
}

TEST(HttpServer, RoutesPickTheMostLiteralMatchAndTellMissingFromWrongMethod) {
  HttpServer server;
  // Builds a handler that answers with its route's name and the parameters it was given, so a body
  // tells both which route won and what it captured.
  auto named = [](std::string name) {
    return [name](const HttpRequest& req) {
      std::string text = name;
      // params is an ordered map, so parameters print by name and not by their place in the route:
      // "/get/users/{user}/exports/{export}/message" gives "message export=e user=u".
      for (const auto& [k, v] : req.params) text += " " + k + "=" + v;
      return HttpResponse::Text(200, text);
    };
  };
  server.Handle("PUT", "/get/account/{user}", named("account"));
  server.Handle("PUT", "/get/account/list/local", named("list"));
  server.Handle("PUT", "/get/users/{user}/exports/{export}/message", named("message"));
  server.Handle("PUT", "/get/users/{user}/exports/{export}/message/blocks", named("blocks"));
  server.Handle("GET", "/ping", named("ping"));
  server.Handle("*", "/refresh", named("refresh"));
  server.Handle("GET", "/static/*", named("static"));
  ASSERT_TRUE(server.Start());

  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string body;
  };
  // A known path with the wrong method (PUT /ping) gives 405, an unknown path 404. "/get/account/"
  // is a 404 too: nothing after the slash does not count as an empty {user}. One segment too many,
  // as in ".../local/more", also fails, since only a final "*" takes a rest of any length.
  const Case cases[] = {
      {http::verb::put, "/get/account/list/local", 200, "list"},
      {http::verb::put, "/get/account/bob@x.com", 200, "account user=bob@x.com"},
      {http::verb::put, "/get/users/u/exports/e/message", 200, "message export=e user=u"},
      {http::verb::put, "/get/users/u/exports/e/message/blocks", 200, "blocks export=e user=u"},
      {http::verb::get, "/ping", 200, "ping"},
      {http::verb::put, "/ping", 405, "method not allowed"},
      {http::verb::post, "/refresh", 200, "refresh"},
      {http::verb::get, "/static/a/b/c", 200, "static"},
      {http::verb::put, "/get/account/", 404, "not found"},
      {http::verb::put, "/nothing", 404, "not found"},
      {http::verb::put, "/get/account/list/local/more", 404, "not found"},
  };
  Conn conn(server.port());  // one kept-alive connection for the whole table
  // The rows after a 404 or 405 go over the same connection, so these answers must leave it
  // usable; the requests carry no body that would force it to end.
  for (const auto& c : cases) {
    auto res = conn.send(c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
  }
}

TEST(HttpServer, MalformedTargetAndThrowingHandlerGetErrorAnswers) {
  std::mutex mu;
  std::vector<std::string> faults;
  HttpServerOptions options;
  // Called on the thread that caught the exception, which differs between a blocking and an
  // asynchronous handler, hence the mutex. An exception_ptr can't be inspected directly, so it is
  // rethrown to read its message.
  options.on_fault = [&](const HttpRequest& req, std::exception_ptr fault) {
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      std::lock_guard lock(mu);
      faults.push_back(req.path + " " + e.what());
    }
  };
  HttpServer server(options);
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void, which does not convert to Handler.
  server.Handle("GET", "/boom", [](const HttpRequest&) -> HttpResponse {
    throw std::runtime_error("boom");
  });
  // Throws without touching the responder, so the 500 has to come from the server itself;
  // otherwise the client would wait for an answer that nobody gives.
  server.HandleAsync("GET", "/boom-async", [](HttpRequest, Responder) { throw std::runtime_error("async boom"); });
  ASSERT_TRUE(server.Start());
  Conn conn(server.port());
  auto res = conn.send(http::verb::get, "/boom");
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res.body(), "");
  // The connection and the server go on.
  EXPECT_EQ(conn.send(http::verb::get, "/boom-async").result_int(), 500);
  // "%zz" is not a percent escape, so the target can't be decoded and the request is refused
  // before any handler. It is the client's error and not a fault, which is why the list below has
  // two entries only.
  EXPECT_EQ(Conn(server.port()).send(http::verb::get, "/a%zz").result_int(), 400);
  std::lock_guard lock(mu);
  EXPECT_EQ(faults, (std::vector<std::string>{"/boom boom", "/boom-async async boom"}));
}

TEST(HttpServer, FrontHookSeesEveryRequestBeforeItsBody) {
  std::atomic<int> routed{0};
  std::mutex mu;
  std::vector<std::string> seen;
  HttpServerOptions options;
  options.not_found = HttpResponse::Text(404, "none here");
  // The four initialisers are status, headers, body and stream, so this is a 405 with an empty
  // body in place of the default text.
  options.method_not_allowed = HttpResponse{405, {}, {}, {}};
  options.front = [&](const HttpRequest& req) {
    {
      std::lock_guard lock(mu);
      // The body is recorded to show that it is still empty here: the first request carries
      // "body", yet its entry is "PUT /r " with nothing after the last space.
      seen.push_back(req.method + " " + req.path + " " + req.body);
    }
    FrontDecision d;
    // Added whether or not the request is refused, so the header must turn up on the route's 200,
    // on the 403 and on the 404 alike.
    d.headers.add("X-Front", "1");
    if (req.headers.get("X-Refuse")) d.answer = HttpResponse{403, {}, {}, {}};
    return d;
  };
  HttpServer server(options);
  server.Handle("PUT", "/r", [&](const HttpRequest&) {
    ++routed;
    auto res = HttpResponse::Text(200, "routed");
    res.headers.add("X-Front", "from the route");  // the front's value replaces it
    return res;
  });
  server.HandleUpgrade("/ws", std::make_shared<EchoUpgrade>());
  ASSERT_TRUE(server.Start());

  Conn conn(server.port());
  auto ok = conn.send(http::verb::put, "/r", "body");
  EXPECT_EQ(ok.body(), "routed");
  EXPECT_EQ(ok["X-Front"], "1");
  // Refused, but without a body, so the connection stays open and the next requests can use it.
  auto refused = conn.send(http::verb::put, "/r", "", {{"X-Refuse", "yes"}});
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(refused.body(), "");
  EXPECT_EQ(refused["X-Front"], "1");
  auto missing = conn.send(http::verb::get, "/nothing");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "none here");
  EXPECT_EQ(missing["X-Front"], "1");
  auto wrong = conn.send(http::verb::get, "/r");
  EXPECT_EQ(wrong.result_int(), 405);
  EXPECT_EQ(wrong.body(), "");
  // Only the first request reached the handler; the refused one and the wrong method were answered
  // without it.
  EXPECT_EQ(routed.load(), 1);

  // An upgrade is seen with its header alone and refused with the front's answer.
  Conn up(server.port());
  // Written by hand to control the Connection and Upgrade fields. EchoUpgrade would answer with
  // bare text that does not parse as HTTP, so reading a proper 403 below also shows that it never
  // got the socket.
  asio::write(up.socket(), asio::buffer(std::string(
      "GET /ws HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(up.socket(), buffer, res);
  EXPECT_EQ(res.result_int(), 403);
  std::lock_guard lock(mu);
  // Five requests, five entries, in the order sent: the hook also sees those that end as 404 or
  // 405 and the upgrade.
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT /r ", "PUT /r ", "GET /nothing ", "GET /r ", "GET /ws "}));
}

// The raw text of a request's header, for requests whose body is sent later or never.
std::string request_head(std::string_view target, std::string_view host, std::size_t length) {
  return fmt::format("PUT {} HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n\r\n", target, host, length);
}

TEST(HttpServer, ARefusedRequestIsAnsweredBeforeItsBodyAndEndsItsConnection) {
  std::atomic<int> routed{0};
  HttpServerOptions options;
  // Decides on the Host field alone, which is known before the body. The stated 30,000,000 bytes
  // are below the default body limit of 64 MiB (67,108,864), so the refusal is the hook's 403 and
  // not a 413.
  options.front = [](const HttpRequest& req) {
    FrontDecision d;
    if (req.headers.get("Host") != "good") d.answer = HttpResponse{403, {}, {}, {}};
    return d;
  };
  HttpServer server(options);
  server.Handle("PUT", "/r", [&](const HttpRequest&) {
    ++routed;
    return HttpResponse::Text(200, "routed");
  });
  ASSERT_TRUE(server.Start());
  // The header alone: the answer comes without a byte of the 30 MB body.
  Conn conn(server.port());
  asio::write(conn.socket(), asio::buffer(request_head("/r", "evil.test", 30'000'000)));
  // Waits up to 10 s for the first byte of an answer without reading it. A server that insisted on
  // the body first would fail here instead of blocking the read below for good.
  pollfd answered{conn.socket().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&answered, 1, 10'000), 1) << "no answer without the body";
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(conn.socket(), buffer, res);
  EXPECT_EQ(res.result_int(), 403);
  // The client may still send the body it announced. On a kept connection those bytes would be
  // taken for the next request, so the answer has to announce the end.
  EXPECT_FALSE(res.keep_alive());
  // The body sent anyway is dropped and the connection ends.
  boost::system::error_code ec;
  // Thirty pieces of 1 MiB are 31,457,280 bytes, slightly more than the header promised. The loop
  // stops at the first failed write, since the server may close while the client is still sending.
  std::string piece(1 << 20, 'x');
  for (int i = 0; i < 30 && !ec; ++i) asio::write(conn.socket(), asio::buffer(piece), ec);
  // There must be no second response. Whether the read ends in a plain close or a reset depends on
  // timing, so any error will do.
  std::size_t more = http::read(conn.socket(), buffer, res, ec);
  EXPECT_TRUE(ec) << more;
  EXPECT_EQ(routed.load(), 0);
}

// Whatever can answer from the header answers before any byte of the body: a path without a
// route, a method the route lacks, the route's own front, a stated length beyond the limit.
TEST(HttpServer, EverythingThatAnswersFromTheHeaderAnswersBeforeTheBody) {
  std::atomic<int> routed{0};
  HttpServerOptions options;
  // The first two rows state 1000 bytes, within this limit, so their 404 and 405 can't be confused
  // with a 413. Only the row with 30,000,000 exceeds it.
  options.body_limit = 1024;
  HttpServer server(options);
  const auto route = [&](const HttpRequest&) {
    ++routed;
    return HttpResponse::Text(200, "routed");
  };
  server.Handle("PUT", "/r", route);
  // The guard belongs to this route alone. Its row in the table uses a chunked body, which has no
  // stated length, so only the guard can refuse it from the header.
  server.Handle("PUT", "/guarded", route, {.front = [](const HttpRequest& req) {
                  FrontDecision d;
                  d.headers.add("X-Guard", "1");
                  if (req.headers.get("Origin")) d.answer = HttpResponse{403, {}, {}, {}};
                  return d;
                }});
  ASSERT_TRUE(server.Start());
  struct Case {
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"PUT /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", 404},
      {"POST /r HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", 405},
      {"PUT /guarded HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.test\r\nTransfer-Encoding: chunked\r\n\r\n", 403},
      {"PUT /r HTTP/1.1\r\nHost: x\r\nContent-Length: 30000000\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    // A new connection for each row, because each of these answers ends its connection.
    Conn conn(server.port());
    asio::write(conn.socket(), asio::buffer(c.head));
    pollfd answered{conn.socket().native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 10'000), 1) << "no answer without the body: " << c.head;
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(conn.socket(), buffer, res);
    EXPECT_EQ(res.result_int(), c.status) << c.head;
    EXPECT_FALSE(res.keep_alive()) << c.head;
  }
  EXPECT_EQ(routed.load(), 0);
  // Without an Origin field the guard lets the request through, and the header it set still lands
  // on the route's own answer.
  auto passed = Conn(server.port()).send(http::verb::put, "/guarded", "small");
  EXPECT_EQ(passed.body(), "routed");
  EXPECT_EQ(passed["X-Guard"], "1");
}

// With every handler thread busy and the queue full, a request is shed at once with 503 and
// "Retry-After"; one that waits beyond the bound is shed then; neither runs. An inline route
// answers all the while, and once the load is gone the server serves as before.
TEST(HttpServer, LoadBeyondTheThreadsAndTheirQueueIsShedWhileInlineRoutesAnswer) {
  HttpServerOptions options;
  // One thread and one place in the queue: of three slow requests one runs, one waits and one
  // finds the queue full. The waiting one is given up after 300 ms.
  options.handler_threads = 1;
  options.max_handler_threads = 1;
  options.max_waiting_requests = 1;
  options.max_queue_wait = std::chrono::milliseconds(300);
  HttpServer server(options);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> runs{0};
  server.Handle("PUT", "/slow", [&](const HttpRequest&) {
    // Only the first run parks. Later runs return at once, which lets the final request finish,
    // and the promise is set just once; setting it again would throw.
    if (runs++ == 0) {
      started.set_value();
      released.wait();
    }
    return HttpResponse::Text(200, "slow");
  });
  server.Handle("GET", "/ping", [](const HttpRequest&) { return HttpResponse::Text(200, "pong"); },
                {.inline_handler = true});
  ASSERT_TRUE(server.Start());
  auto slow = [&] { return Conn(server.port()).send(http::verb::put, "/slow"); };
  auto first = std::async(std::launch::async, slow);
  // The only thread must be taken before the other two are sent, or one of them could run in place
  // of the first.
  started.get_future().wait();
  auto second = std::async(std::launch::async, slow);
  auto third = std::async(std::launch::async, slow);
  // Which of the two gets the queue place is left to chance. One is shed at once and the other
  // after its 300 ms, and both must look the same to the client, so the loop does not tell them
  // apart.
  for (auto* shed : {&second, &third}) {
    ASSERT_EQ(shed->wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto res = shed->get();
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res["Retry-After"], "1");
  }
  // The only handler thread is still parked at this point, so an answer can come only from the I/O
  // thread.
  EXPECT_EQ(Conn(server.port()).send(http::verb::get, "/ping").body(), "pong");
  // Still one: neither shed request reached the handler, not even the one that had been queued.
  EXPECT_EQ(runs.load(), 1);
  release.set_value();
  EXPECT_EQ(first.get().body(), "slow");
  // The thread is free again, so a new request runs normally and brings the count to 2.
  EXPECT_EQ(slow().body(), "slow");
  EXPECT_EQ(runs.load(), 2);
}

TEST(HttpServer, TwoHostHeadersAreABadRequest) {
  HttpServerOptions options;
  std::atomic<int> fronted{0};
  options.front = [&](const HttpRequest&) {
    ++fronted;
    return FrontDecision{};
  };
  HttpServer server(options);
  server.Handle("PUT", "/r", [](const HttpRequest&) { return HttpResponse::Text(200, "routed"); });
  ASSERT_TRUE(server.Start());
  // Both orders and a lower-case name are tried, so a server that takes the first field, takes the
  // last one, or compares names by case would not pass.
  for (const char* hosts : {"Host: good\r\nHost: evil.test\r\n", "Host: evil.test\r\nhost: good\r\n"}) {
    Conn conn(server.port());
    asio::write(conn.socket(), asio::buffer(fmt::format("PUT /r HTTP/1.1\r\n{}Content-Length: 0\r\n\r\n", hosts)));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(conn.socket(), buffer, res);
    EXPECT_EQ(res.result_int(), 400) << hosts;
  }
  // The 400 comes before the front hook, so a hook that judges by Host never has to choose between
  // two values.
  EXPECT_EQ(fronted.load(), 0);
  EXPECT_EQ(Conn(server.port()).send(http::verb::put, "/r").body(), "routed");
}

TEST(HttpServer, ConnectionsAndBodyMemoryAreBounded) {
  zx::testing::TestDir dir("bounded");
  HttpServerOptions options;
  options.max_connections = 2;
  // One body of 1000 bytes fits into 1500, two would need 2000. The spool threshold keeps its
  // default maximum, so only this shared bound can send a body to disk.
  options.body_memory_limit = 1500;
  options.spool_dir = dir.path();
  HttpServer server(options);
  std::mutex mu;
  std::vector<bool> spooled;
  std::latch both(2);
  server.Handle("PUT", "/hold", [&](const HttpRequest& req) {
    {
      std::lock_guard lock(mu);
      spooled.push_back(req.spooled != nullptr);
    }
    // Neither handler returns before both have arrived. Until then each holds its request and so
    // its share of the memory bound; if one finished early, its share would be given back and the
    // second body could stay in memory.
    both.count_down();
    both.wait();  // both bodies are held at once
    return HttpResponse::Text(200, std::string(req.body_bytes()));
  });
  ASSERT_TRUE(server.Start());
  {
    // Two bodies of 1000 bytes held at once: the second goes beyond the bound and is spooled.
    const std::string body(1000, 'b');
    auto first = std::async(std::launch::async, [&] { return Conn(server.port()).send(http::verb::put, "/hold", body).body(); });
    auto second = std::async(std::launch::async, [&] { return Conn(server.port()).send(http::verb::put, "/hold", body).body(); });
    EXPECT_EQ(first.get(), body);
    EXPECT_EQ(second.get(), body);
    std::lock_guard lock(mu);
    // Either request may record first. Sorting puts false before true, so the check reads: exactly
    // one body was spooled.
    std::sort(spooled.begin(), spooled.end());
    EXPECT_EQ(spooled, (std::vector<bool>{false, true}));
  }
  // Two connections are served; the third is answered 503 at once; once one ends, there is room.
  auto answer = [&] {
    boost::system::error_code ec;
    Conn c(server.port());
    http::request<http::string_body> req{http::verb::get, "/none", 11};
    req.set(http::field::host, "x");
    http::write(c.socket(), req, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(c.socket(), buffer, res, ec);
    return ec ? 0 : res.result_int();
  };
  // The connections of the first part may still be counted until the server notices that they
  // closed, so room is waited for and not assumed.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return answer() == 404; }));
  // These two send nothing; merely being open takes up both places.
  Conn a(server.port());
  Conn b(server.port());
  EXPECT_EQ(answer(), 503);
  a.socket().close();
  // The server learns of the close some time later, hence polling instead of a single try.
  EXPECT_TRUE(zx::testing::WaitFor([&] { return answer() == 404; }));
}

// A body of `total` bytes in pieces of `piece`, failing after `fail_after` bytes when set.
BodyReader counting_reader(std::size_t total, std::size_t piece, std::optional<std::size_t> fail_after = {}) {
  // The position lives behind a shared_ptr because the lambda's captures are const and a
  // std::function may be copied; this way all copies continue from the same place.
  auto sent = std::make_shared<std::size_t>(0);
  return [=](char* buf, std::size_t n) -> Result<std::size_t> {
    // Checked before a piece is produced, so the source fails between pieces. With pieces of
    // 100,000 and fail_after 1,000,000, ten pieces go out and the eleventh call fails.
    if (fail_after && *sent >= *fail_after) return fail("source broke");
    // Once everything is sent the last term is 0, so k is 0, which is how a BodyReader signals the
    // end.
    std::size_t k = std::min({n, piece, total - *sent});
    // The letter depends on the position in the whole body, not in the piece. Losing 100,000
    // bytes, for example, would shift what follows by 4 letters (100,000 mod 26), so gaps and
    // repeats show.
    for (std::size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (*sent + i) % 26);
    *sent += k;
    return k;
  };
}

std::string expected_bytes(std::size_t total) {
  std::string s(total, 0);
  for (std::size_t i = 0; i < total; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(HttpServer, StreamedBodiesArriveWholeOrVisiblyCut) {
  std::atomic<int> faults{0};
  HttpServerOptions options;
  options.on_fault = [&](const HttpRequest&, std::exception_ptr) { ++faults; };
  HttpServer server(options);
  // 3,145,745 bytes, not a multiple of the 100,000-byte piece, so the reader also has to deliver a
  // short piece at the end.
  constexpr std::size_t kTotal = 3 * 1024 * 1024 + 17;
  server.Handle("GET", "/whole", [](const HttpRequest&) {
    HttpResponse res{200, {}, {}, counting_reader(kTotal, 100'000)};
    res.headers.set("Content-Type", "application/octet-stream");
    return res;
  });
  server.Handle("GET", "/empty", [](const HttpRequest&) { return HttpResponse{200, {}, {}, counting_reader(0, 1)}; });
  server.Handle("GET", "/broken", [](const HttpRequest&) {
    return HttpResponse{200, {}, {}, counting_reader(kTotal, 100'000, 1'000'000)};
  });
  server.Handle("GET", "/throws", [](const HttpRequest&) {
    return HttpResponse{200, {}, {}, [](char*, std::size_t) -> Result<std::size_t> { throw std::runtime_error("x"); }};
  });
  ASSERT_TRUE(server.Start());

  Conn conn(server.port());
  auto whole = conn.send(http::verb::get, "/whole");
  EXPECT_EQ(whole.result_int(), 200);
  EXPECT_TRUE(whole.chunked());
  EXPECT_EQ(whole[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(whole.body(), expected_bytes(kTotal));
  // The reader gives 0 on its first call. The empty body still needs its closing chunk, or the
  // client would go on waiting.
  EXPECT_EQ(conn.send(http::verb::get, "/empty").body(), "");  // and the connection was kept

  for (const char* target : {"/broken", "/throws"}) {
    Conn cut(server.port());
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(cut.socket(), req);
    http::response_parser<http::string_body> parser;
    // Lifts the parser's own size limit, so that an error below can come only from the transfer.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    http::read(cut.socket(), buffer, parser, ec);
    EXPECT_TRUE(ec) << target;  // never a complete message
    EXPECT_FALSE(parser.is_done()) << target;
    // The status line went out before the source failed, so the client sees a 200. Only the
    // missing final chunk tells it that the body is incomplete.
    EXPECT_EQ(parser.get().result_int(), 200) << target;
  }
  // "/broken" returns an error and "/throws" throws; only an escaped exception reaches on_fault.
  EXPECT_EQ(faults.load(), 1);

  // On HTTP/1.0 the body ends with the connection; a cut one is reset instead of closed.
  for (auto [target, cut] : {std::pair{"/whole", false}, std::pair{"/broken", true}}) {
    Conn old(server.port());
    http::request<http::string_body> req{http::verb::get, target, 10};
    http::write(old.socket(), req);
    std::string raw;
    boost::system::error_code ec;
    // Reads until the connection ends, so ec is set in both cases and its value is the thing to
    // check. raw also contains the header, hence ends_with.
    asio::read(old.socket(), asio::dynamic_buffer(raw), ec);
    if (cut) {
      EXPECT_EQ(ec, asio::error::connection_reset) << target;
    } else {
      EXPECT_EQ(ec, asio::error::eof);
      EXPECT_TRUE(raw.ends_with(expected_bytes(kTotal))) << target;
    }
  }
}

TEST(HttpServer, HandlerThreadsGrowSoParkedRequestsHoldUpNobody) {
  // Starts with one thread and leaves the maximum at its default, so the pool has room to grow.
  HttpServer server(HttpServerOptions{.handler_threads = 1});
  constexpr int kParked = 16;
  std::mutex mu;
  std::condition_variable cv;
  int parked = 0;
  bool release = false;
  server.Handle("PUT", "/park", [&](const HttpRequest&) {
    std::unique_lock lock(mu);
    ++parked;
    cv.notify_all();
    // Waiting releases the mutex, so all 16 handlers can be inside at once. The one condition
    // variable serves both sides: handlers announce their arrival, and the test announces the
    // release.
    cv.wait(lock, [&] { return release; });
    return HttpResponse::Text(200, "released");
  });
  server.Handle("GET", "/ping", [](const HttpRequest&) { return HttpResponse::Text(200, "pong"); });
  ASSERT_TRUE(server.Start());

  std::vector<std::future<http::response<http::string_body>>> waiting;
  for (int i = 0; i < kParked; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return Conn(server.port()).send(http::verb::put, "/park"); }));
  }
  {
    std::unique_lock lock(mu);
    // A pool that stayed at one thread would stop at parked == 1 and run into the 20 s limit.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return parked == kParked; }));
  }
  // This route is not inline, so with 16 threads parked it takes one more to answer it.
  EXPECT_EQ(Conn(server.port()).send(http::verb::get, "/ping").body(), "pong");
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so no handler can check the flag, miss the change and then sleep
    // through the notification.
    release = true;
  }
  cv.notify_all();
  for (auto& w : waiting) EXPECT_EQ(w.get().body(), "released");
}

TEST(HttpServer, LargeBodiesAreSpooledToAnUnnamedFile) {
  zx::testing::TestDir dir("spool");
  HttpServerOptions options;
  options.spool_threshold = 1000;
  options.spool_dir = dir.path();
  HttpServer server(options);
  std::mutex mu;
  std::vector<std::pair<bool, std::size_t>> seen;
  // A start value that the final check rejects, so the test can't pass unless the handler really
  // counted.
  std::size_t files_while_held = 99;
  server.Handle("PUT", "/put", [&](const HttpRequest& req) {
    std::lock_guard lock(mu);
    seen.emplace_back(req.spooled != nullptr, req.body_bytes().size());
    // Counts the folder's entries while the request, and with it any spooled body, is still held.
    files_while_held = static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()),
                                                              std::filesystem::directory_iterator()));
    return HttpResponse::Text(200, std::string(req.body_bytes()));
  });
  ASSERT_TRUE(server.Start());
  Conn conn(server.port());
  // Exactly the threshold: only larger bodies are spooled, so these 1000 bytes stay in memory.
  auto small = expected_bytes(1000);
  auto large = expected_bytes(5 * 1000 * 1000 + 1);
  EXPECT_EQ(conn.send(http::verb::put, "/put", small).body(), small);
  EXPECT_EQ(conn.send(http::verb::put, "/put", large).body(), large);
  // A chunked body of unknown size spills over once it passes the threshold.
  http::request<http::string_body> chunked{http::verb::put, "/put", 11};
  chunked.set(http::field::host, "x");
  // Sends no Content-Length, so the server can't decide from the header and has to switch to a
  // file while the body is arriving.
  chunked.chunked(true);
  chunked.body() = large;
  http::write(conn.socket(), chunked);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read(conn.socket(), buffer, parser);
  EXPECT_EQ(parser.get().body(), large);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::pair<bool, std::size_t>>{{false, 1000}, {true, large.size()}, {true, large.size()}}));
  EXPECT_EQ(files_while_held, 0u);  // nobody else can open it by name
}

TEST(HttpServer, BlockingHandlersRunSideBySideAndAsyncOnesAnswerLater) {
  HttpServer server(HttpServerOptions{.handler_threads = 2});
  std::latch both(2);
  server.Handle("GET", "/wait-for-two", [&](const HttpRequest&) {
    both.arrive_and_wait();  // deadlocks unless two handlers run at once
    return HttpResponse::Text(200, "together");
  });
  // Carries the responder from the I/O thread to the test, which then answers in the handler's
  // place.
  std::promise<Responder> parked;
  server.HandleAsync("GET", "/later", [&](HttpRequest, Responder respond) {
    parked.set_value(std::move(respond));
  });
  server.HandleAsync("GET", "/now", [](HttpRequest, Responder respond) {
    respond(HttpResponse::Text(200, "now"));
    // Only the first call counts. Were this one sent too, the client would get a second response
    // that it never asked for.
    respond(HttpResponse::Text(500, "ignored second answer"));
  });
  ASSERT_TRUE(server.Start());

  auto a = std::async(std::launch::async, [&] { return Conn(server.port()).send(http::verb::get, "/wait-for-two"); });
  auto b = std::async(std::launch::async, [&] { return Conn(server.port()).send(http::verb::get, "/wait-for-two"); });
  EXPECT_EQ(a.get().body(), "together");
  EXPECT_EQ(b.get().body(), "together");

  auto later = std::async(std::launch::async, [&] { return Conn(server.port()).send(http::verb::get, "/later"); });
  // Blocks until the handler has run and returned its thread, so the request is now open with
  // nobody working on it.
  auto respond = parked.get_future().get();
  // While one request is parked, others are still served.
  EXPECT_EQ(Conn(server.port()).send(http::verb::get, "/now").body(), "now");
  // Answers from a thread that has nothing to do with the server.
  std::thread([respond] { respond(HttpResponse::Text(202, "done later")); }).join();
  auto res = later.get();
  EXPECT_EQ(res.result_int(), 202);
  EXPECT_EQ(res.body(), "done later");
}

// The request's context is cancelled when its client goes away, and the bytes of a request sent
// behind the first on the same connection are kept.
TEST(HttpServer, AClientThatHangsUpCancelsItsRequestsContext) {
  HttpServer server;
  std::promise<void> running;
  std::promise<std::string> ended;
  server.Handle("PUT", "/wait", [&](const HttpRequest& req) {
    running.set_value();
    // Gives true when the context is cancelled and false when the time runs out. The 30 s keep the
    // handler from hanging for good if no cancellation comes.
    const bool cancelled = req.ctx.wait_for(std::chrono::seconds(30));
    ended.set_value(cancelled ? req.ctx.cause()->message() : "not cancelled");
    return HttpResponse::Text(200, "too late");
  });
  std::atomic<bool> slowCancelled{false};
  server.Handle("PUT", "/slow", [&](const HttpRequest& req) {
    // Waits long enough for the second request's bytes to arrive while this one runs, and records
    // whether they were mistaken for a hang-up.
    slowCancelled = req.ctx.wait_for(std::chrono::milliseconds(200));
    return HttpResponse::Text(200, "slow");
  });
  ASSERT_TRUE(server.Start());

  {
    // The end of this block destroys conn and closes its socket, which is the hang-up. The handler
    // is known to be running by then.
    Conn conn(server.port());
    const std::string request = fmt::format("PUT /wait HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n\r\n",
                                            server.port());
    asio::write(conn.socket(), asio::buffer(request));
    // A request whose client leaves before it runs is never run at all.
    running.get_future().wait();
  }
  auto result = ended.get_future();
  // Shorter than the handler's own 30 s, so a missing cancellation fails here.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), "the client closed the connection");

  // Two requests written at once: the second waits in the buffer while the first runs, and
  // neither is taken for a hang-up.
  Conn conn(server.port());
  const std::string one = fmt::format("PUT /slow HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n\r\n",
                                      server.port());
  asio::write(conn.socket(), asio::buffer(one + one));
  // Shared by both reads, since reading the first response may already pull in the start of the
  // second.
  beast::flat_buffer buffer;
  for (int i = 0; i < 2; ++i) {
    http::response<http::string_body> res;
    http::read(conn.socket(), buffer, res);
    EXPECT_EQ(res.body(), "slow");
    EXPECT_FALSE(slowCancelled.load());
  }
  EXPECT_EQ(conn.send(http::verb::put, "/slow").body(), "slow");
}

// Connections spread over several I/O threads, each answered with bytes the handler shares
// rather than hands over, larger than a socket takes at once; an asynchronous answer still
// reaches its own connection.
TEST(HttpServer, SharedBodiesGoOutWholeOverSeveralIOThreads) {
  HttpServer server(HttpServerOptions{.io_threads = 3});
  // 3 MiB, so that sending takes several writes and the rest has to continue from the right place.
  std::string text(3 << 20, '\0');
  // i * 7 alone repeats every 256 bytes, so a block misplaced by 4096 bytes would look right. The
  // quotient grows by one every 4093 bytes and breaks that repetition.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 4093);
  const auto shared = std::make_shared<const std::string>(text);
  server.Handle("GET", "/shared", [&](const HttpRequest&) {
    HttpResponse res;
    // The requests are answered from the same string, so its bytes must stay unchanged while any
    // of them is being sent.
    res.shared_body = shared;
    return res;
  });
  server.HandleAsync("GET", "/async", [](HttpRequest, Responder respond) {
    std::thread([respond] { respond(HttpResponse::Text(200, "from another thread")); }).detach();
  });
  ASSERT_TRUE(server.Start());

  std::vector<std::future<std::string>> got;
  for (int i = 0; i < 6; ++i) {
    got.push_back(std::async(std::launch::async, [&, i] {
      // Even numbers ask for the shared body and odd ones for the asynchronous answer, three of
      // each at the same time.
      return Conn(server.port()).send(http::verb::get, i % 2 ? "/async" : "/shared").body();
    }));
  }
  for (int i = 0; i < 6; ++i) {
    const std::string body = got[static_cast<std::size_t>(i)].get();
    if (i % 2) {
      EXPECT_EQ(body, "from another thread");
    } else {
      // Compared inside EXPECT_TRUE, so that a failure reports the size and does not print 3 MiB
      // of bytes.
      EXPECT_TRUE(body == text) << "body of " << body.size() << " bytes";
    }
  }
}

TEST(HttpServer, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  HttpServer server;
  server.Handle("PUT", "/echo", [](const HttpRequest& req) { return HttpResponse::Text(200, req.body); });
  ASSERT_TRUE(server.Start());
  Conn conn(server.port());
  asio::write(conn.socket(), asio::buffer(std::string(
      "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")));
  std::string got;
  // Nothing of the body has been sent yet. A server that waited for it without the interim answer
  // would leave both sides waiting.
  asio::read_until(conn.socket(), asio::dynamic_buffer(got), "\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n")) << got;
  asio::write(conn.socket(), asio::buffer(std::string("hello")));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(conn.socket(), buffer, res);
  EXPECT_EQ(res.body(), "hello");
}


TEST(HttpServer, UpgradeRequestsHandTheConnectionOver) {
  HttpServer server;
  // The same path is registered twice; the Upgrade field decides which of the two handlers gets
  // the request.
  server.HandleUpgrade("/ws/{name}", std::make_shared<EchoUpgrade>());
  server.Handle("GET", "/ws/{name}", [](const HttpRequest&) { return HttpResponse::Text(200, "plain"); });
  ASSERT_TRUE(server.Start());

  EXPECT_EQ(Conn(server.port()).send(http::verb::get, "/ws/a").body(), "plain");

  Conn conn(server.port());
  // "extra" goes out in the same write, right behind the header. The server may read it together
  // with the header, and it must then reach the handler through the buffer.
  asio::write(conn.socket(), asio::buffer(std::string(
      "GET /ws/a HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nextra")));
  std::string got;
  boost::system::error_code ec;
  asio::read(conn.socket(), asio::dynamic_buffer(got), asio::transfer_at_least(14), ec);
  EXPECT_EQ(got, "/ws/a websocket extra");
}

TEST(HttpServer, StopClosesConnectionsAndTheListener) {
  auto server = std::make_unique<HttpServer>();
  std::promise<void> arrived;
  // Keeps the responder past the stop, to show that a late call on it does no harm.
  std::optional<Responder> kept;
  server->HandleAsync("GET", "/hang", [&](HttpRequest, Responder respond) {
    kept = std::move(respond);
    arrived.set_value();
  });
  ASSERT_TRUE(server->Start());
  auto port = server->port();

  Conn hung(port);
  http::request<http::string_body> req{http::verb::get, "/hang", 11};
  http::write(hung.socket(), req);
  // Stopping before the request has arrived would test only an idle connection.
  arrived.get_future().wait();

  // Wait returns only because of the Stop below; if it did not, the join would hang.
  std::thread waiter([&] { server->Wait(); });
  server->Stop();
  waiter.join();
  server->Stop();  // a second stop is harmless
  (*kept)(HttpResponse::Text(200, "too late"));  // and so is an answer after it

  std::string rest;
  boost::system::error_code ec;
  asio::read(hung.socket(), asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(ec, asio::error::eof);  // closed without an answer
  EXPECT_TRUE(rest.empty());

  asio::io_context io;
  tcp::socket again(io);
  // The listener must be gone as well: an open one would accept, or at least queue, this
  // connection.
  again.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// A header that trickles in is cut off at the header limit, long before the idle limit; a
// kept-alive connection may idle past the header limit, and its next header gets the limit anew.
TEST(HttpServer, TheHeaderLimitCutsSlowHeadersButNotIdleConnections) {
  HttpServerOptions options;
  options.header_timeout = std::chrono::milliseconds(300);
  // Far above the header limit, so the two limits can be told apart by how long the connection
  // lasts.
  options.idle_timeout = std::chrono::seconds(30);
  HttpServer server(options);
  server.Handle("GET", "/x", [](const HttpRequest&) { return HttpResponse::Text(200, "x"); });
  ASSERT_TRUE(server.Start());

  Conn slow(server.port());
  // The blank line that ends a header is missing, so the server goes on waiting for the rest.
  asio::write(slow.socket(), asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  const auto began = std::chrono::steady_clock::now();
  std::string rest;
  boost::system::error_code ec;
  asio::read(slow.socket(), asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(rest.empty());
  // Below the 30 s idle limit, so only the header limit can have closed the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));

  Conn kept(server.port());
  EXPECT_EQ(kept.send(http::verb::get, "/x").body(), "x");
  // Twice the header limit. That clock must not run between requests; it starts with the first
  // byte of the next one.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // idle beyond the header limit
  EXPECT_EQ(kept.send(http::verb::get, "/x").body(), "x");
}

TEST(HttpServer, ListeningFirstTellsThePortAndServesOnlyOnceStarted) {
  HttpServer server;
  server.Handle("GET", "/x", [](const HttpRequest&) { return HttpResponse::Text(200, "x"); });
  ASSERT_TRUE(server.Listen());
  ASSERT_NE(server.port(), 0);
  // The server is already bound, so a second Listen reports an error.
  EXPECT_FALSE(server.Listen());
  // A client may connect already; its request is answered once the server starts.
  auto early = std::async(std::launch::async, [&] { return Conn(server.port()).send(http::verb::get, "/x"); });
  // Start uses the socket that Listen bound, so the port read earlier stays valid and the waiting
  // client gets its answer.
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(early.get().body(), "x");
  EXPECT_FALSE(server.Start());

  HttpServer unused;
  ASSERT_TRUE(unused.Listen());
  unused.Stop();  // never started: nothing to wait for
}

TEST(HttpServer, StartFailsWhenThePortIsTaken) {
  HttpServer first;
  ASSERT_TRUE(first.Start());
  // The first server holds this port. Listen was not called here, so the failed bind comes out of
  // Start.
  HttpServer second(HttpServerOptions{.port = first.port()});
  auto st = second.Start();
  ASSERT_FALSE(st);
  // Checks the message only up to the colon, because the port differs from run to run.
  EXPECT_NE(st.error().message().find("listen on 127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace zx::net
