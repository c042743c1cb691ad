#pragma once

// The stand-in's state kept across restarts, in one SQLite file that one server holds at a time.
// Every WebSocket request that changes what the server keeps is recorded, with the time it was
// handled, in the order its effects took; a start replays the records into empty stores, which
// then hold what they held before (their handlers decide from the request and that time alone).
// The HTTP side's smaller state is one record, replaced on each change. Each write is its own
// transaction: a server that is killed keeps every request it answered.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/error.hpp"

namespace SQLite {
class Database;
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
  static Result<std::unique_ptr<StateJournal>> Open(const std::string& path);
  ~StateJournal();
  StateJournal(const StateJournal&) = delete;
  StateJournal& operator=(const StateJournal&) = delete;

  Status Append(const Record& record);
  // Every record, oldest first; the first error of `fn` ends the walk.
  Status ForEach(const std::function<Status(Record)>& fn);

  Status SaveBackendState(const std::string& state);
  // None before the first save.
  Result<std::optional<std::string>> BackendState();

 private:
  explicit StateJournal(std::unique_ptr<SQLite::Database> db);
  std::unique_ptr<SQLite::Database> db_;
};

}  // namespace zx::collserver
