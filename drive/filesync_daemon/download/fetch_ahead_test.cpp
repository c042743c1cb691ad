#include "drive/filesync_daemon/download/fetch_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "common/test_wait.hpp"

namespace zx::download {
namespace {

collection::ID Id(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[15] = n;
  return collection::ID(b);
}

// What a fetch gives: counts its copies alive, as a download's reader holds its temporary folder.
struct Held {
  explicit Held(int v, std::atomic<int>& alive) : value(v), alive(&alive) { ++alive; }
  ~Held() { --*alive; }
  int value;
  std::atomic<int>* alive;
};
using Got = std::unique_ptr<Held>;

TEST(FetchAhead, GivesEachEntryItsOwnResultOnBoundedThreadsAndDropsWhatIsNotTaken) {
  std::atomic<int> alive{0}, running{0}, most{0};
  std::mutex seenMu;
  std::set<std::thread::id> threads;
  {
    FetchAhead<Got> ahead(3);
    for (std::uint8_t i = 0; i < 12; ++i)
      ahead.Start(Id(i), [&, i] {
        int now = ++running;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        {
          std::lock_guard lock(seenMu);
          threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        return std::make_unique<Held>(i, alive);
      });
    ahead.Start(Id(0), [&] { return std::make_unique<Held>(99, alive); });  // a second start is ignored
    EXPECT_EQ(ahead.Outstanding(), 12u);
    // Taken out of order: each entry gets what its own fetch gave.
    for (std::uint8_t i : {7, 0, 11, 3}) {
      auto got = ahead.Take(Id(i));
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->value, i);
    }
    EXPECT_FALSE(ahead.Take(Id(0)).has_value()) << "taken once";
    EXPECT_FALSE(ahead.Take(Id(200)).has_value()) << "never started";
    ahead.Forget(Id(5));
    EXPECT_FALSE(ahead.Take(Id(5)).has_value());
    EXPECT_EQ(ahead.Outstanding(), 7u);
    ASSERT_TRUE(zx::testing::WaitFor([&] { return running == 0 && alive == 7; }))
        << "the forgotten result is dropped, the 7 kept ones wait: " << alive;
  }
  EXPECT_EQ(alive, 0) << "results never taken go with the fetcher";
  // Three threads of its own; the taker runs what was not begun.
  threads.erase(std::this_thread::get_id());
  EXPECT_LE(threads.size(), 3u);
  EXPECT_LE(most, 4);
}

TEST(FetchAhead, AFetchNotBegunRunsOnTheTakersThread) {
  std::atomic<int> alive{0};
  std::mutex gate;
  std::unique_lock hold(gate);
  FetchAhead<Got> ahead(1);
  // The one thread waits on the first fetch, so the second is still queued when taken.
  ahead.Start(Id(1), [&] {
    std::lock_guard wait(gate);
    return std::make_unique<Held>(1, alive);
  });
  std::thread::id ranOn;
  ahead.Start(Id(2), [&] {
    ranOn = std::this_thread::get_id();
    return std::make_unique<Held>(2, alive);
  });
  ASSERT_TRUE(zx::testing::WaitFor([&] { return ahead.Outstanding() == 2; }));
  auto second = ahead.Take(Id(2));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->value, 2);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  hold.unlock();
  auto first = ahead.Take(Id(1));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->value, 1);
}

}  // namespace
}  // namespace zx::download
