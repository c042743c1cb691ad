#include "standins/collection_server/state_journal.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/test_dir.hpp"

namespace zx::collserver {
namespace {

using namespace std::chrono_literals;

// Small bounds, so that a few hundred records have the log copied and started again many times.
constexpr int kCopyFrom = 16;
constexpr int kRestartFrom = 64;
constexpr std::uintmax_t kPage = 4096;

std::uintmax_t logSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path + "-wal", ec);
  return ec ? 0 : size;
}

StateJournal::Record recordOf(int i) {
  StateJournal::Record r;
  r.handledAtNs = i;
  r.userID = "ann";
  r.envelope = "envelope";
  r.request = std::string(4096, static_cast<char>('a' + i % 26));
  return r;
}

std::vector<std::int64_t> replayed(const std::string& path) {
  std::vector<std::int64_t> order;
  auto journal = StateJournal::Open(path);
  EXPECT_TRUE(journal) << journal.error().message();
  if (!journal) return order;
  auto walked = (*journal)->ForEach([&](StateJournal::Record r) -> Status {
    EXPECT_EQ(r.request, std::string(4096, static_cast<char>('a' + r.handledAtNs % 26))) << r.handledAtNs;
    order.push_back(r.handledAtNs);
    return {};
  });
  EXPECT_TRUE(walked) << walked.error().message();
  return order;
}

// Watches the state file from below the library, on every connection that opens it meanwhile:
// whether a committing thread found the log's write lock held (and so slept in the library's
// waits for a busy file), and how much the syncs of the file carried, under that lock and not.
class FileWatch {
 public:
  FileWatch() : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_) {
    self_ = this;
    vfs_.zName = "zx-file-watch";
    vfs_.pNext = nullptr;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &FileWatch::open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FileWatch() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
    self_ = nullptr;
  }
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Set on the threads whose commits are watched.
  static inline thread_local bool committing = false;

  int commitsThatFoundTheLogLocked() const { return busyCommits_; }
  // Its creation included.
  int logStarts() const { return logHeaders_; }
  std::uint64_t carriedUnderTheLock() const { return carriedHeld_; }
  std::uint64_t carriedOutsideTheLock() const { return carriedFree_; }

 private:
  // The log's write lock is the first of the shared-memory locks.
  static constexpr int kWriteLock = 0;

  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool stateFile;
    bool log;
    bool holdsWriteLock;
  };

  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    File* f = reinterpret_cast<File*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->stateFile = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    f->log = (flags & SQLITE_OPEN_WAL) != 0;
    f->holdsWriteLock = false;
    const int rc = self_->real_->xOpen(self_->real_, name, f->real, flags, outFlags);
    f->base.pMethods = f->real->pMethods ? &kMethods : nullptr;
    return rc;
  }

  static int write(sqlite3_file* file, const void* data, int n, sqlite3_int64 offset) {
    File* f = reinterpret_cast<File*>(file);
    if (f->stateFile) self_->unsynced_ += static_cast<std::uint64_t>(n);
    if (f->log && offset == 0) ++self_->logHeaders_;
    return f->real->pMethods->xWrite(f->real, data, n, offset);
  }

  static int sync(sqlite3_file* file, int flags) {
    File* f = reinterpret_cast<File*>(file);
    if (f->stateFile) {
      const std::uint64_t carried = self_->unsynced_.exchange(0);
      (f->holdsWriteLock ? self_->carriedHeld_ : self_->carriedFree_) += carried;
    }
    return f->real->pMethods->xSync(f->real, flags);
  }

  static int shmLock(sqlite3_file* file, int offset, int n, int flags) {
    File* f = reinterpret_cast<File*>(file);
    const int rc = f->real->pMethods->xShmLock(f->real, offset, n, flags);
    if (offset <= kWriteLock && kWriteLock < offset + n) {
      const bool exclusive = (flags & SQLITE_SHM_EXCLUSIVE) != 0;
      if ((flags & SQLITE_SHM_LOCK) && exclusive) {
        if (rc == SQLITE_OK) f->holdsWriteLock = true;
        else if (rc == SQLITE_BUSY && committing) ++self_->busyCommits_;
      } else if (flags & SQLITE_SHM_UNLOCK) {
        f->holdsWriteLock = false;
      }
    }
    return rc;
  }

  static constexpr sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
      [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), p, n, o); },
      &FileWatch::write,
      [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
      &FileWatch::sync,
      [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
      [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
      [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
      [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
      [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
      [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
      [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
      },
      &FileWatch::shmLock,
      [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
      [](sqlite3_file* f, int deleteFlag) { return real(f)->pMethods->xShmUnmap(real(f), deleteFlag); },
      [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) { return real(f)->pMethods->xFetch(real(f), o, n, out); },
      [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); },
  };

  static inline FileWatch* self_ = nullptr;
  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  std::atomic<std::uint64_t> unsynced_{0};
  std::atomic<std::uint64_t> carriedHeld_{0};
  std::atomic<std::uint64_t> carriedFree_{0};
  std::atomic<int> logHeaders_{0};
  std::atomic<int> busyCommits_{0};
};

// Records queued from many threads at once, each waited for before the next: every one comes
// back from the file, each thread's in the order it gave them, whichever transaction took it.
TEST(StateJournal, RecordsFromManyThreadsAtOnceAreAllKeptInTheirOrder) {
  zx::testing::TestDir dir{"state-journal"};
  const std::string path = dir / "state.db";
  constexpr int kThreads = 8;
  constexpr int kEach = 60;
  {
    auto journal = StateJournal::Open(path, {.copyFrom = kCopyFrom, .restartFrom = kRestartFrom});
    ASSERT_TRUE(journal) << journal.error().message();
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          StateJournal::Record r;
          r.handledAtNs = i;
          r.userID = "user" + std::to_string(t);
          r.envelope = "envelope";
          r.request = std::string(4096, static_cast<char>('a' + t));
          if (i % 2) r.exportUsers = std::set<std::string>{"ann@example.test"};
          if (!(*journal)->Wait((*journal)->Enqueue(std::move(r)))) ++failures[t];
        }
      });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  }
  auto reopened = StateJournal::Open(path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  std::map<std::string, std::vector<std::int64_t>> seen;
  auto walked = (*reopened)->ForEach([&](StateJournal::Record r) -> Status {
    const int t = r.userID.back() - '0';
    EXPECT_EQ(r.request, std::string(4096, static_cast<char>('a' + t)));
    EXPECT_EQ(r.exportUsers.has_value(), r.handledAtNs % 2 == 1) << r.userID << " " << r.handledAtNs;
    seen[r.userID].push_back(r.handledAtNs);
    return {};
  });
  ASSERT_TRUE(walked) << walked.error().message();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [user, order] : seen) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kEach)) << user;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(order[i], i) << user;
  }
}

