#include "drive/filesync_daemon/appdata/child_names.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>

#include "drive/filesync_daemon/appdata/test_support.hpp"

namespace zx::appdata {
namespace {

using testing::MakeID;
using Kind = ChildNames::Change::Kind;

// A reader begun before later commits may use a folder's names for as long as none has left it:
// what it is told is its own snapshot's answer or a child named since, never a name it would not
// find while one it would find is hidden.
TEST(ChildNames, ReadersOfEarlierCommitsUseTheNamesUntilANameLeaves) {
  ChildNames names;
  const ID folder = MakeID(1);
  std::unordered_map<ID, std::string> children;
  for (std::uint8_t i = 0; i < 100; ++i) children.emplace(MakeID(100 + i), fmt::format("f{}", i));
  const std::uint64_t first = names.Generation();
  names.Keep(first, folder, children);
  const auto commit = [&](Kind kind, std::uint8_t child, std::string name) {
    ASSERT_TRUE(names.Commit([] { return Status{}; }, {{kind, folder, MakeID(child), std::move(name)}}));
  };
  const std::optional<std::optional<ID>> unknown;
  const std::optional<std::optional<ID>> none{std::optional<ID>()};

  commit(Kind::named, 250, "added");  // a new child
  commit(Kind::named, 104, "f4");     // written again under its own name
  EXPECT_EQ(names.Find(first, folder, "f1"), std::optional<ID>(MakeID(101)));
  EXPECT_EQ(names.Find(first, folder, "absent"), none);
  EXPECT_EQ(names.Find(first, folder, "added"), std::optional<ID>(MakeID(250)));  // the caller checks its record

  // A stored record written again is taken out of its folder and put back in one commit.
  const std::uint64_t beforeRewrite = names.Generation();
  ASSERT_TRUE(names.Commit([] { return Status{}; },
                           {{Kind::left, folder, MakeID(105), ""}, {Kind::named, folder, MakeID(105), "f5"}}));
  EXPECT_EQ(names.Find(beforeRewrite, folder, "f5"), std::optional<ID>(MakeID(105)));
  EXPECT_EQ(names.Find(beforeRewrite, folder, "f6"), std::optional<ID>(MakeID(106)));

  const std::uint64_t beforeLeaving = names.Generation();
  commit(Kind::left, 102, "");
  EXPECT_EQ(names.Find(beforeLeaving, folder, "f3"), unknown);
  EXPECT_EQ(names.Find(first, folder, "f3"), unknown);
  const std::uint64_t beforeRename = names.Generation();
  EXPECT_EQ(names.Find(beforeRename, folder, "f2"), none);
  commit(Kind::named, 103, "renamed");
  EXPECT_EQ(names.Find(beforeRename, folder, "f5"), unknown);
  EXPECT_EQ(names.Find(names.Generation(), folder, "f3"), none);
  EXPECT_EQ(names.Find(names.Generation(), folder, "renamed"), std::optional<ID>(MakeID(103)));

  // Names kept after a reader began are not its own.
  const ID later = MakeID(2);
  const std::uint64_t beforeKeeping = names.Generation();
  commit(Kind::named, 251, "elsewhere");
  names.Keep(names.Generation(), later, children);
  EXPECT_EQ(names.Find(beforeKeeping, later, "f1"), unknown);
  EXPECT_EQ(names.Find(names.Generation(), later, "f1"), std::optional<ID>(MakeID(101)));
}

// A listing read before later commits is kept with what they did to its folder, as during a
// burst of uploads into it; names left or renamed since are unknown to readers older than that.
TEST(ChildNames, AListingOlderThanLaterCommitsIsKeptWithTheirChanges) {
  ChildNames names;
  std::unordered_map<ID, std::string> children;
  for (std::uint8_t i = 0; i < 100; ++i) children.emplace(MakeID(100 + i), fmt::format("f{}", i));
  const ID quiet = MakeID(1), busy = MakeID(2), elsewhere = MakeID(3);
  const auto commit = [&](Kind kind, const ID& parent, std::uint8_t child, std::string name) {
    ASSERT_TRUE(names.Commit([] { return Status{}; }, {{kind, parent, MakeID(child), std::move(name)}}));
  };
  const std::uint64_t read = names.Generation();
  commit(Kind::named, elsewhere, 250, "new");
  commit(Kind::named, busy, 251, "added");
  const std::uint64_t beforeLeaving = names.Generation();
  commit(Kind::left, busy, 105, "");
  names.Keep(read, quiet, children);
  names.Keep(read, busy, children);
  const std::optional<std::optional<ID>> unknown;
  const std::optional<std::optional<ID>> none{std::optional<ID>()};
  EXPECT_EQ(names.Find(read, quiet, "f1"), std::optional<ID>(MakeID(101)));
  EXPECT_EQ(names.Find(names.Generation(), quiet, "new"), none);
  EXPECT_EQ(names.Find(names.Generation(), busy, "added"), std::optional<ID>(MakeID(251)));
  EXPECT_EQ(names.Find(names.Generation(), busy, "f5"), none);
  EXPECT_EQ(names.Find(beforeLeaving, busy, "f5"), unknown);  // its snapshot still holds f5
  // From then on the kept folders follow every commit.
  commit(Kind::named, quiet, 252, "later");
  EXPECT_EQ(names.Find(names.Generation(), quiet, "later"), std::optional<ID>(MakeID(252)));

  // A listing older than the changes still at hand is not kept: it is read again.
  const ID old = MakeID(4);
  const std::uint64_t longAgo = names.Generation();
  for (int i = 0; i < 5000; ++i) commit(Kind::named, elsewhere, 253, fmt::format("n{}", i));
  names.Keep(longAgo, old, children);
  EXPECT_EQ(names.Find(names.Generation(), old, "f1"), unknown);
}

// A commit waiting for the disk holds no reader up. A reader begun meanwhile may or may not
// have the commit in its snapshot: it is told a name the commit adds (and checks its record),
// never that a name is absent while the commit takes it away, and a listing it keeps gets the
// commit's changes. A commit that fails leaves its folders unknown.
TEST(ChildNames, ReadersGoOnWhileACommitWaitsForTheDisk) {
  ChildNames names;
  const ID folder = MakeID(1);
  const ID listedMeanwhile = MakeID(2);
  std::unordered_map<ID, std::string> children;
  for (std::uint8_t i = 0; i < 100; ++i) children.emplace(MakeID(100 + i), fmt::format("f{}", i));
  names.Keep(names.Generation(), folder, children);
  const std::optional<std::optional<ID>> unknown;

  // The commit runs on its own thread and waits in its disk write until `release` is set.
  struct HeldCommit {
    std::promise<void> entered;
    std::promise<Status> release;
    std::future<Status> done;
  };
  const auto hold = [&](HeldCommit& held, std::vector<ChildNames::Change> changes) {
    held.done = std::async(std::launch::async, [&names, &held, changes = std::move(changes)] {
      return names.Commit(
          [&held] {
            held.entered.set_value();
            return held.release.get_future().get();
          },
          changes);
    });
    held.entered.get_future().wait();
  };
  // A reader's begin and lookups, with a deadline: a reader that waits for the commit fails the
  // test instead of hanging it.
  const auto readMeanwhile = [&](HeldCommit& held, const std::function<void(std::uint64_t)>& lookups,
                                 Status disk) {
    auto reader = std::async(std::launch::async, [&] {
      std::uint64_t generation = 0;
      names.BeginReading([] { return 0; }, generation);
      lookups(generation);
    });
    const bool went = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(went) << "the reader waited for the commit's disk write";
    held.release.set_value(std::move(disk));
    reader.get();
  };

  HeldCommit adding;
  hold(adding, {{Kind::named, folder, MakeID(250), "added"}, {Kind::named, listedMeanwhile, MakeID(251), "new"}});
  std::uint64_t before = 0;
  readMeanwhile(adding, [&](std::uint64_t generation) {
    before = generation;
    EXPECT_EQ(names.Find(generation, folder, "f1"), std::optional<ID>(MakeID(101)));
    EXPECT_EQ(names.Find(generation, folder, "added"), std::optional<ID>(MakeID(250)));
    names.Keep(generation, listedMeanwhile, children);  // read without the commit's child
  }, Status{});
  ASSERT_TRUE(adding.done.get());
  EXPECT_EQ(names.Generation(), before + 1);
  EXPECT_EQ(names.Find(names.Generation(), listedMeanwhile, "new"), std::optional<ID>(MakeID(251)));

  HeldCommit failing;
  hold(failing, {{Kind::left, folder, MakeID(102), ""}});
  readMeanwhile(failing, [&](std::uint64_t generation) { EXPECT_EQ(names.Find(generation, folder, "f2"), unknown); },
                fail("disk full"));
  EXPECT_FALSE(failing.done.get());
  EXPECT_EQ(names.Generation(), before + 1);
  EXPECT_EQ(names.Find(names.Generation(), folder, "f2"), unknown);
  EXPECT_EQ(names.Find(names.Generation(), listedMeanwhile, "new"), std::optional<ID>(MakeID(251)));
}

}  // namespace
}  // namespace zx::appdata
