/*
 * Pushes 0 to 4 into a log of three, so 0 and 1 drop out, then checks that a cleared log still
 * accepts records.
 */
#include "common/ring_log.hpp"

#include <gtest/gtest.h>

namespace zx {
namespace {

TEST(RingLog, KeepsTheNewestRecordsOldestFirst) {
  RingLog<int> log(3);
  EXPECT_TRUE(log.records().empty());
  for (int i = 0; i < 5; ++i) log.push(i);
  EXPECT_EQ(log.records(), (std::vector<int>{2, 3, 4}));
  log.clear();
  log.push(7);
  EXPECT_EQ(log.records(), std::vector<int>{7});
}

}  // namespace
}  // namespace zx
