#include "drive/filesync_daemon/appdata/child_names.hpp"

namespace zx::appdata {
namespace {

// Smaller folders cost little to read, and are many.
constexpr std::size_t kKeptFolderMinChildren = 64;
// About 200 bytes a name: a bound on the memory the kept names take.
constexpr std::size_t kKeptNames = 1'000'000;
// Enough for the commits made while a large folder is listed, at a few hundred bytes each.
constexpr std::size_t kLoggedChanges = 4096;

}  // namespace

std::uint64_t ChildNames::Generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

Status ChildNames::Commit(const std::function<Status()>& commit, const std::vector<Change>& changes) {
  std::lock_guard lock(mu_);
  auto committed = commit();
  if (!committed || changes.empty()) return committed;
  const std::uint64_t next = generation_ + 1;
  for (const auto& change : changes) {
    if (auto it = folders_.find(change.parent); it != folders_.end()) {
      const std::size_t before = it->second.byID.size();
      if (applyTo(it->second, change, next)) {
        kept_ = kept_ + it->second.byID.size() - before;
      } else {
        kept_ -= before;
        folders_.erase(it);
      }
    }
    log_.push_back({next, change});
  }
  while (log_.size() > kLoggedChanges) {
    droppedFromLog_ = log_.front().generation;
    log_.pop_front();
  }
  generation_ = next;
  return committed;
}

std::optional<std::optional<ID>> ChildNames::Find(std::uint64_t generation, const ID& parent, const std::string& name) {
  std::lock_guard lock(mu_);
  auto folder = folders_.find(parent);
  if (folder == folders_.end()) return std::nullopt;
  if (folder->second.keptAt > generation || folder->second.lastLeft > generation) return std::nullopt;
  auto child = folder->second.byName.find(name);
  if (child == folder->second.byName.end()) return std::optional<ID>();
  return std::optional<ID>(child->second);
}

void ChildNames::Keep(std::uint64_t generation, const ID& parent, const std::unordered_map<ID, std::string>& children) {
  if (children.size() < kKeptFolderMinChildren || children.size() > kKeptNames) return;
  std::lock_guard lock(mu_);
  // What changed since the listing must all be at hand.
  if (generation > generation_ || droppedFromLog_ > generation || folders_.contains(parent)) return;
  Folder folder;
  folder.keptAt = generation;
  for (const auto& [id, name] : children)
    if (!folder.byName.emplace(name, id).second) return;  // two children of one name: read each time
  folder.byID = children;
  for (const auto& logged : log_)
    if (logged.generation > generation && logged.change.parent == parent && !applyTo(folder, logged.change, logged.generation))
      return;
  if (kept_ + folder.byID.size() > kKeptNames) {
    folders_.clear();
    kept_ = 0;
  }
  kept_ += folder.byID.size();
  folders_.emplace(parent, std::move(folder));
}

bool ChildNames::applyTo(Folder& folder, const Change& change, std::uint64_t generation) {
  if (change.kind == Change::Kind::emptied) return false;
  if (auto old = folder.byID.find(change.child); old != folder.byID.end()) {
    if (change.kind == Change::Kind::left || old->second != change.name) folder.lastLeft = generation;
    folder.byName.erase(old->second);
    folder.byID.erase(old);
  }
  if (change.kind == Change::Kind::left) return true;
  if (!folder.byName.emplace(change.name, change.child).second) return false;  // two of one name: read each time
  folder.byID.emplace(change.child, change.name);
  return true;
}

void ChildNames::forget(const ID& parent) {
  auto it = folders_.find(parent);
  if (it == folders_.end()) return;
  kept_ -= it->second.byID.size();
  folders_.erase(it);
}

}  // namespace zx::appdata
