#pragma once

// Activity-log retrieval for the log route: a user's (or, for an administrator, the admin
// group's) collections' log entries, decrypted, named, filtered and paged by global index,
// newest first.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/activitylogs/log_entry.hpp"
#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace collection {
class FSMessage_Logs;
}  // namespace collection

namespace zx::csclient {
class Client;
}  // namespace zx::csclient

namespace zx::activitylogs {

// A point in time with the zone offset it was given in; the server is asked in that zone.
struct LogTime {
  std::chrono::sys_time<std::chrono::nanoseconds> At;
  std::chrono::seconds Offset{0};  // east of UTC
};

// "YYYY-MM-DD hh:mm:ss.ffffff" in the time's own zone, without the zone.
std::string FormatLogTime(const LogTime& t);

struct LogSearchFilter {
  std::optional<LogTime> StartDate;  // required
  std::optional<LogTime> EndDate;    // required
  std::uint64_t FromIndex = 0;       // carried, not consulted
  std::uint64_t ToIndex = 0;         // global index paging starts below; 0: from the newest
  std::vector<std::string> Topics;   // applied only when it holds exactly one
  std::vector<std::string> Actions;  // exact
  std::vector<std::string> UserIDs;  // ignoring case
  std::vector<collection::ID> CollIds;        // carried, not consulted
  std::vector<std::int64_t> PriorityLevels;   // carried, not consulted
  bool Admin = false;  // the admin group's collections, and the filters applied
  bool NotificationsOnly = false;  // carried, not consulted
};

// A filter without both dates; the error carries status 400.
inline constexpr ErrorKind ErrLogTimeRangeRequired{"start_time and end_time are required"};

// Up to `limit` entries, newest first. Entries that cannot be decrypted count toward a page
// but are not answered. A server error ends the call with that error.
Result<LogResponse> GetIndexedLogs(csclient::Client& ws, cmonitor::CollectionsMonitorI& cm, std::uint64_t limit,
                                   const LogSearchFilter& filter);

struct UnwrappedLogs {
  std::vector<LogEntry> Entries;  // in page order
  std::uint64_t LowestGlobalIdx = 0;  // over every record of the page; 2^64-1 for none
};
// Decrypts a page against the chosen collections; records that fail are logged and left out.
UnwrappedLogs UnwrapLogs(std::string_view userID, const ::collection::FSMessage_Logs& page,
                         const cmonitor::CollectionMap& colls);

bool entryMatchesFilter(const LogEntry& entry, const LogSearchFilter& filter);

}  // namespace zx::activitylogs
