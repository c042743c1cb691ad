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
#include "common/test_wait.hpp"

namespace zx::collserver {
namespace {

using namespace std::chrono_literals;

// Small bounds, so that a few hundred records have the log copied and emptied many times.
constexpr int kCopyFrom = 16;
constexpr int kEmptyFrom = 64;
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
    auto journal = StateJournal::Open(path, {.copyFrom = kCopyFrom, .emptyFrom = kEmptyFrom});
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
    // Emptied beside the commits, the log is held to its bound.
    EXPECT_TRUE(zx::testing::WaitFor([&] { return logSize(path) < kEmptyFrom * kPage; }, 20s)) << logSize(path);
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
// record is still written and the log grows past its bound; let go, the checkpointer empties it,
// and the file gives back every record in order.
TEST(StateJournal, CommitsGoOnWhileTheCheckpointerIsHeldAndTheLogIsEmptiedOnceItRuns) {
  zx::testing::TestDir dir{"state-journal-held"};
  const std::string path = dir / "state.db";
  constexpr int kRecords = 200;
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
    CheckpointOptions options{.copyFrom = kCopyFrom, .emptyFrom = kEmptyFrom, .beforeCheckpoint = [&] {
                                std::unique_lock lock(mu);
                                asked = true;
                                cv.notify_all();
                                cv.wait(lock, [&] { return !held; });
                              }};
    auto journal = StateJournal::Open(path, std::move(options));
    ASSERT_TRUE(journal) << journal.error().message();
    auto written = std::async(std::launch::async, [&] {
      int failures = 0;
      for (int i = 0; i < kRecords; ++i)
        if (!(*journal)->Wait((*journal)->Enqueue(recordOf(i)))) ++failures;
      return failures;
    });
    const bool done = written.wait_for(20s) == std::future_status::ready;
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return asked; })) << "the checkpointer was never asked";
    }
    const auto grown = logSize(path);
    release();
    ASSERT_TRUE(done) << "the commits waited for the checkpointer";
    EXPECT_EQ(written.get(), 0);
    EXPECT_GT(grown, kEmptyFrom * kPage);
    EXPECT_TRUE(zx::testing::WaitFor([&] { return logSize(path) < kEmptyFrom * kPage; }, 20s)) << logSize(path);
  }
  const auto order = replayed(path);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace zx::collserver
