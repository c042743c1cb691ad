/*
 * Answers a log search by fetching pages from the server, newest first, until enough entries are
 * gathered. GetIndexedLogs picks the collections that have a log-viewer key and hands the same
 * collection map to UnwrapLogs, which finds each record's keys in it. The lowest global index of a
 * page, taken over all its records before any are dropped, becomes the bound of the next request.
 * AddLogMetadata then runs once, over the final list.
 */
#include "drive/filesync_daemon/activitylogs/logs.hpp"

#include <date/date.h>

#include <algorithm>
#include <limits>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/activitylogs/decrypt_logs.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::activitylogs {

namespace pb = ::collection;
using logging::UserField;

std::string FormatLogTime(const LogTime& t) {
  // Adding the offset moves the instant onto the zone's own clock. Flooring to microseconds is
  // what makes %S print six decimals, so 1.234567891 seconds gives 01.234567.
  auto local = std::chrono::floor<std::chrono::microseconds>(t.At + t.Offset);
  return date::format("%Y-%m-%d %H:%M:%S", local);
}

namespace {

// The collections whose logs the user may read: those with a log-viewer key.
std::vector<collection::ID> logViewerCollections(const cmonitor::CollectionMap& colls) {
  std::vector<collection::ID> out;
  for (const auto& [id, c] : colls) {
    auto keys = c ? c->GetKeys() : nullptr;
    if (keys && keys->LogViewerKey(-1)) out.push_back(id);
  }
  return out;
}

// An empty page gives the largest 64-bit value, and one record without an index is enough to give
// 0. The paging loop handles both cases apart.
std::uint64_t lowestGlobalIdx(const pb::FSMessage_Logs& page) {
  std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& record : page.log_entries()) lowest = std::min(lowest, record.global_idx());
  return lowest;
}

}  // namespace

UnwrappedLogs UnwrapLogs(std::string_view userID, const pb::FSMessage_Logs& page, const cmonitor::CollectionMap& colls) {
  UnwrappedLogs out;
  out.LowestGlobalIdx = lowestGlobalIdx(page);
  for (const auto& record : page.log_entries()) {
    auto coll = colls.find(collection::ToID(record.collection_id()));
    // Starts out as a failure, so a record with no matching collection or keys takes the same
    // log-and-skip path as one that does not decrypt.
    Result<LogEntry> entry = fail("the record's collection is not among the collections asked for");
    if (coll != colls.end() && coll->second && coll->second->GetKeys())
      entry = DeserializeLogEntry(coll->second->GetKeys()->LogViewerKeys, record, userID);
    if (!entry) {
      UserField(std::string(userID))
          .WithField("err", entry.error())
          .WithField("collID", base64::encode(record.collection_id()))
          .WithField("idx", record.idx())
          .WithField("globalIdx", record.global_idx())
          .Error("could not deserialize log entry");
      continue;
    }
    out.Entries.push_back(std::move(*entry));
  }
  return out;
}

bool entryMatchesFilter(const LogEntry& entry, const LogSearchFilter& filter) {
  // With two or more topics this test is skipped and every topic passes.
  if (filter.Topics.size() == 1 && entry.Topic != filter.Topics[0]) return false;
  if (!filter.UserIDs.empty() &&
      std::none_of(filter.UserIDs.begin(), filter.UserIDs.end(),
                   [&](const std::string& id) { return utf8::EqualIgnoringCase(id, entry.UserInfo.UserID); }))
    return false;
  if (filter.Actions.empty()) return true;
  // Compared byte for byte, unlike the user IDs: "MOVE_FILE" does not find "move_file".
  return std::find(filter.Actions.begin(), filter.Actions.end(), entry.Action) != filter.Actions.end();
}

Result<LogResponse> GetIndexedLogs(csclient::Client& ws, cmonitor::CollectionsMonitorI& cm, std::uint64_t limit,
                                   const LogSearchFilter& filter) {
  if (!filter.StartDate || !filter.EndDate) return fail(Error(ErrLogTimeRangeRequired).with_status(400));
  const std::string userID = ws.GetUserID();
  const std::string start = FormatLogTime(*filter.StartDate);
  const std::string end = FormatLogTime(*filter.EndDate);
  const cmonitor::CollectionMap colls = filter.Admin ? cm.GroupCollections() : cm.Collections();
  const std::vector<collection::ID> ids = logViewerCollections(colls);

  std::vector<LogEntry> result;
  std::uint64_t pageStart = filter.ToIndex;
  while (true) {
    // The two flags ask for descending order, on which paging depends, and for entries that are
    // not limited to notifications.
    auto page = ws.GetAllCollectionLogs(ids, start, end, limit, pageStart, true, false);
    if (!page) {
      UserField(userID).WithField("err", page.error()).Error("log fetch error");
      return fail(page.error());
    }
    // A server that ignores the bound answers a page that does not reach below it: what it
    // holds was answered already, and asking on would never end.
    const std::uint64_t lowest = lowestGlobalIdx(*page);
    // With a bound of 5, a page whose lowest index is 4 goes on and one whose lowest is 5 or more
    // stops. An empty page is let through, as its lowest is the 64-bit maximum and would look like
    // a repeat.
    if (pageStart != 0 && page->log_entries_size() > 0 && lowest >= pageStart) {
      UserField(userID)
          .WithField("pageStart", pageStart)
          .WithField("lowestGlobalIdx", lowest)
          .Warn("log page does not reach below where it started; paging stops");
      break;
    }
    for (auto& e : UnwrapLogs(userID, *page, colls).Entries)
      if (!filter.Admin || entryMatchesFilter(e, filter)) result.push_back(std::move(e));
    // The last page may overshoot, and the oldest entries are cut. A limit of 0 stops here after
    // one request.
    if (result.size() >= limit) {
      result.resize(limit);
      break;
    }
    // Counts the records received, not those kept: a full page of which nothing was kept may still
    // have older entries behind it.
    if (static_cast<std::uint64_t>(page->log_entries_size()) < limit) break;
    // Records without a global index would send the next page back to the newest entry.
    if (lowest == 0) {
      UserField(userID).Warn("log page without global indexes; paging stops");
      break;
    }
    // The bound is exclusive, so after a page of 7, 6 and 5 the next one starts at 4.
    pageStart = lowest;
  }
  return LogResponse{AddLogMetadata(std::move(result), cm, ws)};
}

}  // namespace zx::activitylogs
