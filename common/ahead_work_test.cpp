#include "common/ahead_work.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/test_wait.hpp"

namespace {

// Many short sequences, as a walk lists folder after folder: every index runs once, and what
// its job wrote is there when the owner takes it, whoever ran it.
TEST(AheadWork, EveryIndexRunsOnceAndItsResultIsThereWhenTheOwnerTakesIt) {
  std::set<std::thread::id> threads;
  std::mutex mu;
  for (std::size_t count : {1u, 7u, 50u, 5000u}) {
    auto out = std::make_shared<std::vector<std::size_t>>(count);
    auto calls = std::make_shared<std::vector<std::atomic<int>>>(count);
    auto work = zx::AheadWork::Start(count, [out, calls, &mu, &threads](std::size_t i) {
      (*out)[i] = i * 3 + 1;
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      ++(*calls)[i];  // last: the test may end once every index counts one
    });
    for (std::size_t i = 0; i < count; ++i) {
      // A helper that keeps the index too long leaves it to the owner, and its result unread.
      if (work->Await(i)) {
        ASSERT_EQ((*out)[i], i * 3 + 1) << count << " " << i;
      }
    }
    // Those left to the owner still end on their helper.
    ASSERT_TRUE(zx::testing::WaitFor([&] {
      return std::all_of(calls->begin(), calls->end(), [](const auto& c) { return c.load() >= 1; });
    }));
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ((*calls)[i].load(), 1) << count << " " << i;
  }
  EXPECT_GE(threads.size(), 1u);
  EXPECT_LE(threads.size(), zx::AheadWork::Helpers() + 1);
}

// With every helper held by another sequence, the owner does its own indexes and ends.
TEST(AheadWork, TheOwnerGoesOnAloneWhileEveryHelperIsBusy) {
  const std::size_t helpers = zx::AheadWork::Helpers();
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::atomic<std::size_t>>(0);
  auto blocking = zx::AheadWork::Start(helpers, [release, held](std::size_t) {
    ++*held;
    while (!release->load()) std::this_thread::yield();
  });
  ASSERT_TRUE(zx::testing::WaitFor([&] { return held->load() == helpers; }));

  auto ran = std::make_shared<std::vector<std::thread::id>>(100);
  auto work = zx::AheadWork::Start(ran->size(), [ran](std::size_t i) { (*ran)[i] = std::this_thread::get_id(); });
  for (std::size_t i = 0; i < ran->size(); ++i) work->Await(i);
  for (const auto& id : *ran) EXPECT_EQ(id, std::this_thread::get_id());

  release->store(true);
  for (std::size_t i = 0; i < helpers; ++i) blocking->Await(i);
}

// An owner that meets a helper still at an index waits for it, however long it takes, so each
// index runs once and its result is always there.
TEST(AheadWork, AnOwnerThatWaitsUntilDoneRunsEachIndexOnce) {
  constexpr std::size_t kCount = 64;
  auto calls = std::make_shared<std::vector<std::atomic<int>>>(kCount);
  auto out = std::make_shared<std::vector<std::size_t>>(kCount);
  auto work = zx::AheadWork::Start(
      kCount,
      [calls, out](std::size_t i) {
        // Far longer than the owner's brief wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
        (*out)[i] = i + 1;
        ++(*calls)[i];
      },
      zx::AheadWork::Meet::kUntilDone);
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(work->Await(i)) << i;
    EXPECT_EQ((*out)[i], i + 1) << i;
  }
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ((*calls)[i].load(), 1) << i;
}

// A stopped sequence is given up: the owner may drop it while a helper still runs an index, and
// the helpers let go of it (and of what its job holds) without running the rest.
TEST(AheadWork, AStoppedSequenceTakesNoFurtherIndexes) {
  auto calls = std::make_shared<std::atomic<std::size_t>>(0);
  auto work = zx::AheadWork::Start(1000000, [calls](std::size_t) {
    ++*calls;
    std::this_thread::yield();
  });
  work->Await(0);
  work->Stop();
  const std::size_t atStop = calls->load();
  work.reset();
  ASSERT_TRUE(zx::testing::WaitFor([&] { return calls.use_count() == 1; }));
  // Each helper ends at most the index it had begun.
  EXPECT_LE(calls->load(), atStop + zx::AheadWork::Helpers());
}

// Stopping and waiting returns only once the helpers have ended the indexes they were running,
// and leaves none of the rest to them.
TEST(AheadWork, StoppingAndWaitingLeavesNoIndexRunning) {
  const std::size_t helpers = zx::AheadWork::Helpers();
  auto running = std::make_shared<std::atomic<std::size_t>>(0);
  auto calls = std::make_shared<std::atomic<std::size_t>>(0);
  auto work = zx::AheadWork::Start(
      1000,
      [running, calls](std::size_t) {
        ++*running;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ++*calls;
        --*running;
      },
      zx::AheadWork::Meet::kUntilDone);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return running->load() == helpers; }));
  work->StopAndWait();
  EXPECT_EQ(running->load(), 0u);
  const std::size_t atStop = calls->load();
  EXPECT_GE(atStop, helpers);
  EXPECT_LT(atStop, 1000u);
}

}  // namespace
