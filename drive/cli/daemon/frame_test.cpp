/*
 * Starts a real daemon server for each test and sends it requests over loopback to check what the
 * frame puts on the wire for each kind of handler result. A test registers small handlers on paths
 * of its own, sends PUTs through Conn, then compares status, headers and body. Crash reports are
 * gathered by one shared CrashReports instance, so the checks count only what arrived after a
 * mark. Errors, name conflicts, JSON and text answers, field order, broken streams, exceptions and
 * parallel requests are covered in turn.
 */
#include "drive/cli/daemon/frame.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "common/limiter.hpp"
#include "common/net/test_conn.hpp"
#include "drive/cli/daemon/routes.hpp"
#include "drive/cli/daemon/server.hpp"
#include "drive/cli/daemon/test_support.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/webfetch/errors.hpp"

namespace zx::daemon {
namespace {

namespace http = boost::beast::http;
using net::testing::Conn;
using testing::CrashReports;

// A daemon server with fake users, to which each test adds its own routes.
struct Frame : ::testing::Test {
  // Order matters here: config is built from dir's path, and members are destroyed in reverse, so
  // the server goes before the users, config and directory it was started with.
  zx::testing::TestDir dir{"daemon-frame"};
  std::unique_ptr<util::Config> config = testing::daemonConfig("test", dir.path());
  std::shared_ptr<testing::FakeUserStore> users = std::make_shared<testing::FakeUserStore>();
  std::unique_ptr<Server> server;
  CrashReports& reports = CrashReports::Instance();
  // Taken while the fixture is built, after reports is bound, so that reports left by earlier
  // tests do not count in this one.
  std::size_t mark = reports.Mark();

