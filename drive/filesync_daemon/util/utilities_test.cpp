#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/net/http_server.hpp"
#include "drive/filesync_daemon/util/backoff.hpp"
#include "drive/filesync_daemon/util/controller.hpp"
#include "drive/filesync_daemon/util/names.hpp"
#include "drive/filesync_daemon/util/random.hpp"

namespace zx::util {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, SleepsDoubleUpToTheCapOnTheClock) {
  zx::ManualClock clock;
  Backoff b = NewBackoff(1s, 60s, clock);
  const std::vector<std::chrono::seconds> want = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  std::thread sleeper([&] {
    for (size_t i = 0; i < want.size(); ++i) b.NextSleep();
  });
  for (auto d : want) {
    clock.await_timers(1);
    clock.advance(d - 1ms);
    EXPECT_EQ(clock.pending_timers(), 1u) << "sleep of " << d.count() << "s ended early";
    clock.advance(1ms);
  }
  sleeper.join();
  EXPECT_EQ(b.SleepCount(), 7);
  EXPECT_EQ(b.GetCurrent(), 60s);
  EXPECT_EQ(b.GetMaxDelay(), 60s);

  Backoff quiet = NewBackoff(500ms, 3s, clock);
  std::vector<Backoff::duration> delays;
  for (int i = 0; i < 4; ++i) delays.push_back(quiet.GetNextDelay());
  EXPECT_EQ(delays, (std::vector<Backoff::duration>{1s, 2s, 3s, 3s}));
  EXPECT_EQ(quiet.SleepCount(), 4);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(StopController, StopWaitsForThePollerOnceAndTerminateSkipsIt) {
  auto c = NewStopController();
  std::atomic<int> confirmations{0};
  std::thread poller([&] {
    while (true) {
      auto r = c->Stopped.receive_for(5ms);
      if (!r && r.error().is(zx::kErrChannelClosed)) {
        confirmations++;
        (void)c->Done.try_send(true);
        return;
      }
    }
  });
  c->Stop();
  EXPECT_EQ(confirmations.load(), 1);
  c->Stop();  // returns at once
  poller.join();
  EXPECT_TRUE(c->Done.closed());

  auto ended = NewStopController();
  ended->Terminate();
  ended->Stop();  // nobody would answer: must not wait
  EXPECT_FALSE(ended->Stopped.closed());
}

TEST(TimeoutSemaphore, EleventhHolderTimesOutAndStrayReleasesAreDropped) {
  zx::ManualClock clock;
  auto sem = NewTimeoutSemaphore(10, 10s, clock);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(sem->Acquire());
  zx::Status eleventh;
  std::thread waiter([&] { eleventh = sem->Acquire(); });
  clock.await_timers(1);
  clock.advance(10s);
  waiter.join();
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error().message(), "TimeoutSemaphore: timedout");
  EXPECT_TRUE(eleventh.error().is(kErrTimeoutSemaphoreTimeout));

  sem->Release();
  EXPECT_TRUE(sem->Acquire());  // the released permit is free again

  auto full = NewTimeoutSemaphore(1, 1s, clock);
  full->Release();  // nothing taken: dropped, the limit stays 1
  ASSERT_TRUE(full->Acquire());
  zx::Status second;
  std::thread w([&] { second = full->Acquire(); });
  clock.await_timers(1);
  clock.advance(1s);
  w.join();
  EXPECT_FALSE(second);
}

TEST(CancelCtx, CancelCarriesItsCause) {
  auto parent = zx::with_cancel(zx::Context());
  CancelCtx c = NewCancelCtx(parent.ctx);
  c.CancelCauseFunc(zx::Error("user signed out"));
  EXPECT_TRUE(c.Ctx.done());
  EXPECT_EQ(c.Ctx.cause()->message(), "user signed out");
  EXPECT_FALSE(parent.ctx.done());
}

