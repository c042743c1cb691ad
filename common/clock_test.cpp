/*
 * Checks timer order, cancellation and the ways a timed wait can end, mostly on a clock that the
 * test moves by hand. Threads are lined up through await_timers() instead of real sleeps: a
 * pending timer shows that the other thread has fixed its deadline. The last test uses the system
 * clock with short real delays.
 */
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AdvanceRunsDueTimersInDeadlineOrder) {
  zx::ManualClock clock;
  const auto t0 = clock.now();
  std::vector<int> fired;
  auto late = clock.at(t0 + 3s, [&] { fired.push_back(3); });
  auto early = clock.at(t0 + 1s, [&] { fired.push_back(1); });
  auto cancelled = clock.at(t0 + 2s, [&] { fired.push_back(2); });
  cancelled.cancel();
  clock.advance(999ms);
  EXPECT_TRUE(fired.empty());
  // Time is now 5.999s past t0, so one step passes both 1s and 3s; the later timer was scheduled
  // first, so the order must come from the deadlines.
  clock.advance(5s);
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
  EXPECT_EQ(clock.now(), t0 + 999ms + 5s);
  EXPECT_EQ(clock.pending_timers(), 0u);

  // A time that has already passed runs at once; a dropped handle cancels.
  bool now_fired = false;
  auto past = clock.at(t0, [&] { now_fired = true; });
  EXPECT_TRUE(now_fired);
  { auto dropped = clock.at(clock.now() + 1s, [&] { fired.push_back(9); }); }
  clock.advance(1h);
  EXPECT_EQ(fired.size(), 2u);
}

TEST(ManualClock, TimedWaitEndsOnlyWhenTheClockReachesTheDeadline) {
  zx::ManualClock clock;
  std::mutex m;
  std::condition_variable_any cv;
  std::atomic<bool> returned{false};
  bool result = true;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    result = clock.wait_until(lock, cv, {}, clock.now() + 10s, [] { return false; });
    returned = true;
  });
  // Without this the waiter could read the time after the first advance and aim for 19s, while the
  // clock stops at 10s and join() never returns.
  clock.await_timers(1);
  clock.advance(9s);
  cv.notify_all();  // a spurious wake-up must not end the wait early
  EXPECT_FALSE(returned.load());
  clock.advance(1s);
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(ManualClock, WaitEndsOnPredicateAndOnStopRequest) {
  zx::ManualClock clock;
  std::mutex m;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread setter([&] {
    clock.await_timers(1);
    // The waiter holds m from before its timer is set until it blocks on cv, so this change cannot
    // slip in between its check and its wait.
    std::lock_guard guard(m);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(clock.wait_until(lock, cv, {}, clock.now() + 1h, [&] { return ready; }));
  }
  setter.join();

  std::stop_source stop;
  std::thread stopper([&] {
    clock.await_timers(1);
    stop.request_stop();
  });
  EXPECT_FALSE(clock.sleep_for(1h, stop.get_token()));
  stopper.join();
  // The clock was never advanced, so both timers are gone only because the waits cancelled them on
  // return.
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(SystemClock, TimersAndTimedWaitsUseRealTime) {
  zx::Clock& clock = zx::Clock::system();
  std::atomic<bool> fired{false};
  std::mutex m;
  std::condition_variable_any cv;
  auto timer = clock.at(clock.now() + 5ms, [&] {
    // Holding m through the notify means the waiter can see `fired` only after this callback has
    // finished with the test's locals.
    std::lock_guard guard(m);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  EXPECT_TRUE(clock.wait_until(lock, cv, {}, clock.now() + 10s, [&] { return fired.load(); }));
  const auto before = clock.now();
  EXPECT_FALSE(clock.wait_until(lock, cv, {}, before + 5ms, [] { return false; }));
  EXPECT_GE(clock.now() - before, 5ms);
}

}  // namespace
