/*
 * Exercises the unique priority queue and the wait group, first on one thread and then with helper
 * threads that feed, cancel, dispose or count down. A blocked Get can end in three ways here: with
 * an item, with an ended context or with a disposed queue.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/priority_queue.hpp"
#include "common/wait_group.hpp"

namespace zx {
namespace {

TEST(UniquePriorityQueue, HandsOutLowestFirstAndRefusesAnEqualItem) {
  UniquePriorityQueue<std::string> q;
  EXPECT_TRUE(q.Push("b"));
  EXPECT_TRUE(q.Push("a"));
  EXPECT_FALSE(q.Push("b"));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Peek(), "a");
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_TRUE(q.Push("a"));  // once taken it may be queued again
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Pop(), "b");
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(UniquePriorityQueue, GetWaitsForAnItemAndDisposalEndsFeedersAndDrainers) {
  UniquePriorityQueue<int> q;
  std::thread feeder([&] {
    EXPECT_TRUE(q.Put(3));
    EXPECT_TRUE(q.Put(3)) << "an equal item already waiting counts as queued";
  });
  auto got = q.Get(Context::background());
  feeder.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3);
  EXPECT_EQ(q.Size(), 0u) << "the repeat was not queued twice";

  // The queue is empty at this point, so only the cancellation from the other thread can end this
  // Get.
  auto [ctx, cancel] = with_cancel(Context::background());
  std::thread stopper([&, c = cancel] { c(Error("owner gone")); });
  EXPECT_FALSE(q.Get(ctx)) << "an ended context ends the wait";
  stopper.join();

  EXPECT_TRUE(q.Put(1));
  std::thread disposer([&] { q.Dispose(); });
  // Joined first, so that disposal is complete before Get runs; the 1 still queued must not be
  // handed out.
  disposer.join();
  auto after = q.Get(Context::background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(kErrQueueDisposed));
  EXPECT_FALSE(q.Put(2));
  EXPECT_FALSE(q.Push(2));
  EXPECT_EQ(q.Size(), 0u) << "disposal drops what waited";
}

TEST(WaitGroup, WaitReturnsOnceEveryPieceIsDone) {
  WaitGroup wg;
  wg.Wait();  // nothing pending: at once
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  // Counted before any worker starts; otherwise Wait could find zero pending and return too early.
  wg.Add(4);
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&] {
      ++done;
      wg.Done();
    });
  wg.Wait();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(wg.Pending(), 0u);
  wg.Done();  // unmatched: the count stays at zero
  EXPECT_EQ(wg.Pending(), 0u);
  for (auto& w : workers) w.join();
}

}  // namespace
}  // namespace zx
