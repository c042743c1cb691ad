#pragma once

// The single place where a user's local jobs are carried out. Jobs come from the watcher's
// batches (queued by path), from the manual-inject channel (handled as they arrive) and from the
// manual-inject queue (by urgency), each drained by a task of its own; all go through one
// dispatch, and a failed job is dropped or queued again by path after a growing wait.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "platform/fs/fs.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/cldapi/placeholder_info.hpp"
#include "provider/drive_interface/drivehttp/requests.hpp"
#include "provider/drive_interface/local_changes_handler/pin.hpp"
#include "provider/drive_interface/watcher/watcher.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::local_changes_handler {

// A saved file that is to be sent as an update but is not one the server knows yet: it is
// announced as a new item instead.
inline constexpr ErrorKind kErrNotAPlaceholder{"file is not a placeholder"};
inline constexpr ErrorKind kErrNotCreatedOnServer{"file needs to be created on the server first"};

using drivehttp::LocalChangesFuncs;
using usercontext::UserContext;
using watcher::Batch;
using watcher::LocalJob;

// Runs the handler until the user's context ends: three tasks of its own and, on the calling
// task, the drain of the local-changes queue, whose failure it returns. Requeue waits run on
// `clock` (the user's context's when none is given).
Status StartLocalChangesHandler(std::shared_ptr<UserContext> userContext,
                                std::shared_ptr<Channel<Batch>> outGoingEvents, LocalChangesFuncs driveHTTPFuncs,
                                log::Entry logEntry, Clock* clock = nullptr);

// Queues the events by urgency in the manual-inject queue; nothing once the queue is disposed.
void QueueManualInjectEvents(UserContext& userContext, const std::vector<watcher::Event>& events,
                             const log::Entry& logEntry);

// The handler's entry for one job: its path, action, event ID, request ID and trace.
log::Entry jobLogEntry(const log::Entry& base, const watcher::Event& event);

class localChangesHandler {
 public:
  localChangesHandler(std::shared_ptr<UserContext> userContext, LocalChangesFuncs driveHTTPFuncs,
                      log::Entry logEntry, Clock& clock);
  ~localChangesHandler();
  localChangesHandler(const localChangesHandler&) = delete;
  localChangesHandler& operator=(const localChangesHandler&) = delete;

  void listenAndQueue(Channel<Batch>& outGoingEvents);
  Status drainLocalChangesPriorityQueue();
  void drainManualInjectChan();
  void drainManualInjectPriorityQueue();

  void handleLocalEventWithRequeue(LocalJob localEventJob);
  void requeueWithSleep(LocalJob localEventJob, const log::Entry& logEntry);
  // An Update of `path` queued at once for the local-changes queue, in the line of `cause`.
  void checkAgainAt(const std::string& path, const watcher::Event& cause);
  Status handleLocalEvent(LocalJob& localEventJob);

  // `parentEntry`, when given, is the identity of the item's folder as just read (or the error
  // of reading it), so that the folder is not opened again.
  Status handleLocalCreateEvent(const log::Entry& logEntry, const watcher::Event& event,
                                const Result<cldapi::EntryInfoRequest>* parentEntry = nullptr);
  Status handleLocalWriteEvent(const log::Entry& logEntry, const watcher::Event& event);
  Status handleSameModTimeEvent(const platform::fs::FileInfo& fileInfo, bool isPlaceholderInSync,
                                std::string_view logPrefix, const log::Entry& logEntry, const watcher::Event& event,
                                const cldapi::PlaceholderStandardInfo& standardInfo,
                                const cldapi::EntryInfoRequest& entryInfo);
  // The pin rules of a file (a folder goes to those of folders) and of a folder.
  Status processPinState(const platform::fs::FileInfo& fileInfo, const log::Entry& logEntry,
                         const watcher::Event& event, const cldapi::PlaceholderStandardInfo& standardInfo,
                         const cldapi::EntryInfoRequest& entryInfo);
  Status processPinStateDir(const log::Entry& logEntry, const watcher::Event& event,
                            const cldapi::PlaceholderStandardInfo& standardInfo,
                            const cldapi::EntryInfoRequest& entryInfo);
  // One Update event per entry that the predicate picks, queued in the manual-inject queue.
  Status injectEventForDirEntries(const std::string& path, const std::string& reason, const std::string& trace,
                                  std::string_view logPrefix, const watcher::Event& event, const log::Entry& logEntry,
                                  const PinEventPredicate& predicate);
  // `fileInfo` is the file as it stands: its time, in whole seconds, is the update's.
  Status callWriteRequest(const std::string& path, const platform::fs::FileInfo& fileInfo,
                          std::string_view logPrefix, const log::Entry& logEntry,
                          const cldapi::EntryInfoRequest& entryInfo, const watcher::Event& event);

 private:
  struct pendingRequeues {
    std::mutex mu;
    bool ended = false;  // the user's context ended: no wait starts any more
    std::uint64_t next = 0;
    std::map<std::uint64_t, Clock::Timer> timers;
  };
  static void endRequeueWaits(pendingRequeues& requeues);

  std::shared_ptr<UserContext> userContext_;
  LocalChangesFuncs driveHTTPFuncs_;
  log::Entry logEntry_;
  Clock& clock_;
  std::shared_ptr<pendingRequeues> requeues_ = std::make_shared<pendingRequeues>();
  DoneCallback onUserEnd_;
};

}  // namespace zx::skyfold::local_changes_handler
