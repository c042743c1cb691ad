#include "common/workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// A range far longer than the system could give threads for runs on the pool's threads alone.
TEST(Workers, ALongRangeRunsOnAFixedPoolWithEveryIndexOnce) {
  constexpr std::size_t kCount = 40000, kWorkers = 10;
  std::vector<std::atomic<int>> calls(kCount);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<std::set<std::thread::id>> threadsOfWorker(kWorkers);
  std::atomic<int> running{0}, most{0};
  zx::ForEachOnWorkers(kCount, kWorkers, [&](std::size_t worker, std::size_t i) {
    int now = ++running;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    ++calls[i];
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      threadsOfWorker.at(worker).insert(std::this_thread::get_id());
    }
    --running;
    return true;
  });
  EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c == 1; }));
  EXPECT_LE(threads.size(), kWorkers);
  EXPECT_LE(most.load(), static_cast<int>(kWorkers));
  for (const auto& t : threadsOfWorker) EXPECT_LE(t.size(), 1u);  // a worker number is one thread
}

TEST(Workers, AJobThatStopsEndsTheRunAndSmallRangesStartNoExtraThreads) {
  std::atomic<std::size_t> ran{0};
  zx::ForEachOnWorkers(100000, 4, [&](std::size_t, std::size_t i) {
    ++ran;
    return i < 10;
  });
  // Every index before the first refusal ran; each worker ran at most one refusing job.
  EXPECT_GE(ran.load(), 11u);
  EXPECT_LE(ran.load(), 10u + 4u);

  std::set<std::thread::id> threads;
  std::vector<std::size_t> order;
  zx::ForEachOnWorkers(3, 1, [&](std::size_t worker, std::size_t i) {
    EXPECT_EQ(worker, 0u);
    threads.insert(std::this_thread::get_id());
    order.push_back(i);
    return true;
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});

  bool called = false;
  zx::ForEachOnWorkers(0, 10, [&](std::size_t, std::size_t) { return called = true; });
  EXPECT_FALSE(called);
}

}  // namespace
