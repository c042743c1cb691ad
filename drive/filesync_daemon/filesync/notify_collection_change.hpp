/*
 * Declares the steps that take one server notification to one queued event. getFileIdentity
 * gathers what the notification says about the entry, getCloudEventContext adds the event type,
 * old version, paths and lock holder, and queueCloudEventNotification joins both with optional
 * rights into a cloud event. Unshared nodes and deleted links have queue functions of their own.
 * The other functions supply the parts: path nodes, maintainer, timestamp and ACL information.
 * Failures come back as Result or Status, so a caller can stop before it queues anything.
 */
#pragma once

// Server notifications turned into the cloud-files provider's events: an entry's identity, the
// plain names of its path from the top of the sync root, and the user's rights on it. Every
// operation only reads: the notification, the collections monitor, the manager's root table
// and the server.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/acl_info.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "proto/async_job.pb.h"
#include "proto/collections.pb.h"

namespace zx::filesync {

using Notification = ::collection::FSMessage_Notification;
using NotificationNode = ::collection::FSMessage_Notification_Node;

struct fileIdentityInfo {
  ID collID;
  ID parentID;
  ID nodeID;
  // Raw id bytes, not printed hex. In a protocol-1 collection it is the root folder's id; a folder
  // granted on its own is its own maintainer.
  std::string maintainerUUID;
  // Sixteen zero bytes, not an empty string, so an entry that is no link still carries an id of
  // full length.
  std::string linkedCollUUID = std::string(16, '\0');
  std::string linkedCollRootUUID = std::string(16, '\0');
  std::string version;
  ::collection::FSType fstype = ::collection::FILE;
  std::uint64_t size = 0;
  std::string lastModifiedTime;
};

struct eventContext {
  std::string oldVersion;
  // Starts with the name of the default collection's root, so a file in folder A gives three
  // elements: root name, "A", "f.txt". A creation leaves parsedOldPath empty.
  std::vector<std::string> parsedNewPath;
  std::vector<std::string> parsedOldPath;
  ::filesync_daemon::EventType asyncjobEventType = ::filesync_daemon::UNKNOWN;
  // The holder's user id on a lock. On an unlock it stays empty, and the event still carries the
  // field as present.
  std::string lockByUserID;
};

// ---- cloud events ----

Result<eventContext> getCloudEventContext(const SyncerManager& m, const Notification& n, const ID& collID,
                                          const ID& parentID);
// An update without an old parent is an error. Otherwise a changed parent wins over a changed
// name, and the entry's type decides only when neither changed.
Result<::filesync_daemon::EventType> toCloudEventType(const Notification& n);
// With no rights given, the event's ACL info stays unset, which a receiver can tell apart from
// rights that are all false.
Status queueCloudEventNotification(const SyncerManager& m, const std::optional<collection::ACLNodeInfo>& rights,
                                   const fileIdentityInfo& identity, const eventContext& ctx);
Status queueACLNodeUnshareEvent(const SyncerManager& m, const std::string& collID, const std::string& nodeID);
Status queueDeleteLinkNotification(const SyncerManager& m, const std::string& linkedCollID);

// ---- identity, path nodes and rights ----

Result<fileIdentityInfo> getFileIdentity(const SyncerManager& m, const Notification& n);
Result<std::string> maintainerIDFromEvent(const NotificationNode& node, ::collection::FSType fstype,
                                          const SyncerManager& m, const ID& collID);
Result<std::string> getLastModifiedTime(const NotificationNode& node);
bool isDefaultCollection(const SyncerManager& m, const ID& collID);
Result<std::vector<std::string>> constructNewPathNodes(const SyncerManager& m, const std::string& encryptedName,
                                                       const ID& collID, const ID& parentID);
Result<std::vector<std::string>> constructOldPathNodes(const SyncerManager& m, const std::string& encryptedName,
                                                       const ID& collID, const ID& parentID);
Result<std::vector<std::string>> constructFullPath(const SyncerManager& m, const std::string& encryptedName,
                                                   const ID& collID, const ID& parentID);

// The directory (none for the zero id, which stands for the collection itself) and the path
// nodes from the collection's root down to it, names decrypted.
struct DirAndPath {
  std::optional<::collection::FSMessage_Dir> dir;
  std::vector<collection::PathNode> path;
};
// For a grantee the path ends at the highest folder open to them: with only "Plans" granted, it
// holds that one node.
Result<DirAndPath> FetchDirParsePathUpToCollRoot(csclient::CSClientI& client, const collection::CollectionI& coll,
                                                 const ID& dirID);

Result<collection::PermissionRoleKey> getReaderKeys(const collection::CollectionI& coll,
                                                    const ::collection::FSMessage_Dir& dir,
                                                    csclient::CSClientI& client);
Result<std::shared_ptr<collection::ACLPermission>> getMaintainerKey(const collection::CollectionV2& coll,
                                                                    const ::collection::FSMessage_Dir& dir,
                                                                    csclient::CSClientI& client);
Result<std::vector<std::string>> getCollectionPathNodes(const SyncerManager& m, const collection::CollectionI& coll);
Result<collection::ACLNodeInfo> getACLNodeInfo(const std::string& maintainerUUID, const SyncerManager& m,
                                               const Notification& n);
Result<collection::ACLNodeInfo> resolveEntryACLNodeInfo(const collection::CollectionI& coll, const ID& nodeID,
                                                        const ID& maintainerID);

}  // namespace zx::filesync
