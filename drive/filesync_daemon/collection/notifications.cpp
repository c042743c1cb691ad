/*
 * Turns a server notification into decisions without carrying them out: which event it is, whether
 * a consumer acknowledges it, what a syncer does next and how an UPDATE changed its entry. The
 * functions keep no state, so the caller supplies the last sequence number and acts on the result.
 * Enum numbers are read through RawEnumField, because the generated getter gives the default for a
 * number the schema does not list.
 */
#include "drive/filesync_daemon/collection/notifications.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/enums.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

namespace pb = ::collection;
using Event = pb::FSMessage_Notification;

int NotificationEvent(const pb::FSMessage_Notification& n) {
  return RawEnumField(n, pb::FSMessage_Notification::kEventFieldNumber).value_or(Event::CREATE);
}

bool IsListedEvent(int event) { return pb::FSMessage_Notification_Event_IsValid(event); }

// Writes only the method and the ack member; whatever else the request already holds stays.
void FillAck(pb::FSRequest& request, const pb::FSMessage_Notification& n) {
  request.set_method(pb::ACK);
  request.mutable_ack()->set_seq(n.seq());
  request.mutable_ack()->set_topic(n.topic());
}

bool Acknowledges(Consumer consumer, int event) {
  switch (consumer) {
    case Consumer::kSubscribeAll: return event != Event::OVERFLOW;
    case Consumer::kMonitorUser: return true;
    case Consumer::kMonitorGroup:
      return event == Event::PERMISSIONS || event == Event::LOG_ENTRY || event == Event::GROUP_PERMISSIONS;
  }
  return false;
}

SyncerAction DecideSyncer(const pb::FSMessage_Notification& n, std::string_view own_collection_id,
                          std::string_view own_user_id, std::uint64_t last_seq) {
  const int event = NotificationEvent(n);
  // Tested before the collection id, so an OVERFLOW that names another collection still
  // resubscribes.
  if (event == Event::OVERFLOW) return SyncerAction::kResubscribe;
  if (!SameID(n.collection_id(), own_collection_id)) return SyncerAction::kAcknowledge;
  switch (event) {
    case Event::SHARE:
    case Event::HANDLE_SHARE:
    case Event::USER_KEY:
    case Event::PERMISSIONS_LOST: return SyncerAction::kAcknowledge;
    case Event::PERMISSIONS:
    case Event::NODE_GRANT:
    case Event::NODE_UNSHARE: return SyncerAction::kRefreshPermissions;
    case Event::COLLECTION_RENAME: return SyncerAction::kResubscribe;
    case Event::UNSHARE:
      // User ids are compared in full, unlike the collection ids above, which go through SameID.
      return n.user_id() == own_user_id ? SyncerAction::kStop : SyncerAction::kStoreAndAcknowledge;
    default: break;
  }
  // With last_seq 41 only 42 passes; a repeated 41 and a jump to 43 are both out of sequence.
  if (n.seq() != last_seq + 1) return SyncerAction::kOutOfSequence;
  if (event == Event::CREATE || event == Event::UPDATE || event == Event::DELETE) return SyncerAction::kApply;
  return SyncerAction::kUnsupported;
}

namespace {

// A node without a type counts as FILE, while an unlisted number is kept so that CheckNode can
// refuse it.
int NodeType(const pb::FSMessage_Notification_Node& node) {
  return RawEnumField(node, pb::FSMessage_Notification_Node::kTypeFieldNumber).value_or(pb::FILE);
}

}  // namespace

Status CheckNode(const pb::FSMessage_Notification_Node& node) {
  const int type = NodeType(node);
  if (!pb::FSType_IsValid(type)) return fail(fmt::format("unsupported node type {}", type));
  if (type == pb::LINK && !node.has_link()) return fail("link field is missing in a link notification node");
  return {};
}

Result<UpdateKind> ClassifyUpdate(const pb::FSMessage_Notification_Node& node) {
  // Must come first: otherwise a node of an unlisted type with a new parent would pass as a move.
  if (auto st = CheckNode(node); !st) return fail(st.error());
  const int type = NodeType(node);
  if (node.old_parent_id().empty()) {
    if (type == pb::DIR) return UpdateKind::kSkipped;  // "[UPDATE]: skipping. empty oldParentId for dir"
    return fail("OldParentID is not set properly in UPDATE notification");
  }
  // The parent is compared before the name, so an entry both moved and renamed gives kMove alone.
  if (!SameID(node.old_parent_id(), node.parent_id())) return UpdateKind::kMove;
  if (node.old_name() != node.name()) return UpdateKind::kRename;
  if (type == pb::FILE) return UpdateKind::kFileContent;
  if (type == pb::LINK) return UpdateKind::kLinkShare;
  return fail("UPDATE event type is not recognized");
}

Result<std::optional<ID>> UnsharedNode(const pb::FSMessage_Notification& n) {
  if (n.collection_id().empty()) return fail("missing collection ID in unshare notification");
  // The empty optional is a success holding nothing, which the caller must tell apart from the
  // error above.
  if (!n.has_node() || n.node().id().empty()) return std::optional<ID>();
  return std::optional<ID>(ToID(n.node().id()));
}

Status CheckCollectionRename(const pb::FSMessage_Notification& n) {
  // An absent rename or device id reads as an empty string and is refused with size 0.
  const std::size_t size = n.collection_rename().last_modified_device_id().size();
  if (size != 16) return fail(fmt::format("collection rename: device id of {} bytes, expected 16", size));
  return {};
}

// A missing type counts as GLOBAL, so the sync flag is still returned.
std::optional<bool> GlobalSyncState(const pb::FSMessage_Notification& n) {
  const auto type = RawEnumField(n.global_sync_change(), pb::FSMessage_Notification_GlobalSyncChange::kTypeFieldNumber)
                        .value_or(pb::FSMessage_Notification_GlobalSyncChange_SyncType_GLOBAL);
  if (type != pb::FSMessage_Notification_GlobalSyncChange_SyncType_GLOBAL &&
      type != pb::FSMessage_Notification_GlobalSyncChange_SyncType_EXCEPTION_LIST)
    return std::nullopt;
  return n.global_sync_change().sync();
}

std::optional<NanoTime> NodeModTime(const pb::FSMessage_Notification_Node& node) {
  return EntryModTime(node.last_local_fs_update(), node.last_update(), node.last_update_msecs());
}

// has_dir is needed because dir() on a file or link node reads as an empty default message.
bool IsACLNodeDir(const pb::FSMessage_Notification_Node& node) {
  return node.has_dir() && IsACLNode(node.id(), node.dir().maintainer_id());
}

}  // namespace zx::collection
