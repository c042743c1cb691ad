#pragma once

// Reading server notifications: which event arrived (an unlisted number stays that number and
// is never read as CREATE), how an UPDATE is told apart, which consumers acknowledge what, the
// acknowledgement request itself, and the order a collection's syncer takes a notification in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/responses.hpp"

namespace collection {
class FSRequest;
class FSMessage_Notification;
class FSMessage_Notification_Node;
}  // namespace collection

namespace zx::collection {

// The event number as it arrived; CREATE when none was sent.
int NotificationEvent(const ::collection::FSMessage_Notification& n);
// True when the schema lists the event number.
bool IsListedEvent(int event);

// The ACK request for a handled notification: its seq and topic (an empty topic is still
// sent), no collection_id, no ack type.
void FillAck(::collection::FSRequest& request, const ::collection::FSMessage_Notification& n);

enum class Consumer {
  kSubscribeAll,    // the sync engine's loop over all the user's collections
  kMonitorUser,     // the collections monitor on the user's connection
  kMonitorGroup,    // the collections monitor on the group connection
};

// Whether the consumer acknowledges a notification of that event. (A syncer decides with
// DecideSyncer.)
bool Acknowledges(Consumer consumer, int event);

// What a collection's syncer does with a notification, in this order of tests: OVERFLOW
// resubscribes; another collection's notification and the key-topic events are only
// acknowledged; permission events refresh permissions, then acknowledge; COLLECTION_RENAME
// resubscribes; UNSHARE of the syncer's own user stops it, of another user stores seq and
// acknowledges; every other event must carry the next sequence number, else it resubscribes.
enum class SyncerAction {
  kResubscribe,                // without acknowledging
  kAcknowledge,                // nothing else
  kRefreshPermissions,         // then acknowledge; seq is neither tested nor stored
  kStop,                       // without acknowledging
  kStoreAndAcknowledge,        // store seq without a sequence test
  kApply,                      // CREATE, UPDATE, DELETE in sequence: apply, store seq, acknowledge
  kUnsupported,                // any other event in sequence: log, store seq, acknowledge
  kOutOfSequence,              // log "seqs don't match" and resubscribe without acknowledging
};
SyncerAction DecideSyncer(const ::collection::FSMessage_Notification& n, std::string_view own_collection_id,
                          std::string_view own_user_id, std::uint64_t last_seq);

// How an UPDATE changed its entry, compared with its own earlier state.
enum class UpdateKind { kMove, kRename, kFileContent, kLinkShare, kSkipped };

// UPDATE_MOVE when the parent changed (first 16 bytes), else UPDATE_RENAME when old_name
// differs as bytes, else a file's content or a link's sharing. Without old_parent_id a
// directory is skipped and a file or link refused; a directory neither moved nor renamed is
// refused.
Result<UpdateKind> ClassifyUpdate(const ::collection::FSMessage_Notification_Node& node);

// A LINK node must carry its link member, a node its listed kind.
Status CheckNode(const ::collection::FSMessage_Notification_Node& node);

// The access-control node a NODE_UNSHARE names: an error without collection_id, nothing (the
// notification is ignored) without the node's id.
Result<std::optional<ID>> UnsharedNode(const ::collection::FSMessage_Notification& n);

// A COLLECTION_RENAME is taken only with a device id of exactly 16 bytes.
Status CheckCollectionRename(const ::collection::FSMessage_Notification& n);

// The new global sync state of a GLOBAL_SYNC_CHANGE; nothing when its type is neither GLOBAL
// nor EXCEPTION_LIST (also an unlisted number).
std::optional<bool> GlobalSyncState(const ::collection::FSMessage_Notification& n);

// The entry's modification time: last_local_fs_update when set, else last_update.
std::optional<NanoTime> NodeModTime(const ::collection::FSMessage_Notification_Node& node);

// A directory node that is its own maintainer is an access-control node.
bool IsACLNodeDir(const ::collection::FSMessage_Notification_Node& node);

}  // namespace zx::collection
