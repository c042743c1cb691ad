/*
 * Checks the delays by calling next_delay() with no waiting, then runs the cancellable
 * next_sleep() on a second thread while the test moves a manual clock or cancels the context.
 */
#include "common/backoff.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

TEST(Backoff, DoublesUpToTheCap) {
  struct Case {
    seconds start, max;
    std::vector<seconds> delays;
  };
  const Case cases[] = {
      {1s, 60s, {2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {2s, 120s, {4s, 8s, 16s, 32s, 64s, 120s}},
      {90s, 60s, {60s, 60s}},  // a start above the cap
      {0s, 10s, {0s, 0s}},
  };
  for (const auto& c : cases) {
    zx::Backoff b(c.start, c.max);
    for (auto want : c.delays) EXPECT_EQ(b.next_delay(), want) << c.start.count();
    EXPECT_EQ(b.sleep_count(), static_cast<std::int64_t>(c.delays.size()));
    EXPECT_EQ(b.max(), c.max);
  }
  // Half the maximum, rounded down, plus 1 ns is 2^62 with a 64-bit count. Doubled it would be
  // 2^63, one past the largest value, so the cap has to be chosen before multiplying.
  zx::Backoff huge(std::chrono::nanoseconds::max() / 2 + std::chrono::nanoseconds(1),
                   std::chrono::nanoseconds::max());
  EXPECT_EQ(huge.next_delay(), std::chrono::nanoseconds::max());  // no overflow
}

TEST(Backoff, SleepsOnTheClockAndStopsWithTheContext) {
  zx::ManualClock clock;
  zx::Backoff b(1s, 60s, clock);
  auto [ctx, cancel] = zx::with_cancel(zx::Context::background(clock));
  const auto start = clock.now();

  zx::Status slept = zx::fail("unset");
  std::thread sleeper([&] { slept = b.next_sleep(ctx); });
  clock.await_timers(1);
  clock.advance(2s);
  sleeper.join();
  EXPECT_TRUE(slept);
  EXPECT_EQ(clock.now() - start, 2s);

  std::thread interrupted([&] { slept = b.next_sleep(ctx); });
  clock.await_timers(1);
  cancel();
  interrupted.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().is(zx::kErrCanceled));
  // The delay is doubled and counted before the wait begins, so the cancelled sleep still leaves 4
  // s and a count of 2.
  EXPECT_EQ(b.current(), 4s);
  EXPECT_EQ(b.sleep_count(), 2);
}

}  // namespace
