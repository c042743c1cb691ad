#include "provider/winrt_interface/storageapi/com_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/test_wait.hpp"
#include "platform/com/com.hpp"
#include "platform/win32/error.hpp"
#include "provider/cldapi/test_support.hpp"

namespace zx::skyfold::storageapi {
namespace com_thread_test {

using cldapi::testing::RecordedLog;

TEST(COMThread, PostersGetTheirOwnErrorsAndNeverOverlap) {
  RecordedLog log;
  auto [ctx, cancel] = zx::with_cancel(zx::Context());
  ASSERT_TRUE(MainCOM(ctx, log.Entry()).WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(platform::com::testing::MultithreadedApartmentThreads(), 1);

  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto work = [&](int n) {
    return [&, n]() -> zx::Status {
      if (running.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      running.fetch_sub(1);
      if (n % 2 == 0) return {};
      return zx::fail("work " + std::to_string(n) + " failed");
    };
  };
  std::vector<std::thread> posters;
  std::vector<std::string> results(6);
  for (int n = 0; n < 6; ++n) {
    posters.emplace_back([&, n] {
      auto s = DoCOMWork(work(n), log.Entry());
      results[n] = s ? "ok" : s.error().message();
    });
  }
  for (auto& p : posters) p.join();
  for (int n = 0; n < 6; ++n) EXPECT_EQ(results[n], n % 2 == 0 ? "ok" : "work " + std::to_string(n) + " failed");
  EXPECT_FALSE(overlapped);

  auto finished = log.hook->Records("[COM] work finished");
  ASSERT_EQ(finished.size(), 6u);
  int failed = 0;
  for (const auto& r : finished) {
    const auto& err = r.fields.at("err");
    if (std::holds_alternative<zx::Error>(err)) ++failed;
    EXPECT_TRUE(r.fields.contains("elapsed"));
  }
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(log.hook->Records("[COM] work started").size(), 6u);

  cancel(zx::Error("stop"));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !log.hook->Records("[COM] thread exiting due to context cancellation").empty(); }));
  auto late = DoCOMWork([] { return zx::Status{}; }, log.Entry());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kErrCOMThreadNotRunning));
  Cleanup();
  EXPECT_EQ(platform::com::testing::MultithreadedApartmentThreads(), 0);
}

TEST(COMThread, AnItemRunningWhenTheContextEndsFinishesForItsPoster) {
  RecordedLog log;
  auto [ctx, cancel] = zx::with_cancel(zx::Context());
  ASSERT_TRUE(MainCOM(ctx, log.Entry()).WaitFor(std::chrono::seconds(10)));
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::thread poster([&] {
    auto s = DoCOMWork(
        [&]() -> zx::Status {
          started = true;
          while (!release) std::this_thread::yield();
          return zx::fail("finished late");
        },
        log.Entry());
    EXPECT_EQ(s.error().message(), "finished late");
  });
  ASSERT_TRUE(zx::testing::WaitFor([&] { return started.load(); }));
  cancel(zx::Error("stop"));
  release = true;
  poster.join();
  Cleanup();
  EXPECT_EQ(log.hook->Records("[COM] thread exiting due to context cancellation").size(), 1u);
  Cleanup();  // a second call finds nothing to undo
}

TEST(COMThread, CleanupWithoutAThreadDoesNothing) {
  Cleanup();
  EXPECT_EQ(platform::com::testing::MultithreadedApartmentThreads(), 0);
}

TEST(COMThreadDeathTest, AnAlreadyInitialisedThreadEndsTheProcess) {
  EXPECT_EXIT(
      {
        platform::com::testing::AnswerNextInitialization(platform::win32::S_FALSE);
        auto running = zx::with_cancel(zx::Context());
        MainCOM(running.ctx, zx::log::Entry()).Wait();
      },
      ::testing::ExitedWithCode(1), "Failed to initialize COM library");
}

}  // namespace com_thread_test
}  // namespace zx::skyfold::storageapi
