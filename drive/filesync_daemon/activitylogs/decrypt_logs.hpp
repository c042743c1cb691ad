#pragma once

// Decryption of activity-log records and of the names of the entries they concern.
//
// A record's payload is sealed for the collection's log-viewer key. The entry it holds names
// its file only in sealed form: its first metadata node carries the sealed name and the
// parent directory's key wrapped for the readers. The entries of a page are named from those
// keys where possible, else from the collection's decrypted snapshot.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/activitylogs/log_entry.hpp"
#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"

namespace collection {
class FSMessage_Logs_LogEntry;
}  // namespace collection

namespace zx::csclient {
class Client;
}  // namespace zx::csclient

namespace zx::activitylogs {

inline constexpr ErrorKind ErrMissingLogViewerKey{"missing log viewer key"};
inline constexpr ErrorKind ErrorNoParentDirWrappedKey{"no parent dir key found"};
inline constexpr ErrorKind ErrorNoReadACLNode{"no read key node found"};

// The type of entries named after an ACL node.
inline constexpr std::string_view dirType = "directory";

// Opens a record with the log-viewer key of its key version and decodes the entry; the
// record's own fields override the payload's.
Result<LogEntry> DeserializeLogEntry(const collection::PermissionRoleKey& logViewerKeys,
                                     const ::collection::FSMessage_Logs_LogEntry& entry, std::string_view userID);

// Fills each entry's added data where it can; never fails. `ws` is the user's connection,
// whose user id is the acting user.
std::vector<LogEntry> AddLogMetadata(std::vector<LogEntry> entries, cmonitor::CollectionsMonitorI& cm,
                                     csclient::Client& ws);

// Names one entry from its first node.
Status addFileNamesUsingMetadata(cmonitor::CollectionsMonitorI& cm, LogEntry& entry, std::string_view userID);

struct NameFromMetadata {
  std::string Name;
  bool FromACLNode = false;  // the ACL node's own name, for an entry that concerns the node
};
// Names an entry of a protocol-2 collection with the keys of its read-key ACL node.
Result<NameFromMetadata> AddFileNamesUsingMetadataV2(const collection::CollectionI& coll, const LogEntry& entry,
                                                     std::string_view userID);

// `encryptedName` and `wrappedKey` are standard base64, as log nodes carry them.
Result<std::string> DecryptLogEntryUsingParentDirKey(std::string_view encryptedName, std::string_view wrappedKey,
                                                     std::int64_t keyVersion,
                                                     const collection::PermissionRoleKey& readerKeys,
                                                     std::string_view userID);

// Names entries from decrypted snapshots, each collection's fetched at most once per call.
void addFileNamesUsingSnapshots(csclient::Client& ws, const cmonitor::CollectionMap& collections,
                                const std::vector<LogEntry*>& entries, const collection::ID& defaultCollectionID);

}  // namespace zx::activitylogs
