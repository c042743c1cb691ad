/*
 * Runs the HTTP client against a server inside the test process. Handlers are registered before
 * Start, then the test thread blocks in Do, and what a handler saw comes back through a promise or
 * through the answer itself. Such a promise takes one value, so its handler may be reached only
 * once per test.
 */
#include "common/http/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "common/net/form.hpp"
#include "common/net/http_server.hpp"

namespace zx::http {
namespace {

TEST(HTTPClient, ReadsIntoTheCallersBufferWithinTheBodyLimit) {
  net::HttpServer server;
  const std::string block(100'000, 'b');
  server.Handle("GET", "/block", [&](const net::HttpRequest&) {
    net::HttpResponse r;
    r.status = 200;
    r.body = block;
    return r;
  });
  ASSERT_TRUE(server.Start());
  HTTPClient client(ClientSettings{});
  const std::string url = server.base_url() + "/block";

  std::string buffer = "left from the block before";
  // The limit itself is still allowed: 100,000 bytes pass a maxBody of 100,000. The old text in
  // the buffer must be replaced, not added to, or the comparison with block fails.
  auto got = client.Do({.method = "GET", .url = url, .maxBody = block.size(), .into = &buffer});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(buffer, block);
  EXPECT_TRUE(got->body.empty());

  // With one byte less, 99,999, the same answer becomes an error and not a shortened body.
  auto tooLarge = client.Do({.method = "GET", .url = url, .maxBody = block.size() - 1});
  ASSERT_FALSE(tooLarge);
  EXPECT_TRUE(tooLarge.error().is(ErrBodyTooLarge)) << tooLarge.error().message();
  // The server speaks plain http, so httpsOnly makes this fail; the error text writes GET as Get.
  auto plain = client.Do({.method = "GET", .url = url, .httpsOnly = true});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with("Get \"" + url + "\": ")) << plain.error().message();
}

TEST(HTTPClient, FollowsRedirectsUpToItsLimitOnlyWhenAsked) {
  net::HttpServer server;
  // /hop/N sends the client on to /hop/N-1; /hop/0 answers.
  server.Handle("GET", "/hop/{n}", [&](const net::HttpRequest& req) {
    const int n = std::stoi(req.params.find("n")->second);
    if (n == 0) return net::HttpResponse::Text(200, "arrived");
    net::HttpResponse r;
    r.status = 302;
    r.headers.set("Location", "/hop/" + std::to_string(n - 1));
    return r;
  });
  ASSERT_TRUE(server.Start());
  HTTPClient client(ClientSettings{});
  const std::string ten = server.base_url() + "/hop/10";

  // From /hop/10 to /hop/0 takes exactly ten redirects, which the limit still allows.
  auto followed = client.Do({.method = "GET", .url = ten, .maxRedirects = 10});
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");

  // Eleven are needed here: the tenth redirect lands on /hop/1, and its 302 is one too many.
  auto tooMany = client.Do({.method = "GET", .url = server.base_url() + "/hop/11", .maxRedirects = 10});
  EXPECT_FALSE(tooMany);

  auto handedBack = client.Do({.method = "GET", .url = ten});
  ASSERT_TRUE(handedBack) << handedBack.error().message();
  EXPECT_EQ(handedBack->status, 302);
}

TEST(HTTPClient, SendsFormFieldsAsAMultipartBody) {
  net::HttpServer server;
  std::promise<net::FormValues> got;
  server.Handle("PUT", "/form", [&](const net::HttpRequest& req) {
    auto form = net::ParseBodyForm(req);
    // EXPECT and not ASSERT, since a failing ASSERT returns without a value and this lambda has to
    // return a response.
    EXPECT_TRUE(form && form->multipart);
    // Set even when parsing failed, otherwise the get() at the end of the test would wait forever.
    got.set_value(form ? form->values : net::FormValues{});
    return net::HttpResponse::Text(200, "OK");
  });
  ASSERT_TRUE(server.Start());
  HTTPClient client(DialAndOverallLimits(std::chrono::seconds(5), std::chrono::seconds(5)));
  Request req;
  req.method = "PUT";
  // Request holds only a view of the URL, so the string needs a name that lives until Do returns.
  const std::string url = server.base_url() + "/form";
  req.url = url;
  // The length 26 is given because the text holds a zero byte: without it the string would end
  // after the 12 bytes before that byte.
  req.formFields = {{"uid", "a@example.test"}, {"text", std::string("line\r\nbreak \0 and \"quotes\"", 26)}};
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(got.get_future().get(), req.formFields);
  server.Stop();
}

TEST(HTTPClient, SendsAnEmptyMultipartBodyWhenAskedForOne) {
  net::HttpServer server;
  std::promise<std::pair<std::string, std::string>> got;
  server.Handle("PUT", "/form", [&](const net::HttpRequest& req) {
    got.set_value({std::string(req.headers.get("Content-Type").value_or("")), req.body});
    auto form = net::ParseBodyForm(req);
    EXPECT_TRUE(form && form->multipart && form->values.empty());
    return net::HttpResponse::Text(200, "OK");
  });
  ASSERT_TRUE(server.Start());
  HTTPClient client(DialAndOverallLimits(std::chrono::seconds(5), std::chrono::seconds(5)));
  const std::string url = server.base_url() + "/form";
  auto res = client.Do({.method = "PUT", .url = url, .multipart = true});
  ASSERT_TRUE(res) << res.error().message();
  auto [type, body] = got.get_future().get();
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The boundary is random, so the test takes it from the header.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_NE(body.find("--" + boundary + "--"), std::string::npos) << body;
  server.Stop();
}

// A body written piece by piece arrives whole, and whole again when a redirect that keeps the
// method sends it once more.
TEST(HTTPClient, SendsABodyItsWriterWritesIntoTheSendBuffer) {
  net::HttpServer server;
  std::promise<std::string> got;
  server.Handle("PUT", "/moved", [](const net::HttpRequest&) {
    net::HttpResponse r;
    // A 307 makes the client repeat the PUT with its body, so the writer has to start again at
    // offset 0.
    r.status = 307;
    r.headers.set("Location", "/here");
    return r;
  });
  server.Handle("PUT", "/here", [&](const net::HttpRequest& req) {
    got.set_value(req.body);
    return net::HttpResponse::Text(200, "OK");
  });
  ASSERT_TRUE(server.Start());
  std::string content(3 * 1024 * 1024 + 5, '\0');
  // The i * 7 part repeats every 256 bytes and the other part shifts it by one every 4099, which
  // helps to expose misplaced pieces.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4099);
  std::size_t calls = 0, fromStart = 0;
  // Pieces of odd sizes, never more than asked for.
  const BodyWriter writer{.size = content.size(), .write = [&](std::size_t offset, std::span<char> out) {
                            ++calls;
                            if (offset == 0) ++fromStart;
                            // The smallest of the room offered, the bytes left and 99,991; at the
                            // end of the content this gives 0.
                            const std::size_t n = std::min({out.size(), content.size() - offset, std::size_t{99'991}});
                            content.copy(out.data(), n, offset);
                            return n;
                          }};
  HTTPClient client(DialAndOverallLimits(std::chrono::seconds(5), std::chrono::seconds(30)));
  const std::string url = server.base_url() + "/moved";
  auto res = client.Do({.method = "PUT", .url = url, .bodyWriter = &writer, .maxRedirects = 1});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  auto body = got.get_future().get();
  EXPECT_EQ(body.size(), content.size());
  EXPECT_TRUE(body == content);
  // 3,145,733 / 99,991 rounds down to 31, and one full pass needs at least 32 calls.
  EXPECT_GT(calls, content.size() / 99'991);
  EXPECT_EQ(fromStart, 2u);  // once more after the redirect
  server.Stop();
}

TEST(HTTPClient, TheCallersContextEndsARequestEarly) {
  net::HttpServer server;
  std::promise<void> release, arrived;
  auto released = release.get_future().share();
  server.Handle("PUT", "/hang", [released, &arrived](const net::HttpRequest&) {
    arrived.set_value();
    released.wait();
    return net::HttpResponse::Text(200, "late");
  });
  ASSERT_TRUE(server.Start());
  // The overall limit of 60 seconds lies far above the 20 checked below, so it cannot be what ends
  // the request in time.
  HTTPClient client(DialAndOverallLimits(std::chrono::seconds(5), std::chrono::seconds(60)));
  const std::string url = server.base_url() + "/hang";

  auto [ctx, cancel] = with_cancel(Context());
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the handler makes sure the cancellation meets a request already in flight.
    arrived.get_future().wait();
    cancel(Error("stopped by the caller"));
  });
  const auto start = std::chrono::steady_clock::now();
  auto res = client.Do({.method = "PUT", .url = url, .ctx = &ctx});
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT that follows, because a failing ASSERT leaves the test, and
  // destroying a joinable thread ends the program.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Put \"" + url + "\": stopped by the caller");
  EXPECT_LT(took, std::chrono::seconds(20));

  // An ended context sends nothing.
  auto again = client.Do({.method = "PUT", .url = url, .ctx = &ctx});
  ASSERT_FALSE(again);
  // The handler is still blocked on this, so it is released before the server stops.
  release.set_value();
  server.Stop();
}

}  // namespace
}  // namespace zx::http