// A commit never waits for the log to be moved into the file: with the checkpointer held, every
// record is still written and the log grows past the size that starts it again. Let go, the
// checkpointer catches up with the commits that follow, and the file gives back every record in
// order.
TEST(StateJournal, CommitsGoOnWhileTheCheckpointerIsHeld) {
  zx::testing::TestDir dir{"state-journal-held"};
  const std::string path = dir / "state.db";
  constexpr int kHeld = 200;
  constexpr int kAfter = 400;
  std::mutex mu;
  std::condition_variable cv;
  bool held = true, asked = false;
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
  };
  {
    CheckpointOptions options{.copyFrom = kCopyFrom, .restartFrom = kRestartFrom, .holdFrom = 1 << 30,
                              .beforeCheckpoint = [&] {
                                std::unique_lock lock(mu);
                                asked = true;
                                cv.notify_all();
                                cv.wait(lock, [&] { return !held; });
                              }};
    auto journal = StateJournal::Open(path, std::move(options));
    ASSERT_TRUE(journal) << journal.error().message();
    auto write = [&](int from, int to) {
      int failures = 0;
      for (int i = from; i < to; ++i)
        if (!(*journal)->Wait((*journal)->Enqueue(recordOf(i)))) ++failures;
      return failures;
    };
    auto whileHeld = std::async(std::launch::async, write, 0, kHeld);
    const bool done = whileHeld.wait_for(20s) == std::future_status::ready;
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return asked; })) << "the checkpointer was never asked";
    }
    const auto grown = logSize(path);
    release();
    ASSERT_TRUE(done) << "the commits waited for the checkpointer";
    EXPECT_EQ(whileHeld.get(), 0);
    ASSERT_GT(grown, kRestartFrom * kPage);
    EXPECT_EQ(write(kHeld, kHeld + kAfter), 0);
  }
  const auto order = replayed(path);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kHeld + kAfter));
  for (int i = 0; i < kHeld + kAfter; ++i) EXPECT_EQ(order[i], i);
}

