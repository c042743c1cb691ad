/*
 * Drives a Watch with real file operations in a temporary folder and checks the records it
 * reports. The fixture opens one watch on a fresh root; a test changes the tree, then reads
 * batches until a named record turns up. ReadUntil hands back everything read so far and starts
 * over, so each wait covers only what was read since the previous one. Where a test must show that
 * something is not reported, it makes a later change, waits for that, and looks through what came
 * before it. The last two tests open watches of their own, for filters and Windows paths.
 */
#include "platform/dirchanges/dirchanges.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/fs/testing.hpp"

namespace zx::platform::dirchanges {
namespace {

namespace sfs = std::filesystem;
namespace pfs = zx::platform::fs;
using namespace std::chrono_literals;
using Records = std::vector<Record>;

std::string Text(const Records& rs) {
  std::string out;
  for (const auto& r : rs) out += std::string(ActionName(r.action)) + " " + r.name + "\n";
  return out;
}

bool Has(const Records& rs, Action a, const std::string& name) {
  return std::any_of(rs.begin(), rs.end(), [&](const Record& r) { return r.action == a && r.name == name; });
}

// An absent record gives rs.size(), which is larger than any real index. So EXPECT_LT(IndexOf(x),
// IndexOf(y)) fails when x is missing but passes when only y is, and IndexOf(y) < rs.size() is the
// test for presence.
std::size_t IndexOf(const Records& rs, Action a, const std::string& name) {
  for (std::size_t i = 0; i < rs.size(); ++i) {
    if (rs[i].action == a && rs[i].name == name) return i;
  }
  return rs.size();
}

// The stream is a temporary, so the file is written and closed before Put returns.
void Put(const std::string& path, const std::string& data = "x") { std::ofstream(path) << data; }

class DirChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is one level below the temporary folder, which leaves room beside it for folders
    // that are outside the watched tree yet close enough for a plain rename.
    root_ = tmp_ / "root";
    sfs::create_directories(root_);
    auto w = Watch::Open(root_);
    ASSERT_TRUE(w) << w.error().message();
    watch_ = std::move(*w);
  }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  // Reads until `done` holds for everything read so far, or 10 s pass.
  Records ReadUntil(const std::function<bool(const Records&)>& done) {
    // One deadline covers the whole loop, not each read, so a steady flow of unrelated records
    // cannot keep a test going.
    auto [ctx, cancel] = with_timeout(Context::background(), 10s);
    while (!done(seen_)) {
      auto c = watch_->Read(ctx);
      if (!c) {
        ADD_FAILURE() << "read: " << c.error().message() << "\nso far:\n" << Text(seen_);
        break;
      }
      // An overflow fails the test but does not stop the loop, which makes every ReadUntil after
      // an overflow test also a check that no second one follows.
      EXPECT_FALSE(c->overflow);
      seen_.insert(seen_.end(), c->records.begin(), c->records.end());
    }
    // Records that came in the same batch after the awaited one leave with this call. A later wait
    // for one of them would run into the deadline, so look for it in the returned list instead.
    return std::exchange(seen_, {});
  }
  Records ReadUntilHas(Action a, const std::string& name) {
    return ReadUntil([&](const Records& rs) { return Has(rs, a, name); });
  }

  // Declared before watch_, hence destroyed after it: the watch has ended by the time the folder
  // object goes.
  pfs::testing::TempFolder tmp_{"zxdirchanges"};
  std::string root_;
  std::unique_ptr<Watch> watch_;
  // Empty between calls; it gathers batches only while ReadUntil runs.
  Records seen_;
};

