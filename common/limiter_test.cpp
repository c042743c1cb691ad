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

namespace {

// Work queued without a thread starts in arrival order, also behind a blocked thread, and a
// long chain of work that gives its permit back at once does not recurse.
TEST(Limiter, WorkQueuedWithoutAThreadStartsInTurn) {
  zx::ManualClock clock;  // its pending timer tells that the thread below is waiting
  zx::Limiter limiter(1, clock);
  std::vector<int> order;
  std::vector<zx::Permit> held;
  auto keep = [&](int n) { return [&, n](zx::Permit p) { order.push_back(n); held.push_back(std::move(p)); }; };
  // The permits go outside `held`: the work they start keeps its own there.
  auto freeHeld = [&] { auto done = std::move(held); held.clear(); };
  limiter.when_free(keep(1));
  EXPECT_EQ(order, std::vector<int>{1});
  limiter.when_free(keep(2));
  std::atomic<bool> threadGot{false};
  std::thread blocked([&] {
    auto p = limiter.acquire_for(1h);
    threadGot = p.has_value();
  });
  clock.await_timers(1);
  limiter.when_free(keep(3));
  EXPECT_EQ(order, std::vector<int>{1});
  freeHeld();  // frees 1's permit: 2 starts
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(threadGot);
  freeHeld();  // frees 2's: the thread takes it, and once it lets go, 3 starts
  blocked.join();
  EXPECT_TRUE(threadGot);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  freeHeld();

  auto first = limiter.acquire();
  int ran = 0;
  for (int i = 0; i < 100000; ++i) limiter.when_free([&](zx::Permit) { ++ran; });
  EXPECT_EQ(ran, 0);
  first.release();
  EXPECT_EQ(ran, 100000);
  EXPECT_EQ(limiter.in_use(), 0u);
}

}  // namespace
