#include "drive/filesync_daemon/ediscovery/log_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "common/backoff.hpp"
#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/activitylogs/decrypt_logs.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/export_client.hpp"
#include "drive/filesync_daemon/ediscovery/ediscovery_logs_helper.hpp"
#include "drive/filesync_daemon/ediscovery/log_state.hpp"
#include "drive/filesync_daemon/ediscovery/tables.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::ediscovery {

namespace pb = ::collection;
using activitylogs::LogEntry;
using logging::UserField;

namespace {

// A collection's failed reads (and failed writes of a page) share one back-off: 2, 4, 8, 16 and
// then 30 s, and the attempt after the eleventh wait ends the collection.
constexpr auto kFirstDelay = std::chrono::seconds(1);
constexpr auto kLongestDelay = std::chrono::seconds(30);
constexpr std::int64_t kMaxSleeps = 10;

Result<pb::FSMessage_Logs> readPage(csclient::ExportClient& ec, const logCollection& coll,
                                    const collection::PrivateKey& logViewerKey, std::string_view startTime,
                                    std::string_view endTime, std::uint64_t toIndex) {
  if (coll.admin)
    return ec.WS()->GetCollectionLogs(coll.collID, logViewerKey, std::string(startTime), std::string(endTime),
                                      kLogPageSize, toIndex, true, false);
  return ec.GetCollectionLogs(coll.collID, std::string(startTime), std::string(endTime), kLogPageSize, toIndex);
}

void setDirectoryData(LogEntry& l, std::string name) {
  auto& d = l.Metadata.AddedData;
  d.FileName = std::move(name);
  d.Path = {};
  d.IsShared = true;
  d.Type = "DIR";
}

// The entry's ids, never its names or other contents.
std::string entryIDs(const LogEntry& l) {
  std::string node = l.Metadata.Nodes.empty() ? "" : l.Metadata.Nodes[0].ID;
  return fmt::format("idx={} global_idx={} collection_id={} node_id={}", l.Idx, l.GlobalIdx, l.CollID, node);
}

Result<std::string> decryptCollectionName(const collection::PermissionKeys& ckeys, const LogEntry& l,
                                          std::string_view userID) {
  const auto* keys = ckeys.ProtocolVersion == 1   ? &ckeys.ReaderKeys
                     : ckeys.ProtocolVersion == 2 ? &ckeys.AccessKeys
                                                  : nullptr;
  if (!keys) return fail(collection::ErrInvalidProtocolVersion);
  pb::FSWrappedKey wrapped;
  wrapped.set_wrapped_key(base64::decode(l.Metadata.CollectionName.Content).value_or(std::string()));
  wrapped.set_key_version(l.Metadata.CollectionName.KeyVersion);
  return collection::UnwrapFSKWithKeyVersion(wrapped, *keys, userID);
}

}  // namespace

csvRow logRow(const LogEntry& entry, const std::string& sentence) {
  const auto& devices = entry.UserInfo.Devices;
  bool one = devices.size() == 1;
  return {entry.Topic,
          entry.UserInfo.UserID,
          sentence,
          entry.Action,
          entry.EntryTS,
          one ? devices[0].DeviceName : "",
          one ? devices[0].DeviceID : "",
          one ? devices[0].Platform : ""};
}

