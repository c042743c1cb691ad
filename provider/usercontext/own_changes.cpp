#include "provider/usercontext/own_changes.hpp"

#include "common/log/logger.hpp"
#include "provider/osutil/paths.hpp"

namespace zx::skyfold::usercontext {

OwnChangeMarks::Mark::~Mark() {
  if (marks_ == nullptr) return;
  std::lock_guard lock(marks_->mu_);
  auto it = marks_->counts_.find(path_);
  if (it != marks_->counts_.end() && --it->second == 0) marks_->counts_.erase(it);
}

OwnChangeMarks::Mark OwnChangeMarks::MarkFor(std::string path) {
  std::lock_guard lock(mu_);
  ++counts_[path];
  return Mark(*this, std::move(path));
}

bool OwnChangeMarks::Covers(std::string_view path) const {
  std::lock_guard lock(mu_);
  for (const auto& [marked, count] : counts_) {
    zx::log::Entry log;
    if (osutil::IsSubPathOrEqual(marked, path, log)) return true;
  }
  return false;
}

}  // namespace zx::skyfold::usercontext
