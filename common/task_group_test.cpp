/*
 * Checks that joining waits for running tasks, including one started by another task, and that a
 * closed group refuses more. Flags and short sleeps keep tasks running while the group is being
 * joined.
 */
#include "common/task_group.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zx {
namespace {

TEST(TaskGroup, JoinWaitsForEveryTaskAndRefusesNewOnes) {
  TaskGroup group;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Spawn("waiter", [&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      ++ended;
    }));
  }
  // The delay makes it likely that Join is already waiting when the tasks are let go.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  group.Join();
  EXPECT_EQ(ended.load(), 3);
  releaser.join();

  bool ran = false;
  EXPECT_FALSE(group.Spawn("late", [&] { ran = true; }));
  EXPECT_FALSE(ran);
  group.Join();  // a second Join returns at once
}

TEST(TaskGroup, TasksRunUnderTheirNameAndTheirOwnTasksAreJoinedToo) {
  TaskGroup group;
  std::string seen;
  std::atomic<bool> spawned{false};
  std::atomic<bool> innerEnded{false};
  // The 23-character name is cut to its first 15, "a-rather-long-t".
  ASSERT_TRUE(group.Spawn("a-rather-long-task-name", [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
    group.Spawn("inner", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      innerEnded = true;
    });
    spawned = true;
  }));
  // Ended tasks are joined on later spawns; many short tasks leave no threads behind.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(group.Spawn("short", [] {}));
  while (!spawned) std::this_thread::yield();
  // The wait above ensures that the inner task was submitted before the group closes; otherwise it
  // could be refused and innerEnded would stay false. Joining also makes the plain string `seen`
  // readable without a lock.
  group.Join();
  EXPECT_EQ(seen, "a-rather-long-t");
  EXPECT_TRUE(innerEnded.load());
}

}  // namespace
}  // namespace zx
