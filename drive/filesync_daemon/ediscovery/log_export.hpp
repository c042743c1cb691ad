#pragma once

// The activity-log export of a data-drop run: each collection's log read newest first in pages
// of 1000 below the stored index, decrypted, kept for the job's users, worded, and written as
// Log.csv rows or sent as syslog lines, with the collection's resume index stored per page.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/activitylogs/log_entry.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/ediscovery/csv_rows.hpp"
#include "drive/filesync_daemon/ediscovery/siem.hpp"

namespace collection {
class FSMessage_Logs;
}  // namespace collection

namespace zx::csclient {
class ExportClient;
}  // namespace zx::csclient

namespace zx::ediscovery {

inline constexpr std::uint64_t kLogPageSize = 1000;

// Where a run's log lines go: the SIEM connection, else Log.csv.
struct logWriterPool {
  bool IsSiem = false;
  std::shared_ptr<SiemClient> sysLogWriter;
  std::shared_ptr<csvRowsWriter> CVSWriter;
};

struct logCollection {
  collection::ID collID;
  collection::PermissionKeys keys;
  bool admin = false;  // one of the organisation's admin group
  std::string dbPath;  // the state file
};

// The job's user ids, lower-cased.
using exportMemberSet = std::unordered_set<std::string>;
// Global log indexes already exported in this run.
using globalIndexSet = std::unordered_set<std::uint64_t>;

// The protocol-2 collection as each entry's user sees it, fetched at most once per page so that
// a page is named against one view of the collection (a failure is kept too).
using pageCollections = std::map<std::string, Result<std::shared_ptr<collection::CollectionV2>>>;

// Exports one collection's log until it is read to its end, the run is cancelled, or reads keep
// failing; waits between failed attempts run on the clock of `cancelled`.
void downloadLogsForCollection(const logCollection& coll, csclient::ExportClient& ec, const logWriterPool& logWriter,
                               const Context& cancelled, std::string_view startTime, std::string_view endTime,
                               const exportMemberSet& exportMembers, globalIndexSet& seenGlobalIdxSet);

// Writes one page; gives the lowest index of the page, every entry counted.
Result<std::uint64_t> ediscoveryWriteLogs(csclient::ExportClient& ec, const collection::ID& collID,
                                          const collection::PermissionKeys& ckeys, std::string_view collectionName,
                                          const ::collection::FSMessage_Logs& allLogs,
                                          const logWriterPool& lockedWriter, bool admin,
                                          const exportMemberSet& exportMembers, globalIndexSet& seenGlobalIdxSet);

// Fills the entry's added data with the name of the drive node it concerns.
Status ediscoveryAddFileNamesUsingMetadata(csclient::ExportClient& ec, const collection::PermissionKeys& ckeys,
                                           const collection::ID& collID, std::string_view collectionName,
                                           activitylogs::LogEntry& l, pageCollections& fetched);

// The Log.csv row of one sentence of an entry.
csvRow logRow(const activitylogs::LogEntry& entry, const std::string& sentence);

}  // namespace zx::ediscovery