TEST_F(DirChangesTest, FilesAddedWrittenRenamedMovedAndRemoved) {
  sfs::create_directories(P("a"));
  sfs::create_directories(P("b"));
  auto rs = ReadUntilHas(Action::Added, "b");
  // "a" was made before "b", so its record must have been read by the time the one for "b" is.
  EXPECT_TRUE(Has(rs, Action::Added, "a")) << Text(rs);

  Put(P("a/f.txt"), "one");
  rs = ReadUntilHas(Action::Modified, "a/f.txt");
  EXPECT_LT(IndexOf(rs, Action::Added, "a/f.txt"), IndexOf(rs, Action::Modified, "a")) << Text(rs);
  // The comparison above would also pass with no Modified record for "a" at all, so its presence
  // is checked separately.
  EXPECT_LT(IndexOf(rs, Action::Modified, "a"), rs.size()) << "the folder's entries changed\n" << Text(rs);

  sfs::rename(P("a/f.txt"), P("a/g.txt"));
  rs = ReadUntilHas(Action::RenamedNewName, "a/g.txt");
  auto old_at = IndexOf(rs, Action::RenamedOldName, "a/f.txt");
  // Covers both a missing old name (the index is then rs.size()) and an old name that is the last
  // record, either of which would make the next index run past the end.
  ASSERT_LT(old_at + 1, rs.size()) << Text(rs);
  EXPECT_EQ(rs[old_at + 1].action, Action::RenamedNewName) << "the pair is adjacent\n" << Text(rs);

  // A move between two folders of the tree is expected as Removed and then Added, not as a rename
  // pair.
  sfs::rename(P("a/g.txt"), P("b/g.txt"));
  rs = ReadUntilHas(Action::Added, "b/g.txt");
  EXPECT_LT(IndexOf(rs, Action::Removed, "a/g.txt"), IndexOf(rs, Action::Added, "b/g.txt")) << Text(rs);
  EXPECT_FALSE(Has(rs, Action::RenamedOldName, "a/g.txt")) << Text(rs);

  sfs::remove(P("b/g.txt"));
  rs = ReadUntilHas(Action::Removed, "b/g.txt");
  EXPECT_TRUE(Has(rs, Action::Modified, "b")) << Text(rs);
}

TEST_F(DirChangesTest, NewFolderIsWatchedAtOnceAndItsEntriesReported) {
  // Made in one go: some entries exist before any watch could be placed on the new folders.
  sfs::create_directories(P("n/m/k"));
  Put(P("n/m/k/deep.txt"));
  Put(P("n/top.txt"));
  // Both files are awaited in one predicate because either may be reported first. Two waits in a
  // row could lose the second name in the batch of the first.
  auto rs = ReadUntil([](const Records& r) {
    return Has(r, Action::Added, "n/m/k/deep.txt") && Has(r, Action::Added, "n/top.txt");
  });
  EXPECT_TRUE(Has(rs, Action::Added, "n")) << Text(rs);
  EXPECT_TRUE(Has(rs, Action::Added, "n/m/k")) << Text(rs);

  // Only a watch placed on the innermost new folder can report this one.
  Put(P("n/m/k/later.txt"));
  ReadUntilHas(Action::Added, "n/m/k/later.txt");
}

TEST_F(DirChangesTest, MovesIntoAndOutOfTheTree) {
  std::string outside = tmp_ / "outside";
  sfs::create_directories(outside + "/in/sub");
  Put(outside + "/in/sub/old.txt");
  Put(outside + "/file.txt");

  sfs::rename(outside + "/in", P("in"));
  sfs::rename(outside + "/file.txt", P("file.txt"));
  // The file was moved after the folder, so the record for "in" must be in the same result.
  auto rs = ReadUntilHas(Action::Added, "file.txt");
  EXPECT_TRUE(Has(rs, Action::Added, "in")) << Text(rs);
  EXPECT_FALSE(Has(rs, Action::Added, "in/sub/old.txt")) << "a moved-in folder's entries are not reported\n"
                                                          << Text(rs);
  // Although the old entries stay unreported, the subfolder that came along has to be watched from
  // now on.
  Put(P("in/sub/new.txt"));
  ReadUntilHas(Action::Added, "in/sub/new.txt");

  sfs::rename(P("in"), outside + "/back");
  ReadUntilHas(Action::Removed, "in");
  Put(outside + "/back/sub/after.txt");  // no longer in the tree
  Put(P("marker"));
  rs = ReadUntilHas(Action::Added, "marker");
  // Searches for a part of the name, since a watch left on the moved folder could report the file
  // under its former path, in/sub/after.txt.
  for (const auto& r : rs) EXPECT_EQ(r.name.find("after"), std::string::npos) << Text(rs);
}

