#include "drive/filesync_daemon/asyncjob/job_map.hpp"

namespace zx::asyncjob {

JobMap::JobPtr JobMap::Get(const JobKey& key) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  return it == jobs_.end() ? nullptr : it->second;
}

JobMap::JobPtr JobMap::Store(const JobKey& key, JobPtr job) {
  std::lock_guard lock(mu_);
  JobPtr& slot = jobs_[key];
  return std::exchange(slot, std::move(job));
}

JobMap::JobPtr JobMap::Remove(const JobKey& key) {
  std::lock_guard lock(mu_);
  auto node = jobs_.extract(key);
  return node ? std::move(node.mapped()) : nullptr;
}

bool JobMap::StoreIfAbsent(const JobKey& key, JobPtr job) {
  std::lock_guard lock(mu_);
  return jobs_.try_emplace(key, std::move(job)).second;
}

void JobMap::Restore(const JobKey& key, const AsyncJobI* job, JobPtr previous) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end() || it->second.get() != job) return;
  if (previous) {
    it->second = std::move(previous);
  } else {
    jobs_.erase(it);
  }
}

std::vector<std::pair<JobKey, JobMap::JobPtr>> JobMap::Snapshot() const {
  std::lock_guard lock(mu_);
  return {jobs_.begin(), jobs_.end()};
}

std::size_t JobMap::Count() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace zx::asyncjob
