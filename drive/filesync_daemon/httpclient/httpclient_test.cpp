/*
 * Exercises the JSON request functions over real connections to in-process servers, from encoding
 * the body to decoding the answer or reporting the error. Faults set on the StandIn service make
 * it answer with errors, answer with nothing or hang. Tests of slots and time limits build their
 * own Limiter and HTTPClient, so they can shorten the limits or drive the clock by hand without
 * touching the shared client. PathSegment is checked separately from a table of inputs.
 */
#include "drive/filesync_daemon/httpclient/httpclient.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/net/form.hpp"
#include "common/net/http_server.hpp"
#include "drive/filesync_daemon/httpclient/test_support.hpp"

namespace zx::httpclient {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using cryptoservice::Fault;
using testing::LogCapture;
using testing::StandIn;

TEST(HTTPJSON, PutsTheBodyAsJSONAndDecodesTheAnswer) {
  StandIn s;
  json answer;
  // An empty object goes out as the two characters "{}", checked below; a null pointer would send
  // no body at all.
  ordered_json empty = ordered_json::object();
  ASSERT_TRUE(PutJSON(s.url, "/get/account/list/local", &empty, &answer, ""));
  EXPECT_EQ(answer["users"][0]["user_id"], "demo@zembrix.test");

  auto seen = s.service->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].contentType, "application/json");
}

TEST(HTTPJSON, NonOKAndEmptyAnswersAreErrors) {
  StandIn s;
  ordered_json empty = ordered_json::object();

  s.service->SetFault("*", {Fault::Kind::kError, 500, "boom"});
  auto st = PutJSON(s.url, "/get/account/list/local", &empty, nullptr, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "HTTP 500 Internal Server Error: boom");
  // The status is checked apart from the message because sendJSON attaches it to the error as a
  // number.
  EXPECT_EQ(st.error().status(), 500);

  // An empty 200 answer fails even when nobody reads the result.
  s.service->SetFault("*", {Fault::Kind::kEmptyBody});
  json result;
  // The cast gives both list elements the type json*; a bare nullptr next to &result would leave
  // the list's type undeducible.
  for (json* into : {static_cast<json*>(nullptr), &result}) {
    st = PutJSON(s.url, "/get/account/list/local", &empty, into, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "EOF");
  }

  s.service->ClearFaults();
  st = PutJSON(s.url, "/nothing/here", &empty, nullptr, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "HTTP 404 Not Found: not found");
}

TEST(HTTPJSON, TransportFailuresAreLoggedAndReturned) {
  // Must exist before the request, so that the record written during the call is captured.
  LogCapture logs;
  std::string url;
  {
    // The inner scope destroys the service, and url keeps a copy of its address, so the request
    // below meets a port where the service no longer listens.
    StandIn s;
    url = s.url;
  }  // the service is down from here on
  auto st = PutJSON(url, "/get/account/list/local", nullptr, nullptr, "demo@zembrix.test");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Put \"" + url + "/get/account/list/local\": "), std::string::npos)
      << st.error().message();
  auto records = logs.Records("HTTPClient.Do");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Debug);
  ASSERT_NE(records[0].TextField("userID"), nullptr);
  EXPECT_EQ(*records[0].TextField("userID"), "demo@zembrix.test");
  EXPECT_TRUE(records[0].fields.contains("err"));

  // The port is not a number, so the error is about parsing the URL, not about connecting.
  st = PutJSON("http://127.0.0.1:notaport", "/x", nullptr, nullptr, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("parse \"http://127.0.0.1:notaport/x\": ")) << st.error().message();
}

