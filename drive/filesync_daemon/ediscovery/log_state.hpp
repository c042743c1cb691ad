#pragma once

// Where each collection's activity-log export resumes: one row per collection in the export
// store's file, holding the index below which the next page is read.

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace SQLite {
class Database;
}

namespace zx::ediscovery {

inline constexpr std::string_view kLogExportStateTable =
    "CREATE TABLE IF NOT EXISTS logExportState (idx BLOB NOT NULL, collID TEXT NOT NULL, PRIMARY KEY(collID))";

// Opens the file with its state table made; userID only decides who the hidden file belongs to.
Result<std::unique_ptr<SQLite::Database>> newLogStateDB(std::string_view dbPath, std::string_view userID);
// The stored index of the collection; 0 when none is stored (read from the newest entry).
Result<std::uint64_t> findLastIndex(std::string_view dbPath, const collection::ID& collID, std::string_view userID);
Status updateLastIndex(std::string_view dbPath, const collection::ID& collID, std::uint64_t index,
                       std::string_view userID);

}  // namespace zx::ediscovery
