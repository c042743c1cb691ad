#pragma once

// The local-changes queue's jobs run side by side on a few threads, one job of a top folder of
// the sync root at a time. An item and every folder above it below the sync root share their
// top folder, so the jobs of one top folder run one after another, those waiting in the queue's
// own order (a folder before what it holds, the jobs of one path oldest first, the very same job
// once), also when they were handed over in another while one of them ran. Items of different
// top folders touch different placeholders, so their jobs need no order between them.
//
// Jobs are handed over in runs under one lock, and a thread goes on with its top folder's next
// job without a hand-over to another thread, so that a burst of short jobs does not queue its
// threads on that lock and on wake-ups once per job.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "provider/drive_interface/watcher/local_job.hpp"
#include "provider/drive_interface/watcher/manual_inject_job.hpp"

namespace zx::skyfold::local_changes_handler {

class dispatchLanes {
 public:
  using Run = std::function<void(watcher::LocalJob)>;

  // `count` threads (at least one) for the items under `syncRoot`, each running jobs through `run`;
  // `waiting`, when given, counts the jobs handed over and not begun, for whoever reports the
  // queue's length (the jobs wait here rather than in the queue).
  dispatchLanes(std::string syncRoot, std::size_t count, Run run, std::atomic<int>* waiting = nullptr);
  // Lets the running jobs end and drops those not begun, as a queue's jobs are lost at the end.
  ~dispatchLanes();
  dispatchLanes(const dispatchLanes&) = delete;
  dispatchLanes& operator=(const dispatchLanes&) = delete;

  // Queues the jobs with the unfinished ones of their top folders.
  void Hand(std::vector<watcher::LocalJob> jobs);
  void Hand(watcher::LocalJob job);

  // The threads of this machine: one per processor, at least two, at most sixteen.
  static std::size_t DefaultCount();
  // What orders jobs: the same for every path below one top folder of the sync root, whatever
  // the letter case.
  std::u32string TopFolderOf(std::string_view path) const;

 private:
  void work();

  // Jobs of one top folder a thread runs in a row before it lets the other ready folders go
  // first, so that one busy folder does not hold up the rest.
  static constexpr std::size_t kRunLength = 32;

  const std::string syncRoot_;
  const Run run_;
  std::atomic<int>* const waiting_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  // The top folders with a job waiting or running, and their jobs not begun, lowest first.
  using waitingJobs = std::set<watcher::LocalJob, watcher::QueueOrder<watcher::LocalJob>>;
  std::map<std::u32string, waitingJobs> unfinished_;  // guarded by mu_
  // The top folders with a job waiting and none running, longest waiting first.
  std::deque<std::u32string> ready_;  // guarded by mu_
  std::vector<std::thread> threads_;

  void countWaiting(int change) {
    if (waiting_) *waiting_ += change;
  }
};

}  // namespace zx::skyfold::local_changes_handler
