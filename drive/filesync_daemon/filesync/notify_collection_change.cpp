/*
 * Turns backend notifications into events on the async job pipe, whose subscribers are then woken.
 * A notification first updates the folder path cache, then is dispatched by event type: entry
 * changes gather an identity, decrypted old and new paths and sometimes rights, while grants and
 * unshares refresh the collection before they read its ACL tree. Folder names come from the cache
 * or from a fetched directory whose key is unwrapped with the reader keys. A failure anywhere on
 * the way ends that one notification and is logged once, at the top.
 */
#include "drive/filesync_daemon/filesync/notify_collection_change.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "common/rfc3339.hpp"
#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/local_name.hpp"
#include "drive/filesync_daemon/collection/notifications.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/node_paths.hpp"

namespace zx::filesync {

namespace pb = ::collection;
namespace apb = ::filesync_daemon;

namespace {

// Passed as the key version wherever the newest role or access key is wanted, instead of a
// concrete version number.
constexpr std::int64_t kLatest = -1;
// Stands in for an empty maintainer id. It is 16 bytes long, so it passes the length check in
// handleEntryEvent, while the version 2 rights lookup still refuses a zero maintainer.
const std::string kZeroID(16, '\0');

// The generated name function returns an empty string for a number the schema does not list. The
// number itself is used then, so an unlisted 99 reads "99" in the log and in the event.
std::string fsTypeName(pb::FSType type) {
  const std::string& name = pb::FSType_Name(type);
  return name.empty() ? std::to_string(static_cast<int>(type)) : name;
}

// Decrypted names become the provider's path elements, so each must be one safe folder or file
// name; the name itself stays out of the error, which reaches the logs.
Status checkPathNodes(const std::vector<std::string>& path) {
  // The first bad name rejects the whole path, whichever element it is. An empty list passes,
  // which the old path of an entry without an old parent relies on.
  for (const auto& name : path)
    if (auto ok = collection::CheckLocalName(name); !ok) return fail(ok.error().wrap("unsafe path node"));
  return {};
}

// NodeID is not copied. The events that carry these rights name the governing node in their own
// maintainer field.
apb::ACLNodeInfo toProto(const collection::ACLNodeInfo& rights) {
  apb::ACLNodeInfo out;
  out.set_reader(rights.Reader);
  out.set_writer(rights.Writer);
  out.set_viewer(rights.Viewer);
  return out;
}

// The rights an ACL node's keys give: reader and writer by their role keys of the latest
// version, viewer by the node's view-only flag.
collection::ACLNodeInfo rightsOfNode(const collection::ACLNode& node) {
  collection::ACLNodeInfo info;
  info.NodeID = node.ID.URLEncode();
  // Without keys the three flags keep their defaults and only NodeID is filled in. That is not an
  // error: the caller gets an answer for a node that exists in the tree but whose keys are not
  // held.
  if (node.Keys) {
    info.Reader = node.Keys->GetACLRoleKey(kLatest, pb::Node_ACLRole_READER).has_value();
    info.Writer = node.Keys->GetACLRoleKey(kLatest, pb::Node_ACLRole_WRITER).has_value();
    info.Viewer = node.Keys->ViewOnly;
  }
  return info;
}

std::string clientUserID(const SyncerManager& m) { return m.ws->GetUserID(); }

// One item on the pipe, its wake-up sent on the caller's task.
Status putInline(const SyncerManager& m, asyncjob::PipeItem item, std::string_view putFailure) {
  // The item goes into the queue before the wake-up is sent, so a woken subscriber finds it there.
  // When the send fails the caller gets the error, but nothing here takes the item back out of the
  // queue.
  auto& pipe = m.asyncJobGM->Pipe();
  if (auto put = pipe.Queue.Put(std::move(item)); !put) return fail(put.error().wrap(putFailure));
  return pipe.Notify.send(std::monostate{}, m.ctx);
}

// The refresh has to come before the read. A grant or unshare has just changed the ACL tree, and a
// collection read without it could still show the tree from before the change, which both callers
// base their decision on.
Result<std::shared_ptr<const collection::CollectionI>> refreshedCollection(const SyncerManager& m, const ID& collID) {
  if (auto refreshed = m.collectionsMonitor->RefreshCollection(collID); !refreshed)
    return fail(refreshed.error().wrap("failed to refresh collection"));
  auto coll = m.collectionsMonitor->Collection(collID);
  if (!coll) return fail(coll.error().wrap("failed to get collection"));
  return *coll;
}

// Builds the path from two parts, the folders above the collection and the names from the
// collection root down to the granted node, then takes the rights from the refreshed ACL tree.
// Nothing is queued until every lookup and the name check have succeeded.
Status handleNodeGrant(const SyncerManager& m, const Notification& n) {
  const ID collID = collection::ToID(n.collection_id());
  auto coll = refreshedCollection(m, collID);
  if (!coll) return fail(coll.error());
  auto collPath = getCollectionPathNodes(m, **coll);
  if (!collPath) return fail(collPath.error().wrap("failed to get collection path nodes"));
  const ID nodeID = collection::ToID(n.node_grant().node_id());
  auto fetched = FetchDirParsePathUpToCollRoot(*m.ws, **coll, nodeID);
  if (!fetched) return fail(fetched.error().wrap("failed to fetch dir and parse path"));
  std::vector<std::string> path = std::move(*collPath);
  for (const auto& node : fetched->path) path.push_back(node.Name);
  if (auto safe = checkPathNodes(path); !safe) return safe;

  // ToV2 gives a pointer into the object that coll holds, so coll must stay alive for as long as
  // v2 and the aclNode iterator are in use. A collection of another protocol version ends here
  // with an error.
  const auto* v2 = collection::ToV2(**coll);
  if (!v2) return fail("expected collection v2 for collection with no true root");
  auto aclNode = v2->ACLTree.find(nodeID);
  if (aclNode == v2->ACLTree.end()) return fail("failed to find acl node in collection acl tree");

  auto event = std::make_shared<apb::NodeGrantEvent>();
  event->set_colluuid(collID.str());
  for (auto& name : path) event->add_path_nodes(std::move(name));
  event->set_userid(clientUserID(m));
  event->set_parentuuid(aclNode->second.ParentID.str());
  // The granted node is both the entry and its own maintainer, hence the same id in both fields.
  event->set_maintaineruuid(nodeID.str());
  event->set_entryuuid(nodeID.str());
  event->set_version(n.node_grant().node_version());
  // The directory is absent only when the node id was zero, because the fetch then answers with
  // the collection name alone.
  const std::uint64_t lastUpdate = fetched->dir ? fetched->dir->last_update() : 0;
  event->set_lastlocalfsupdate(collection::TimeToRFC(lastUpdate));
  *event->mutable_aclnodeinfo() = toProto(rightsOfNode(aclNode->second));
  return putInline(m, std::move(event), "failed to put jobNotif in queue");
}

// A missing collection id is an error, but a missing node id ends the handling quietly with
// success. Otherwise the refreshed ACL tree decides whether an event is queued.
Status handleNodeUnshare(const SyncerManager& m, const Notification& n) {
  if (n.collection_id().empty()) return fail("missing collection ID in unshare notification");
  if (n.node().id().empty()) return {};
  auto coll = refreshedCollection(m, collection::ToID(n.collection_id()));
  if (!coll) return fail(coll.error());
  const auto* v2 = collection::ToV2(**coll);
  if (!v2) return fail("expected collection v2 for collection with no true root");
  // The node is still in the tree after the refresh, so the user keeps some access to it. Queuing
  // the event anyway would report as unshared a node that can still be reached.
  if (v2->ACLTree.contains(collection::ToID(n.node().id()))) {
    logging::UserField(clientUserID(m)).Info("[PERMISSION_CHANGE] not completing unshare event");
    return {};
  }
  logging::UserField(clientUserID(m)).Info("[ACLNODE_UNSHARE]: detected. queuing event");
  return queueACLNodeUnshareEvent(m, n.collection_id(), n.node().id());
}

// Created, changed, moved, renamed, deleted, locked or unlocked entries.
Status handleEntryEvent(const SyncerManager& m, logging::Entry& log, const Notification& n) {
  // log is the caller's entry, taken by reference. The fields added here therefore also appear on
  // the error that notifySkyfold logs if a later step fails.
  log = log.WithField("fstype", fsTypeName(n.node().type()));
  auto identity = getFileIdentity(m, n);
  if (!identity) return fail(identity.error());
  if (!identity->maintainerUUID.empty()) {
    // The length is checked before the conversion result is dereferenced on the next step. An id
    // of 15 or 17 bytes ends the event with an error instead.
    if (identity->maintainerUUID.size() != 16) return fail("failed to convert maintainer to UUID");
    log = log.WithField("maintainerUUID", *collection::ByteToUUID(identity->maintainerUUID));
  }
  auto ctx = getCloudEventContext(m, n, identity->collID, identity->parentID);
  if (!ctx) return fail(ctx.error());
  std::optional<collection::ACLNodeInfo> rights;
  const auto type = ctx->asyncjobEventType;
  // Rights are looked up only for a new, renamed or moved entry. For the other types the optional
  // stays empty and the queued event has no ACL node info set at all, which differs from one with
  // all flags false.
  if (type == apb::CREATE || type == apb::UPDATE_RENAME || type == apb::UPDATE_MOVE) {
    auto got = getACLNodeInfo(identity->maintainerUUID, m, n);
    if (!got) return fail(got.error().wrap("failed to get ACL node info"));
    rights = std::move(*got);
  }
  return queueCloudEventNotification(m, rights, *identity, *ctx);
}

Status dispatch(const SyncerManager& m, logging::Entry& log, const Notification& n) {
  // This test must precede the switch. There a DELETE would go to handleEntryEvent, which for a
  // link fetches the linked collection and fails if that cannot be had. Here only the linked
  // collection's id is needed.
  if (n.event() == Notification::DELETE && n.node().type() == pb::LINK) {
    log.WithField("fstype", fsTypeName(n.node().type())).Info("=== received delete link backend notification ===");
    return queueDeleteLinkNotification(m, n.node().link().linked_collection_id());
  }
  log.Info("=== ===  received backend notification === ===");
  // The generated getter answers CREATE for a number the schema does not list; such an event
  // must be skipped, not handled as a creation.
  switch (collection::NotificationEvent(n)) {
    case Notification::CREATE:
    case Notification::UPDATE:
    case Notification::DELETE:
    case Notification::LOCK_FILE:
    case Notification::UNLOCK_FILE: return handleEntryEvent(m, log, n);
    case Notification::NODE_GRANT: return handleNodeGrant(m, n);
    case Notification::NODE_UNSHARE: return handleNodeUnshare(m, n);
    default: log.Info("skipping skyfold notification for unsupported event type"); return {};
  }
}

// The names down to the folder and its key: remembered, or fetched and then remembered.
Result<FolderPathCache::Folder> parentFolder(const SyncerManager& m,
                                             const std::shared_ptr<const collection::CollectionI>& coll,
                                             const ID& parentID) {
  // The cache is asked with both the collection object and the folder id. A hit saves the
  // directory fetch, the path parsing and the key unwrapping.
  if (auto known = m.folderPaths.Find(coll, parentID)) return std::move(*known);
  auto fetched = FetchDirParsePathUpToCollRoot(*m.ws, *coll, parentID);
  if (!fetched) return fail(fetched.error());
  // The zero parent was refused by the caller, so the fetch found a directory.
  const auto& dir = *fetched->dir;
  // The key comes in two steps: the reader keys that apply to this directory are found first, then
  // the one matching the wrapped key's version opens it. constructFullPath later decrypts the
  // entry's name with the result.
  auto readerKeys = getReaderKeys(*coll, dir, *m.ws);
  if (!readerKeys) return fail(fmt::format("failed to get reader keys: {}", readerKeys.error().message()));
  auto dirKey = collection::UnwrapFSKWithKeyVersion(dir.wrapped_dir_key(), *readerKeys, m.ws->GetUserID());
  if (!dirKey) return fail(fmt::format("failed to unwrap dir key: {}", dirKey.error().message()));
  FolderPathCache::Folder folder;
  for (auto& node : fetched->path) folder.names.push_back(std::move(node.Name));
  folder.dirKey = std::move(*dirKey);
  // Reached only when names and key are both complete, so a failed fetch or unwrap leaves nothing
  // behind and the next notification for this folder tries again.
  m.folderPaths.Remember(coll, parentID, folder);
  return folder;
}

}  // namespace

// ---- the manager's operations ----

void SyncerManager::notifySkyfold(const logging::Entry& logEntry, const Notification& notification) {
  // The cache sees every notification before anything can return, including those skipped just
  // below and those whose handling fails. Moving this further down would let remembered folder
  // names outlive a change to them, and paths built for this same notification could use them.
  folderPaths.Observe(notification);
  // A directory update without an old parent would fail in toCloudEventType and be logged as an
  // error. Catching it here makes it an ordinary skip. Files and links in the same state still go
  // on to that error.
  if (notification.event() == Notification::UPDATE && notification.node().old_parent_id().empty() &&
      notification.node().type() == pb::DIR) {
    logEntry.Info("[UPDATE]: skipping. empty oldParentId for dir");
    return;
  }
  // A copy, because dispatch adds fields to it and the caller's entry is const.
  logging::Entry log = logEntry;
  if (auto done = dispatch(*this, log, notification); !done) log.WithError(done.error()).Error("");
}

// Nothing is returned, so a failed publish is known only from the log entry, where the trace ties
// it to the connection attempt.
void SyncerManager::notifyReconnect(const std::string& trace) {
  auto reconnect = std::make_shared<apb::Notification>();
  reconnect->set_type(apb::Notification::RECONNECT);
  reconnect->set_user_id(ws->GetUserID());
  // The pipe's own task sends the wake-up, so a reconnect never waits on the subscribers.
  if (auto put = asyncJobGM->Pipe().Publish(std::move(reconnect)); !put)
    logging::Entry()
        .WithField("userID", ws->GetUserID())
        .WithField("err", put.error())
        .WithField("trace", trace)
        .Error("unable to send reconnect event");
}

logging::Entry eventLogEntry(const SyncerManager& m, const Notification& n) {
  logging::Entry e = logging::UserField(clientUserID(m))
                         .WithField("eventType", collection::EnumText(pb::FSMessage_Notification_Event_descriptor(),
                                                                      collection::NotificationEvent(n)))
                         .WithField("topic", n.topic())
                         .WithField("syncerManagerVersion", m.version);
  // The rows refer to strings inside the notification and copy none of them, so they are valid
  // only while n is.
  struct IDField {
    const std::string& bytes;
    const char* field;
    const char* raw;
  };
  const IDField ids[] = {
      {n.collection_id(), "collUUID", "collectionId"},
      {n.node().id(), "nodeUUID", "nodeId"},
      {n.node().old_parent_id(), "oldParentUUID", "oldParentId"},
      {n.node().parent_id(), "parentUUID", "parentId"},
  };
  for (const auto& id : ids) {
    // An absent id adds no field, which keeps it apart from one that is present but malformed.
    if (id.bytes.empty()) continue;
    auto uuid = collection::ByteToUUID(id.bytes);
    if (uuid) {
      e = e.WithField(id.field, *uuid);
      continue;
    }
    // A malformed id gets an error entry of its own with the raw bytes. The entry being built just
    // lacks that field, and the remaining ids are still converted.
    logging::Entry()
        .WithError(uuid.error())
        .WithField(id.raw, id.bytes)
        .Error(fmt::format("failed to convert {} to UUID", id.raw));
  }
  // Shorter versions are zero-filled to 32 bytes, longer ones cut.
  if (!n.node().old_version().empty())
    e = e.WithField("oldVersion", collection::ToVersion(n.node().old_version()).String());
  if (!n.node().version().empty()) e = e.WithField("version", collection::ToVersion(n.node().version()).String());
  if (!n.node().last_local_fs_update().empty()) e = e.WithField("lastModified", n.node().last_local_fs_update());
  return e;
}

// ---- cloud events ----

Result<eventContext> getCloudEventContext(const SyncerManager& m, const Notification& n, const ID& collID,
                                          const ID& parentID) {
  const auto& node = n.node();
  eventContext ctx;
  // Both paths are built for every event type, deletes and locks included, so a folder that cannot
  // be fetched or a name that cannot be decrypted fails those events too.
  auto newPath = constructNewPathNodes(m, node.name(), collID, parentID);
  if (!newPath) return fail(newPath.error());
  ctx.parsedNewPath = std::move(*newPath);
  ctx.oldVersion = node.old_version();
  auto type = toCloudEventType(n);
  if (!type) return fail(type.error());
  ctx.asyncjobEventType = *type;
  // An event without an old parent gives a zero id here, and the old path comes back empty instead
  // of failing.
  auto oldPath = constructOldPathNodes(m, node.old_name(), collID, collection::ToID(node.old_parent_id()));
  if (!oldPath) return fail(oldPath.error().wrap_as("failed to construct old path: " + oldPath.error().message()));
  ctx.parsedOldPath = std::move(*oldPath);
  // For an unlock the lock holder stays unset even if the notification still carries lock info, so
  // subscribers do not see a holder on a file that was just released.
  if (n.event() != Notification::UNLOCK_FILE && node.has_file() && node.file().has_lock_info())
    ctx.lockByUserID = node.file().lock_info().locked_by_user_id();
  // The check comes last, when both paths hold decrypted names. A bad element in either one
  // discards the whole context, so no event is queued with it.
  if (auto safe = checkPathNodes(ctx.parsedNewPath); !safe) return fail(safe.error());
  if (auto safe = checkPathNodes(ctx.parsedOldPath); !safe) return fail(safe.error());
  return ctx;
}

Result<apb::EventType> toCloudEventType(const Notification& n) {
  const auto& node = n.node();
  switch (n.event()) {
    case Notification::CREATE: return apb::CREATE;
    case Notification::UPDATE:
      if (node.old_parent_id().empty()) return fail("OldParentID is not set properly in UPDATE notification");
      // The order of these tests picks one type when several things changed. With parent A to B
      // and name x to y the result is UPDATE_MOVE; with the same parent and name x to y it is
      // UPDATE_RENAME. Only when parent and name are both unchanged does the entry's type decide,
      // and a directory then ends in the error.
      if (collection::ToID(node.parent_id()) != collection::ToID(node.old_parent_id())) return apb::UPDATE_MOVE;
      // The names are compared in their encrypted form, as the notification carries them;
      // decryption happens only when the paths are built.
      if (node.old_name() != node.name()) return apb::UPDATE_RENAME;
      if (node.type() == pb::FILE) return apb::UPDATE_FILE;
      if (node.type() == pb::LINK) return apb::UPDATE_SHARE;
      return fail("UPDATE event type is not recognized");
    case Notification::DELETE: return apb::DELETE;
    case Notification::LOCK_FILE: return apb::LOCK_FILE;
    case Notification::UNLOCK_FILE: return apb::UNLOCK_FILE;
    default: return fail("failed to determine event type");
  }
}

Status queueCloudEventNotification(const SyncerManager& m, const std::optional<collection::ACLNodeInfo>& rights,
                                   const fileIdentityInfo& identity, const eventContext& ctx) {
  auto event = std::make_shared<apb::CloudEvent>();
  event->set_eventtype(ctx.asyncjobEventType);
  event->set_colluuid(identity.collID.str());
  event->set_parentuuid(identity.parentID.str());
  event->set_maintaineruuid(identity.maintainerUUID);
  event->set_entryuuid(identity.nodeID.str());
  event->set_fstype(fsTypeName(identity.fstype));
  event->set_version(identity.version);
  event->set_oldversion(ctx.oldVersion);
  event->set_filesize(identity.size);
  for (const auto& name : ctx.parsedNewPath) event->add_newpathnodes(name);
  for (const auto& name : ctx.parsedOldPath) event->add_oldpathnodes(name);
  event->set_lastlocalfsupdate(identity.lastModifiedTime);
  event->set_linkedcolluuid(identity.linkedCollUUID);
  event->set_linkedcollrootuuid(identity.linkedCollRootUUID);
  event->set_userid(clientUserID(m));
  event->set_status(apb::CloudEvent::COMPLETED);
  event->set_lockbyuserid(ctx.lockByUserID);
  event->set_error("");
  // Set only when rights were looked up, so a subscriber can tell missing rights from rights that
  // are all false.
  if (rights) *event->mutable_aclnodeinfo() = toProto(*rights);
  return putInline(m, std::move(event), "failed to put jobNotif in queue");
}

Status queueACLNodeUnshareEvent(const SyncerManager& m, const std::string& collID, const std::string& nodeID) {
  auto event = std::make_shared<apb::ACLNodeUnshareEvent>();
  event->set_userid(clientUserID(m));
  // Both ids go out exactly as the notification gave them; the ID type was used only for the
  // lookup in the ACL tree.
  event->set_colluuid(collID);
  event->set_nodeuuid(nodeID);
  return putInline(m, std::move(event), "failed to put unshareEvent in queue");
}

Status queueDeleteLinkNotification(const SyncerManager& m, const std::string& linkedCollID) {
  auto event = std::make_shared<apb::DeleteLinkEvent>();
  event->set_userid(clientUserID(m));
  // This is the collection the link pointed to, not the one that contained the link.
  event->set_colluuid(linkedCollID);
  return putInline(m, std::move(event), "failed to put deleteLinkEvent in queue");
}

// ---- identity ----

Result<fileIdentityInfo> getFileIdentity(const SyncerManager& m, const Notification& n) {
  const auto& node = n.node();
  fileIdentityInfo id;
  id.fstype = node.type();
  id.version = node.version();
  id.collID = collection::ToID(n.collection_id());
  id.parentID = collection::ToID(node.parent_id());
  id.nodeID = collection::ToID(node.id());
  auto modified = getLastModifiedTime(node);
  if (!modified) return fail(modified.error().wrap("failed to getLastModifiedTime"));
  id.lastModifiedTime = std::move(*modified);
  // Only files have a size; for folders and links the field keeps its default.
  if (id.fstype == pb::FILE) id.size = node.file().file_size();
  auto maintainer = maintainerIDFromEvent(node, id.fstype, m, id.collID);
  if (!maintainer) return fail(maintainer.error().wrap("failed to get maintainerID"));
  id.maintainerUUID = std::move(*maintainer);
  if (id.fstype == pb::LINK) {
    if (!node.has_link()) return fail("link field is missing in a link notification node");
    id.linkedCollUUID = node.link().linked_collection_id();
    // The event needs the root node of the linked collection, which the notification does not
    // carry. If the fetch fails, the whole link event fails with it.
    auto linked = m.ws->FetchCollection(collection::ToID(id.linkedCollUUID));
    if (!linked) return fail(linked.error().wrap("failed to fetch linked collection"));
    id.linkedCollRootUUID = (*linked)->RootNodeID().str();
  }
  return id;
}

Result<std::string> maintainerIDFromEvent(const NotificationNode& node, pb::FSType fstype, const SyncerManager& m,
                                          const ID& collID) {
  auto coll = m.collectionsMonitor->Collection(collID);
  if (!coll) return fail(coll.error().wrap("failed to get collection"));
  // The collection's root is the fallback and an id on the file or directory itself replaces it.
  // Links always get the root of the collection that holds them. The id can still be empty after
  // this, if the field is present without content.
  std::string maintainer = (*coll)->RootNodeID().str();
  if (fstype == pb::FILE && node.has_file() && node.file().has_maintainer_id())
    maintainer = node.file().maintainer_id();
  else if (fstype == pb::DIR && node.has_dir() && node.dir().has_maintainer_id())
    maintainer = node.dir().maintainer_id();
  if (maintainer.empty()) return kZeroID;
  return maintainer;
}

Result<std::string> getLastModifiedTime(const NotificationNode& node) {
  // The time sent with the entry wins and is passed on unchanged. Only without it is one made from
  // last_update, and if that is zero too, the result is an empty string and not an error.
  if (!node.last_local_fs_update().empty()) return node.last_local_fs_update();
  if (node.last_update() == 0) return std::string();
  auto parsed = rfc3339::parse(collection::TimeToRFC(node.last_update()));
  if (!parsed) return fail(parsed.error());
  // floor rounds down also for times before 1970, where a plain cast would round toward zero, so
  // the remainder is never negative. A remainder of 12300 microseconds prints as ".012300".
  const auto secs = std::chrono::floor<std::chrono::seconds>(*parsed);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*parsed - secs).count();
  // The first 19 characters are the date and time down to the seconds, "YYYY-MM-DDTHH:MM:SS".
  // Cutting there drops the zone suffix, so the result ends after the six fraction digits.
  return fmt::format("{}.{:06d}", rfc3339::format_utc(secs).substr(0, 19), micros);
}

