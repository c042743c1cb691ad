/*
 * Ends contexts by cancel, by deadline and through a parent, then checks the error, the cause and
 * which relatives ended too. Most timing runs on a ManualClock that moves only when a test
 * advances it, so exact instants can be checked without sleeping. Where a thread waits on that
 * clock, its timer must be registered before the test advances or cancels.
 */
#include "common/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Differs from both kinds that err() reports, so a given cause can be told from the error.
inline constexpr zx::ErrorKind kErrStopped{"stopped by user"};

TEST(Context, BackgroundNeverEnds) {
  zx::Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.stop_token().stop_possible());
  zx::ManualClock clock;
  auto on_clock = zx::Context::background(clock);
  EXPECT_EQ(&on_clock.clock(), &clock);
  clock.advance(24h);
  EXPECT_FALSE(on_clock.done());
}

TEST(Context, CancelWithCauseReachesChildrenButNotParent) {
  auto [parent, cancel_parent] = zx::with_cancel(zx::Context());
  auto [child, cancel_child] = zx::with_cancel(parent);
  auto [grandchild, cancel_grandchild] = zx::with_cancel(child);
  auto [sibling, cancel_sibling] = zx::with_cancel(parent);

  // No cause is given here, so cause() falls back to err().
  cancel_sibling();
  EXPECT_TRUE(sibling.done());
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(sibling.cause()->is(zx::kErrCanceled));

  cancel_parent(zx::Error(kErrStopped));
  cancel_parent(zx::Error("second cancel is ignored"));
  for (const zx::Context* c : {&parent, &child, &grandchild}) {
    ASSERT_TRUE(c->done());
    EXPECT_TRUE(c->err()->is(zx::kErrCanceled));
    EXPECT_EQ(c->err()->message(), "context canceled");
    EXPECT_TRUE(c->cause()->is(kErrStopped));
  }
  // A child made from an ended parent is born ended.
  auto [late, cancel_late] = zx::with_cancel(parent);
  EXPECT_TRUE(late.done());
  EXPECT_TRUE(late.cause()->is(kErrStopped));
}

TEST(Context, DeadlinesFollowTheManualClock) {
  zx::ManualClock clock;
  auto bg = zx::Context::background(clock);
  auto [ctx, cancel] = zx::with_timeout(bg, 5s);
  ASSERT_TRUE(ctx.deadline());
  EXPECT_EQ(*ctx.deadline(), clock.now() + 5s);

  // A child cannot outlive its parent's deadline; an earlier one of its own holds.
  auto [later, c1] = zx::with_timeout(ctx, 1h);
  // The hour is cut down to what is left of the parent's 5 s.
  EXPECT_EQ(later.deadline(), ctx.deadline());
  auto [sooner, c2] = zx::with_timeout(ctx, 2s);
  EXPECT_EQ(*sooner.deadline(), clock.now() + 2s);

  clock.advance(2s);
  EXPECT_TRUE(sooner.done());
  EXPECT_TRUE(sooner.err()->is(zx::kErrDeadlineExceeded));
  EXPECT_FALSE(ctx.done());
  // 2 s + 2999 ms is 4.999 s, one millisecond short; the next step lands exactly on 5 s, and
  // reaching the deadline already counts.
  clock.advance(2999ms);
  EXPECT_FALSE(ctx.done());
  clock.advance(1ms);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(later.err()->is(zx::kErrDeadlineExceeded));

  auto [past, c3] = zx::with_deadline(bg, clock.now() - 1s);
  EXPECT_TRUE(past.err()->is(zx::kErrDeadlineExceeded));
}

TEST(Context, CancelBeforeDeadlineDropsTheTimer) {
  zx::ManualClock clock;
  auto [ctx, cancel] = zx::with_timeout(zx::Context::background(clock), 5s);
  EXPECT_EQ(clock.pending_timers(), 1u);
  cancel();
  EXPECT_EQ(clock.pending_timers(), 0u);
  // Runs past the old deadline: the error of the cancel must stay.
  clock.advance(10s);
  EXPECT_TRUE(ctx.err()->is(zx::kErrCanceled));
}

TEST(Context, WaitForEndsOnCancelOrOnTheClock) {
  zx::ManualClock clock;
  auto [ctx, cancel] = zx::with_cancel(zx::Context::background(clock));

  // Starts as true so that the false below can only come from wait_for().
  bool ended = true;
  std::thread timed([&] { ended = ctx.wait_for(10s); });
  // Without this the clock could move before the thread begins its wait, which would then count 10
  // s from the new time and never finish.
  clock.await_timers(1);
  clock.advance(10s);
  timed.join();
  EXPECT_FALSE(ended);

  std::thread cancelled([&] { ended = ctx.wait_for(10s); });
  clock.await_timers(1);
  cancel();
  cancelled.join();
  EXPECT_TRUE(ended);
  ctx.wait();  // returns at once now
}

TEST(Context, OnDoneRunsOnceOrNotAtAll) {
  auto [ctx, cancel] = zx::with_cancel(zx::Context());
  // The steps 1, 100 and 10 let the sum show which callbacks ran: 101 would mean that the stopped
  // one did.
  int runs = 0;
  // The handle has to stay alive, since destroying it removes the callback.
  auto kept = ctx.on_done([&] { ++runs; });
  auto stopped = ctx.on_done([&] { runs += 100; });
  EXPECT_TRUE(stopped.stop());
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(kept.stop());

  auto after = ctx.on_done([&] { runs += 10; });  // already ended: runs at once
  EXPECT_EQ(runs, 11);
}

TEST(Context, SystemClockDeadlineWakesWaiters) {
  auto [ctx, cancel] = zx::with_timeout(zx::Context(), 10ms);
  ctx.wait();
  EXPECT_TRUE(ctx.err()->is(zx::kErrDeadlineExceeded));
}

// Children made and dropped on many threads while the parent is cancelled: each ends with the
// parent's cause, none is missed.
TEST(Context, ChildrenRacingWithCancel) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel] = zx::with_cancel(zx::Context());
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, parent = parent] {
        for (int i = 0; i < 50; ++i) {
          auto [child, cancel_child] = zx::with_cancel(parent);
          // Even children cancel themselves and odd ones are dropped alive; child 49 is odd, so
          // only the parent can end it.
          if (i % 2 == 0) cancel_child();
          if (i == 49) {
            child.wait();
            if (child.cause()->is(kErrStopped)) ++ended;
          }
        }
      });
    }
    // Not synchronised with the threads, so it may land before, between or after the making of
    // their children.
    cancel(zx::Error(kErrStopped));
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended.load(), 4);
  }
}

}  // namespace
