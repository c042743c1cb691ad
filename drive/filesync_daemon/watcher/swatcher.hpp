#pragma once

// The watcher of one file under edit: it reports the file's saves in batches and tells when the
// editor program that had the file open has closed it.
//
// After init, three tasks run until the watcher's context ends:
// - a monitor turns the file-system events of the file into Update events for the debouncer;
// - the debouncer gathers them for 2 s and delivers each batch on the outgoing queue, which it
//   closes once the context has ended;
// - a probe asks the handle-listing tool every 5 s whether an editor program of the file's type
//   holds the file. Once it has seen it held, it asks every `checkFileClosedInterval` and, when
//   the file is no longer held, delivers one batch with a "File Closed" event and stops. A file
//   never seen held within 60 s gets that batch as well. A failed run of the tool while the
//   probe looks for the open file ends the probe without a batch; a failed check for closing is
//   logged and tried again at the next interval.
// Every batch maps the watched path (as given) to its event. Runs of the tool from all watchers
// of all users take turns under one lock.

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/watcher/event.hpp"

namespace zx::watcher {

using SWatcherQueue = Channel<EventsMap>;

class SWatcher {
 public:
  // `outGoingEvents` should be a hand-over queue: a batch then waits until it is taken.
  SWatcher(std::string filepath, std::string userID, std::string trace, Context ctx, std::mutex& mutexHandleExe,
           Clock::duration checkFileClosedInterval, std::shared_ptr<SWatcherQueue> outGoingEvents);
  // Ends the tasks (as the end of the context does) and waits for them.
  ~SWatcher();
  SWatcher(const SWatcher&) = delete;
  SWatcher& operator=(const SWatcher&) = delete;

  // Checks the handle-listing tool ("hash mismatch for handle.exe") and that the file's type
  // has editor programs ("cannot locate file extension %s in the hard-coded configuration"),
  // watches the file's folder and starts the tasks. Only the first call does anything.
  Status init();
  bool HasDetectedFileOpen() const;

  const std::string& Filepath() const { return filepath_; }
  const std::shared_ptr<SWatcherQueue>& OutGoingEvents() const { return outGoingEvents_; }

  struct Tasks;

 private:
  const std::string filepath_;
  const std::string userID_;
  const std::string trace_;
  Cancellable life_;  // the given context, also ended by the destructor
  std::mutex& mutexHandleExe_;
  const Clock::duration checkFileClosedInterval_;
  const std::shared_ptr<SWatcherQueue> outGoingEvents_;

  mutable std::mutex mu_;  // guards detectedFileOpened_ and tasks_
  bool detectedFileOpened_ = false;
  std::unique_ptr<Tasks> tasks_;

  friend struct Tasks;
  void setDetectedFileOpen();
};

}  // namespace zx::watcher
