#pragma once

// The export store inside the drop folder: which entity versions of which user's collections
// are already written there, so that a repeated run of the job skips them. Two SQLite files
// with the same tables: the users' data file receives the rows; the admin file holds, beside
// them, the log-export state of the admin group's collections.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace SQLite {
class Database;
}

namespace zx::ediscovery {

inline constexpr std::string_view kJobDBName = ".zembrix-nosync.jobdb";
inline constexpr std::string_view kJobDBAdminName = ".zembrix-nosync.jobdbAdmin";

inline constexpr std::string_view kEntitiesTableStatement =
    "CREATE TABLE IF NOT EXISTS entities (id BLOB NOT NULL, version BLOB NOT NULL, collid BLOB NOT NULL, uid TEXT "
    "NOT NULL)";
inline constexpr std::string_view kUsersTableStatement =
    "CREATE TABLE IF NOT EXISTS users (uid TEXT NOT NULL PRIMARY KEY, prepared blob NOT NULL)";
// Every item's isDone looks its row up; without the index that is a scan of the whole table.
inline constexpr std::string_view kEntitiesIndexStatement =
    "CREATE INDEX IF NOT EXISTS entities_key ON entities (id, version, collid, uid)";

class exportStore {
 public:
  exportStore(std::unique_ptr<SQLite::Database> jobDB, std::unique_ptr<SQLite::Database> jobDBAdmin);
  ~exportStore();
  exportStore(const exportStore&) = delete;
  exportStore& operator=(const exportStore&) = delete;

  // Records one exported version of an entity (directory, file or message) of a user's
  // collection.
  Status markDone(const collection::ID& id, const collection::Version& ver, const collection::ID& collID,
                  std::string_view uid);
  Result<bool> isDone(const collection::ID& id, const collection::Version& ver, const collection::ID& collID,
                      std::string_view uid);
  // Closes both files; later calls fail.
  void close();

 private:
  std::unique_ptr<SQLite::Database> jobDB_;
  std::unique_ptr<SQLite::Database> jobDBAdmin_;
};

// Opens (or makes) both files in the folder with their tables.
Result<std::unique_ptr<exportStore>> newExportStore(std::string_view dropDir);
// One of the files: the admin one when `admin`.
Result<std::unique_ptr<SQLite::Database>> initiateJobDb(std::string_view dropDir, bool admin);

}  // namespace zx::ediscovery
