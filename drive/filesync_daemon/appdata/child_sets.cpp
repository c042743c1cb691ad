#include "drive/filesync_daemon/appdata/child_sets.hpp"

namespace zx::appdata {
namespace {

// About 27 bytes a member: a bound on the memory of a tree with many large folders.
constexpr std::size_t kKeptBytes = 32 * 1024 * 1024;

}  // namespace

std::optional<codec::EncodedIDSet> ChildSets::Take(const ID& parent) {
  std::lock_guard lock(mu_);
  auto it = sets_.find(parent);
  if (it == sets_.end()) return std::nullopt;
  std::optional<codec::EncodedIDSet> set(std::move(it->second));
  bytes_ -= set->bytes().size();
  sets_.erase(it);
  return set;
}

Status ChildSets::Commit(const std::function<Status()>& commit, std::vector<Stored> stored) {
  // Held across the commit: the next writer may begin as soon as it lands, and must not look
  // for a set before this one is back.
  std::lock_guard lock(mu_);
  auto committed = commit();
  if (!committed) return committed;
  for (auto& [parent, set] : stored) {
    if (auto old = sets_.find(parent); old != sets_.end()) {
      bytes_ -= old->second.bytes().size();
      sets_.erase(old);
    }
    if (!set) continue;
    if (bytes_ + set->bytes().size() > kKeptBytes) {
      sets_.clear();
      bytes_ = 0;
    }
    bytes_ += set->bytes().size();
    sets_.emplace(parent, std::move(*set));
  }
  return committed;
}

}  // namespace zx::appdata
