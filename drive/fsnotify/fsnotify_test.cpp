/*
 * Runs a real Watcher against temporary folders and checks the notices that actual file operations
 * produce. Delivery is asynchronous, so most tests act first and then call Until, which gathers
 * notices until the expected one is there or ten seconds have passed. What it returns then serves
 * for checks on notices that had to come earlier, or not at all.
 */
#include "drive/fsnotify/fsnotify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/context.hpp"
#include "platform/dirchanges/dirchanges.hpp"
#include "platform/fs/testing.hpp"

namespace zx::fsnotify {
namespace {

namespace sfs = std::filesystem;
namespace pfs = zx::platform::fs;
using namespace std::chrono_literals;

std::string Text(const std::vector<Notice>& ns) {
  std::string out;
  for (const auto& n : ns) {
    if (auto* e = std::get_if<Event>(&n)) {
      out += std::string(OpName(e->op)) + " " + e->name + (e->old_name.empty() ? "" : " <- " + e->old_name) + "\n";
    } else {
      out += "error " + std::get<Error>(n).message() + "\n";
    }
  }
  return out;
}

// With old left out, an event that carries an old name does not match.
bool HasEvent(const std::vector<Notice>& ns, Op op, const std::string& name, const std::string& old = "") {
  for (const auto& n : ns) {
    auto* e = std::get_if<Event>(&n);
    if (e && e->op == op && e->name == name && e->old_name == old) return true;
  }
  return false;
}

bool HasError(const std::vector<Notice>& ns, const ErrorKind& kind) {
  for (const auto& n : ns) {
    if (auto* e = std::get_if<Error>(&n); e && e->is(kind)) return true;
  }
  return false;
}

class FsnotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    sfs::create_directories(root_ + "/a");
    sfs::create_directories(root_ + "/b");
    ASSERT_TRUE(w_.Add(root_));
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  // Each call starts with an empty list, so a condition sees only notices received since the
  // previous call. The notices of one read are appended together, so the result may hold more than
  // the condition needed. A time-out records a failure but still returns what was gathered.
  std::vector<Notice> Until(const std::function<bool(const std::vector<Notice>&)>& done) {
    auto [ctx, cancel] = with_timeout(Context::background(), 10s);
    std::vector<Notice> got;
    while (!done(got)) {
      auto n = w_.Events().receive(ctx);
      if (!n) {
        ADD_FAILURE() << n.error().message() << "\nso far:\n" << Text(got);
        break;
      }
      got.insert(got.end(), std::make_move_iterator(n->begin()), std::make_move_iterator(n->end()));
    }
    return got;
  }

  // Declared before the watcher, so that the watcher is destroyed, and its readers joined, while
  // the folder object still exists.
  pfs::testing::TempFolder tmp_{"zxfsnotify"};
  std::string root_;
  Watcher w_;
};

TEST_F(FsnotifyTest, CreateWriteRenameMoveRemove) {
  std::ofstream(P("a/f.txt")) << "data";
  auto got = Until([&](auto& ns) { return HasEvent(ns, Op::Write, P("a/f.txt")); });
  EXPECT_TRUE(HasEvent(got, Op::Create, P("a/f.txt"))) << Text(got);
  EXPECT_TRUE(HasEvent(got, Op::Write, P("a"))) << "the folder's entries changed\n" << Text(got);

  sfs::rename(P("a/f.txt"), P("a/g.txt"));
  got = Until([&](auto& ns) { return HasEvent(ns, Op::Rename, P("a/g.txt"), P("a/f.txt")); });
  // An unpaired old name would have become a Remove, so its absence shows that both halves were
  // joined.
  EXPECT_FALSE(HasEvent(got, Op::Remove, P("a/f.txt"))) << Text(got);

  // A move between folders has no single event; waiting for the Create lets the Remove that
  // precedes it be checked in the same list.
  sfs::rename(P("a/g.txt"), P("b/g.txt"));
  got = Until([&](auto& ns) { return HasEvent(ns, Op::Create, P("b/g.txt")); });
  EXPECT_TRUE(HasEvent(got, Op::Remove, P("a/g.txt"))) << Text(got);

  sfs::remove(P("b/g.txt"));
  Until([&](auto& ns) { return HasEvent(ns, Op::Remove, P("b/g.txt")); });
}

TEST_F(FsnotifyTest, OverflowAndRootRemovalAreErrors) {
  ASSERT_EQ(platform::dirchanges::testing::InjectOverflow(root_), 1);
  Until([](auto& ns) { return HasError(ns, ErrEventOverflow); });

  // An overflow must not end the watch: a file made afterwards still has to be reported.
  std::ofstream(P("after-overflow"));
  Until([&](auto& ns) { return HasEvent(ns, Op::Create, P("after-overflow")); });

  // Losing the watched folder itself does end the watch, and the reader passes the cause on as its
  // last notice.
  sfs::remove_all(root_);
  Until([](auto& ns) { return HasError(ns, platform::dirchanges::kErrRootGone); });
}

TEST_F(FsnotifyTest, AddRemoveAndClose) {
  // The trailing slash is cleaned away, so this finds the existing key and succeeds without
  // opening a second watch.
  EXPECT_TRUE(w_.Add(root_ + "/")) << "a folder already watched is left as it is";
  EXPECT_FALSE(w_.Add(tmp_ / "missing"));
  auto r = w_.Remove(tmp_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNonExistentWatch));

  std::string other = tmp_ / "other";
  sfs::create_directories(other);
  ASSERT_TRUE(w_.Add(other));
  ASSERT_TRUE(w_.Remove(root_));
  // Made before the watched file, so a watch that was wrongly kept would have had a chance to
  // report it by the time the other event arrives.
  std::ofstream(P("unwatched"));
  std::ofstream(other + "/watched");
  auto got = Until([&](auto& ns) { return HasEvent(ns, Op::Create, other + "/watched"); });
  EXPECT_FALSE(HasEvent(got, Op::Create, P("unwatched"))) << Text(got);

  w_.Close();
  // Repeats the call to show that closing twice is harmless.
  w_.Close();
  EXPECT_TRUE(w_.Events().closed());
  auto again = w_.Add(root_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrClosed));
}

TEST(Fsnotify, WindowsFolderGivesWindowsPaths) {
  pfs::testing::TempVolumes vol;
  Watcher w;
  ASSERT_TRUE(w.Add(R"(C:\r)"));
  vol.Put("r/x.txt", "1");
  auto [ctx, cancel] = with_timeout(Context::background(), 10s);
  auto n = w.Events().receive(ctx);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_FALSE(n->empty());
  auto* e = std::get_if<Event>(&n->front());
  ASSERT_NE(e, nullptr);
  // The folder is not a native path, so the translator joins with a backslash: C:\r and x.txt give
  // C:\r\x.txt.
  EXPECT_EQ(e->name, R"(C:\r\x.txt)");
}

}  // namespace
}  // namespace zx::fsnotify
