#include "drive/filesync_daemon/appdata/child_names.hpp"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <unordered_set>

namespace zx::appdata {
namespace {

namespace bmi = boost::multi_index;

// A child's id and name, stored once and found by either: a large folder keeps one of these a
// child for as long as it is kept.
struct Named {
  ID id;
  std::string name;
};
struct ByID {};
struct ByName {};
using NamedChildren = bmi::multi_index_container<
    Named, bmi::indexed_by<bmi::hashed_unique<bmi::tag<ByID>, bmi::member<Named, ID, &Named::id>, std::hash<ID>>,
                           bmi::hashed_unique<bmi::tag<ByName>, bmi::member<Named, std::string, &Named::name>>>>;

// Smaller folders cost little to read, and are many.
constexpr std::size_t kKeptFolderMinChildren = 64;
// About 100 bytes a name: a bound on the memory the kept names take.
constexpr std::size_t kKeptNames = 1'000'000;
// Enough for the commits made while a large folder is listed, at a few hundred bytes each.
constexpr std::size_t kLoggedChanges = 4096;

}  // namespace

struct ChildNames::Folder {
  NamedChildren children;      // no two of one name
  std::uint64_t keptAt = 0;    // the generation whose children filled it
  std::uint64_t lastLeft = 0;  // the generation from which a name last left it
};

ChildNames::ChildNames() = default;
ChildNames::~ChildNames() = default;

std::uint64_t ChildNames::Generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

namespace {

// The changes less each child taken out of a folder that the same commit puts back in it: an
// upsert of a stored record does that, and it is no name leaving, for which every reader begun
// before the commit would have to read the folder's children itself.
std::vector<ChildNames::Change> withoutReturns(const std::vector<ChildNames::Change>& changes) {
  std::unordered_set<std::string> putBack;
  std::vector<ChildNames::Change> kept;
  kept.reserve(changes.size());
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    std::string key = it->parent.str() + it->child.str();
    if (it->kind == ChildNames::Change::Kind::named) putBack.insert(std::move(key));
    else if (it->kind == ChildNames::Change::Kind::left && putBack.contains(key)) continue;
    kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

}  // namespace

Status ChildNames::Commit(const std::function<Status()>& commit, const std::vector<Change>& changes) {
  // A commit that changes no name is nothing to the names: the same whether a reader's snapshot
  // has it or not.
  if (changes.empty()) return commit();
  // The names take a commit's changes before it waits for the disk, as if it were a commit made
  // after every reader begun meanwhile: such a reader is told that a name which left is not
  // known, and checks a name added in its own snapshot, whether that snapshot has the commit or
  // not. No reader waits for the disk, and a writer, which begins only once the commit before
  // it is on disk, waits only for that commit's names to be final.
  std::lock_guard order(commitMu_);
  std::uint64_t next = 0;
  {
    std::lock_guard lock(mu_);
    next = generation_ + 1;
    for (const Change& change : withoutReturns(changes)) {
      if (auto it = folders_.find(change.parent); it != folders_.end()) {
        const std::size_t before = it->second->children.size();
        if (applyTo(*it->second, change, next)) {
          kept_ = kept_ + it->second->children.size() - before;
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
  }
  auto committed = commit();
  std::lock_guard lock(mu_);
  if (committed) {
    generation_ = next;
    return committed;
  }
  // Nothing was written: the names forget what they took of it.
  while (!log_.empty() && log_.back().generation == next) log_.pop_back();
  for (const auto& change : changes) forget(change.parent);
  return committed;
}

std::optional<std::optional<ID>> ChildNames::Find(std::uint64_t generation, const ID& parent, const std::string& name) {
  std::lock_guard lock(mu_);
  auto folder = folders_.find(parent);
  if (folder == folders_.end()) return std::nullopt;
  if (folder->second->keptAt > generation || folder->second->lastLeft > generation) return std::nullopt;
  const auto& byName = folder->second->children.get<ByName>();
  auto child = byName.find(name);
  if (child == byName.end()) return std::optional<ID>();
  return std::optional<ID>(child->id);
}

void ChildNames::Keep(std::uint64_t generation, const ID& parent, const std::unordered_map<ID, std::string>& children) {
  if (children.size() < kKeptFolderMinChildren || children.size() > kKeptNames) return;
  std::lock_guard lock(mu_);
  // What changed since the listing must all be at hand.
  if (generation > generation_ || droppedFromLog_ > generation || folders_.contains(parent)) return;
  auto folder = std::make_unique<Folder>();
  folder->keptAt = generation;
  folder->children.reserve(children.size());
  for (const auto& [id, name] : children)
    if (!folder->children.insert(Named{id, name}).second) return;  // two children of one name: read each time
  for (const auto& logged : log_)
    if (logged.generation > generation && logged.change.parent == parent &&
        !applyTo(*folder, logged.change, logged.generation))
      return;
  if (kept_ + folder->children.size() > kKeptNames) {
    folders_.clear();
    kept_ = 0;
  }
  kept_ += folder->children.size();
  folders_.emplace(parent, std::move(folder));
}

bool ChildNames::applyTo(Folder& folder, const Change& change, std::uint64_t generation) {
  if (change.kind == Change::Kind::emptied) return false;
  auto& byID = folder.children.get<ByID>();
  if (auto old = byID.find(change.child); old != byID.end()) {
    if (change.kind == Change::Kind::left || old->name != change.name) folder.lastLeft = generation;
    byID.erase(old);
  }
  if (change.kind == Change::Kind::left) return true;
  return folder.children.insert(Named{change.child, change.name}).second;  // two of one name: read each time
}

void ChildNames::forget(const ID& parent) {
  auto it = folders_.find(parent);
  if (it == folders_.end()) return;
  kept_ -= it->second->children.size();
  folders_.erase(it);
}

}  // namespace zx::appdata