Status ediscoveryAddFileNamesUsingMetadata(csclient::ExportClient& ec, const collection::PermissionKeys& ckeys,
                                           const collection::ID& collID, std::string_view collectionName,
                                           LogEntry& l, pageCollections& fetched) {
  const std::string userID = ec.WS()->GetUserID();
  auto log = UserField(userID);
  const bool drive = DriveActions().contains(l.Action);
  Status v1Error;
  std::string name;
  const auto& meta = l.Metadata;
  if (meta.Version != 0 && !meta.Nodes.empty()) {
    const auto& node = meta.Nodes[0];
    const bool isLink = node.CollectionID != l.UserInfo.DefaultCollectionID;
    if (drive) {
      switch (ckeys.ProtocolVersion) {
        case 1: {
          if (!node.ParentDirKey.WrappedKey.empty()) {
            auto opened = activitylogs::DecryptLogEntryUsingParentDirKey(
                node.Name, node.ParentDirKey.WrappedKey, node.ParentDirKey.KeyVersion, ckeys.ReaderKeys, userID);
            if (opened) name = std::move(*opened);
            else v1Error = fail(opened.error());
          } else if (l.Action == "create_collection") {
            auto root = ec.GetRootDirInfo(collID, ckeys);
            if (root) name = root->Name;
            else log.WithField("err", root.error()).Warn("unable to get root dir info");
          } else {
            v1Error = fail(activitylogs::ErrorNoParentDirWrappedKey);
          }
          if (!v1Error)
            log.WithField("err", v1Error.error())
                .WithField("action", l.Action)
                .WithField("idx", l.GlobalIdx)
                .Warn("Failed to add file names using metadata v1");
          break;
        }
        case 2: {
          auto it = fetched.find(l.UserInfo.UserID);
          if (it == fetched.end())
            it = fetched.emplace(l.UserInfo.UserID, ec.FetchCollectionV2(l.UserInfo.UserID, collID, ckeys)).first;
          if (!it->second) {
            log.WithField("err", it->second.error()).Warn("Failed to fetch v2 collection");
            return fail(it->second.error());
          }
          auto opened = activitylogs::AddFileNamesUsingMetadataV2(**it->second, l, userID);
          if (!opened) {
            log.WithField("err", opened.error()).Warn("Failed to add file names using metadata v2");
            return fail(opened.error());
          }
          if (opened->FromACLNode) {
            setDirectoryData(l, std::move(opened->Name));
            return {};
          }
          name = std::move(opened->Name);
          break;
        }
        default:
          break;
      }
    }
    auto& d = l.Metadata.AddedData;
    d.FileName = name;
    d.Path = {};
    d.IsShared = isLink;
    d.Type = node.Type;
  } else if (!meta.CollectionName.Content.empty()) {
    if (drive) {
      auto opened = decryptCollectionName(ckeys, l, userID);
      if (!opened) {
        log.WithField("err", opened.error())
            .WithField("ProtocolVersion", ckeys.ProtocolVersion)
            .Warn("Failed to decrypt collection name");
        return fail(opened.error());
      }
      setDirectoryData(l, std::move(*opened));
      return {};
    }
  } else if (l.Action == "share_collection" || l.Action == "unshare_collection") {
    name = std::string(collectionName);
    setDirectoryData(l, name);
  }
  if (name.empty() && drive)
    log.WithField("logEntry", entryIDs(l))
        .WithField("collectionName", collectionName)
        .Warn("Failed to add file name for topic");
  return v1Error;
}

Result<std::uint64_t> ediscoveryWriteLogs(csclient::ExportClient& ec, const collection::ID& collID,
                                          const collection::PermissionKeys& ckeys, std::string_view collectionName,
                                          const pb::FSMessage_Logs& allLogs, const logWriterPool& lockedWriter,
                                          bool admin, const exportMemberSet& exportMembers,
                                          globalIndexSet& seenGlobalIdxSet) {
  const std::string userID = ec.WS()->GetUserID();
  auto log = UserField(userID);
  collection::PermissionRoleKey allLogViewerKeys = ckeys.LogViewerKeys;
  if (auto newest = ckeys.LogViewerKey(-1)) {
    auto history = ec.GetRoleKeyHistory(collID, pb::LOG_VIEWER, *newest);
    if (history) allLogViewerKeys = std::move(*history);
    else log.WithField("err", history.error()).Warn("Not fetching log key history");
  }

  std::uint64_t lastIndex = std::numeric_limits<std::uint64_t>::max();
  std::vector<csvRow> rows;
  std::vector<std::uint64_t> written;
  pageCollections fetched;
  for (const auto& raw : allLogs.log_entries()) {
    lastIndex = std::min(lastIndex, raw.idx());
    auto entry = activitylogs::DeserializeLogEntry(allLogViewerKeys, raw, userID);
    if (!entry) {
      log.WithField("err", entry.error()).Error("Failed to parse log");
      continue;
    }
    if (seenGlobalIdxSet.contains(entry->GlobalIdx)) continue;
    if (admin && (entry->Topic == "system" || entry->Topic == "email")) continue;
    if (!exportMembers.contains(utf8::ToLower(entry->UserInfo.UserID))) continue;
    if (DriveActions().contains(entry->Action))
      if (auto named = ediscoveryAddFileNamesUsingMetadata(ec, ckeys, collID, collectionName, *entry, fetched);
          !named)
        log.WithField("err", named.error()).Error("Failed to add file names using metadata");
    for (const auto& sentence : generateMessageForLogEntry(*entry, userID)) {
      if (lockedWriter.IsSiem) {
        if (auto sent = lockedWriter.sysLogWriter->Send(lockedWriter.sysLogWriter->DefaultFormatter(*entry, sentence) + "\n");
            !sent) {
          log.WithField("err", sent.error()).Error("Failed to send logs to nxlog");
          return fail(sent.error());
        }
      } else {
        rows.push_back(logRow(*entry, sentence));
      }
    }
    if (lockedWriter.IsSiem) seenGlobalIdxSet.insert(entry->GlobalIdx);
    else written.push_back(entry->GlobalIdx);
  }
  if (!lockedWriter.IsSiem && lockedWriter.CVSWriter) {
    if (auto st = lockedWriter.CVSWriter->writeRows(rows); !st) {
      log.WithField("err", st.error()).Error("Failed to write to csv file");
      return fail(st.error());
    }
    seenGlobalIdxSet.insert(written.begin(), written.end());
  }
  return lastIndex;
}

