// The dispatch's lanes: the jobs of one top folder of the sync root run one at a time in the
// order handed over, those of different top folders side by side.

#include "provider/drive_interface/local_changes_handler/lanes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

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
  std::map<std::string, std::vector<std::uint64_t>> ran;  // by top folder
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
    ran[top].push_back(job.Event.ID);
    --running[top];
    --atOnce;
  };
  {
    dispatchLanes lanes(kRoot, 4, run);
    std::uint64_t id = 0;
    std::vector<watcher::LocalJob> run;
    for (int round = 0; round < 20; ++round)
      for (const char* rel : {"t0\\f.txt", "t1", "t1\\sub\\g.txt", "t2\\h.txt"}) run.push_back(Job(rel, ++id));
    if (asOneRun) {
      lanes.Hand(std::move(run));
    } else {
      for (auto& job : run) lanes.Hand(std::move(job));
    }
    ASSERT_TRUE(testing::WaitFor([&] {
      std::lock_guard lock(mu);
      return ran["t0"].size() + ran["t1"].size() + ran["t2"].size() == 80;
    }, 30s));
  }
  EXPECT_FALSE(overlap) << "two jobs of one top folder ran at once";
  EXPECT_GT(mostAtOnce, 1) << "jobs of different top folders ran side by side";
  for (const auto& [top, ids] : ran) EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << top;
  EXPECT_EQ(ran["t1"].size(), 40u);
}

INSTANTIATE_TEST_SUITE_P(OneByOneOrAsOneRun, DispatchLanesHanding, ::testing::Bool());

}  // namespace
}  // namespace zx::skyfold::local_changes_handler
