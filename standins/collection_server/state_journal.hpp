#pragma once

// The stand-in's state kept across restarts, in one SQLite file that one server holds at a time.
// Every WebSocket request that changes what the server keeps is recorded, with the time it was
// handled, in the order its effects took; a start replays the records into empty stores, which
// then hold what they held before (their handlers decide from the request and that time alone).
// The HTTP side's smaller state is one record, replaced on each change. A request is answered only
// once its record is in the file, so a server that is killed keeps every request it answered; the
// records that arrive while one transaction is being written go into the next one together.
// The log of the file's commits is moved into it beside them (see wal_checkpointer.hpp).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "standins/collection_server/wal_checkpointer.hpp"

namespace SQLite {
class Database;
class Statement;
}

namespace zx::collserver {

class StateJournal {
 public:
  // A verified request as its handler saw it.
  struct Record {
    std::int64_t handledAtNs = 0;  // since the epoch
    std::string userID;
    std::string deviceID;
    std::optional<std::set<std::string>> exportUsers;
    std::string envelope;  // serialized, as verified
    std::string request;   // serialized, with an upload's block data
  };

  // Creates the file when it is missing; fails when another server holds it.
  static Result<std::unique_ptr<StateJournal>> Open(const std::string& path, CheckpointOptions checkpoints = {});
  ~StateJournal();
  StateJournal(const StateJournal&) = delete;
  StateJournal& operator=(const StateJournal&) = delete;

  // A record taken in the order of the calls, written with the others queued beside it.
  struct Batch;
  using Pending = std::shared_ptr<Batch>;
  Pending Enqueue(Record record);
  // Returns once the record is in the file (or could not be written).
  Status Wait(const Pending& pending);
  // Every record, oldest first; the first error of `fn` ends the walk.
  Status ForEach(const std::function<Status(Record)>& fn);

  Status SaveBackendState(const std::string& state);
  // None before the first save.
  Result<std::optional<std::string>> BackendState();

 private:
  explicit StateJournal(int lockFd);
  Status write(const std::vector<Record>& records);

  int lockFd_;  // keeps other servers out while it is open
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<WalCheckpointer> checkpointer_;
  // One transaction on the connection at a time: a statement of another thread would join it.
  std::mutex dbMu_;
  // Prepared once: parsing the insert cost as much as running it.
  std::unique_ptr<SQLite::Statement> insert_;
  // The records not yet taken by a writer; at most one batch is being written at a time, by the
  // first of its callers to wait.
  std::mutex queueMu_;
  std::condition_variable written_;
  Pending open_;
  bool writing_ = false;
};

}  // namespace zx::collserver
