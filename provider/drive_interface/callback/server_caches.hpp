#pragma once

// The icon-state caches and the link map refreshed from the server's entries: every page of a
// listing marks the listed folder and its children shared, locked, read-only or view-only as the
// server sees them, and records which local folder shows each linked collection.

#include <concepts>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/drive_interface/drivetype/entry.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::callback {

// All four texts empty: nobody holds the file's lock.
bool lockInfoEmpty(const drivetype::LockInfo& lock);

// The view of an access record that the permission marks need.
template <class T>
concept ACLNodeInfoI = requires(const T& acl) {
  { acl.GetReader() } -> std::convertible_to<bool>;
  { acl.GetViewer() } -> std::convertible_to<bool>;
  { acl.GetWriter() } -> std::convertible_to<bool>;
};

void updateIconPermCacheFromFlags(const std::string& entryPath, bool reader, bool viewer, bool writer,
                                  usercontext::UserContext& userContext, const zx::log::Entry& logEntry);

// The read-only and view-only marks of one path from an access record.
template <ACLNodeInfoI ACL>
void UpdateIconPermCache(const std::string& entryPath, const ACL& aclNodeInfo, usercontext::UserContext& userContext,
                         const zx::log::Entry& logEntry) {
  updateIconPermCacheFromFlags(entryPath, aclNodeInfo.GetReader(), aclNodeInfo.GetViewer(), aclNodeInfo.GetWriter(),
                               userContext, logEntry);
}

struct browseResult;

// One page of `folderPath`'s listing, skipped names already removed.
void storeCollUUIDToRootAndUpdateIconCaches(const browseResult& serverSlice, const std::string& folderPath,
                                            usercontext::UserContext& userContext, std::string_view logPrefix,
                                            const zx::log::Entry& logEntry);
zx::Status storeCollUUIDToRootAndUpdateIconCache(const drivetype::Entry& entry, const std::string& folderPath,
                                                 usercontext::UserContext& userContext, bool inDefaultColl,
                                                 const zx::log::Entry& logEntry);
// The shell is told only when the mark changed.
void updateLockInfoForFileEntry(const drivetype::Entry& entry, const std::string& entryPath,
                                usercontext::UserContext& userContext, const zx::log::Entry& logEntry);
void updateIconPermCacheForLinkNode(const drivetype::Entry& entry, const std::string& entryPath,
                                    usercontext::UserContext& userContext, const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::callback