// Starting the log again holds the commits, and only for the pages logged since the last copy:
// the commits wait for it outside the library, so none finds the log's write lock held and sleeps
// in the library's steps, and the copies' pages reach the disk while nothing waits, so that most
// of what the file's syncs carry is not carried while the commits wait. Every record comes back.
TEST(StateJournal, CommitsAreHeldOnlyWhileTheLastPagesOfTheLogMoveAtARestart) {
  zx::testing::TestDir dir{"state-journal-restart"};
  const std::string path = dir / "state.db";
  constexpr int kWatchedRestartFrom = 8192;
  constexpr int kThreads = 4;
  constexpr int kEach = 2500;  // some 23,000 pages of log
  int written = kThreads * kEach;
  {
    FileWatch watch;
    {
      auto journal = StateJournal::Open(path, {.copyFrom = kCopyFrom, .restartFrom = kWatchedRestartFrom});
      ASSERT_TRUE(journal) << journal.error().message();
      std::vector<std::thread> threads;
      std::vector<int> failures(kThreads, 0);
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          FileWatch::committing = true;
          for (int i = t; i < kThreads * kEach; i += kThreads)
            if (!(*journal)->Wait((*journal)->Enqueue(recordOf(i)))) ++failures[t];
        });
      for (auto& th : threads) th.join();
      for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
      // A restart shows once a commit follows it: one of this thread's, where the last one came
      // after the others'.
      FileWatch::committing = true;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (watch.logStarts() < 2 && std::chrono::steady_clock::now() < deadline)
        ASSERT_TRUE((*journal)->Wait((*journal)->Enqueue(recordOf(written++))));
      FileWatch::committing = false;
      // Before the close, whose last copy is its own.
      EXPECT_GT(watch.carriedOutsideTheLock(), watch.carriedUnderTheLock());
    }
    EXPECT_GE(watch.logStarts(), 2) << "the log was never started again";
    EXPECT_EQ(watch.commitsThatFoundTheLogLocked(), 0);
  }
  auto order = replayed(path);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(written));
  std::sort(order.begin(), order.end());
  for (int i = 0; i < written; ++i) EXPECT_EQ(order[i], i);
}

// Commits faster than the copies fill the log only up to its hold size: there the next commit
// waits for the log to start again, so its file stays that size however much is recorded.
TEST(StateJournal, TheLogNeverGrowsPastItsHoldSize) {
  zx::testing::TestDir dir{"state-journal-bounded"};
  const std::string path = dir / "state.db";
  constexpr int kHoldFrom = 256;
  constexpr int kRecords = 1500;  // some 3,700 pages of log, unbounded
  {
    auto journal = StateJournal::Open(path, {.copyFrom = kCopyFrom, .restartFrom = kRestartFrom, .holdFrom = kHoldFrom});
    ASSERT_TRUE(journal) << journal.error().message();
    std::uintmax_t largest = 0;
    for (int i = 0; i < kRecords; ++i) {
      StateJournal::Record r = recordOf(i);
      r.request.resize(100);
      ASSERT_TRUE((*journal)->Wait((*journal)->Enqueue(std::move(r)))) << i;
      largest = std::max(largest, logSize(path));
    }
    // A frame is a page and its header; one record's commit may go past the hold size.
    EXPECT_LE(largest, 32 + (kHoldFrom + 16) * (kPage + 24));
  }
  auto reopened = StateJournal::Open(path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  int n = 0;
  auto walked = (*reopened)->ForEach([&](StateJournal::Record r) -> Status {
    EXPECT_EQ(r.handledAtNs, n++);
    return {};
  });
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(n, kRecords);
}

}  // namespace
}  // namespace zx::collserver
