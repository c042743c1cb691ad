/*
 * Exercises the single-call operations of ConcurrentMap and ShardedMap, alone and under
 * contention. The threaded tests start several writers on one map, join them and then compare the
 * final contents with a total that a lost update would change. The single-threaded one walks
 * through the conditional operations, each step relying on the value the step before it left.
 */
#include "common/concurrent_map.hpp"
#include "common/sharded_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zx {
namespace {

TEST(ConcurrentMap, SnapshotKeepsWhatItSawWhileWritersGoOn) {
  ConcurrentMap<std::string, int> m;
  m.Store("a", 1);
  auto before = m.Snapshot();
  m.Store("a", 2);
  m.Store("b", 3);
  m.Delete("b");
  ASSERT_EQ(before.size(), 1u);
  // The snapshot holds copies, so it still has 1 after the map has moved on to 2.
  EXPECT_EQ(before[0].second, 1);
  EXPECT_EQ(m.Load("a"), 2);
  EXPECT_EQ(m.Load("b"), std::nullopt);

  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&m, t] {
      for (int i = 0; i < 500; ++i) m.Store(std::to_string(t * 1000 + i), i);
    });
  // Walks the map while the writers insert; the contents vary from run to run, so only the final
  // size is checked.
  for (int i = 0; i < 100; ++i) (void)m.Snapshot();
  for (auto& w : writers) w.join();
  // Four writers add 500 keys each in ranges that do not overlap (0-499, 1000-1499 and so on), and
  // "a" is still there: 4 * 500 + 1.
  EXPECT_EQ(m.Snapshot().size(), 2001u);
}

// Of many tasks storing one key at once, exactly one finds it absent.
TEST(ConcurrentMap, StoreIfAbsentLetsExactlyOneTaskIn) {
  ConcurrentMap<std::string, int> m;
  std::atomic<int> stored{0};
  std::vector<std::thread> racers;
  for (int t = 0; t < 8; ++t)
    racers.emplace_back([&, t] {
      if (m.StoreIfAbsent("k", t)) ++stored;
    });
  for (auto& r : racers) r.join();
  EXPECT_EQ(stored.load(), 1);
  m.Delete("k");
  // Deleting the key opens it again, so the next store succeeds.
  EXPECT_TRUE(m.StoreIfAbsent("k", 9));
  EXPECT_EQ(m.Load("k"), 9);
}

// Read-change-write steps of many tasks on one key all count; an update that leaves nothing
// removes the entry, and one on an absent key may add it.
TEST(ShardedMap, UpdatesOfOneKeyAreEachOneStep) {
  ShardedMap<std::string, int, 4> m;
  std::vector<std::thread> racers;
  for (int t = 0; t < 8; ++t)
    racers.emplace_back([&m] {
      // The first update finds no value and counts from 0; after that each adds one, so 8 threads
      // * 500 rounds give 4000.
      for (int i = 0; i < 500; ++i) m.Update("k", [](std::optional<int>& v) { v = v.value_or(0) + 1; });
    });
  for (auto& r : racers) r.join();
  EXPECT_EQ(m.Load("k"), 4000);
  m.Update("k", [](std::optional<int>& v) { v.reset(); });
  EXPECT_EQ(m.Load("k"), std::nullopt);
  // The value is absent and left absent, so the update must not create an entry.
  m.Update("absent", [](std::optional<int>& v) { EXPECT_FALSE(v.has_value()); });
  EXPECT_EQ(m.Load("absent"), std::nullopt);
}

// Keys spread over the shards are all found again, and a walk sees every shard.
TEST(ShardedMap, KeysInEveryShardAreFoundChangedAndWalked) {
  ShardedMap<std::string, int, 32> m;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&m, t] {
      for (int i = 0; i < 250; ++i) m.Store(std::to_string(t * 1000 + i), i);
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(m.Snapshot().size(), 1000u);
  // The last key of the last writer: 3 * 1000 + 249, stored with the value 249.
  EXPECT_EQ(m.Load("3249"), 249);
  EXPECT_FALSE(m.StoreIfAbsent("3249", 0));
  m.Delete("3249");
  EXPECT_EQ(m.Load("3249"), std::nullopt);
  EXPECT_EQ(m.Snapshot().size(), 999u);
}

TEST(ConcurrentMap, ConditionalChangesActOnlyOnTheValueTheyExpect) {
  ConcurrentMap<std::string, int> m;
  EXPECT_EQ(m.LoadOrStore("a", 1), std::make_pair(1, false));
  // The flag is true when a value was already there; the 2 offered is dropped and 1 stays.
  EXPECT_EQ(m.LoadOrStore("a", 2), std::make_pair(1, true));
  EXPECT_EQ(m.Swap("a", 3), 1);
  EXPECT_EQ(m.Swap("b", 4), std::nullopt);
  // Swap left 3 under "a", so expecting 1 fails and changes nothing, while expecting 3 on the next
  // line succeeds and leaves 5.
  EXPECT_FALSE(m.CompareAndSwap("a", 1, 5));
  EXPECT_TRUE(m.CompareAndSwap("a", 3, 5));
  EXPECT_FALSE(m.CompareAndSwap("missing", 0, 1));
  EXPECT_FALSE(m.CompareAndDelete("a", 3));
  EXPECT_TRUE(m.CompareAndDelete("a", 5));
  EXPECT_EQ(m.Load("a"), std::nullopt);
  EXPECT_EQ(m.LoadAndDelete("b"), 4);
  EXPECT_EQ(m.LoadAndDelete("b"), std::nullopt);
}

// Many tasks moving one value on by compare-and-swap lose no step.
TEST(ConcurrentMap, CompareAndSwapLoopsCountEveryStep) {
  ConcurrentMap<std::string, int> m;
  // The entry must exist before the threads start, because they dereference the result of Load
  // without a check.
  m.Store("n", 0);
  std::vector<std::thread> racers;
  for (int t = 0; t < 8; ++t)
    racers.emplace_back([&m] {
      for (int i = 0; i < 200; ++i)
        for (;;) {
          int now = *m.Load("n");
          // Fails when another thread changed the value after the Load; the loop then reads again,
          // so each of the 8 * 200 steps counts once.
          if (m.CompareAndSwap("n", now, now + 1)) break;
        }
    });
  for (auto& r : racers) r.join();
  EXPECT_EQ(m.Load("n"), 1600);
}

}  // namespace
}  // namespace zx