TEST_F(DirChangesTest, RenamedFolderReportsItsEntriesUnderTheNewName) {
  sfs::create_directories(P("old/inner"));
  ReadUntilHas(Action::Added, "old/inner");
  sfs::rename(P("old"), P("new"));
  ReadUntilHas(Action::RenamedNewName, "new");
  // If the watch kept the old path for the subfolder, this would arrive as old/inner/x.txt and the
  // wait would time out.
  Put(P("new/inner/x.txt"));
  ReadUntilHas(Action::Added, "new/inner/x.txt");

  sfs::create_directories(P("other"));
  // Here the folder also changes its parent, so it shows up as Added, and the names of everything
  // below it need the longer prefix.
  sfs::rename(P("new"), P("other/new"));
  ReadUntilHas(Action::Added, "other/new");
  Put(P("other/new/inner/y.txt"));
  ReadUntilHas(Action::Added, "other/new/inner/y.txt");
}

TEST_F(DirChangesTest, SymbolicLinksAreEntriesAndNeverFollowed) {
  std::string target = tmp_ / "target";
  sfs::create_directories(target);
  sfs::create_directory_symlink(target, P("link"));
  ReadUntilHas(Action::Added, "link");
  // Written through the real path. The marker that follows bounds the wait: a record for the file
  // by way of the link would have to come before it.
  Put(target + "/through-link.txt");
  Put(P("marker"));
  auto rs = ReadUntilHas(Action::Added, "marker");
  EXPECT_FALSE(Has(rs, Action::Added, "link/through-link.txt")) << Text(rs);
}

TEST_F(DirChangesTest, InjectedOverflowLosesPendingChangesAndWatchingGoesOn) {
  sfs::create_directories(P("lost/dir"));  // made while the changes are lost: watched all the same
  Put(P("lost.txt"));
  EXPECT_EQ(testing::InjectOverflow(root_), 1);
  auto [ctx, cancel] = with_timeout(Context::background(), 10s);
  auto c = watch_->Read(ctx);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->overflow);
  EXPECT_TRUE(c->records.empty());

  Put(P("lost/dir/after.txt"));
  auto rs = ReadUntilHas(Action::Added, "lost/dir/after.txt");
  // The lost record must not turn up late, after the overflow has been reported.
  EXPECT_FALSE(Has(rs, Action::Added, "lost.txt")) << Text(rs);
}

TEST_F(DirChangesTest, FullKernelQueueIsOneOverflow) {
  std::size_t limit = 16384;
  // If the file cannot be opened, the extraction leaves the preset limit as it is.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit > 100000) GTEST_SKIP() << "kernel queue too large to fill quickly: " << limit;
  sfs::create_directories(P("many"));
  ReadUntilHas(Action::Added, "many");
  // One kernel event per creation, and nobody reading: the queue overflows.
  for (std::size_t i = 0; i < limit + 100; ++i) {
    std::ofstream(P("many/f" + std::to_string(i)));
  }
  auto [ctx, cancel] = with_timeout(Context::background(), 10s);
  bool overflowed = false;
  // Events queued before the overflow may be read first as ordinary records, so several reads are
  // allowed before the flag has to show.
  for (int reads = 0; reads < 100 && !overflowed; ++reads) {
    auto c = watch_->Read(ctx);
    ASSERT_TRUE(c) << c.error().message();
    overflowed = c->overflow;
  }
  EXPECT_TRUE(overflowed);
  Put(P("many/after"));
  ReadUntilHas(Action::Added, "many/after");
}

