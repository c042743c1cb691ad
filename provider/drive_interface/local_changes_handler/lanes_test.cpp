// The dispatch's lanes: the jobs of one top folder of the sync root run one at a time in the
// queue's order, those of different top folders side by side.

#include "provider/drive_interface/local_changes_handler/lanes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/test_wait.hpp"

namespace zx::skyfold::local_changes_handler {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoot = "C:\\Users\\u1\\Zembrix-u1";

watcher::LocalJob Job(const std::string& rel, std::uint64_t id) {
  watcher::LocalJob job;
  job.Event.Path = std::string(kRoot) + "\\" + rel;
  job.Event.ID = id;
  return job;
}

TEST(DispatchLanes, TopFolderDecidesWhatRunsInTurn) {
  dispatchLanes lanes(kRoot, 2, [](watcher::LocalJob) {});
  const auto top = [&](const std::string& rel) { return lanes.TopFolderOf(std::string(kRoot) + "\\" + rel); };
  EXPECT_EQ(top("Projects"), top("Projects\\plan.txt"));
  EXPECT_EQ(top("Projects"), top("projects\\2024\\deep\\x.txt")) << "one item whatever the letter case";
  EXPECT_EQ(top("Projects"), lanes.TopFolderOf("c:\\users\\U1\\Zembrix-u1\\Projects\\a.txt"));
  EXPECT_NE(top("Projects"), top("Photos\\a.jpg"));
  EXPECT_NE(top("a.txt"), top("b.txt"));
  EXPECT_NE(top("Projects"), lanes.TopFolderOf("D:\\Projects\\a.txt")) << "outside the sync root";
}

// Handed one at a time or as one run: the same order and the same side-by-side running.
class DispatchLanesHanding : public ::testing::TestWithParam<bool> {};

TEST_P(DispatchLanesHanding, OneTopFolderInOrderOneAtATimeOthersSideBySide) {
  const bool asOneRun = GetParam();
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::uint64_t>> ran;  // by path
  std::map<std::string, int> running;
  int atOnce = 0, mostAtOnce = 0;
  bool overlap = false;
  auto run = [&](watcher::LocalJob job) {
    const std::string top = job.Event.Path.substr(std::string(kRoot).size() + 1, 2);
    std::unique_lock lock(mu);
    if (++running[top] > 1) overlap = true;
    mostAtOnce = std::max(mostAtOnce, ++atOnce);
    cv.notify_all();
    // The first jobs wait (a while at most) for one of another folder to run beside them, so
    // that lanes running everything in turn would show.
    if (mostAtOnce < 2) cv.wait_for(lock, 2s, [&] { return mostAtOnce > 1; });
    ran[job.Event.Path.substr(std::string(kRoot).size() + 1)].push_back(job.Event.ID);
    --running[top];
    --atOnce;
  };
  {
    dispatchLanes lanes(kRoot, 4, run);
    std::uint64_t id = 0;
    std::vector<watcher::LocalJob> jobs;
    for (int round = 0; round < 20; ++round)
      for (const char* rel : {"t0\\f.txt", "t1", "t1\\sub\\g.txt", "t2\\h.txt"}) jobs.push_back(Job(rel, ++id));
    if (asOneRun) {
      lanes.Hand(std::move(jobs));
    } else {
      for (auto& job : jobs) lanes.Hand(std::move(job));
    }
    ASSERT_TRUE(testing::WaitFor([&] {
      std::lock_guard lock(mu);
      std::size_t all = 0;
      for (const auto& [path, ids] : ran) all += ids.size();
      return all == 80;
    }, 30s));
  }
  EXPECT_FALSE(overlap) << "two jobs of one top folder ran at once";
  EXPECT_GT(mostAtOnce, 1) << "jobs of different top folders ran side by side";
  for (const auto& [path, ids] : ran) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << path;
    EXPECT_EQ(ids.size(), 20u) << path;
  }
}

// Jobs that wait behind a running one of their top folder leave in the queue's order, not in the
// order they were handed over: a folder before what it holds, the jobs of one path oldest first,
// and the very same job once; they count as waiting until they begin.
TEST(DispatchLanes, JobsWaitingInALaneLeaveInTheQueuesOrder) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, firstRunning = false;
  std::vector<std::string> ran;
  auto run = [&](watcher::LocalJob job) {
    std::unique_lock lock(mu);
    if (!firstRunning) {
      firstRunning = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    ran.push_back(fmt::format("{}#{}", job.Event.Path.substr(std::string(kRoot).size() + 1), job.Event.ID));
  };
  {
    std::atomic<int> waiting = 0;
    dispatchLanes lanes(kRoot, 2, run, &waiting);
    lanes.Hand(Job("t1\\busy.txt", 1));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return firstRunning; }));
    }
    // Handed over while the first runs: a requeued older job after a newer one of its path, a
    // file before its new folder, and one job twice.
    auto again = Job("t1\\sub\\f.txt", 3);
    lanes.Hand(Job("t1\\sub\\f.txt", 7));
    lanes.Hand(again);
    lanes.Hand(Job("t1\\sub", 5));
    lanes.Hand(again);
    lanes.Hand(Job("t1\\zz.txt", 2));  // the last in either order: once it ran, all did
    EXPECT_EQ(waiting, 4) << "the job handed twice waits once";
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(testing::WaitFor([&] {
      std::lock_guard lock(mu);
      return !ran.empty() && ran.back() == "t1\\zz.txt#2";
    }, 30s));
    EXPECT_EQ(waiting, 0);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"t1\\busy.txt#1", "t1\\sub#5", "t1\\sub\\f.txt#3", "t1\\sub\\f.txt#7",
                                           "t1\\zz.txt#2"}));
}

INSTANTIATE_TEST_SUITE_P(OneByOneOrAsOneRun, DispatchLanesHanding, ::testing::Bool());

}  // namespace
}  // namespace zx::skyfold::local_changes_handler
