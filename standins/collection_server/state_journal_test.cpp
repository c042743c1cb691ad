#include "standins/collection_server/state_journal.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/test_dir.hpp"

namespace zx::collserver {
namespace {

// Records queued from many threads at once, each waited for before the next: every one comes
// back from the file, each thread's in the order it gave them, whichever transaction took it.
TEST(StateJournal, RecordsFromManyThreadsAtOnceAreAllKeptInTheirOrder) {
  zx::testing::TestDir dir{"state-journal"};
  const std::string path = dir / "state.db";
  constexpr int kThreads = 8;
  constexpr int kEach = 60;
  {
    auto journal = StateJournal::Open(path);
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

}  // namespace
}  // namespace zx::collserver
