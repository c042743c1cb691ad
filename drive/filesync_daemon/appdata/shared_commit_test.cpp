#include "drive/filesync_daemon/appdata/shared_commit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/test_wait.hpp"

namespace zx::appdata {
namespace {

// A transaction that keeps what its writes stage only when it commits.
struct FakeTx {
  std::vector<int> staged;
};

struct FakeStore {
  std::mutex mu;
  std::vector<int> committed;
  int commits = 0;
  std::atomic<bool> holdFirst{false};
  std::atomic<bool> inFirst{false};
  std::atomic<bool> release{false};

  Status commit(const std::function<Status(FakeTx&)>& writes) {
    if (holdFirst.exchange(false)) {
      inFirst = true;
      EXPECT_TRUE(zx::testing::WaitFor([&] { return release.load(); }, std::chrono::seconds(30)));
    }
    FakeTx tx;
    auto st = writes(tx);
    std::lock_guard lock(mu);
    ++commits;
    if (st) committed.insert(committed.end(), tx.staged.begin(), tx.staged.end());
    return st;
  }
};

constexpr int kFailing = 3;

// Write n stages n; the failing one fails whatever transaction it is in.
Status Stage(FakeTx& tx, int n, int failing) {
  if (n == failing) return fail("this write fails");
  tx.staged.push_back(n);
  return {};
}

TEST(SharedCommit, WritesQueuedBehindACommitShareOneAndKeepTheirOwnOutcome) {
  SharedCommit<FakeTx> shared;
  FakeStore store;
  const auto commit = [&](const std::function<Status(FakeTx&)>& writes) { return store.commit(writes); };
  std::vector<std::optional<Status>> results(5);
  const auto run = [&](int n) {
    const std::function<Status()> alone = [&, n] { return commit([&](FakeTx& tx) { return Stage(tx, n, kFailing); }); };
    results[n] = shared.Run(commit, [n](FakeTx& tx) { return Stage(tx, n, kFailing); }, alone);
  };

  // The first write's commit is held until four more wait behind it.
  store.holdFirst = true;
  std::vector<std::thread> threads;
  threads.emplace_back(run, 0);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return store.inFirst.load(); }, std::chrono::seconds(30)));
  for (int n = 1; n < 5; ++n) threads.emplace_back(run, n);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return shared.Waiting() == 4; }, std::chrono::seconds(30)));
  store.release = true;
  for (auto& t : threads) t.join();

  for (int n = 0; n < 5; ++n) {
    ASSERT_TRUE(results[n].has_value());
    EXPECT_EQ(results[n]->has_value(), n != kFailing) << n;
  }
  // The four went in one transaction, which the failing write undid; each then went alone,
  // and the others' writes are kept once each.
  std::sort(store.committed.begin(), store.committed.end());
  EXPECT_EQ(store.committed, (std::vector<int>{0, 1, 2, 4}));
  EXPECT_EQ(store.commits, 1 + 1 + 4);
}

TEST(SharedCommit, AWriteAloneRunsOnItsOwn) {
  SharedCommit<FakeTx> shared;
  FakeStore store;
  const auto commit = [&](const std::function<Status(FakeTx&)>& writes) { return store.commit(writes); };
  int alone = 0;
  const std::function<Status()> own = [&] {
    ++alone;
    return commit([](FakeTx& tx) { return Stage(tx, 7, -1); });
  };
  EXPECT_TRUE(shared.Run(commit, [](FakeTx& tx) { return Stage(tx, 7, -1); }, own));
  EXPECT_EQ(alone, 1);
  EXPECT_EQ(store.committed, std::vector<int>{7});
}

}  // namespace
}  // namespace zx::appdata