TEST(Names, EmailAddresses) {
  for (const char* ok : {"a@b", "first.last+tag@mail.example.com", "x!#$%&'*+/=?^_`{|}~-@a-b.c0"}) {
    EXPECT_TRUE(IsEmailAddress(ok)) << ok;
  }
  std::string longLabel = "a@" + std::string(64, 'x') + ".com";
  for (const char* bad : {"", "a", "@b", "a@", "a@-b.com", "a@b-.com", "a@b..com", "a b@c.d", "a@b.c\n", "a@b_c.d"}) {
    EXPECT_FALSE(IsEmailAddress(bad)) << bad;
  }
  EXPECT_FALSE(IsEmailAddress(longLabel));
  EXPECT_TRUE(IsEmailAddress("a@" + std::string(63, 'x') + ".com"));

  EXPECT_EQ(SplitEmailAddress("a@b@corp.example"), (std::pair<std::string, std::string>{"a@b", "corp.example"}));
  EXPECT_EQ(SplitEmailAddress("nobody").second, "");
}

TEST(Names, FileSystemSafety) {
  struct Case {
    const char* name;
    bool safe;
    const char* reason;
  };
  for (const Case& c : {Case{"report.docx", true, ""}, Case{"a: b ", false, "a: b  contains trailing spaces"},
                        Case{"tab\t", false, "tab\t contains trailing spaces"},
                        Case{"x*y<z", false, "x*y<z contains <"}, Case{"q?", false, "q? contains ?"},
                        Case{"a\\b", false, "a\\b contains \\"}, Case{"say \"hi\"", false, "say \"hi\" contains \""},
                        Case{"nbsp\xC2\xA0", false, "nbsp\xC2\xA0 contains trailing spaces"},
                        Case{"\xC3\xA9t\xC3\xA9", true, ""}}) {
    auto [safe, reason] = IsFileSystemSafe(c.name);
    EXPECT_EQ(safe, c.safe) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST(RandomTexts, ShapesOfTheRandomTexts) {
  EXPECT_TRUE(std::regex_match(RandString(5), std::regex("[0-9a-f]{5}")));
  EXPECT_TRUE(std::regex_match(RandString(33, "u@x.y"), std::regex("[0-9a-f]{33}")));
  EXPECT_EQ(RandString(0), "");
  EXPECT_NE(RandString(16), RandString(16));
  EXPECT_TRUE(std::regex_match(CaseVariationRandString(5), std::regex("[0-9a-f]{2}[A-Z]{3}")));
  EXPECT_TRUE(std::regex_match(CaseVariationRandString(1), std::regex("[A-Z]")));

  std::string id = RandUserID();
  std::string lower = id;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(std::regex_match(lower, std::regex("[0-9a-f]{10}@" + std::regex_replace(std::string(kTestUserIDMailDomain), std::regex("\\."), "\\."))))
      << id;
  EXPECT_EQ(RandomizeCasing("").size(), 0u);
  std::string mixed = RandomizeCasing(std::string(64, 'q'));
  EXPECT_TRUE(std::regex_match(mixed, std::regex("[qQ]{64}")));

  TestUser u = NewUser();
  EXPECT_TRUE(std::regex_match(u.Email, std::regex("[0-9a-f]{4}[A-Z]{4}@.*")));
  EXPECT_TRUE(std::regex_match(u.Name, std::regex("Username_[0-9a-f]{2}[A-Z]{3}")));
  EXPECT_TRUE(IsEmailAddress(u.Email));
}

TEST(TestAccounts, CreatedThroughTheCryptoServiceRoute) {
  net::HttpServer server;
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  std::atomic<int> status{200};
  server.Handle("PUT", "/put/test/account/{email}", [&](const net::HttpRequest& req) {
    std::lock_guard lock(mu);
    EXPECT_EQ(req.headers.get("Content-Type").value_or(""), "application/json");
    seen.emplace_back(std::string(req.param("email")), nlohmann::json::parse(req.body));
    return net::HttpResponse::Json(status.load(), "{}");
  });
  ASSERT_TRUE(server.Start());

  auto user = CreateTestAccount(server.base_url());
  ASSERT_TRUE(user) << user.error().message();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, user->Email);
  EXPECT_EQ(seen[0].second, (nlohmann::json{{"name", user->Name}, {"email", user->Email}, {"drive_root_dir", ""}}));

  status = 409;
  auto refused = CreateTestAccount(server.base_url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "http error. status code: 409 ");
  server.Stop();
  EXPECT_FALSE(CreateTestAccount(server.base_url()));
}

}  // namespace
}  // namespace zx::util
