#pragma once

// Moves the pages of the state file's write-ahead log into the file on a connection and thread of
// its own, so that a commit never waits for the disk's syncs that a checkpoint makes. It is told
// the log's size after each commit; once enough pages wait it copies them beside the commits and
// syncs the file, and once the log has grown past its bound it starts the log again from its
// beginning. That holds the commits while the few pages logged since the last copy move and are
// synced; the copies' own pages reached the disk before, so that sync does not carry them. Only a
// log far past its bound, where the copies cannot keep up, has the next commit wait longer.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.hpp"

namespace SQLite {
class Database;
}

namespace zx::collserver {

// Starting the log again waits for the commit in progress, and a commit waits while the log is
// started again: both connections give up only long after either should have ended.
inline constexpr int kLogBusyWaitMs = 10'000;

struct CheckpointOptions {
  // Pages logged since the last copy that start the next one.
  int copyFrom = 1000;
  // The log's size in pages from which it is started again; its file keeps the largest size.
  int restartFrom = 16384;
  // The log's size in pages from which a commit waits until the log has started again.
  int holdFrom = 65536;
  // Called on the checkpointer's thread before each checkpoint; a test may hold it there.
  std::function<void()> beforeCheckpoint;
};

class WalCheckpointer {
 public:
  // Opens its own connection to the file, whose log the caller's connection has set up.
  static Result<std::unique_ptr<WalCheckpointer>> Start(const std::string& path, CheckpointOptions options);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // The log's size in pages after a commit; cheap, for the commit's own thread.
  void Logged(int pages);

  // Held for the whole of a commit. Its start returns at once unless the log is at its hold size
  // or being started again; the log is started again only while no commit holds one, so that the
  // commits wait for it here and are let go the moment it ends, never in the library's own sleeps
  // for a busy file, which last far longer than the restart.
  class CommitTurn {
   public:
    explicit CommitTurn(WalCheckpointer& owner);
    ~CommitTurn();
    CommitTurn(const CommitTurn&) = delete;
    CommitTurn& operator=(const CommitTurn&) = delete;

   private:
    WalCheckpointer& owner_;
  };

 private:
  WalCheckpointer(std::unique_ptr<SQLite::Database> db, CheckpointOptions options);
  void run();
  bool due() const;
  // The file's pages written by the copies reach the disk here, while nothing waits for them.
  void syncFile();
  bool restart(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<SQLite::Database> db_;
  const CheckpointOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable room_;  // the log started again, or its restart given up
  std::condition_variable idle_;  // no commit holds a turn
  int logged_ = 0;  // the log's size at the last commit
  int copied_ = 0;  // of those, the pages in the file already
  int committing_ = 0;  // commits holding a turn
  bool restarting_ = false;  // no turn is given while the log is started again
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zx::collserver
