#pragma once

// Hydrations of one user's files: the job record, the queue of out-of-band hydrations (pinned
// files filled without a read) waiting for a slot, and the snapshot lines the diagnostics pages
// show of that queue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/concurrent_map.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/cldapi/requests.hpp"
#include "provider/usercontext/fetch_jobs.hpp"

namespace zx::skyfold::usercontext {

struct HydrateJob {
  std::string RequestID;
  std::string FullPath;
  cldapi::EntryInfoRequest EntryInfo;
  bool OutOfBand = false;
  std::int64_t RequiredLength = 0;
  cldapi::CbKeys CbKeys;
  // Marks the cancel of this job being handled, so that its dehydration runs once at a time.
  std::atomic<bool> CancelInProgress{false};
  zx::log::Entry LogEntry;
  std::string Trace;
  // Ending it stops the transfer.
  zx::Context Ctx;
  CancelCauseFn CancelFunc;
  // Ends once the job has streamed and its path is free for another hydration: what a request
  // for the same path that came meanwhile waits for.
  zx::Cancellable Streamed = zx::with_cancel(zx::Context());

  // {"RequestID","FullPath","RequiredLength","OutOfBand","Trace"}.
  zx::Result<std::string> MarshalJSON() const;
};

// A job whose context is a child of `parent`; the caller fills in the rest.
std::shared_ptr<HydrateJob> NewHydrateJob(const zx::Context& parent);

struct HydrateQueuedSnapshotItem {
  std::string FullPath;
  std::string RequestID;
  std::int64_t RequiredLength = 0;
  bool OutOfBand = false;
  std::string Trace;
};

// At most one queued job per path. Removal goes through load-and-delete, so of the tasks that
// take or cancel one job exactly one gets it.
class HydrateOutOfBandTracker {
 public:
  explicit HydrateOutOfBandTracker(zx::log::Entry logEntry) : logEntry_(std::move(logEntry)) {}

  // Replaces any job of the path, cancelling the one it replaces.
  void Put(const std::string& path, std::shared_ptr<HydrateJob> job);
  // None when no job of the path is queued.
  std::shared_ptr<HydrateJob> Get(const std::string& path) const;
  std::size_t Len() const;
  // Sorted by path.
  std::vector<HydrateQueuedSnapshotItem> SnapshotItems() const;
  // Takes the path's job out and cancels it.
  std::shared_ptr<HydrateJob> Remove(const std::string& path);
  // Takes one job out, its context left running for the caller to run it; none when empty.
  std::shared_ptr<HydrateJob> Pop();
  // Takes out and cancels every job at or below the base.
  void RemoveUnder(const std::string& base);

 private:
  zx::ConcurrentMap<std::string, std::shared_ptr<HydrateJob>> items_;
  zx::log::Entry logEntry_;
};

}  // namespace zx::skyfold::usercontext
