#pragma once

// Every live job of one user, under its kind and its kind's key. Share, edit and sync-on keys
// can be the same text for one node, so the kind is part of the key: a share of a file never
// replaces the file's edit job.

#include <compare>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "drive/filesync_daemon/asyncjob/job.hpp"

namespace zx::asyncjob {

struct JobKey {
  JobType kind;
  std::string key;
  friend auto operator<=>(const JobKey&, const JobKey&) = default;
};

class JobMap {
 public:
  using JobPtr = std::shared_ptr<AsyncJobI>;

  JobPtr Get(const JobKey& key) const;
  // Puts the job under the key and returns the job it replaced, if any.
  JobPtr Store(const JobKey& key, JobPtr job);
  // Puts the job under the key unless the key holds one; false when it did.
  bool StoreIfAbsent(const JobKey& key, JobPtr job);
  // Removes the key; returns the job that was there.
  JobPtr Remove(const JobKey& key);
  // Puts `previous` back under the key while it still holds `job` (undoing a Store).
  void Restore(const JobKey& key, const AsyncJobI* job, JobPtr previous);
  // A copy of the entries, for walking while jobs come and go.
  std::vector<std::pair<JobKey, JobPtr>> Snapshot() const;
  std::size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::map<JobKey, JobPtr> jobs_;
};

}  // namespace zx::asyncjob
