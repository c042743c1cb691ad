#include "drive/filesync_daemon/watcher/batch.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/watcher/test_support.hpp"

namespace zx::watcher {
namespace {

using Expected = std::map<std::string, std::string>;

Event E(Op op, std::string path, std::string old = "") { return NewDriveEvent(op, std::move(path), std::move(old)); }

TEST(Batch, MergesTheEventsOfEachPath) {
  struct Case {
    std::string name;
    std::vector<Event> in;
    Expected out;
  };
  const std::vector<Case> cases = {
      {"latest wins", {E(Op::Update, "/r/a"), E(Op::Remove, "/r/a")}, {{"/r/a", "Remove"}}},
      {"create then update stays create", {E(Op::Create, "/r/a"), E(Op::Update, "/r/a")}, {{"/r/a", "Create"}}},
      {"create then remove of a new path leaves nothing",
       {E(Op::Create, "/r/a"), E(Op::Update, "/r/a"), E(Op::Remove, "/r/a")},
       {}},
      {"remove, create, remove of an existing path stays a remove",
       {E(Op::Remove, "/r/a"), E(Op::Create, "/r/a"), E(Op::Remove, "/r/a")},
       {{"/r/a", "Remove"}}},
      {"remove then create is a create", {E(Op::Remove, "/r/a"), E(Op::Create, "/r/a")}, {{"/r/a", "Create"}}},
      {"rename then update stays the rename",
       {E(Op::Rename, "/r/b", "/r/a"), E(Op::Update, "/r/b")},
       {{"/r/b", "Rename<-/r/a"}}},
      {"new item renamed is a create", {E(Op::Create, "/r/a"), E(Op::Rename, "/r/b", "/r/a")}, {{"/r/b", "Create"}}},
      {"renamed twice is one rename from the first name",
       {E(Op::Rename, "/r/b", "/r/a"), E(Op::Rename, "/r/c", "/r/b")},
       {{"/r/c", "Rename<-/r/a"}}},
      {"renamed then moved is one move",
       {E(Op::Rename, "/r/b", "/r/a"), E(Op::Move, "/r/d/b", "/r/b")},
       {{"/r/d/b", "Move<-/r/a"}}},
      {"renamed back is an update", {E(Op::Rename, "/r/b", "/r/a"), E(Op::Rename, "/r/a", "/r/b")}, {{"/r/a", "Update"}}},
      {"renamed then removed removes the first name",
       {E(Op::Rename, "/r/b", "/r/a"), E(Op::Remove, "/r/b")},
       {{"/r/a", "Remove"}}},
      {"renamed, new item at the first name, then removed",
       {E(Op::Rename, "/r/b", "/r/a"), E(Op::Create, "/r/a"), E(Op::Remove, "/r/b")},
       {{"/r/a", "Create"}}},
      {"new item renamed then removed leaves nothing",
       {E(Op::Create, "/r/a"), E(Op::Rename, "/r/b", "/r/a"), E(Op::Remove, "/r/b")},
       {}},
      {"remove and create of one name in two folders are a move",
       {E(Op::Remove, "/r/x/f"), E(Op::Update, "/r/x"), E(Op::Create, "/r/y/f"), E(Op::Update, "/r/y")},
       {{"/r/y/f", "Move<-/r/x/f"}, {"/r/x", "Update"}, {"/r/y", "Update"}}},
      {"a create before the remove is no move",
       {E(Op::Create, "/r/y/f"), E(Op::Remove, "/r/x/f")},
       {{"/r/y/f", "Create"}, {"/r/x/f", "Remove"}}},
      {"two names in two folders pair with their own",
       {E(Op::Remove, "/r/x/f"), E(Op::Remove, "/r/x/g"), E(Op::Create, "/r/y/g"), E(Op::Create, "/r/y/f"),
        E(Op::Create, "/r/y/h")},
       {{"/r/y/f", "Move<-/r/x/f"}, {"/r/y/g", "Move<-/r/x/g"}, {"/r/y/h", "Create"}}},
      {"one removal pairs with one creation: the first after it",
       {E(Op::Remove, "/r/x/f"), E(Op::Create, "/r/y/f"), E(Op::Create, "/r/z/f")},
       {{"/r/y/f", "Move<-/r/x/f"}, {"/r/z/f", "Create"}}},
  };
  for (const auto& c : cases) {
    Batch b;
    for (const auto& e : c.in) b.Add(e);
    EXPECT_EQ(testing::Summary(b.Take()), c.out) << c.name;
    EXPECT_TRUE(b.Empty()) << c.name;
  }
}

TEST(Batch, KeepsTheEventOfTheFirstCreate) {
  Batch b;
  Event create = E(Op::Create, "/r/a");
  b.Add(create);
  b.Add(E(Op::Update, "/r/a"));
  auto out = b.Take();
  EXPECT_EQ(out.at("/r/a").ID, create.ID);
}

}  // namespace
}  // namespace zx::watcher