// ---- path nodes ----

bool isDefaultCollection(const SyncerManager& m, const ID& collID) {
  return collID == m.config->GetDefaultCollection()->ID;
}

Result<std::vector<std::string>> constructNewPathNodes(const SyncerManager& m, const std::string& encryptedName,
                                                       const ID& collID, const ID& parentID) {
  // The entry is the default collection's root folder itself.
  if (parentID.IsZero() && isDefaultCollection(m, collID))
    return std::vector<std::string>{m.config->GetDefaultCollection()->RootDirInfo->Name};
  // A zero parent in any other collection is refused by constructFullPath, so only the default
  // collection can have its root folder as the entry.
  return constructFullPath(m, encryptedName, collID, parentID);
}

Result<std::vector<std::string>> constructOldPathNodes(const SyncerManager& m, const std::string& encryptedName,
                                                       const ID& collID, const ID& parentID) {
  // No old parent means there is no old path to report, as with a newly created entry. Unlike for
  // the new path, this is a normal case.
  if (parentID.IsZero()) return std::vector<std::string>{};
  return constructFullPath(m, encryptedName, collID, parentID);
}

// Joins three parts: folders above the collection, folders from its root to the parent, and the
// entry's own name. With "Home", "Work" above, "Plans", "2nd" as parent names and an entry
// "a.txt", the result is Home, Work, Plans, 2nd, a.txt.
Result<std::vector<std::string>> constructFullPath(const SyncerManager& m, const std::string& encryptedName,
                                                   const ID& collID, const ID& parentID) {
  if (parentID.IsZero()) return fail(fmt::format("parentID is empty for collection {}", collID.UUID()));
  auto coll = m.collectionsMonitor->Collection(collID);
  if (!coll) return fail(fmt::format("failed to get collection: {}", coll.error().message()));
  auto parent = parentFolder(m, *coll, parentID);
  if (!parent) return fail(parent.error());
  std::vector<std::string> path = std::move(parent->names);
  auto name = collection::DecryptFilename(parent->dirKey, encryptedName, m.ws->GetUserID());
  if (!name) return fail(fmt::format("failed to decrypt name: {}", name.error().message()));
  path.push_back(std::move(*name));
  // Nothing lies above the default collection, so its path is complete here. For other collections
  // the folders that lead to them are put in front.
  if ((*coll)->GetID() == m.config->GetDefaultCollection()->ID) return path;
  auto above = getCollectionPathNodes(m, **coll);
  if (!above) return fail(fmt::format("failed to get collection path nodes: {}", above.error().message()));
  above->insert(above->end(), std::make_move_iterator(path.begin()), std::make_move_iterator(path.end()));
  return std::move(*above);
}

