#include "standins/collection_server/wal_checkpointer.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <chrono>

#include <fmt/format.h>

namespace zx::collserver {
namespace {

// A checkpoint that failed leaves its pages in the log, where they are safe; the next try waits
// this long so that a lasting fault does not keep the thread spinning.
constexpr auto kRetryAfter = std::chrono::seconds(1);

}  // namespace

WalCheckpointer::WalCheckpointer(std::unique_ptr<SQLite::Database> db, CheckpointOptions options)
    : db_(std::move(db)), options_(std::move(options)) {
  thread_ = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  room_.notify_all();
  idle_.notify_all();
  thread_.join();
}

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::Start(const std::string& path, CheckpointOptions options) {
  try {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE);
    db->setBusyTimeout(kLogBusyWaitMs);
    // A checkpoint syncs the log before it copies and the file after, as the commits' setting has it.
    db->exec("PRAGMA synchronous = NORMAL");
    return std::unique_ptr<WalCheckpointer>(new WalCheckpointer(std::move(db), std::move(options)));
  } catch (const SQLite::Exception& e) {
    return fail(fmt::format("state file {}: the checkpointer's connection: {}", path, e.what()));
  }
}

void WalCheckpointer::Logged(int pages) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // A log smaller than what was copied has been started again from its beginning.
    if (pages < copied_) copied_ = 0;
    logged_ = pages;
    wake = due();
  }
  if (wake) wake_.notify_one();
}

bool WalCheckpointer::due() const { return logged_ - copied_ >= options_.copyFrom || logged_ >= options_.restartFrom; }

WalCheckpointer::CommitTurn::CommitTurn(WalCheckpointer& owner) : owner_(owner) {
  std::unique_lock lock(owner_.mu_);
  // A checkpointer that cannot start the log again (a failing disk) holds nobody for long: the
  // commit then goes on and meets the fault itself.
  owner_.room_.wait_for(lock, std::chrono::milliseconds(kLogBusyWaitMs), [&] {
    return owner_.stopping_ || (!owner_.restarting_ && owner_.logged_ < owner_.options_.holdFrom);
  });
  ++owner_.committing_;
}

WalCheckpointer::CommitTurn::~CommitTurn() {
  bool idle = false;
  {
    std::lock_guard lock(owner_.mu_);
    idle = --owner_.committing_ == 0;
  }
  if (idle) owner_.idle_.notify_all();
}

void WalCheckpointer::syncFile() {
  // The library syncs the file only when a copy reaches the end of the log, which the commits
  // beside it never let happen: unsynced, every page copied since the last restart would be
  // carried by the restart's sync, while the commits wait.
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_->getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods)
    return;
  // A failed sync leaves the pages to the restart's own sync, which then fails the restart.
  (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

bool WalCheckpointer::restart(std::unique_lock<std::mutex>& lock) {
  restarting_ = true;
  // The commit under way ends on its own: it waits for nothing of this thread's.
  idle_.wait_for(lock, std::chrono::milliseconds(kLogBusyWaitMs), [&] { return stopping_ || committing_ == 0; });
  const int restartedLog = logged_;
  lock.unlock();
  int log = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db_->getHandle(), nullptr, SQLITE_CHECKPOINT_RESTART, &log, &copied);
  lock.lock();
  restarting_ = false;
  if (rc == SQLITE_OK) {
    copied_ = 0;
    // A commit since has told the new log's size already.
    if (logged_ >= restartedLog) logged_ = 0;
  }
  room_.notify_all();
  return rc == SQLITE_OK;
}

void WalCheckpointer::run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || due(); });
    if (stopping_) return;
    const int copiedBefore = copied_;
    lock.unlock();
    if (options_.beforeCheckpoint) options_.beforeCheckpoint();
    int log = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(db_->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    if (rc == SQLITE_OK && copied > copiedBefore) syncFile();
    lock.lock();
    if (rc == SQLITE_OK) {
      copied_ = copied;
      if (logged_ < options_.restartFrom) continue;
      // Starting the log again holds the commits while it moves what is left and syncs: it waits
      // until a copy has left few pages behind, unless the commits outrun the copies.
      if (logged_ - copied_ > options_.copyFrom / 16 && logged_ < 2 * options_.restartFrom) continue;
      if (restart(lock)) continue;
    }
    wake_.wait_for(lock, kRetryAfter, [&] { return stopping_; });
  }
}

}  // namespace zx::collserver
