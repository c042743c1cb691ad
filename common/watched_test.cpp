/*
 * Checks that a change is not missed by a late waiter, and that a change on another thread wakes a
 * waiter and runs the wakers.
 */
#include "common/watched.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zx {
namespace watched_test {

TEST(Watched, WaiterSeesAChangeMadeBeforeItStartedWaiting) {
  Watched<bool> shutdown(false);
  auto seen = shutdown.version();
  shutdown.set(true);
  EXPECT_TRUE(shutdown.wait_changed(seen, std::chrono::milliseconds(1)));
  EXPECT_FALSE(shutdown.wait_changed(shutdown.version(), std::chrono::milliseconds(1)));
}

TEST(Watched, WaitUntilWakesOnSetFromAnotherThreadAndCallsWakers) {
  Watched<bool> shutdown(false);
  std::atomic<int> woken{0};
  auto id = shutdown.add_waker([&] { ++woken; });
  std::thread setter([&] { shutdown.set(true); });
  EXPECT_TRUE(shutdown.wait_until([](bool v) { return v; }, std::chrono::seconds(10)));
  // set() wakes waiters before it calls the wakers, so the wait can end while the count is still
  // 0; joining makes the count final.
  setter.join();
  EXPECT_EQ(woken.load(), 1);
  shutdown.remove_waker(id);
  shutdown.set(true);
  EXPECT_EQ(woken.load(), 1);
}

}  // namespace watched_test
}  // namespace zx
