#pragma once

// Per user: watches the whole sync root, drops what the provider must not act on (removals,
// temporary and excluded names, items that are gone), turns the rest into Create and Update
// events, and hands them over in one batch of jobs once the sync root has been quiet for the
// debounce interval.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/log/logger.hpp"
#include "provider/dirwatch/watcher.hpp"
#include "provider/drive_interface/watcher/local_job.hpp"

namespace zx::skyfold::watcher {

using Batch = std::vector<LocalJob>;
// The debouncer's pending event of each path; walked in no particular order.
using EventsCache = std::unordered_map<std::string, Event>;
using CancelCauseFn = std::function<void(Error)>;

// What a directory event means for the provider; an error when the item could not be tested.
Result<Event> parseFSEvent(const dirwatch::Event& fsEvent, const log::Entry& logEntry);

class Watcher {
 public:
  // Ends the tasks if the user's context is still running.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  Status StartListeningForChanges(const std::string& syncRootPath);

 private:
  friend Result<std::unique_ptr<Watcher>> NewWatcher(const Context&, CancelCauseFn,
                                                     std::shared_ptr<Channel<Batch>>, std::string,
                                                     std::chrono::milliseconds, std::chrono::milliseconds,
                                                     std::chrono::milliseconds);
  Watcher() = default;
  void monitor(log::Entry logEntry);
  void debounceParsedEvent(log::Entry logEntry);
  void flushToOutGoingEvent(EventsCache& cache, const log::Entry& logEntry);

  std::unique_ptr<dirwatch::Watcher> watcher_;
  Cancellable ctx_{with_cancel(Context::background())};  // the user's, and ours to end the tasks
  CancelCauseFn cancelCauseFunc_;
  std::shared_ptr<Channel<Batch>> outGoingEvents_;
  Channel<Event> toDebouncer_{watcherDebouncerChanSize};
  std::chrono::milliseconds debouncerInterval_{};
  std::string userID_;
  std::chrono::milliseconds eventJobBackoffInitial_{};
  std::chrono::milliseconds eventJobBackoffMax_{};
  std::vector<std::thread> tasks_;
};

Result<std::unique_ptr<Watcher>> NewWatcher(const Context& ctx, CancelCauseFn cancelFunc,
                                            std::shared_ptr<Channel<Batch>> outGoingEvents, std::string userID,
                                            std::chrono::milliseconds debouceInterval,
                                            std::chrono::milliseconds eventJobBackoffInitial,
                                            std::chrono::milliseconds eventJobBackoffMax);

}  // namespace zx::skyfold::watcher