Result<DirAndPath> FetchDirParsePathUpToCollRoot(csclient::CSClientI& client, const collection::CollectionI& coll,
                                                 const ID& dirID) {
  // A zero id stands for the top of the collection: the answer is its name with no directory and
  // no request is made. Callers that need the directory must rule out a zero id first, as
  // parentFolder's caller does.
  if (dirID.IsZero()) {
    collection::PathNode top;
    top.Name = coll.CollectionName();
    return DirAndPath{std::nullopt, {std::move(top)}};
  }
  DirAndPath out;
  // Only a starting value, since a Result must hold something. Each version's case overwrites it
  // before it is read, and every other way out of the switch returns.
  Result<std::vector<collection::PathNode>> parsed = fail("no path");
  switch (coll.ProtocolVersion()) {
    case 1: {
      const auto* v1 = collection::ToV1(coll);
      if (!v1) return fail(collection::ErrExpectedCollectionV1);
      // A collection without keys still sends the request, just without a key.
      auto dir = client.FetchDirWithoutEntriesV1(v1->ID, dirID, v1->Keys ? v1->Keys->ReaderKey(kLatest) : std::nullopt);
      if (!dir) return fail(dir.error());
      out.dir = std::move(*dir);
      parsed = csclient::ParsePath(out.dir->path(), *v1, false, client.GetUserID());
      break;
    }
    case 2: {
      const auto* v2 = collection::ToV2(coll);
      if (!v2) return fail(collection::ErrExpectedCollectionV2);
      auto dir =
          client.FetchDirWithoutEntriesV2(v2->GetID(), dirID, v2->Keys ? v2->Keys->AccessKey(kLatest) : std::nullopt);
      if (!dir) return fail(dir.error());
      out.dir = std::move(*dir);
      parsed = csclient::ParsePathV2WithAsyncRewrap(out.dir->path(), coll, false, client,
                                                    "filesync-fetch-dir-parse-path-up-to-coll-root");
      break;
    }
    default: return fail(collection::ErrInvalidProtocolVersion);
  }
  if (!parsed) return fail(fmt::format("failed to parse path: {}", parsed.error().message()));
  out.path = std::move(*parsed);
  return out;
}

