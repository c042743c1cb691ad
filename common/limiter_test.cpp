#include "common/limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Limiter, PermitsAreBoundedAndGivenBackByScope) {
  zx::Limiter limiter(2);
  auto a = limiter.try_acquire();
  auto b = limiter.acquire();
  ASSERT_TRUE(a && *a && b);
  EXPECT_EQ(limiter.in_use(), 2u);
  EXPECT_FALSE(limiter.try_acquire());
  a.reset();
  EXPECT_EQ(limiter.in_use(), 1u);
  zx::Permit moved = std::move(b);
  moved.release();
  moved.release();  // twice gives back one permit only
  EXPECT_EQ(limiter.in_use(), 0u);
}

TEST(Limiter, StrayReleaseCannotRaiseTheLimit) {
  zx::Limiter limiter(1);
  limiter.release();
  auto first = limiter.try_acquire();
  EXPECT_TRUE(first);
  EXPECT_FALSE(limiter.try_acquire());

  // A detached permit stays taken until released by hand.
  first->detach();
  first.reset();
  EXPECT_EQ(limiter.in_use(), 1u);
  limiter.release();
  EXPECT_EQ(limiter.in_use(), 0u);
}

TEST(Limiter, TimedAcquireOnTheManualClock) {
  zx::ManualClock clock;
  zx::Limiter limiter(1, clock);
  auto held = limiter.acquire();

  zx::Result<zx::Permit> timed_out = zx::fail("unset");
  std::thread waiter([&] { timed_out = limiter.acquire_for(10s); });
  clock.await_timers(1);
  clock.advance(10s);
  waiter.join();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is(zx::kErrTimeout));

  zx::Result<zx::Permit> granted = zx::fail("unset");
  std::thread second([&] { granted = limiter.acquire_for(10s); });
  clock.await_timers(1);
  held.release();
  second.join();
  ASSERT_TRUE(granted);
  EXPECT_EQ(limiter.in_use(), 1u);
}

TEST(Limiter, WaitersAreServedInArrivalOrderAndContextsStopThem) {
  zx::ManualClock clock;
  zx::Limiter limiter(1, clock);
  auto held = limiter.acquire();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto p = limiter.acquire_for(1h);
      ASSERT_TRUE(p);
      std::lock_guard guard(m);
      order.push_back(i);
    });
    clock.await_timers(i + 1);  // waiter i is queued before waiter i + 1 starts
  }
  auto [ctx, cancel] = zx::with_cancel(zx::Context::background(clock));
  zx::Result<zx::Permit> stopped = zx::fail("unset");
  std::thread by_context([&] { stopped = limiter.acquire(ctx); });
  cancel();
  by_context.join();
  EXPECT_TRUE(stopped.error().is(zx::kErrCanceled));

  held.release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(limiter.in_use(), 0u);
}

TEST(Limiter, NeverMoreHoldersThanPermits) {
  zx::Limiter limiter(3);
  std::atomic<int> holders{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto p = limiter.acquire();
        const int now = ++holders;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        --holders;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(limiter.in_use(), 0u);
}

}  // namespace
