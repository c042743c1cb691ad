#include "drive/filesync_daemon/cmonitor/tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zx::cmonitor {
namespace {

// Two tasks that both find an id unmarked would both load it: marking answers for one only.
TEST(ScheduledCollections, OnlyOneOfManyRacingCallersMarksAnId) {
  for (int round = 0; round < 50; ++round) {
    scheduledCollections set;
    ID id{{static_cast<std::uint8_t>(round)}};
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (set.add(id)) ++winners;
      });
    go = true;
    for (auto& t : callers) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(set.contain(id));
    set.remove(id);
    set.remove(id);  // nothing when absent
    EXPECT_FALSE(set.contain(id));
    EXPECT_TRUE(set.add(id));
  }
}

TEST(CollectionTracker, TheListenerStoresDeliveriesClearsTheirMarkAndEndsWhenClosed) {
  collectionTracker tracker;
  std::thread listener([&] { tracker.listenOnNewCollectionChan(); });
  auto coll = std::make_shared<collection::CollectionV1>();
  coll->ID = ID{{7}};
  ASSERT_TRUE(tracker.scheduledColls.add(coll->ID));
  // The hand-over returns only once the listener took the collection.
  ASSERT_TRUE(tracker.newCollectionChan.send(coll));
  tracker.newCollectionChan.close();
  listener.join();
  EXPECT_EQ(tracker.get(coll->ID).get(), coll.get());
  EXPECT_FALSE(tracker.scheduledColls.contain(coll->ID));
}

}  // namespace
}  // namespace zx::cmonitor
