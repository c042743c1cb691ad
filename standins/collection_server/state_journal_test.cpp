#include "standins/collection_server/state_journal.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/test_dir.hpp"

namespace zx::collserver {
namespace {

using namespace std::chrono_literals;

// Small bounds, so that a few hundred records have the log copied and started again many times.
constexpr int kCopyFrom = 16;
constexpr int kRestartFrom = 64;
constexpr std::uintmax_t kPage = 4096;

std::uintmax_t logSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path + "-wal", ec);
  return ec ? 0 : size;
}

StateJournal::Record recordOf(int i) {
  StateJournal::Record r;
  r.handledAtNs = i;
  r.userID = "ann";
  r.envelope = "envelope";
  r.request = std::string(4096, static_cast<char>('a' + i % 26));
  return r;
}

std::vector<std::int64_t> replayed(const std::string& path) {
  std::vector<std::int64_t> order;
  auto journal = StateJournal::Open(path);
  EXPECT_TRUE(journal) << journal.error().message();
  if (!journal) return order;
  auto walked = (*journal)->ForEach([&](StateJournal::Record r) -> Status {
    EXPECT_EQ(r.request, std::string(4096, static_cast<char>('a' + r.handledAtNs % 26))) << r.handledAtNs;
    order.push_back(r.handledAtNs);
    return {};
  });
  EXPECT_TRUE(walked) << walked.error().message();
  return order;
}

// Records queued from many threads at once, each waited for before the next: every one comes
// back from the file, each thread's in the order it gave them, whichever transaction took it.
TEST(StateJournal, RecordsFromManyThreadsAtOnceAreAllKeptInTheirOrder) {
  zx::testing::TestDir dir{"state-journal"};
  const std::string path = dir / "state.db";
  constexpr int kThreads = 8;
  constexpr int kEach = 60;
  {
    auto journal = StateJournal::Open(path, {.copyFrom = kCopyFrom, .restartFrom = kRestartFrom});
    ASSERT_TRUE(journal) << journal.error().message();
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          StateJournal::Record r;
          r.handledAtNs = i;
          r.userID = "user" + std::to_string(t);
          r.envelope = "envelope";
          r.request = std::string(4096, static_cast<char>('a' + t));
          if (i % 2) r.exportUsers = std::set<std::string>{"ann@example.test"};
          if (!(*journal)->Wait((*journal)->Enqueue(std::move(r)))) ++failures[t];
        }
      });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  }
  auto reopened = StateJournal::Open(path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  std::map<std::string, std::vector<std::int64_t>> seen;
  auto walked = (*reopened)->ForEach([&](StateJournal::Record r) -> Status {
    const int t = r.userID.back() - '0';
    EXPECT_EQ(r.request, std::string(4096, static_cast<char>('a' + t)));
    EXPECT_EQ(r.exportUsers.has_value(), r.handledAtNs % 2 == 1) << r.userID << " " << r.handledAtNs;
    seen[r.userID].push_back(r.handledAtNs);
    return {};
  });
  ASSERT_TRUE(walked) << walked.error().message();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [user, order] : seen) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kEach)) << user;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(order[i], i) << user;
  }
}

// A commit never waits for the log to be moved into the file: with the checkpointer held, every
// record is still written and the log grows past the size that starts it again. Let go, the
// checkpointer catches up with the commits that follow, and the file gives back every record in
// order.
TEST(StateJournal, CommitsGoOnWhileTheCheckpointerIsHeld) {
  zx::testing::TestDir dir{"state-journal-held"};
  const std::string path = dir / "state.db";
  constexpr int kHeld = 200;
  constexpr int kAfter = 400;
  std::mutex mu;
  std::condition_variable cv;
  bool held = true, asked = false;
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
  };
  {
    CheckpointOptions options{.copyFrom = kCopyFrom, .restartFrom = kRestartFrom, .holdFrom = 1 << 30,
                              .beforeCheckpoint = [&] {
                                std::unique_lock lock(mu);
                                asked = true;
                                cv.notify_all();
                                cv.wait(lock, [&] { return !held; });
                              }};
    auto journal = StateJournal::Open(path, std::move(options));
    ASSERT_TRUE(journal) << journal.error().message();
    auto write = [&](int from, int to) {
      int failures = 0;
      for (int i = from; i < to; ++i)
        if (!(*journal)->Wait((*journal)->Enqueue(recordOf(i)))) ++failures;
      return failures;
    };
    auto whileHeld = std::async(std::launch::async, write, 0, kHeld);
    const bool done = whileHeld.wait_for(20s) == std::future_status::ready;
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return asked; })) << "the checkpointer was never asked";
    }
    const auto grown = logSize(path);
    release();
    ASSERT_TRUE(done) << "the commits waited for the checkpointer";
    EXPECT_EQ(whileHeld.get(), 0);
    ASSERT_GT(grown, kRestartFrom * kPage);
    EXPECT_EQ(write(kHeld, kHeld + kAfter), 0);
  }
  const auto order = replayed(path);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kHeld + kAfter));
  for (int i = 0; i < kHeld + kAfter; ++i) EXPECT_EQ(order[i], i);
}

// Commits faster than the copies fill the log only up to its hold size: there the next commit
// waits for the log to start again, so its file stays that size however much is recorded.
TEST(StateJournal, TheLogNeverGrowsPastItsHoldSize) {
  zx::testing::TestDir dir{"state-journal-bounded"};
  const std::string path = dir / "state.db";
  constexpr int kHoldFrom = 256;
  constexpr int kRecords = 1500;  // some 3,700 pages of log, unbounded
  {
    auto journal = StateJournal::Open(path, {.copyFrom = kCopyFrom, .restartFrom = kRestartFrom, .holdFrom = kHoldFrom});
    ASSERT_TRUE(journal) << journal.error().message();
    std::uintmax_t largest = 0;
    for (int i = 0; i < kRecords; ++i) {
      StateJournal::Record r = recordOf(i);
      r.request.resize(100);
      ASSERT_TRUE((*journal)->Wait((*journal)->Enqueue(std::move(r)))) << i;
      largest = std::max(largest, logSize(path));
    }
    // A frame is a page and its header; one record's commit may go past the hold size.
    EXPECT_LE(largest, 32 + (kHoldFrom + 16) * (kPage + 24));
  }
  auto reopened = StateJournal::Open(path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  int n = 0;
  auto walked = (*reopened)->ForEach([&](StateJournal::Record r) -> Status {
    EXPECT_EQ(r.handledAtNs, n++);
    return {};
  });
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(n, kRecords);
}

}  // namespace
}  // namespace zx::collserver
