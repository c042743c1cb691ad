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
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/asyncjob/job.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::asyncjob {

// The key of a kind whose jobs are one per node: "b64url(a)*b64url(b)", 49 characters.
std::string idPairKey(const collection::ID& a, const collection::ID& b);
// The two ids of such a key: "corrupted key: " and the key unless it has exactly two parts; a
// part that is no id gives the id decoder's error.
Result<std::pair<collection::ID, collection::ID>> parseIDPairKey(std::string_view key);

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
  // Puts `previous` back under the key while it still holds `job` (undoing a Store); with no
  // `previous`, removes the key only while it holds `job`.
  void Restore(const JobKey& key, const AsyncJobI* job, JobPtr previous);
  // A copy of the entries, for walking while jobs come and go.
  std::vector<std::pair<JobKey, JobPtr>> Snapshot() const;
  std::size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::map<JobKey, JobPtr> jobs_;
};

}  // namespace zx::asyncjob
