#include "drive/filesync_daemon/watcher/event.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/watcher/event_pq.hpp"

namespace zx::watcher {
namespace {

TEST(Event, OpNames) {
  const std::vector<std::pair<Op, std::string>> names = {
      {Op::Create, "Create"}, {Op::Remove, "Remove"},        {Op::Update, "Update"},
      {Op::Rename, "Rename"}, {Op::Move, "Move"},            {Op::FileClosed, "File Closed"},
      {Op::SessionExpired, "SessionExpired"}, {Op::Noop, "Noop"}};
  for (const auto& [op, name] : names) EXPECT_EQ(OpName(op), name) << static_cast<int>(op);
  EXPECT_EQ(static_cast<int>(Op::Noop), 7);
}

TEST(Event, CompareOrdersRenamesMovesAndPlainPairs) {
  struct Case {
    std::string name;
    Event a, b;
    int want;
  };
  const std::vector<Case> cases = {
      {"two renames by id", {"z", "y", Op::Rename, 1}, {"a", "b", Op::Rename, 2}, -1},
      {"rename and move by id", {"a", "x", Op::Move, 5}, {"b", "y", Op::Rename, 3}, 1},
      {"renames of one id by path", {"b", "x", Op::Rename, 4}, {"a", "x", Op::Move, 4}, 1},
      {"path against the other's old path", {"a/x", "", Op::Create, 1}, {"c/a", "a", Op::Move, 9}, 1},
      {"a folder's move before what is created in its old place", {"a", "", Op::Create, 9}, {"c/a", "a", Op::Move, 1}, 1},
      {"own old path against the other's path", {"b/x", "a/x", Op::Move, 9}, {"c", "", Op::Create, 1}, -1},
      {"plain paths", {"a", "", Op::Update, 9}, {"b", "", Op::Remove, 1}, -1},
      {"a folder before its entries", {"a", "", Op::Create, 9}, {"a/b", "", Op::Create, 1}, -1},
      {"one path by id", {"a", "", Op::Remove, 2}, {"a", "", Op::Create, 3}, -1},
      {"bytes, not letters", {"B", "", Op::Create, 1}, {"a", "", Op::Create, 1}, -1},
      {"bytes above 127 after ascii", {"\xc3\xa9", "", Op::Create, 1}, {"z", "", Op::Create, 1}, 1},
      {"the same", {"a", "", Op::Create, 1}, {"a", "", Op::Update, 1}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Compare(c.b), c.want) << c.name;
  }
  for (const auto& c : cases) {
    EXPECT_EQ(c.b.Compare(c.a), -c.want) << c.name << ", the other way round";
  }
}

TEST(Event, BatchQueueHandsOutSmallestFirstAndKeepsDuplicates) {
  EventsMap batch = {
      {"/r/a/b", {"/r/a/b", "", Op::Create, 1}},
      {"/r/a", {"/r/a", "", Op::Create, 5}},
      {"/r/c", {"/r/c", "", Op::Remove, 2}},
      {"/r/0", {"/r/0", "", Op::Update, 3}},
  };
  auto pq = GetBatchInPQ(batch);
  std::vector<std::string> order;
  for (auto& e : pq.PopAll()) order.push_back(e.Path);
  EXPECT_EQ(order, (std::vector<std::string>{"/r/0", "/r/a", "/r/a/b", "/r/c"}));
  EXPECT_TRUE(pq.Empty());

  Event twin{"/r/x", "", Op::Update, 7};
  EXPECT_TRUE(pq.Insert(twin));
  EXPECT_TRUE(pq.Insert(twin));
  EXPECT_TRUE(pq.Insert({"/r/x", "", Op::Update, 6}));
  EXPECT_EQ(pq.Len(), 3u);
  EXPECT_EQ(pq.Pop()->ID, 6u);
  EXPECT_EQ(pq.Pop()->ID, 7u);
  EXPECT_EQ(pq.Pop()->ID, 7u);
  EXPECT_FALSE(pq.Pop());
}

TEST(Event, RenameOrMoveSplitsIntoCreateThenRemove) {
  for (Op op : {Op::Rename, Op::Move}) {
    Event ev{"/r/new", "/r/old", op, 1};
    auto split = RenameOrMoveAsDeleteCreateEvents(ev);
    ASSERT_TRUE(split) << split.error().message();
    const auto& [create, remove] = *split;
    EXPECT_EQ(create.Action, Op::Create);
    EXPECT_EQ(create.Path, "/r/new");
    EXPECT_TRUE(create.OldPath.empty());
    EXPECT_EQ(remove.Action, Op::Remove);
    EXPECT_EQ(remove.Path, "/r/old");
    EXPECT_GT(create.ID, ev.ID);
    EXPECT_LT(create.ID, remove.ID);
  }
  auto not_move = RenameOrMoveAsDeleteCreateEvents({"/r/a", "/r/b", Op::Create, 1});
  ASSERT_FALSE(not_move);
  EXPECT_TRUE(not_move.error().is(ErrNotRenameOrMove));
  EXPECT_EQ(not_move.error().message(), "expect either a rename or a move event");
  for (Event ev : {Event{"/r/a", "", Op::Move, 1}, Event{"", "/r/a", Op::Rename, 1}}) {
    auto half = RenameOrMoveAsDeleteCreateEvents(ev);
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error().message(), "expect both path and oldpath to exist");
  }
}

TEST(Event, FreshIdsAreUnixNanosecondsAndAlwaysGrow) {
  ManualClock clock;
  auto a = NewEventID(clock);
  auto b = NewEventID(clock);
  EXPECT_GT(b, a) << "a clock standing still still gives later ids";
  auto now = static_cast<std::uint64_t>(Clock::system().now().time_since_epoch().count());
  auto c = NewDriveEvent(Op::Noop, "/r/a").ID;
  EXPECT_GE(c, now);
  EXPECT_LT(c - now, 60'000'000'000ull);
}

}  // namespace
}  // namespace zx::watcher
