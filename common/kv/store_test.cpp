/*
 * Runs the key-value store against real files and checks what its transactions, buckets,
 * snapshots, locks and memory map do. Most tests go through the fixture, whose helpers open one
 * shared path, write a value in a transaction of its own and read one back in another, so that a
 * check sees what was committed and not what a writer still holds. Tests that reopen the path
 * first end their transactions and close the store, because a second open waits for the first, or
 * fails at once on the same thread. Waiting is tested by polling until the other side is known to
 * be blocked and only then changing the data it should see.
 */
#include "common/kv/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/kv/file_hold.hpp"
#include "common/test_dir.hpp"
#include "common/test_wait.hpp"

namespace zx::kv {
namespace {

using zx::testing::WaitFor;

class StoreTest : public ::testing::Test {
 protected:
  testing::TestDir dir{"zx_kv"};
  std::string path = dir / "test.db";

  // A gtest ASSERT returns void and so cannot stand in a function with a result. A failed open is
  // therefore recorded with EXPECT and given back as null.
  std::unique_ptr<Store> OpenStore(const Options& o = {}) {
    auto s = Store::Open(path, o);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // A failed ASSERT leaves only this helper: the calling test is marked as failed but runs on.
  static void Put(Store& s, std::string_view bucket, std::string_view k, std::string_view v) {
    auto tx = s.Begin(true);
    ASSERT_TRUE(tx);
    auto b = tx->CreateBucketIfNotExists(bucket);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->Put(k, v));
    ASSERT_TRUE(tx->Commit());
  }
  // No transaction, no bucket and no key all come back as nullopt, so a test that must tell them
  // apart asks the transaction itself. The value is copied into a string because the transaction
  // ends on return.
  static std::optional<std::string> Read(Store& s, std::string_view bucket, std::string_view k) {
    auto tx = s.Begin(false);
    if (!tx) return std::nullopt;
    auto b = tx->GetBucket(bucket);
    if (!b) return std::nullopt;
    auto v = b->Get(k);
    if (!v || !*v) return std::nullopt;
    return std::string(**v);
  }
};

TEST_F(StoreTest, BucketsKeysAndWalkOrder) {
  auto s = OpenStore();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto tx = s->Begin(true);
  ASSERT_TRUE(tx);
  auto b = tx->CreateBucket("b");
  ASSERT_TRUE(b);
  auto again = tx->CreateBucket("b");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kErrBucketExists));
  EXPECT_TRUE(tx->GetBucket("missing").error().is(kErrBucketNotFound));
  EXPECT_TRUE(tx->DeleteBucket("missing").error().is(kErrBucketNotFound));
  // Put in out of order, to show that the walk sorts by unsigned bytes. As a signed char, 0xff
  // would be -1 and come before "a"; here it must come last. "ab" follows "a", its own prefix.
  for (std::string k : std::vector<std::string>{"b", std::string("\xff", 1), "a", std::string("\x01", 1), "ab"}) {
    ASSERT_TRUE(b->Put(k, "v" + k));
  }
  ASSERT_TRUE(b->Put("a", "replaced"));
  // Deleting a key that is absent succeeds, unlike deleting a missing bucket above.
  EXPECT_TRUE(b->Delete("not there"));
  ASSERT_TRUE(b->Delete("b"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(tx->Commit().error().is(kErrTxClosed));

  auto rd = s->Begin(false);
  ASSERT_TRUE(rd);
  auto rb = rd->GetBucket("b");
  ASSERT_TRUE(rb);
  std::vector<std::string> keys;
  ASSERT_TRUE(rb->ForEach([&](std::string_view k, std::string_view) -> Status {
    keys.emplace_back(k);
    return {};
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{std::string("\x01", 1), "a", "ab", std::string("\xff", 1)}));
  EXPECT_EQ(**rb->Get("a"), "replaced");
  EXPECT_FALSE(*rb->Get("b"));
  // Five keys went in, the second Put of "a" replaced a value and "b" was deleted, which leaves
  // four.
  EXPECT_EQ(*rb->Size(), 4u);
  // The walk stops at the first error it is given.
  int seen = 0;
  auto stopped = rb->ForEach([&](std::string_view, std::string_view) -> Status {
    return ++seen == 2 ? Status(fail("stop")) : Status();
  });
  EXPECT_EQ(stopped.error().message(), "stop");
  EXPECT_EQ(seen, 2);

  // A read-only transaction writes nothing.
  EXPECT_TRUE(rb->Put("x", "y").error().is(kErrTxNotWritable));
  EXPECT_TRUE(rb->Delete("a").error().is(kErrTxNotWritable));
  EXPECT_TRUE(rd->CreateBucket("c").error().is(kErrTxNotWritable));
  // The bucket exists, so there would be nothing to create, yet the call is refused: what counts
  // is the kind of transaction, not whether it would change anything.
  EXPECT_TRUE(rd->CreateBucketIfNotExists("b").error().is(kErrTxNotWritable));
}

TEST_F(StoreTest, RollbackKeepsNothingAndReopenKeepsEverything) {
  {
    // The block destroys this store before the path is opened again below; with both alive on one
    // thread the second open would fail with kErrAlreadyOpen.
    auto s = OpenStore();
    Put(*s, "kept", "k", "v");
    auto tx = s->Begin(true);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->CreateBucket("dropped"));
    // Changes the value and then deletes its bucket, so the rollback has to undo both for "v" to
    // be read again.
    ASSERT_TRUE(tx->GetBucket("kept")->Put("k", "changed"));
    ASSERT_TRUE(tx->DeleteBucket("kept"));
    ASSERT_TRUE(tx->Rollback());
    EXPECT_EQ(Read(*s, "kept", "k"), "v");
    {
      auto dropped = s->Begin(true);  // dropped without ending: rolled back
      ASSERT_TRUE(dropped->CreateBucket("dropped")->Put("k", "v"));
    }
    auto rd = s->Begin(false);
    // Two transactions made this bucket, one rolled back by hand and one by its destructor, and
    // neither may leave it behind.
    EXPECT_TRUE(rd->GetBucket("dropped").error().is(kErrBucketNotFound));
  }
  auto s = OpenStore();
  EXPECT_EQ(Read(*s, "kept", "k"), "v");
}

TEST_F(StoreTest, DeletedBucketIsGoneAndCanBeMadeAgainInOneTransaction) {
  auto s = OpenStore();
  Put(*s, "request", "a", "1");
  Put(*s, "other", "a", "1");

  // A reader that is open while the bucket goes keeps reading its own snapshot.
  auto reader = s->Begin(false);
  ASSERT_TRUE(reader);
  auto old = reader->GetBucket("request");
  ASSERT_TRUE(old);

  auto tx = s->Begin(true);
  ASSERT_TRUE(tx->DeleteBucket("request"));
  EXPECT_TRUE(tx->GetBucket("request").error().is(kErrBucketNotFound));
  ASSERT_TRUE(tx->DeleteBucket("other"));
  // The same name in the same transaction must give an empty bucket: "a" from before the deletion
  // may not show through, neither here nor after the commit.
  auto fresh = tx->CreateBucket("request");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*fresh->Get("a"));
  ASSERT_TRUE(fresh->Put("b", "2"));
  ASSERT_TRUE(tx->Commit());

  // The handle was taken before the deletion and is used after the commit, so it still has to find
  // the old value.
  EXPECT_EQ(**old->Get("a"), "1");
  ASSERT_TRUE(reader->Rollback());

  EXPECT_EQ(Read(*s, "request", "a"), std::nullopt);
  EXPECT_EQ(Read(*s, "request", "b"), "2");
  auto rd = s->Begin(false);
  EXPECT_TRUE(rd->GetBucket("other").error().is(kErrBucketNotFound));
  // Ended by hand because Close fails while this thread has a transaction open, and the store must
  // be closed before the path is opened again.
  ASSERT_TRUE(rd->Rollback());

  // Made again by a later transaction, the bucket starts empty.
  Put(*s, "other", "new", "x");
  EXPECT_EQ(Read(*s, "other", "a"), std::nullopt);
  ASSERT_TRUE(s->Close());

  auto reopened = OpenStore();
  EXPECT_EQ(Read(*reopened, "other", "new"), "x");
  EXPECT_EQ(Read(*reopened, "other", "a"), std::nullopt);
  EXPECT_EQ(Read(*reopened, "request", "b"), "2");
}

TEST_F(StoreTest, DeletedBucketLeavesTheFileOnceAlone) {
  {
    auto s = OpenStore();
    Put(*s, "gone", "a", "1");
    // Held open across the deleting commit, so that the writer is not alone and the emptied record
    // has to stay in the file for now.
    auto reader = s->Begin(false);
    auto tx = s->Begin(true);
    ASSERT_TRUE(tx->DeleteBucket("gone"));
    ASSERT_TRUE(tx->Commit());
    ASSERT_TRUE(reader->Rollback());
    Put(*s, "other", "a", "1");  // begins alone: removes the emptied record
    // The same again for "other", but this time no transaction begins afterwards, so the record is
    // left for closing to remove.
    auto r2 = s->Begin(false);
    auto w2 = s->Begin(true);
    ASSERT_TRUE(w2->DeleteBucket("other"));
    ASSERT_TRUE(w2->Commit());
    ASSERT_TRUE(r2->Rollback());
  }  // closing removes what is left

  auto s = OpenStore();
  auto tx = s->Begin(true);
  // Created anew rather than found: the records left the file.
  ASSERT_TRUE(tx->CreateBucket("gone"));
  ASSERT_TRUE(tx->CreateBucket("other"));
}

TEST_F(StoreTest, ReaderBesideWriterSeesItsSnapshot) {
  auto s = OpenStore();
  Put(*s, "b", "k", "1");
  auto w = s->Begin(true);
  ASSERT_TRUE(w->GetBucket("b")->Put("k", "2"));
  ASSERT_TRUE(w->CreateBucket("new"));
  // Begins after the writer has made its changes but before they are committed, so it must see "1"
  // both now and after the commit.
  auto r = s->Begin(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(**r->GetBucket("b")->Get("k"), "1");
  ASSERT_TRUE(w->Commit());
  EXPECT_EQ(**r->GetBucket("b")->Get("k"), "1");
  EXPECT_TRUE(r->GetBucket("new").error().is(kErrBucketNotFound));
  ASSERT_TRUE(r->Rollback());
  EXPECT_EQ(Read(*s, "b", "k"), "2");
}

TEST_F(StoreTest, CloseWaitsForOpenTransactionsAndLaterOnesFail) {
  auto s = OpenStore();
  Put(*s, "b", "k", "1");
  auto tx = s->Begin(false);
  ASSERT_TRUE(tx);
  // Waiting here would never end, since the transaction belongs to this very thread. The call
  // fails instead and leaves the store open, so that the other thread can close it.
  EXPECT_TRUE(s->Close().error().is(kErrTxOpenOnThisThread));

  std::atomic<bool> ended{false};
  std::atomic<bool> endedWhenClosed{false};
  std::thread closer([&] {
    EXPECT_TRUE(s->Close());
    // Taken right after Close returns: had it not waited for the open transaction, this would
    // still read false.
    endedWhenClosed = ended.load();
  });
  // Once closing has begun, new transactions fail.
  ASSERT_TRUE(WaitFor([&] {
    auto t = s->Begin(false);
    return !t && t.error().is(kErrStoreClosed);
  }));
  EXPECT_EQ(**tx->GetBucket("b")->Get("k"), "1");  // the open one still works
  // Set before the rollback, because the closer may go on the moment the transaction ends and
  // would otherwise read false.
  ended = true;
  ASSERT_TRUE(tx->Rollback());
  closer.join();
  EXPECT_TRUE(endedWhenClosed);
  EXPECT_TRUE(s->Begin(true).error().is(kErrStoreClosed));
  // Closing a closed store again is a success.
  EXPECT_TRUE(s->Close());
}

TEST_F(StoreTest, SecondOpenInTheProcessWaitsForTheFirst) {
  auto first = OpenStore();
  Put(*first, "b", "k", "1");

  // The same thread would wait for itself.
  auto self = Store::Open(path);
  ASSERT_FALSE(self);
  EXPECT_TRUE(self.error().is(kErrAlreadyOpen));

  std::optional<std::string> seen;
  std::thread other([&] {
    // The name differs both by the "./" and by the symbolic link, so comparing the text of the
    // paths would not find the open store.
    auto alias = dir / "./link.db";
    std::filesystem::create_symlink(path, dir / "link.db");
    auto s = Store::Open(alias);  // another spelling of the same file
    ASSERT_TRUE(s) << s.error().message();
    seen = Read(**s, "b", "k");
  });
  // The new value is written only once the other open is known to be queued. Reading "2" then
  // proves that it got the store after Close, and not before.
  ASSERT_TRUE(WaitFor([&] { return detail::WaitingOpens(path) == 1; }));
  Put(*first, "b", "k", "2");
  ASSERT_TRUE(first->Close());
  other.join();
  EXPECT_EQ(seen, "2");
}

// The inode of the file, as /proc/locks names it.
std::string InodeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The colon in front and the space behind keep one number from matching inside another: ":12 "
  // is found neither in ":3412 " nor in ":123 ".
  return ":" + std::to_string(st.st_ino) + " ";
}

bool ProcessWaitsForLock(const std::string& inode) {
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    // The arrow marks a request that is blocked behind a lock. The holder's own line names the
    // same inode but has no arrow, so it does not count.
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(StoreTest, OpenInAnotherProcessWaitsForTheHolder) {
  auto first = OpenStore();
  Put(*first, "b", "k", "1");
  std::string inode = InodeOf(path);

  // popen hands the line to a shell, hence the quotes around the path.
  std::string cmd = std::string(ZX_KV_PROBE) + " '" + path + "' b k";
  FILE* child = ::popen(cmd.c_str(), "r");
  ASSERT_NE(child, nullptr);
  // Kept and asserted only after pclose. Leaving the test here would skip closing the store, which
  // the child waits for, and collecting the child.
  bool waited = WaitFor([&] { return ProcessWaitsForLock(inode); });
  Put(*first, "b", "k", "2");
  ASSERT_TRUE(first->Close());
  char buf[16] = {};
  // Reads until the buffer is full or the child closes its output, so it also waits for the child
  // to get the lock. The output must be the bare value, without a newline.
  std::size_t n = std::fread(buf, 1, sizeof buf, child);
  int status = ::pclose(child);
  ASSERT_TRUE(waited) << "the other process never waited for the lock";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(buf, n), "2");
}

TEST_F(StoreTest, FullMapGrowsAndAWriteThatDoesNotFitFailsLoudly) {
  Options small;
  // 262144 bytes, room for about 65 of the 4000-byte values at most. The 1024 values of the first
  // loop come to some 4 MB, so the map has to grow several times.
  small.map_size = 256 << 10;
  std::string value(4000, 'x');
  {
    auto s = OpenStore(small);
    // Many small transactions: the map grows between them.
    for (int t = 0; t < 64; ++t) {
      auto tx = s->Begin(true);
      ASSERT_TRUE(tx);
      auto b = tx->CreateBucketIfNotExists("b");
      // Keys run from 0 to 1023 (63 * 16 + 15), and the last one is looked up after the reopening
      // below.
      for (int i = 0; i < 16; ++i) ASSERT_TRUE(b->Put(std::to_string(t * 16 + i), value));
      ASSERT_TRUE(tx->Commit()) << t;
    }
    // One transaction far larger than the room left: an error, never a silent loss; a retry
    // after the growth that the failure asked for goes through.
    bool failedOnce = false;
    bool stored = false;
    // Each attempt writes 32 MB in one transaction. A failed one is rolled back when tx goes out
    // of scope at the continue, before the next begins.
    for (int attempt = 0; attempt < 8 && !stored; ++attempt) {
      auto tx = s->Begin(true);
      auto b = tx->GetBucket("b");
      Status st;
      // A default Status is a success, so the loop starts, and it stops at the first Put that
      // fails. Running out of room may show here or only in Commit; both end in the check below.
      for (int i = 0; i < 8000 && st; ++i) st = b->Put("big" + std::to_string(i), value);
      if (st) st = tx->Commit();
      if (!st) {
        failedOnce = true;
        EXPECT_TRUE(st.error().is(kErrMapFull)) << st.error().message();
        continue;
      }
      stored = true;
    }
    EXPECT_TRUE(failedOnce);
    EXPECT_TRUE(stored);
  }
  // Opened with the small map size again, although the file is now far larger than that: the data
  // must still be reachable.
  auto s = OpenStore(small);
  EXPECT_EQ(Read(*s, "b", "1023"), value);
  EXPECT_EQ(Read(*s, "b", "big7999"), value);
}

// The part of the file's map that this process has in memory, in bytes.
std::size_t MappedResident(const std::string& path) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inFile = false;
  std::size_t kib = 0;
  while (std::getline(smaps, line)) {
    // A mapping's header starts with a hex address and has a space before its first colon, which
    // is in the device number. The first character alone is not enough: "AnonHugePages:" also
    // starts with a hex digit, but there the colon comes first.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(' ') < line.find(':')) {
      // Set anew at each header, so the Rss lines that follow are counted for this file only. A
      // file mapped in several pieces is summed over all of them.
      inFile = line.ends_with(" " + path);
    } else if (inFile && line.starts_with("Rss:")) {
      // Skips the four characters of "Rss:"; stoul passes over the blanks and stops before the
      // unit, kB.
      kib += std::stoul(line.substr(4));
    }
  }
  return kib * 1024;
}

