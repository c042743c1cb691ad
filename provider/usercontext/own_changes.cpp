/*
 * Counts the live marks on each path and tests other paths against a copy of the marked ones,
 * taken under the lock.
 */
#include "provider/usercontext/own_changes.hpp"

#include <algorithm>
#include <vector>

#include "common/log/logger.hpp"
#include "provider/osutil/paths.hpp"

namespace zx::skyfold::usercontext {

OwnChangeMarks::Mark::~Mark() {
  if (marks_ == nullptr) return;
  std::lock_guard lock(marks_->mu_);
  auto it = marks_->counts_.find(path_);
  // With two marks on one path the first to end lowers the count to 1 and the path stays covered;
  // the entry goes with the last.
  if (it != marks_->counts_.end() && --it->second == 0) marks_->counts_.erase(it);
}

OwnChangeMarks::Mark OwnChangeMarks::MarkFor(std::string path) {
  std::lock_guard lock(mu_);
  ++counts_[path];
  return Mark(*this, std::move(path));
}

bool OwnChangeMarks::Covers(std::string_view path) const {
  // The comparison reads the file system: marks and their ends must not wait for it.
  std::vector<std::string> marked;
  {
    std::lock_guard lock(mu_);
    marked.reserve(counts_.size());
    for (const auto& entry : counts_) marked.push_back(entry.first);
  }
  zx::log::Entry log;
  return std::ranges::any_of(marked, [&](const std::string& m) { return osutil::IsSubPathOrEqual(m, path, log); });
}

}  // namespace zx::skyfold::usercontext