// With ten requests hanging in the service, an eleventh waits for a slot: it times out on the
// limiter's clock without sending anything, and goes ahead once one of the ten returns.
TEST(HTTPJSON, TheEleventhRequestWaitsForASlot) {
  StandIn s;
  ManualClock clock;
  // A limiter of its own on a manual clock: the ten-second wait passes only when the test advances
  // it. The futures below are declared after the client and so destroyed before it, and their
  // destructors wait for the threads still using it.
  Limiter limiter(10, clock);
  HTTPClient client(ClientSettings{}, &limiter, kHTTPHostsLimiterWait);
  ordered_json empty = ordered_json::object();
  auto put = [&] { return HTTPJSONWithClient("PUT", s.url, "/get/account/list/local", &empty, nullptr, client, ""); };

  s.service->SetFault("*", {Fault::Kind::kHang});
  std::vector<std::future<Status>> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(std::async(std::launch::async, put));
  while (s.service->HungCount() < 10) std::this_thread::yield();

  // Started only after all ten requests hang in the service and so hold their slots; any earlier,
  // this request might take a slot itself.
  auto eleventh = std::async(std::launch::async, put);
  // The clock may move only once the waiter has set its timer. Otherwise its ten seconds would
  // count from the advanced time and the steps below would not reach the deadline.
  clock.await_timers(1);
  clock.advance(kHTTPHostsLimiterWait - std::chrono::milliseconds(1));
  // At 9999 ms the request must still be waiting. The 50 ms here are real time, giving a premature
  // return the chance to show.
  EXPECT_EQ(eleventh.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  auto st = eleventh.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrTimeoutSemaphoreTimeout));
  EXPECT_EQ(st.error().message(), "TimeoutSemaphore: timedout");
  EXPECT_EQ(s.service->Requests().size(), 10u);  // nothing was sent

  eleventh = std::async(std::launch::async, put);
  clock.await_timers(1);
  // The fault is cleared before a slot is freed, so the waiting request gets a normal answer
  // instead of hanging like the first ten.
  s.service->ClearFaults();
  ASSERT_EQ(s.service->ReleaseHung(1), 1u);
  EXPECT_TRUE(eleventh.get());
  EXPECT_EQ(s.service->Requests().size(), 11u);

  // Lets the remaining nine finish; get() would block on them otherwise. The count below is read
  // after every thread has returned its permit.
  s.service->ReleaseHung();
  for (auto& f : ten) EXPECT_TRUE(f.get());
  EXPECT_EQ(limiter.in_use(), 0u);
}

TEST(HTTPJSON, AHungServiceHitsTheClientsDeadlines) {
  StandIn s;
  s.service->SetFault("*", {Fault::Kind::kHang});
  ordered_json empty = ordered_json::object();
  Limiter limiter(10);

  struct Case {
    const char* name;
    ClientSettings settings;
    const ErrorKind* kind;
  };
  // Each case shortens one limit to 300 ms and leaves the other at its default, so the error kind
  // shows which limit ended the request.
  ClientSettings headerWait;
  headerWait.responseHeaderTimeout = std::chrono::milliseconds(300);
  ClientSettings overall;
  overall.overallTimeout = std::chrono::milliseconds(300);
  for (const Case& c : {Case{"header wait", headerWait, &ErrResponseHeaderTimeout}, Case{"overall", overall, &kErrTimeout}}) {
    HTTPClient client(c.settings, &limiter, kHTTPHostsLimiterWait);
    auto started = std::chrono::steady_clock::now();
    auto st = HTTPJSONWithClient("PUT", s.url, "/get/account/list/local", &empty, nullptr, client, "");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().is(*c.kind)) << c.name << ": " << st.error().message();
    // curl checks its timers on a coarse tick, so it may give up a few milliseconds early.
    EXPECT_GE(took, std::chrono::milliseconds(250)) << c.name;
    // A loose upper bound for slow machines that still shows the request did not hang on.
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
  }
  // Requests that timed out must give their slots back as well.
  EXPECT_EQ(limiter.in_use(), 0u);
}

TEST(HTTPClient, ReusesAConnectionUntilItHasBeenIdleTooLong) {
  net::HttpServer server;
  // The handler answers with the caller's remote address, so equal answers mean the same
  // connection was used. dump() adds the quotes that make the address a JSON value.
  server.Handle("PUT", "/who", [](const net::HttpRequest& req) { return net::HttpResponse::Json(200, json(req.remote).dump()); });
  ASSERT_TRUE(server.Start());
  Limiter limiter(10);
  ClientSettings settings;
  settings.idleConnTimeout = std::chrono::milliseconds(100);
  HTTPClient client(settings, &limiter, kHTTPHostsLimiterWait);
  auto peer = [&] {
    json who;
    EXPECT_TRUE(HTTPJSONWithClient("PUT", server.base_url(), "/who", nullptr, &who, client, ""));
    return who.get<std::string>();
  };
  std::string first = peer();
  EXPECT_EQ(peer(), first);
  // Four times the 100 ms idle limit, so the kept connection is too old to be used again.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_NE(peer(), first);
}

TEST(PathSegment, EscapesEverythingThatCouldChangeThePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"demo@zembrix.test", "demo@zembrix.test"},
      {"a/b?c#d%e@x.com", "a%2Fb%3Fc%23d%25e@x.com"},
      {"x+y z@x.com", "x%2By%20z@x.com"},
      {"..", "%2E%2E"},
      {"j\xC3\xA9@x.com", "j%C3%A9@x.com"},
      {"1f0e8e52-3ab1-4c1e-9f1c-0f7e0c1a2b3c", "1f0e8e52-3ab1-4c1e-9f1c-0f7e0c1a2b3c"},
  };
  // "%" itself becomes "%25", so text that is already encoded would be encoded a second time.
  // Non-ASCII letters are encoded byte by byte, which is why one accented letter gives two
  // escapes.
  for (const auto& [in, out] : cases) EXPECT_EQ(PathSegment(in), out) << in;
}

}  // namespace
}  // namespace zx::httpclient
