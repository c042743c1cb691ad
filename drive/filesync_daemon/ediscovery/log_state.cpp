#include "drive/filesync_daemon/ediscovery/log_state.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <charconv>
#include <string>

#include "drive/filesync_daemon/ediscovery/local_files.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "platform/fs/fs.hpp"

namespace zx::ediscovery {

namespace {

// Closes on every way out; SQLite reports a failing close only as a log line.
void closeStateDB(std::unique_ptr<SQLite::Database> db, std::string_view userID) {
  try {
    db.reset();
  } catch (const std::exception& e) {
    logging::UserField(userID).WithField("err", Error(e.what())).Error("failed to close state database");
  }
}

}  // namespace

Result<std::unique_ptr<SQLite::Database>> newLogStateDB(std::string_view dbPath, std::string_view userID) {
  auto native = platform::fs::Resolve(dbPath);
  if (!native) return fail(native.error());
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(*native, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
  } catch (const std::exception& e) {
    return fail(sqlError("open log state", e));
  }
  try {
    db->exec(std::string(kLogExportStateTable));
  } catch (const std::exception& e) {
    try {
      db.reset();
    } catch (const std::exception& c) {
      logging::UserField(userID).WithField("err", Error(c.what())).Error("failed to close database");
    }
    return fail(sqlError("create log state table", e));
  }
  osutil::HideFile(dbPath, userID);
  return db;
}

Result<std::uint64_t> findLastIndex(std::string_view dbPath, const collection::ID& collID, std::string_view userID) {
  auto db = newLogStateDB(dbPath, userID);
  if (!db) return fail(db.error());
  std::string text;
  try {
    SQLite::Statement q(**db, "select idx from logExportState where collID = ?");
    q.bind(1, collID.String());
    if (q.executeStep()) text = q.getColumn(0).getString();
  } catch (const std::exception& e) {
    closeStateDB(std::move(*db), userID);
    return fail(sqlError("read log state", e));
  }
  closeStateDB(std::move(*db), userID);
  if (text.empty()) return std::uint64_t{0};
  std::uint64_t index = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (ec != std::errc{} || end != text.data() + text.size())
    return fail(Error("strconv.ParseUint: parsing \"" + text + "\": invalid syntax"));
  return index;
}

Status updateLastIndex(std::string_view dbPath, const collection::ID& collID, std::uint64_t index,
                       std::string_view userID) {
  auto db = newLogStateDB(dbPath, userID);
  if (!db) return fail(db.error());
  Status result;
  try {
    // Rolled back unless committed.
    SQLite::Transaction tx(**db);
    SQLite::Statement insert(**db, "insert or replace into logExportState (collID, idx) values(?, ?)");
    insert.bind(1, collID.String());
    insert.bind(2, std::to_string(index));
    insert.exec();
    tx.commit();
  } catch (const std::exception& e) {
    result = fail(sqlError("store log state", e));
  }
  closeStateDB(std::move(*db), userID);
  return result;
}

}  // namespace zx::ediscovery
