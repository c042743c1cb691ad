#pragma once

// The folder watcher of a user root: local changes below the root, debounced into batches.
//
// A batch leaves `quietPeriod` (2 s) after its last event and at the latest `maxDelay` (10 s)
// after its first, with one event per path (see batch.hpp for how events of one path merge).
// Rejected names (DoNotUploadFilename) are never delivered, anywhere in a path; a rename with
// one side rejected is a Create or a Remove of the other side. Lost changes (a full notification
// queue) become one Update of the root, so that whoever handles it walks the whole root.
//
// Stop closes the output queue. A watcher started again after Stop delivers on a new output
// queue of the same capacity: take it from OutgoingEvents() after StartListeningForChanges.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/watcher/event.hpp"

namespace zx::watcher {

using OutgoingQueue = Channel<EventsMap>;
// The debouncer's inbox: the events of one read of the file system, or a batch handed back by
// InjectChanges, one hand-over each.
using DebounceQueue = Channel<std::vector<Event>>;

class IWatcher {
 public:
  virtual ~IWatcher() = default;
  // Starts watching the root and everything below it, also after Stop; an error when the root
  // cannot be watched. Starting a running watcher does nothing.
  virtual Status StartListeningForChanges() = 0;
  // Stops a running watcher and closes its output queue; nothing when it is not running.
  virtual void Stop() = 0;
  // Hands the events back to the debouncer, so that they come again in a later batch; nothing
  // when the watcher is not running. Blocks until the debouncer takes them.
  virtual void InjectChanges(const EventsMap& events) = 0;
};

struct WatcherSettings {
  Clock::duration quietPeriod = std::chrono::seconds(2);
  Clock::duration maxDelay = std::chrono::seconds(10);
  Clock* clock = &Clock::system();
};

class Watcher final : public IWatcher {
 public:
  Watcher(std::string root, std::shared_ptr<OutgoingQueue> outgoingEvents, std::shared_ptr<DebounceQueue> toDebouncer,
          std::string userID, WatcherSettings settings = {});
  ~Watcher() override;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  Status StartListeningForChanges() override;
  void Stop() override;
  void InjectChanges(const EventsMap& events) override;

  // The queue the batches of the current (or next) run go to.
  std::shared_ptr<OutgoingQueue> OutgoingEvents() const;
  const std::string& Root() const { return root_; }

  struct Run;

 private:
  const std::string root_;
  const std::shared_ptr<DebounceQueue> toDebouncer_;
  const std::string userID_;
  const WatcherSettings settings_;

  mutable std::mutex mu_;  // guards out_ and run_
  std::shared_ptr<OutgoingQueue> out_;
  std::shared_ptr<Run> run_;
};

}  // namespace zx::watcher