Result<collection::PermissionRoleKey> getReaderKeys(const collection::CollectionI& coll, const pb::FSMessage_Dir& dir,
                                                    csclient::CSClientI& client) {
  switch (coll.ProtocolVersion()) {
    case 1: {
      const auto* v1 = collection::ToV1(coll);
      if (!v1) return fail(collection::ErrExpectedCollectionV1);
      // Version 1 has one set of reader keys for the whole collection, so the directory does not
      // matter here. Missing keys give an empty set, not an error.
      return v1->Keys ? v1->Keys->ReaderKeys : collection::PermissionRoleKey{};
    }
    case 2: {
      const auto* v2 = collection::ToV2(coll);
      if (!v2) return fail(collection::ErrExpectedCollectionV2);
      auto perm = getMaintainerKey(*v2, dir, client);
      if (!perm) return fail(fmt::format("failed to get maintainer key: {}", perm.error().message()));
      // The permission pointer may be null even on success, when the ACL node was found without
      // keys. The result is then an empty set, as for version 1.
      return *perm ? (*perm)->ReaderKeys : collection::PermissionRoleKey{};
    }
    default: return fail(collection::ErrInvalidProtocolVersion);
  }
}

Result<std::shared_ptr<collection::ACLPermission>> getMaintainerKey(const collection::CollectionV2& coll,
                                                                    const pb::FSMessage_Dir& dir,
                                                                    csclient::CSClientI& client) {
  const ID maintainerID = collection::ToID(dir.maintainer_id());
  const ID dirID = collection::ToID(dir.id());
  // Tries the cheapest source first. A maintainer already in the collection's ACL tree needs
  // neither a request nor any decryption, and its keys are returned even if they are null.
  if (auto it = coll.ACLTree.find(maintainerID); it != coll.ACLTree.end()) return it->second.Keys;
  if (!coll.Keys) return fail("the collection carries no keys");
  // The directory governs itself, so the message at hand already contains its ACL node and no
  // second fetch is needed.
  if (maintainerID == dirID) {
    auto node = client.DecryptACLNode(coll.GetID(), *coll.Keys, dir);
    if (!node) return fail(node.error());
    return node->Keys;
  }
  // The keys belong to another folder further up, which has to be fetched before its ACL node can
  // be decrypted with the collection's keys.
  auto maintainer = client.FetchDirWithoutEntriesV2(coll.GetID(), maintainerID, coll.Keys->AccessKey(kLatest));
  if (!maintainer) return fail(maintainer.error());
  auto node = client.DecryptACLNode(coll.GetID(), *coll.Keys, *maintainer);
  if (!node) return fail(node.error());
  return node->Keys;
}