void downloadLogsForCollection(const logCollection& coll, csclient::ExportClient& ec, const logWriterPool& logWriter,
                               const Context& cancelled, std::string_view startTime, std::string_view endTime,
                               const exportMemberSet& exportMembers, globalIndexSet& seenGlobalIdxSet) {
  const std::string userID = ec.WS()->GetUserID();
  auto log = UserField(userID).WithField("collID", coll.collID.String());
  std::uint64_t toIndex = 0;
  if (auto stored = findLastIndex(coll.dbPath, coll.collID, userID)) toIndex = *stored;
  else log.WithField("err", stored.error()).Error("failed to get latest index");

  Backoff backoff(kFirstDelay, kLongestDelay, cancelled.clock());
  // False once the collection has used up its attempts.
  auto waitBeforeRetry = [&] {
    if (backoff.sleep_count() > kMaxSleeps) {
      log.Error("reached max attempts");
      return false;
    }
    (void)backoff.next_sleep(cancelled);  // a cancelled wait is seen at the loop's test
    return true;
  };

  while (!cancelled.done()) {
    auto logViewerKey = coll.keys.LogViewerKey(-1);
    if (!logViewerKey) {
      UserField(userID).Error(" downloadLogs |  LogViewerKey collID " + coll.collID.String() + " is nil");
      return;
    }
    auto page = readPage(ec, coll, *logViewerKey, startTime, endTime, toIndex);
    if (!page) {
      log.WithField("err", page.error()).Error("failed to fetch new logs from backend");
      if (!waitBeforeRetry()) return;
      continue;
    }
    const auto entries = static_cast<std::uint64_t>(page->log_entries_size());
    if (entries == 0) {
      log.Debug("no more logs for");
      return;
    }
    auto index = ediscoveryWriteLogs(ec, coll.collID, coll.keys, "Unavailable", *page, logWriter, coll.admin,
                                     exportMembers, seenGlobalIdxSet);
    if (!index) {
      // A broken SIEM connection or a full disk would fail the same page at once again.
      if (!waitBeforeRetry()) return;
      continue;
    }
    if (auto st = updateLastIndex(coll.dbPath, coll.collID, *index, userID); !st)
      log.WithField("err", st.error()).Errorf("insert: failed to insert state: lastIndex={}", *index);
    if (entries < kLogPageSize) {
      log.Debug("no more logs for");
      return;
    }
    // A full page that does not reach below the index it was read from would be read again
    // for ever.
    if (*index == 0 || (toIndex != 0 && *index >= toIndex)) {
      log.WithField("lastIndex", *index).Error("log page does not move below its index");
      return;
    }
    toIndex = *index;
  }
}

}  // namespace zx::ediscovery