TEST_F(StoreTest, ReleasedMappedPagesGoAndReadsStillSeeTheirValues) {
  Options small;
  small.map_size = 256 << 10;  // grown, and so moved, on the way
  auto s = OpenStore(small);
  // Different for each key, so a read from a wrong page is noticed: value(42) is a thousand times
  // 'q' (42 % 26 is 16) followed by "42".
  const auto value = [](int i) { return std::string(1000, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  constexpr int kKeys = 3000;
  for (int t = 0; t < kKeys / 100; ++t) {
    auto tx = s->Begin(true);
    ASSERT_TRUE(tx);
    auto b = tx->CreateBucketIfNotExists("b");
    ASSERT_TRUE(b);
    for (int i = t * 100; i < (t + 1) * 100; ++i) ASSERT_TRUE(b->Put(fmt::format("{:05}", i), value(i)));
    ASSERT_TRUE(tx->Commit());
  }
  const auto readAll = [&](Tx& tx) {
    auto b = tx.GetBucket("b");
    ASSERT_TRUE(b);
    for (int i = 0; i < kKeys; ++i) {
      auto v = b->Get(fmt::format("{:05}", i));
      ASSERT_TRUE(v && *v) << i;
      ASSERT_EQ(**v, value(i)) << i;
    }
  };
  auto reader = s->Begin(false);
  ASSERT_TRUE(reader);
  readAll(*reader);
  auto held = reader->GetBucket("b")->Get("00042");
  ASSERT_TRUE(held && *held);
  const std::size_t afterReads = MappedResident(path);
  // More than 3,000,000 bytes. Without this check, the drop tested below could pass merely because
  // little had been mapped.
  EXPECT_GT(afterReads, std::size_t{kKeys} * 1000) << "the reads map the file's pages";

  // Let go of beside an open reader: the map's pages go, what the reader holds stays valid.
  s->ReleaseMemory();
  // Measured before anything is read again, as reading brings pages back into memory.
  EXPECT_LT(MappedResident(path), afterReads / 8);
  EXPECT_EQ(**held, value(42));
  readAll(*reader);
  ASSERT_TRUE(reader->Rollback());
  auto again = s->Begin(false);
  ASSERT_TRUE(again);
  readAll(*again);
}

// A burst of one commit a record, each reading what the last wrote, as a folder's files are added
// one by one: the part of the file the program holds stays a small part of it throughout.
TEST_F(StoreTest, ABurstOfCommitsHoldsLittleOfTheFileMapped) {
  auto s = OpenStore();
  constexpr int kCommits = 4000;
  std::size_t most = 0;
  for (int i = 0; i < kCommits; ++i) {
    auto tx = s->Begin(true);
    ASSERT_TRUE(tx);
    auto b = tx->CreateBucketIfNotExists("b");
    ASSERT_TRUE(b);
    if (i > 0) {
      ASSERT_TRUE(b->Get(fmt::format("{:05}", i - 1)));
    }
    ASSERT_TRUE(b->Put(fmt::format("{:05}", i), std::string(1000, 'x')));
    ASSERT_TRUE(tx->Commit());
    // Samples after commits 500, 1000 and so on up to 4000, eight in all, and keeps the largest,
    // so that a high value midway counts as well as the final one.
    if (i % 500 == 499) most = std::max(most, MappedResident(path));
  }
  const auto fileSize = std::filesystem::file_size(path);
  EXPECT_GT(fileSize, std::uintmax_t{kCommits} * 1000);
  EXPECT_LT(most, fileSize / 4);
}

}  // namespace
}  // namespace zx::kv
