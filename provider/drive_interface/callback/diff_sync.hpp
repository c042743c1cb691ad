#pragma once

// Existing placeholders follow the server: a listed entry that has a local placeholder is
// compared with its identity and repaired in place (renamed, its identity rewritten, or
// dehydrated so that the next open fetches the server's content), and a local item that no page
// of the listing named is removed as deleted on the server.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/uuid.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/drive_interface/callback/population.hpp"
#include "provider/drive_interface/drivetype/entry.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::callback {

using metaDataMismatch = std::string;

inline const metaDataMismatch kVersionMismatch = "version mismatch";
inline const metaDataMismatch kLastModTimeStale = "local file lastModTime is stale";
inline const metaDataMismatch kMaintainerMismatch = "maintainer uuid mismatch";
inline const metaDataMismatch kCollMismatch = "coll uuid mismatch";
inline const metaDataMismatch kParentMismatch = "parent uuid mismatch";
inline const metaDataMismatch kNameMismatch = "name mismatch";
inline const metaDataMismatch kLinkedCollMismatch = "linked coll uuid mismatch";
inline const metaDataMismatch kLinkedRootMismatch = "linked root uuid mismatch";

// The reasons found, each with its detail, in the order they were tested.
class metaDataMismatches {
 public:
  void add(const metaDataMismatch& reason, std::string detail) { items_.emplace_back(reason, std::move(detail)); }
  bool has(const metaDataMismatch& reason) const;
  void erase(const metaDataMismatch& reason);
  bool empty() const { return items_.empty(); }
  const std::vector<std::pair<metaDataMismatch, std::string>>& items() const { return items_; }
  // "reason: detail" records joined, for the log field metaDataMismatchReasons.
  std::string String() const;

 private:
  std::vector<std::pair<metaDataMismatch, std::string>> items_;
};

zx::Status diffAndSync(const zx::uuid::Bytes& serverCollUUID, const zx::uuid::Bytes& serverParentUUID,
                       const drivetype::Entry& serverEntry, const localFSInfo& localInfo,
                       usercontext::UserContext& userContext, const zx::log::Entry& logEntry);
// The comparison alone. A server entry without a modification date is never stale: its version
// decides.
metaDataMismatches diffMetaData(const zx::uuid::Bytes& collUUIDForEntries, const zx::uuid::Bytes& parentUUIDForEntries,
                                std::chrono::system_clock::time_point serverLastModTime,
                                const drivetype::Entry& serverEntry, const cldapi::EntryInfoRequest& entryInfo,
                                const std::string& localFullPath);
zx::Status syncAPlaceholder(metaDataMismatches metaDataMismatch, const zx::uuid::Bytes& collUUID,
                            const zx::uuid::Bytes& parentUUID, const std::string& localFullPath,
                            const drivetype::Entry& serverEntry, const cldapi::EntryInfoRequest& localEntryInfo,
                            std::chrono::system_clock::time_point serverLastModTime,
                            const cldapi::PlaceholderStandardInfo& standardInfo, usercontext::UserContext& userContext,
                            const zx::log::Entry& logEntry);
zx::Status renameAndMarkInSync(const std::string& localFullPath, const std::string& newFullPath,
                               const std::string& fsType, usercontext::UserContext& userContext,
                               const zx::log::Entry& logEntry);
zx::Status diffServerLinkNode(const std::string& localPath, const drivetype::Entry& serverEntry,
                              const cldapi::EntryInfoRequest& entryInfo, usercontext::UserContext& userContext,
                              const zx::log::Entry& logEntry);
// Items being edited under the cloud lock stay until a later listing.
zx::Status handleDeletedPlaceholder(const std::string& localPath, const cldapi::EntryInfoRequest& localEntryInfo,
                                    usercontext::UserContext& userContext, const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::callback
