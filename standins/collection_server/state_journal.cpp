#include "standins/collection_server/state_journal.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "standins/collection_server/wal_checkpointer.hpp"

namespace zx::collserver {
namespace {

// The layout this code writes; a file of another layout is refused, not misread.
constexpr int kLayout = 1;

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS requests (
  seq INTEGER PRIMARY KEY,
  handled_at_ns INTEGER NOT NULL,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  export_users TEXT,
  envelope BLOB NOT NULL,
  request BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS backend (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  state TEXT NOT NULL);
)";

std::string blobOf(const SQLite::Column& column) {
  return std::string(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
}

// One server at a time: the lock belongs to this open of the file beside the state file, so the
// system lets go of it however the server ends, and children do not inherit it.
Result<int> holdAlone(const std::string& path) {
  const std::string lockPath = path + "-lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("state file {}: opening {}: {}", path, lockPath, std::strerror(errno)));
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return fail(fmt::format("state file {} is in use by another server", path));
  return fail(fmt::format("state file {}: locking {}: {}", path, lockPath, std::strerror(err)));
}

int onCommit(void* checkpointer, sqlite3*, const char*, int pages) {
  static_cast<WalCheckpointer*>(checkpointer)->Logged(pages);
  return SQLITE_OK;
}

}  // namespace

StateJournal::StateJournal(int lockFd) : lockFd_(lockFd) {}

StateJournal::~StateJournal() {
  // The commits' connection closes last, moving what is left in the log into the file.
  insert_.reset();
  if (db_) sqlite3_wal_hook(db_->getHandle(), nullptr, nullptr);
  checkpointer_.reset();
  db_.reset();
  ::close(lockFd_);
}

Result<std::unique_ptr<StateJournal>> StateJournal::Open(const std::string& path, CheckpointOptions checkpoints) {
  auto lockFd = holdAlone(path);
  if (!lockFd) return fail(lockFd.error());
  std::unique_ptr<StateJournal> journal(new StateJournal(*lockFd));
  try {
    journal->db_ = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE |
                                                                SQLite::OPEN_FULLMUTEX);
    SQLite::Database& db = *journal->db_;
    // Commits wait for a restart of the log in their turn (wal_checkpointer.hpp); this is for the
    // one that meets the log locked all the same, when its turn gave up waiting.
    db.setBusyTimeout(kLogBusyWaitMs);
    db.exec("PRAGMA journal_mode = WAL");
    // Each commit reaches the file before the answer leaves; only a crash of the machine can
    // lose the newest ones, never corrupt what is there.
    db.exec("PRAGMA synchronous = NORMAL");
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    const int layout = db.execAndGet("PRAGMA user_version").getInt();
    if (layout == 0) {
      db.exec(kSchema);
      db.exec(fmt::format("PRAGMA user_version = {}", kLayout));
    } else if (layout != kLayout) {
      return fail(fmt::format("state file {} has layout {}, this server writes {}", path, layout, kLayout));
    }
    tx.commit();
  } catch (const SQLite::Exception& e) {
    return fail(fmt::format("state file {}: {}", path, e.what()));
  }
  auto checkpointer = WalCheckpointer::Start(path, std::move(checkpoints));
  if (!checkpointer) return fail(checkpointer.error());
  journal->checkpointer_ = std::move(*checkpointer);
  // Replaces the checkpoint that each commit would otherwise make itself.
  sqlite3_wal_hook(journal->db_->getHandle(), onCommit, journal->checkpointer_.get());
  return journal;
}

struct StateJournal::Batch {
  std::vector<Record> records;
  std::optional<Status> done;
};

StateJournal::Pending StateJournal::Enqueue(Record record) {
  std::lock_guard lock(queueMu_);
  if (!open_) open_ = std::make_shared<Batch>();
  open_->records.push_back(std::move(record));
  return open_;
}

Status StateJournal::Wait(const Pending& pending) {
  std::unique_lock lock(queueMu_);
  written_.wait(lock, [&] { return pending->done || !writing_; });
  if (pending->done) return *pending->done;
  // No batch is being written and this one is not done, so it is the open one: every batch
  // before it was written by the caller that closed it.
  writing_ = true;
  open_.reset();
  lock.unlock();
  Status st;
  {
    WalCheckpointer::CommitTurn turn(*checkpointer_);
    st = write(pending->records);
  }
  lock.lock();
  pending->done = st;
  writing_ = false;
  written_.notify_all();
  return st;
}

Status StateJournal::write(const std::vector<Record>& records) {
  std::lock_guard db(dbMu_);
  try {
    if (!insert_)
      insert_ = std::make_unique<SQLite::Statement>(
          *db_,
          "INSERT INTO requests (handled_at_ns, user_id, device_id, export_users, envelope, request) "
          "VALUES (?, ?, ?, ?, ?, ?)");
    SQLite::Statement& insert = *insert_;
    // Ends each use, so that no step of a failed record is left open; every field is bound anew
    // each time.
    struct Done {
      SQLite::Statement& s;
      ~Done() { s.tryReset(); }
    } done{insert};
    SQLite::Transaction tx(*db_);
    for (const Record& record : records) {
      insert.tryReset();
      insert.bind(1, static_cast<std::int64_t>(record.handledAtNs));
      insert.bind(2, record.userID);
      insert.bind(3, record.deviceID);
      if (record.exportUsers) insert.bind(4, nlohmann::json(*record.exportUsers).dump());
      else insert.bind(4);
      insert.bindNoCopy(5, record.envelope.data(), static_cast<int>(record.envelope.size()));
      insert.bindNoCopy(6, record.request.data(), static_cast<int>(record.request.size()));
      insert.exec();
    }
    insert.tryReset();
    tx.commit();
    return {};
  } catch (const SQLite::Exception& e) {
    return fail(fmt::format("recording a request: {}", e.what()));
  }
}

Status StateJournal::ForEach(const std::function<Status(Record)>& fn) {
  try {
    SQLite::Statement select(*db_,
                             "SELECT seq, handled_at_ns, user_id, device_id, export_users, envelope, request "
                             "FROM requests ORDER BY seq");
    while (select.executeStep()) {
      Record r;
      r.handledAtNs = select.getColumn(1).getInt64();
      r.userID = select.getColumn(2).getString();
      r.deviceID = select.getColumn(3).getString();
      if (!select.getColumn(4).isNull()) {
        auto users = nlohmann::json::parse(select.getColumn(4).getString(), nullptr, false);
        if (!users.is_array()) return fail(fmt::format("request {}: its export users do not parse", select.getColumn(0).getInt64()));
        r.exportUsers.emplace();
        for (const auto& u : users)
          if (u.is_string()) r.exportUsers->insert(u.get<std::string>());
      }
      r.envelope = blobOf(select.getColumn(5));
      r.request = blobOf(select.getColumn(6));
      if (auto st = fn(std::move(r)); !st) return st;
    }
    return {};
  } catch (const SQLite::Exception& e) {
    return fail(fmt::format("reading the recorded requests: {}", e.what()));
  }
}

Status StateJournal::SaveBackendState(const std::string& state) {
  WalCheckpointer::CommitTurn turn(*checkpointer_);
  std::lock_guard db(dbMu_);
  try {
    SQLite::Statement put(*db_, "INSERT OR REPLACE INTO backend (id, state) VALUES (1, ?)");
    put.bind(1, state);
    put.exec();
    return {};
  } catch (const SQLite::Exception& e) {
    return fail(fmt::format("recording the HTTP side's state: {}", e.what()));
  }
}

Result<std::optional<std::string>> StateJournal::BackendState() {
  try {
    SQLite::Statement get(*db_, "SELECT state FROM backend WHERE id = 1");
    if (!get.executeStep()) return std::optional<std::string>();
    return std::optional<std::string>(get.getColumn(0).getString());
  } catch (const SQLite::Exception& e) {
    return fail(fmt::format("reading the HTTP side's state: {}", e.what()));
  }
}

}  // namespace zx::collserver