  void SetUp() override {
    auto started = Server::Start(*config, std::make_unique<DaemonEnv>(*config, users,
                                                                       userkeys::NewUserKeysCryptoSource("http://127.0.0.1:1")));
    // A failed assertion here makes GoogleTest skip the test body, so no test goes on to use a
    // null server.
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
  }
  // Adds the route to a server that is already running, so a test has to call this before it sends
  // the request.
  void route(const std::string& path, HandlerFunc fn) {
    registerHandler(path, server->Router(), server->Environment(), std::move(fn));
  }
  // Gives a new connection on each call; a test that wants several requests on one connection
  // keeps the returned Conn.
  Conn conn() { return Conn(server->Port()); }
};

// Takes a zx::Error or a NameConflictInfo alike, since HandlerError converts from both. The error
// is captured by value, so the handler can give it again on each request.
HandlerFunc failing(HandlerError err) {
  return [err](Request&, Env&) -> HandlerResult { return std::unexpected(err); };
}

TEST_F(Frame, EveryErrorGetsItsStatusBodyAndReport) {
  // Takes the error from the store's own lookup, so the rows below meet it wrapped with the user's
  // id, as handlers do.
  auto userErr = [&] { return users->GetUser("Bob@X.test").error(); };
  struct Case {
    std::string path;
    HandlerError err;
    int status;
    std::string body;
    bool reported;
  };
  // The rows come in pairs that pin down where wrapping matters. ErrNotInitialized,
  // ErrDirNotFullySynced and RequestError lose their status once wrapped and fall to 500, while
  // the user store's error and the semaphore timeout keep 503. A user error inside RequestError
  // gives 400, because the outer kind is tested first. The 503 rows are exactly those with no
  // report.
  const std::vector<Case> cases = {
      {"/e/request", RequestError(Error("missing uid argument")), 400, "missing uid argument\n", true},
      {"/e/request-user", RequestError(userErr()), 400, "'Bob@X.test': user not initialized\n", true},
      {"/e/status", StatusError(418, Error("short and stout")), 418, "short and stout\n", true},
      {"/e/not-initialized", Error(cached::ErrNotInitialized), 503, "resource not initialized\n", false},
      {"/e/not-initialized-wrapped", Error(cached::ErrNotInitialized).wrap("jobs"), 500,
       "jobs: resource not initialized\n", true},
      {"/e/user", userErr(), 503, "'Bob@X.test': user not initialized\n", false},
      {"/e/user-wrapped", userErr().wrap("lookup"), 503, "lookup: 'Bob@X.test': user not initialized\n", false},
      {"/e/busy", Error(kErrTimeoutSemaphoreTimeout).wrap("sign LIST request"), 503,
       "sign LIST request: TimeoutSemaphore: timedout\n", false},
      {"/e/dir", Error(webfetch::ErrDirNotFullySynced), 512, "Directory is not synced completely\n", true},
      {"/e/dir-wrapped", Error(webfetch::ErrDirNotFullySynced).wrap("check"), 500,
       "check: Directory is not synced completely\n", true},
      {"/e/request-wrapped", RequestError(Error("bad")).wrap("outer"), 500, "outer: bad\n", true},
      {"/e/other", Error("boom"), 500, "boom\n", true},
  };
  for (const auto& c : cases) route(c.path, failing(c.err));
  auto client = conn();
  for (const auto& c : cases) {
    // A fresh mark per case keeps the reports of earlier rows out of this row's counts.
    auto before = reports.Mark();
    // The mixed-case uid shows up lower-cased in the report, and name is there to show that query
    // fields stay out of the reported url.
    auto res = client.send(http::verb::put, c.path + "?uid=Alice@X.test&name=secret.txt");
    EXPECT_EQ(res.result_int(), c.status) << c.path;
    EXPECT_EQ(res.body(), c.body) << c.path;
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << c.path;
    // handleError logs and reports before it returns the answer, so the records exist once the
    // client has the response. The space after HTTP matters: it leaves out the "[HTTP] Handling
    // error" record, which is counted separately below.
    auto sent = reports.Since(before, "HTTP ");
    // Has to be an ASSERT, since the lines below index sent[0].
    ASSERT_EQ(sent.size(), c.reported ? 1u : 0u) << c.path;
    if (c.reported) {
      EXPECT_EQ(sent[0]["message"], fmt::format("HTTP {} statusCode={}", c.path, c.status));
      EXPECT_EQ(sent[0]["level"], "error");
      EXPECT_EQ(sent[0]["user"]["email"], "alice@x.test");
      EXPECT_EQ(sent[0]["request"]["url"], c.path);  // never the query
    }
    // Every mapped error is logged at error level, which the logging hook reports as well.
    EXPECT_EQ(reports.Since(before, "[HTTP] Handling error").size(), 1u) << c.path;
  }
}

TEST_F(Frame, ANameConflictCarriesTheServerEntryBetweenLineBreaks) {
  // The bytes are raw here and base64 in the answer: 16 bytes become 24 characters ending in "==",
  // and 32 bytes become 44 ending in "=".
  NameConflictInfo info{"NAME_CONFLICT <a.txt>", std::string(16, '\x01'), std::string(32, '\x02'), "2024-01-02T03:04:05Z"};
  route("/conflict", failing(info));
  route("/conflict-empty", failing(NameConflictInfo{"taken", "", "", ""}));
  auto res = conn().send(http::verb::put, "/conflict?uid=a");
  EXPECT_EQ(res.result_int(), 409);
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res.body(),
            "\n{\"error_message\":\"NAME_CONFLICT \\u003ca.txt\\u003e\","
            "\"server_entry_uuid\":\"AQEBAQEBAQEBAQEBAQEBAQ==\","
            "\"server_version\":\"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\","
            "\"server_last_mod_time\":\"2024-01-02T03:04:05Z\"}\n");
  // Empty bytes turn into null, but an empty modification time stays an empty string. This request
  // has no uid either, which the conflict path must cope with.
  EXPECT_EQ(conn().send(http::verb::put, "/conflict-empty").body(),
            "\n{\"error_message\":\"taken\",\"server_entry_uuid\":null,\"server_version\":null,"
            "\"server_last_mod_time\":\"\"}\n");
  // A conflict is logged as a warning and returns before reportMapped, so no "HTTP " report
  // appears; the general error record is still written once for each of the two requests.
  EXPECT_TRUE(reports.Since(mark, "HTTP ").empty());
  EXPECT_EQ(reports.Since(mark, "[HTTP] Handling error").size(), 2u);
}

TEST_F(Frame, JSONIsEscapedUnlessTheRouteSaysOtherwiseAndTextIsPlain) {
  // The key z stands before a to show that insertion order is kept, not sorted. U+2028 is in the
  // data because it is escaped in both modes, while "<", ">" and "&" are escaped only by default.
  nlohmann::ordered_json data = {{"z", "<b>&</b>"}, {"a", {1, 2}}, {"line", "\u2028"}};
  route("/json", [data](Request&, Env&) -> HandlerResult { return jsonResponse(data); });
  route("/json-raw", [data](Request&, Env&) -> HandlerResult { return jsonResponse(data, true); });
  route("/text", [](Request&, Env&) -> HandlerResult { return textResponse{"<html>not a page</html>"}; });
  auto json = conn().send(http::verb::put, "/json");
  EXPECT_EQ(json[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(json.body(), "{\"z\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"a\":[1,2],\"line\":\"\\u2028\"}\n");
  EXPECT_EQ(conn().send(http::verb::put, "/json-raw").body(), "{\"z\":\"<b>&</b>\",\"a\":[1,2],\"line\":\"\\u2028\"}\n");
  auto text = conn().send(http::verb::put, "/text");
  EXPECT_EQ(text.body(), "<html>not a page</html>");
  EXPECT_EQ(text[http::field::content_type], "text/plain; charset=utf-8");
}

TEST_F(Frame, ABodyFieldBeatsTheQueryAndABadBodyLeavesTheQuery) {
  route("/fields", [](Request& r, Env&) -> HandlerResult {
    // Values gives null for an absent field, hence the empty vector in the loop. The answer shows
    // the first uid, then all uids in order, then the name.
    auto* all = r.Values("uid");
    std::string joined;
    for (const auto& v : all ? *all : std::vector<std::string>{}) joined += v + ";";
    return textResponse{std::string(r.Value("uid")) + " " + joined + " " + std::string(r.Value("name"))};
  });
  auto client = conn();
  // The body's two uids are stored before the query's, so Value gives "body one" (the plus sign
  // decodes to a space) and the list ends with "query". The name is found in the query alone.
  auto urlencoded = client.send(http::verb::put, "/fields?uid=query&name=q", "uid=body+one&uid=two",
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(urlencoded.body(), "body one body one;two;query; q");
  std::string multipart =
      "--XX\r\nContent-Disposition: form-data; name=\"uid\"\r\n\r\nfrom-part\r\n--XX--\r\n";
  auto parts = client.send(http::verb::put, "/fields?uid=query", multipart,
                           {{"Content-Type", "multipart/form-data; boundary=XX"}});
  EXPECT_EQ(parts.body(), "from-part from-part;query; ");
  // "%zz" is not a valid escape, so body parsing fails as a whole; the request is still answered,
  // from the query's uid.
  auto broken = client.send(http::verb::put, "/fields?uid=query", "uid=%zz",
                            {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(broken.body(), "query query; ");
}

TEST_F(Frame, AFailingStreamIsSeenAsACutTransfer) {
  auto source = [](std::size_t total, bool breaks) {
    // The offset sits behind a shared pointer because octetStreamResponse::write copies the
    // reader; each copy must go on from the same place.
    auto sent = std::make_shared<std::size_t>(0);
    return [=](char* buf, std::size_t n) -> Result<std::size_t> {
      // With a total of 1048576 bytes, the failing reader gives data until at least 524288 have
      // gone out, then an error on the next call. The other one ends by returning 0.
      if (breaks && *sent >= total / 2) return fail("read block 7: connection lost");
      std::size_t k = std::min(n, total - *sent);
      std::fill_n(buf, k, 'x');
      *sent += k;
      return k;
    };
  };
  route("/stream", [&](Request&, Env&) -> HandlerResult { return octetStreamResponse{source(1 << 20, false)}; });
  route("/broken", [&](Request&, Env&) -> HandlerResult { return octetStreamResponse{source(1 << 20, true)}; });

  auto whole = conn().send(http::verb::put, "/stream");
  EXPECT_EQ(whole.result_int(), 200);
  EXPECT_EQ(whole[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(whole.body(), std::string(1 << 20, 'x'));

  // Reads through Beast directly, since the test needs the error code and the half-filled parser
  // that a cut transfer leaves behind.
  auto cut = conn();
  http::request<http::string_body> req{http::verb::put, "/broken?uid=Carol", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(server->Port()));
  http::write(cut.socket(), req);
  http::response_parser<http::string_body> parser;
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  http::read(cut.socket(), buffer, parser, ec);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(parser.is_done());
  // The header went out before the reader failed, so the client sees 200 while the report below
  // says 500, the status of an error with no special kind.
  EXPECT_EQ(parser.get().result_int(), 200);
  // Nothing of the error text made it into the body.
  EXPECT_EQ(parser.get().body().find("connection lost"), std::string::npos);
  auto sent = reports.Since(mark, "HTTP ");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["message"], "HTTP /broken statusCode=500");
  EXPECT_EQ(sent[0]["user"]["email"], "carol");
}

TEST_F(Frame, AThrowingHandlerIsAnswered500AndTheServerGoesOn) {
  // ServeHTTP does not catch this, so it reaches the server around it: the body is empty and the
  // report is "fatal", unlike the "error" level of a returned error.
  route("/throws", [](Request&, Env&) -> HandlerResult { throw std::runtime_error("index out of range"); });
  auto client = conn();
  auto res = client.send(http::verb::put, "/throws?uid=Dave");
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res.body(), "");
  EXPECT_EQ(client.send(http::verb::get, "/ping").body(), "pong");  // same connection, same server
  auto sent = reports.Since(mark, "index out of range");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["level"], "fatal");
  EXPECT_EQ(sent[0]["user"]["email"], "dave");
  EXPECT_EQ(sent[0]["request"]["url"], "/throws");
  EXPECT_FALSE(sent[0]["stacktrace"].get<std::string>().empty());
}

TEST_F(Frame, ParkedRequestsDoNotDelayPing) {
  constexpr int kParked = 16;
  // Guards parked and release. The one condition variable serves both directions: handlers
  // announce their arrival, and the test lets them go.
  std::mutex mu;
  std::condition_variable cv;
  int parked = 0;
  bool release = false;
  route("/park", [&](Request&, Env&) -> HandlerResult {
    std::unique_lock lock(mu);
    ++parked;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the other handlers in to be counted while this one is
    // held.
    cv.wait(lock, [&] { return release; });
    return textResponse{"OK"};
  });
  std::vector<std::future<Conn::Response>> waiting;
  for (int i = 0; i < kParked; ++i) {
    // The async policy is needed: a deferred call would not run until get(), and the count would
    // never reach 16.
    waiting.push_back(std::async(std::launch::async, [&] { return conn().send(http::verb::put, "/park"); }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return parked == kParked; }));
  }
  auto start = std::chrono::steady_clock::now();
  // Sent while all 16 handlers are still blocked, so an answer shows that they do not use up what
  // serves /ping.
  EXPECT_EQ(conn().send(http::verb::get, "/ping").body(), "pong");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  {
    std::lock_guard lock(mu);
    // Set under the mutex so that a handler cannot test the old value and then miss the
    // notification.
    release = true;
  }
  cv.notify_all();
  // Waits for each request to finish before the locals that the handler captured by reference go
  // away.
  for (auto& w : waiting) EXPECT_EQ(w.get().body(), "OK");
}

}  // namespace
}  // namespace zx::daemon
