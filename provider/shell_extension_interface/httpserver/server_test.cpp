/*
 * Tests the loopback interface over real connections and, where no connection is needed, by direct
 * calls. The LoopbackServer tests use the fixture's running server and port and send their
 * requests through call. The production test builds a server and router of its own for each mode,
 * and the cancel test hands a request made by hand straight to the handler. Expected texts are
 * compared literally, so a reworded error message has to be changed here as well.
 */
#include "provider/shell_extension_interface/httpserver/server.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "common/net/test_conn.hpp"
#include "provider/shell_extension_interface/httpserver/cancel_file_job.hpp"
#include "provider/shell_extension_interface/httpserver/loopback_server_test.hpp"
#include "provider/shell_extension_interface/httpserver/router.hpp"
#include "provider/shell_extension_interface/httpserver/user_call.hpp"

namespace zx::skyfold::httpserver {
namespace {

namespace http = boost::beast::http;
using Fields = net::testing::Conn::Fields;

// The parts of a response that the tests compare, copied out so that they outlive the connection.
// A header that the response lacks is an empty string.
struct Reply {
  int status = 0;
  std::string body;
  std::string contentType, location, allowMethods, allowHeaders;
};

Reply call(std::uint16_t port, http::verb method, const std::string& target, std::string body = {},
           Fields fields = {}) {
  // Each call opens its own connection, so no case depends on what an earlier one left open.
  net::testing::Conn conn(port);
  auto res = conn.send(method, target, std::move(body), std::move(fields));
  return {static_cast<int>(res.result_int()),
          res.body(),
          std::string(res[http::field::content_type]),
          std::string(res[http::field::location]),
          std::string(res["Access-Control-Allow-Methods"]),
          std::string(res["Access-Control-Allow-Headers"])};
}

TEST(SkyfoldPort, EachModeHasItsPortAndOtherTextsAreRefused) {
  EXPECT_EQ(GetSkyfoldPort("prod").value(), 4421);
  // Unlike prod, staging and dev give way to SKYFOLD_PORT, so these two lines expect the variable
  // to be unset.
  EXPECT_EQ(GetSkyfoldPort("staging").value(), 6221);
  EXPECT_EQ(GetSkyfoldPort("dev").value(), 2421);
  // Mode names are matched with their case: "Prod" is not "prod".
  auto bad = GetSkyfoldPort("Prod");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid zx mode: Prod. Expected map[dev:dev prod:prod staging:staging]");
  UserContextMap users;
  // The mode is refused before anything is built or bound, so an empty user map is enough.
  auto none = RunHTTPServer("test", users);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid zx mode: test. Expected map[dev:dev prod:prod staging:staging]");
}

// A shell route's drive-client call ends with the caller's hang-up, with the user, and with the route.
TEST(UserCallScope, EndsWithTheRequestOrTheUserOrItsScope) {
  for (const char* ending : {"request", "user", "scope"}) {
    SCOPED_TRACE(ending);
    auto request = zx::with_cancel(zx::Context::background());
    auto user = zx::with_cancel(zx::Context::background());
    // Declared outside the block so that it can still be asked after the scope is destroyed.
    zx::Context child;
    {
      const userCallScope scope(request.ctx, user.ctx);
      child = scope.ctx();
      EXPECT_FALSE(child.done());
      if (std::string(ending) == "request") request.cancel();
      if (std::string(ending) == "user") user.cancel();
      // While the scope lives, cancelling the request or the user must already have ended the
      // child; in the "scope" round nothing has been cancelled, so it must still be running.
      EXPECT_EQ(child.done(), std::string(ending) != "scope");
    }
    // Leaving the block destroys the scope, which ends the child in the one round where neither
    // parent was cancelled.
    EXPECT_TRUE(child.done());
    request.cancel();
    user.cancel();
  }
}

using testing::LoopbackServer;

TEST_F(LoopbackServer, PingAnswersPongOnlyToAPutWithoutOrigin) {
  auto pong = call(port, http::verb::put, "/ping");
  EXPECT_EQ(pong.status, 200);
  EXPECT_EQ(pong.body, "pong");
  EXPECT_EQ(pong.allowMethods, "OPTIONS, PUT, GET");
  EXPECT_EQ(pong.allowHeaders, "Accept, Content-Type, Content-Length, Accept-Encoding");

  auto get = call(port, http::verb::get, "/ping");
  // The server itself answers a wrong method, with the empty 405 given in its options.
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(call(port, http::verb::options, "/ping").status, 405);  // the route takes PUT only

  // /ping is not among the paths open to pages, so the Origin header alone turns the 200 above
  // into a 403.
  auto foreign = call(port, http::verb::put, "/ping", {}, {{"Origin", "http://evil.test"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "");

  auto missing = call(port, http::verb::put, "/pong");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  // The fixture's router has already set the mark, so the call below must leave the time
  // unchanged.
  const std::int64_t started = ServerStartedAt();
  EXPECT_GT(started, 0);
  markServerStarted();
  EXPECT_EQ(ServerStartedAt(), started);
}

TEST_F(LoopbackServer, OnlyItsOwnHostIsAnsweredAndUncleanPathsAreRedirected) {
  const std::string self = fmt::format("localhost:{}", port);
  EXPECT_EQ(call(port, http::verb::put, "/ping", {}, {{"Host", self}}).status, 200);
  EXPECT_EQ(call(port, http::verb::put, "/ping", {}, {{"Host", "LOCALHOST:" + std::to_string(port)}}).status, 200);
  // A foreign name, the right address without a port, and the right address with a wrong port:
  // each fails the exact comparison in frontOf.
  for (std::string host : {"evil.test", "127.0.0.1", "127.0.0.1:1"}) {
    auto refused = call(port, http::verb::put, "/ping", {}, {{"Host", host}});
    EXPECT_EQ(refused.status, 403) << host;
    EXPECT_EQ(refused.body, "") << host;
  }
  struct Case {
    std::string from, to;
  };
  // Covers a doubled slash, a ".." with a query that must survive, and a "." with a trailing slash
  // that must be kept. The expected value is the Location header, as the redirect is not followed.
  for (const Case& c : {Case{"//ping", "/ping"}, Case{"/a/../ping?x=1", "/ping?x=1"}, Case{"/./debug//pprof/", "/debug/pprof/"}}) {
    auto moved = call(port, http::verb::put, c.from);
    EXPECT_EQ(moved.status, 301) << c.from;
    EXPECT_EQ(moved.location, c.to) << c.from;
  }
  // The ".." finds nothing to remove and no element remains, which must give the root and not an
  // empty path.
  EXPECT_EQ(cleanURLPath("/.."), "/");
}

TEST_F(LoopbackServer, ProfilingTakesAnyMethodBehindTheOriginRule) {
  // The first two are the index without and with its trailing slash, which are separate routes.
  for (auto target : {"/debug/pprof", "/debug/pprof/", "/debug/pprof/heap", "/debug/pprof/goroutine"}) {
    auto page = call(port, http::verb::get, target);
    EXPECT_EQ(page.status, 200) << target;
    EXPECT_FALSE(page.body.empty()) << target;
  }
  // A 501 and not a 405 shows that the POST was let through to the profiler's handler.
  EXPECT_EQ(call(port, http::verb::post, "/debug/pprof/profile").status, 501);
  // These routes take any method, so OPTIONS reaches the middleware here, whereas on /ping it ends
  // in 405.
  auto preflight = call(port, http::verb::options, "/debug/pprof/heap");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.allowMethods, "OPTIONS, PUT, GET");
  EXPECT_EQ(call(port, http::verb::options, "/debug/pprof/heap", {}, {{"Origin", "http://x.test"}}).status, 403);
}

TEST_F(LoopbackServer, FormFieldsComeFromQueryAndBodyAndBadInputIsRefusedWithItsText) {
  // Only the two placeholder reads are open to a page: the Origin rule lets them reach the form check.
  auto info = call(port, http::verb::put, "/placeholder/info", {}, {{"Origin", "http://x.test"}});
  // A 400 instead of a 403 proves that the request got past the Origin rule and failed only on its
  // missing field.
  EXPECT_EQ(info.status, 400);
  EXPECT_EQ(info.body, "missing path argument\n");
  EXPECT_EQ(info.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(call(port, http::verb::put, "/placeholder/dehydrate", {}, {{"Origin", "http://x.test"}}).status, 403);

  struct Case {
    std::string target, body, contentType, text;
  };
  const Fields urlEncoded{{"Content-Type", "application/x-www-form-urlencoded"}};
  // In the second case the value holds both a carriage return and a newline, and the newline is
  // the one reported. The multipart case gives user_id=m in the body against q in the query, so
  // the name in the message shows which one was used. The last path decodes to C:\elsewhere\x.
  for (const Case& c : {
           Case{"/user/is_cloud_locked?user_id=a%0Db", "", "",
                "failed to extract user_id from request: user input contains carriage return characters\n"},
           Case{"/user/is_cloud_locked", "user_id=a%0D%0Ab", "application/x-www-form-urlencoded",
                "failed to extract user_id from request: user input contains newline characters\n"},
           // The body's value wins over the query's.
           Case{"/user/is_cloud_locked?user_id=q", "user_id=b", "application/x-www-form-urlencoded",
                "user with ID b not found in users context map\n"},
           Case{"/user/is_cloud_locked?user_id=q",
                "--XX\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\nm\r\n--XX--\r\n",
                "multipart/form-data; boundary=XX", "user with ID m not found in users context map\n"},
           Case{"/placeholder/info?path=C:%5Celsewhere%5Cx", "", "", "path C:\\elsewhere\\x is outside the user's sync root\n"},
       }) {
    Fields fields;
    // The header is left out where the case names none; those cases carry their fields in the
    // query and have no body.
    if (!c.contentType.empty()) fields.emplace_back("Content-Type", c.contentType);
    auto refused = call(port, http::verb::put, c.target, c.body, fields);
    EXPECT_EQ(refused.status, 400) << c.target;
    // The whole body is compared, including the newline that errorReply adds.
    EXPECT_EQ(refused.body, c.text) << c.target;
  }
}

TEST_F(LoopbackServer, ShutdownWaitsForNothingAndClosesTheListener) {
  // No request is in progress here, so the wait for running requests ends at once.
  auto stopped = server->Shutdown();
  EXPECT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(server->Shutdown()) << "a second shutdown has nothing left to close";
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  // A plain socket gives the error code itself: refused means that nobody listens on the port any
  // more.
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

// A production router offers neither the test aid nor the profiler.
TEST(ProductionRouter, LeavesOutTheCorruptAidAndTheProfiler) {
  UserContextMap users;
  // The dev round proves that the routes exist under these paths, so that the 404 in prod can't
  // come from a misspelt one.
  for (std::string mode : {"dev", "prod"}) {
    const bool prod = mode == "prod";
    net::HttpServerOptions options;
    // The same arrangement as in RunHTTPServer: the hook reads the port late, since it is known
    // only once the server has started.
    auto bound = std::make_shared<std::atomic<std::uint16_t>>(0);
    options.front = [bound](const net::HttpRequest& r) { return frontOf(r, bound->load()); };
    net::HttpServer http(options);
    auto router = NewRouter(http, users, zx::log::Entry(), mode);
    ASSERT_TRUE(http.Start());
    bound->store(http.port());
    // In dev the 400 shows that the request, which has no fields, reached the handler.
    EXPECT_EQ(call(http.port(), http::verb::put, "/placeholder/corrupt").status, prod ? 404 : 400);
    EXPECT_EQ(call(http.port(), http::verb::get, "/debug/pprof/heap").status, prod ? 404 : 200);
    EXPECT_EQ(call(http.port(), http::verb::put, "/ping").status, 200);
    // The router is declared after the server and so destroyed before it; serving has to stop
    // while the router still exists.
    http.Stop();
  }
}

// Every outcome of the overview's cancel is a 200 with a box; the message is escaped.
TEST(CancelFileJob, FailuresAreShownInTheErrorBoxInTheOrderTheFieldsAreChecked) {
  UserContextMap users;
  const std::string coll = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
  struct Case {
    net::FormValues query;
    std::string starts;
  };
  // From the second case on, each adds what the one before was missing, so the message moves on to
  // the next check. The first has a coll_id that is present but malformed, which gives a different
  // text from a missing one.
  for (const Case& c : {
           Case{{{"coll_id", "abc"}}, "invalid coll_id parameter"},
           Case{{}, "missing collection ID parameter"},
           Case{{{"coll_id", coll}}, "missing file ID parameter"},
           Case{{{"coll_id", coll}, {"entry_id", coll}}, "missing path parameter"},
           Case{{{"coll_id", coll}, {"entry_id", coll}, {"file_path", "C:\\x"}, {"file_op", "UPLOAD"}},
                "missing user parameter"},
           Case{{{"coll_id", coll}, {"entry_id", coll}, {"file_path", "x"}, {"file_op", "UPLOAD"}, {"user_id", "<u>"}},
                "user context error: user with ID &lt;u&gt; not found"},
       }) {
    net::HttpRequest http;
    http.method = "GET";
    // With no body and no content type, the fields reach the handler from the query alone.
    http.query = c.query;
    net::HttpResponse w;
    cancelFileJobHandler(w, readRequest(http, zx::Context()), users, zx::log::Entry());
    // The handler's result is ignored: the failure is visible only in the page, which goes out
    // with 200.
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
    // The end of the box's opening tag; the message starts right after it, and only its beginning
    // is compared.
    const std::string open = "border-color: #fca5a5;\">";
    ASSERT_NE(w.body.find(open), std::string::npos) << w.body;
    EXPECT_EQ(w.body.substr(w.body.find(open) + open.size(), c.starts.size()), c.starts) << w.body;
    EXPECT_TRUE(w.body.starts_with("<div style=\"padding: 8px; margin-top: 8px; border: 1px solid; border-radius: 4px; "
                                   "font-size: 13px; color: #dc2626; background: #fee2e2;"))
        << w.body;
  }
  net::HttpResponse ok;
  // Called directly, since the cases above only reach the error box. The "&" must come out as
  // "&amp;".
  renderSuccess(ok, "sent & done", zx::log::Entry());
  EXPECT_NE(ok.body.find("color: #059669; background: #d1fae5; border-color: #6ee7b7;\">sent &amp; done</div>"),
            std::string::npos)
      << ok.body;
}

}  // namespace
}  // namespace zx::skyfold::httpserver
