#include "drive/filesync_daemon/appdata/child_names.hpp"

namespace zx::appdata {
namespace {

// Smaller folders cost little to read, and are many.
constexpr std::size_t kKeptFolderMinChildren = 64;
// About 200 bytes a name: a bound on the memory the kept names take.
constexpr std::size_t kKeptNames = 1'000'000;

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
  for (const auto& change : changes) apply(change, next);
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
  if (generation != generation_ || folders_.contains(parent)) return;
  Folder folder;
  folder.keptAt = generation;
  for (const auto& [id, name] : children)
    if (!folder.byName.emplace(name, id).second) return;  // two children of one name: read each time
  folder.byID = children;
  if (kept_ + children.size() > kKeptNames) {
    folders_.clear();
    kept_ = 0;
  }
  kept_ += children.size();
  folders_.emplace(parent, std::move(folder));
}

void ChildNames::apply(const Change& change, std::uint64_t generation) {
  auto it = folders_.find(change.parent);
  if (it == folders_.end()) return;
  Folder& folder = it->second;
  if (change.kind == Change::Kind::emptied) {
    forget(change.parent);
    return;
  }
  if (auto old = folder.byID.find(change.child); old != folder.byID.end()) {
    if (change.kind == Change::Kind::left || old->second != change.name) folder.lastLeft = generation;
    folder.byName.erase(old->second);
    folder.byID.erase(old);
    --kept_;
  }
  if (change.kind == Change::Kind::left) return;
  if (!folder.byName.emplace(change.name, change.child).second) {
    forget(change.parent);  // two children of one name: read each time
    return;
  }
  folder.byID.emplace(change.child, change.name);
  ++kept_;
}

void ChildNames::forget(const ID& parent) {
  auto it = folders_.find(parent);
  if (it == folders_.end()) return;
  kept_ -= it->second.byID.size();
  folders_.erase(it);
}

}  // namespace zx::appdata