TEST_F(DirChangesTest, RemovedOrRenamedRootEndsTheWatch) {
  for (bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "renamed" : "removed");
    std::string root = tmp_ / (rename ? "r2" : "r1");
    sfs::create_directories(root + "/sub");
    auto w = Watch::Open(root);
    ASSERT_TRUE(w);
    if (rename) {
      sfs::rename(root, root + "-moved");
    } else {
      sfs::remove_all(root);
    }
    auto [ctx, cancel] = with_timeout(Context::background(), 10s);
    Result<Changes> c;
    // Records about the subfolder may precede the end, so reading goes on until the first failure.
    // A timeout would stop the loop as well, and the check of the error below tells the two apart.
    do {
      c = (*w)->Read(ctx);
    } while (c);
    EXPECT_TRUE(c.error().is(kErrRootGone)) << c.error().message();
    // The end is lasting: a further read gives the same error again.
    EXPECT_TRUE((*w)->Read(ctx).error().is(kErrRootGone));
  }
}

TEST_F(DirChangesTest, CloseAndContextEndABlockedRead) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::thread t([&, c = ctx] {
    auto r = watch_->Read(c);
    // Testing !r first keeps error() from being asked of a successful result.
    EXPECT_TRUE(!r && r.error().is(kErrCanceled)) << (r ? "records" : r.error().message());
  });
  // May run before the thread has reached Read or while it is blocked there; both must end in
  // kErrCanceled. The watch itself survives, as the second half goes on to use it.
  cancel();
  t.join();

  std::thread t2([&] {
    // This context has no deadline and is never cancelled, so only Close can end the read.
    auto r = watch_->Read(Context::background());
    EXPECT_TRUE(!r && r.error().is(kErrWatchClosed)) << (r ? "records" : r.error().message());
  });
  watch_->Close();
  t2.join();
}

TEST(DirChanges, MissingFolderAndFilters) {
  pfs::testing::TempFolder tmp("zxdirchanges");
  EXPECT_FALSE(Watch::Open(tmp / "missing"));

  auto w = Watch::Open(tmp.path(), kChangeDirName);
  ASSERT_TRUE(w);
  // Made before the folder, so that a record for the file, if the filter let one through, would
  // have been read by the time "dir" appears.
  Put(tmp / "file.txt");
  sfs::create_directory(tmp / "dir");
  auto [ctx, cancel] = with_timeout(Context::background(), 10s);
  Records rs;
  while (!Has(rs, Action::Added, "dir")) {
    auto c = (*w)->Read(ctx);
    ASSERT_TRUE(c) << c.error().message();
    rs.insert(rs.end(), c->records.begin(), c->records.end());
  }
  EXPECT_FALSE(Has(rs, Action::Added, "file.txt")) << Text(rs);
}

TEST(DirChanges, WindowsPathsGetBackslashNames) {
  pfs::testing::TempVolumes vol;
  auto w = Watch::Open(R"(C:\r)");
  ASSERT_TRUE(w) << w.error().message();
  sfs::create_directories(vol.N("r/sub"));
  vol.Put("r/sub/f.txt", "x");
  auto [ctx, cancel] = with_timeout(Context::background(), 10s);
  Records rs;
  while (!Has(rs, Action::Added, R"(sub\f.txt)")) {
    auto c = (*w)->Read(ctx);
    ASSERT_TRUE(c) << c.error().message() << "\n" << Text(rs);
    rs.insert(rs.end(), c->records.begin(), c->records.end());
  }
  EXPECT_EQ(testing::InjectOverflow(R"(c:\R)"), 1) << "the driver finds the watch by any spelling";
}

}  // namespace
}  // namespace zx::platform::dirchanges