Result<std::vector<std::string>> getCollectionPathNodes(const SyncerManager& m, const collection::CollectionI& coll) {
  const auto defaultColl = m.config->GetDefaultCollection();
  const bool noTrueRoot = coll.RootNodeID().IsZero();
  // A collection that is synced locally has its position read from its local root path, without a
  // request. Active links are fetched only when no root matches.
  for (const auto& [root, collID] : m.syncerRootPaths.Snapshot()) {
    if (collID != coll.GetID()) continue;
    // A view into the snapshot's entry, which lives as long as the loop. The pieces are copied out
    // of it into parts.
    std::string_view rest = root;
    const std::string userRoot = m.config->GetUserRoot();
    if (rest.starts_with(userRoot)) rest.remove_prefix(userRoot.size());
    std::vector<std::string> parts;
    // With user root C:\U and collection root C:\U\Work\Plans the rest is \Work\Plans, which
    // splits into "", "Work" and "Plans". Dropping the last and replacing the first leaves the
    // default root's name followed by "Work".
    for (std::size_t at = 0;;) {
      auto sep = rest.find('\\', at);
      parts.emplace_back(rest.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
      if (sep == std::string_view::npos) break;
      at = sep + 1;
    }
    parts.pop_back();  // the collection's own folder
    // When the collection root is the user root itself, the rest is empty and its single empty
    // piece was just removed. Without this return, front() would be called on an empty vector.
    if (parts.empty()) return parts;
    parts.front() = defaultColl->RootDirInfo->Name;
    // Without a true root the names below the collection do not include a folder for it, so its
    // name is added here.
    if (noTrueRoot) parts.push_back(coll.CollectionName());
    return parts;
  }
  auto links = m.ws->FetchActiveLinks(*defaultColl);
  if (!links) return fail(fmt::format("failed to fetch active links: {}", links.error().message()));
  std::vector<std::string> parts;
  // A collection with no active link is not an error; the list then holds at most the collection's
  // own name.
  if (auto link = links->find(coll.GetID().URLEncode()); link != links->end())
    for (const auto& node : link->second.Path) parts.push_back(node.Name);
  if (noTrueRoot) parts.push_back(coll.CollectionName());
  return parts;
}

// ---- rights ----

Result<collection::ACLNodeInfo> getACLNodeInfo(const std::string& maintainerUUID, const SyncerManager& m,
                                               const Notification& n) {
  const auto& node = n.node();
  switch (node.type()) {
    case pb::LINK: {
      // A link takes its rights from the root of the collection it points to. The maintainer
      // passed in belongs to the collection that holds the link and is not used here.
      auto linked = m.collectionsMonitor->Collection(collection::ToID(node.link().linked_collection_id()));
      if (!linked) return fail(linked.error().wrap("failed to fetch linked collection"));
      auto detail = collection::GetCollRootACLDetail(**linked);
      if (!detail) return fail(detail.error().wrap("failed to get linked collection root ACL"));
      return *detail;
    }
    case pb::FILE:
    case pb::DIR: {
      auto coll = m.collectionsMonitor->Collection(collection::ToID(n.collection_id()));
      if (!coll) return fail(coll.error().wrap("failed to get collection"));
      return resolveEntryACLNodeInfo(**coll, collection::ToID(node.id()), collection::ToID(maintainerUUID));
    }
    default: return fail(fmt::format("unexpected file type {} when getting ACL node info", fsTypeName(node.type())));
  }
}

// Version 1 looks the rights up by the entry itself, version 2 by the node that governs it. The
// maintainer id therefore matters only for version 2, where a zero id or one absent from the ACL
// tree is an error.
Result<collection::ACLNodeInfo> resolveEntryACLNodeInfo(const collection::CollectionI& coll, const ID& nodeID,
                                                        const ID& maintainerID) {
  switch (coll.ProtocolVersion()) {
    case 1: {
      const auto* v1 = collection::ToV1(coll);
      if (!v1) return fail(collection::ErrExpectedCollectionV1);
      return collection::GetCollV1ACLDetail(*v1, nodeID);
    }
    case 2: {
      if (maintainerID.IsZero()) return fail("maintainer ID is empty");
      const auto* v2 = collection::ToV2(coll);
      if (!v2) return fail(collection::ErrExpectedCollectionV2);
      auto it = v2->ACLTree.find(maintainerID);
      if (it == v2->ACLTree.end()) return fail(collection::ErrACLNodeNotFound);
      return rightsOfNode(it->second);
    }
    default: return fail(collection::ErrInvalidProtocolVersion);
  }
}

}  // namespace zx::filesync
