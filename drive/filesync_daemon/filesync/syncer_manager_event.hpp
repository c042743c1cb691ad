#pragma once

// The syncer manager's commands: a requester puts one record on the manager's command queue (a
// hand-over without buffer) and waits on a reply queue of its own for exactly one answer.

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/watcher/event.hpp"

namespace zx::filesync {

using collection::ID;

using syncerMangerEventName = std::string;

inline constexpr std::string_view kRenameALinkEvent = "rename a link";
inline constexpr std::string_view kLoadNewSyncerEvent = "need to load a new syncer";
inline constexpr std::string_view kReportFailuresEvent = "report failed to sync changes";
inline constexpr std::string_view kStopASyncerEvent = "delete link of a running syncer";
inline constexpr std::string_view kUnsubscribeSyncerEvent = "soft destroy syncer resources due to idling timed out";

struct syncerManagerEventResponse {
  Status Err;
};

using syncerManagerEventResponseChan = Channel<syncerManagerEventResponse>;

struct syncerManagerEvent {
  syncerMangerEventName name;
  std::any data;
  std::shared_ptr<syncerManagerEventResponseChan> responseChan;
};

using syncerManagerEventChan = Channel<syncerManagerEvent>;

struct initiateNewSyncerLoadEventData {
  Context ctx;
  ID linkerCollID;
  ID collID;
  std::string collRoot;
  std::string trace;
};

struct syncerFailuresEventData {
  watcher::EventsMap changes;
};

struct stopASyncerEventData {
  ID linkerCollID;
  std::string collRoot;
  ID collID;
  std::string trace;
};

struct unsubscribeSyncerEventData {
  ID collID;
  std::string collRoot;
  std::string trace;
};

struct renameLinkEventData {
  ID collID;
  std::string newName;
  std::string trace;
  std::uint64_t lastUpdate = 0;
};

inline constexpr ErrorKind errInvalidSyncerManagerEvent{"invalid syncer manager event"};
inline constexpr ErrorKind errInvalidLoadSyncerEventData{"invalid load new syncer event data"};
inline constexpr ErrorKind errInvalidSyncFailuresEventData{"invalid report failures event data"};
inline constexpr ErrorKind errInvalidStopASyncerEventData{"invalid stop a syncer event data"};
inline constexpr ErrorKind errOnlyDefaultCollectionHasLinks{"only default collection can contain a link"};
inline constexpr ErrorKind errMoveSharedColl{"can't move a shared collection into another shared collection"};
inline constexpr ErrorKind errStillProcessingSyncJob{"still processing a sync job"};
inline constexpr ErrorKind errSyncerStopped{"syncer is stopped"};

// Puts the command on the queue (waiting until the manager takes it) and returns the manager's
// one answer. A closed queue, or a requester's context that ends first, gives that failure. The
// reply queue holds the one answer, so that answering never blocks the manager on a requester
// that stopped waiting.
inline Status SendSyncerManagerEvent(syncerManagerEventChan& queue, std::string_view name, std::any data,
                                     const Context& ctx = Context()) {
  auto reply = std::make_shared<syncerManagerEventResponseChan>(1);
  if (auto sent = queue.send(syncerManagerEvent{std::string(name), std::move(data), reply}, ctx); !sent) return sent;
  auto answer = reply->receive(ctx);
  if (!answer) return fail(answer.error());
  return answer->Err;
}

// Gives the requester of a command its one answer.
inline void AnswerSyncerManagerEvent(const syncerManagerEvent& event, Status err) {
  if (!event.responseChan) return;
  (void)event.responseChan->send(syncerManagerEventResponse{std::move(err)});
}

}  // namespace zx::filesync
