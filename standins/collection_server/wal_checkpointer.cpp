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

bool WalCheckpointer::due() const { return logged_ - copied_ >= options_.copyFrom || logged_ >= options_.emptyFrom; }

void WalCheckpointer::run() {
  sqlite3* handle = db_->getHandle();
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || due(); });
    if (stopping_) return;
    lock.unlock();
    if (options_.beforeCheckpoint) options_.beforeCheckpoint();
    // The copy runs beside the commits; only emptying the log holds them, and by then only the
    // pages logged during the copy are left to move.
    int log = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    const int copiedLog = log;
    bool emptied = false;
    if (rc == SQLITE_OK && log >= options_.emptyFrom) {
      rc = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
      emptied = rc == SQLITE_OK;
    }
    lock.lock();
    if (rc != SQLITE_OK) {
      wake_.wait_for(lock, kRetryAfter, [&] { return stopping_; });
      continue;
    }
    if (emptied) {
      copied_ = 0;
      // A commit since has told the new log's size already.
      if (logged_ >= copiedLog) logged_ = 0;
    } else {
      copied_ = copied;
    }
  }
}

}  // namespace zx::collserver
