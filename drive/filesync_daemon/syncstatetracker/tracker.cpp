// Reports of sync states: the tree of entries with its counters kept up the ancestors.

#include <fmt/format.h>

#include <mutex>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "drive/filesync_daemon/syncstatetracker/tree_node.hpp"
#include "drive/filesync_daemon/util/controller.hpp"
#include "platform/fs/paths.hpp"

namespace zx::syncstatetracker {
namespace pfs = platform::fs;

namespace {

// Adds to the counters of every ancestor of the entry, up to the root.
void AddToAncestors(TreeNode* from, std::int64_t syncing, std::int64_t errors) {
  for (TreeNode* a = from; a != nullptr; a = a->parent) {
    a->NumSyncingDescendants += syncing;
    a->NumErrorDescendants += errors;
  }
}

// An entry without ids: one first reported as an error has none.
std::unique_ptr<TreeNode> NewEntry(State status, bool shared, TreeNode* parent, std::string_view trace) {
  auto e = std::make_unique<TreeNode>();
  e->SyncStatus = status;
  e->Shared = shared;
  e->parent = parent;
  e->Trace = trace;
  return e;
}

void SetIDs(TreeNode& e, const collection::ID& cid, const collection::ID& eid) {
  e.Cid = cid;
  e.Eid = eid;
  e.hasIDs = true;
}

// Stores the entry created for `path` in the parent's children (the root has no parent).
TreeNode* Store(TreeNode* parent, std::string_view path, std::unique_ptr<TreeNode> created, TreeNode* existing) {
  if (created) {
    TreeNode* e = created.get();
    parent->directDescendants[pfs::Base(path)] = std::move(created);
    return e;
  }
  return existing;
}

}  // namespace

EntryStateTracker::EntryStateTracker(std::shared_ptr<const StateTrackingConfig> config, Clock& clock)
    : config_(std::move(config)),
      rootPath_(config_->GetUserRoot()),
      RootNode(std::make_unique<TreeNode>()),
      clock_(clock),
      pollingController_(std::make_unique<util::Controller>(clock)),
      userID_(config_->GetUserID()) {}

EntryStateTracker::~EntryStateTracker() { Stop(); }

std::unique_ptr<EntryStateTracker> NewEntryStateTracker(std::shared_ptr<const StateTrackingConfig> config,
                                                        Clock& clock) {
  return std::make_unique<EntryStateTracker>(std::move(config), clock);
}

std::unique_ptr<IEntryStateTracker> LoadStateTracker(std::shared_ptr<const StateTrackingConfig> config,
                                                     Clock::duration pollPeriod, Clock& clock) {
  auto tracker = NewEntryStateTracker(std::move(config), clock);
  tracker->StartPoller(pollPeriod);
  return tracker;
}

TreeNode* EntryStateTracker::getNode(std::string_view path) {
  const std::string& root = rootPath_;
  // The folders from the path up to the root, then down again through the children.
  std::vector<std::string> chain;
  std::string current(path);
  while (current != root) {
    if (!current.starts_with(root)) return nullptr;
    chain.push_back(current);
    std::string up = pfs::Dir(current);
    if (up == current) return nullptr;
    current = std::move(up);
  }
  TreeNode* e = RootNode.get();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto child = e->directDescendants.find(pfs::Base(*it));
    if (child == e->directDescendants.end()) return nullptr;
    e = child->second.get();
  }
  return e;
}

std::optional<EntryStateTracker::Place> EntryStateTracker::place(std::string_view path, std::string_view trace,
                                                                 bool withTrace) {
  if (path == rootPath_) return Place{nullptr, RootNode.get()};
  TreeNode* parent = getNode(pfs::Dir(path));
  if (parent == nullptr) {
    auto log = logging::UserField(userID_).WithField("path", path);
    if (withTrace) log = log.WithField("trace", trace);
    log.Debug("parent node not found");
    return std::nullopt;
  }
  auto it = parent->directDescendants.find(pfs::Base(path));
  return Place{parent, it == parent->directDescendants.end() ? nullptr : it->second.get()};
}

bool EntryStateTracker::isShared(const collection::ID& collID, bool isLink) const {
  if (isLink) return true;
  auto def = config_->GetDefaultCollection();
  return !def || collID != def->ID;
}

void EntryStateTracker::AddSyncing(std::string_view path, const collection::ID& collID, const collection::ID& entryID,
                                   bool isLink, std::shared_ptr<IProgressState> progress, std::string_view direction,
                                   std::string_view trace) {
  std::unique_lock lock(mu_);
  auto p = place(path, trace, true);
  if (!p) return;
  bool shared = isShared(collID, isLink);
  bool wasError = false;
  std::unique_ptr<TreeNode> created;
  TreeNode* e = p->entry;
  if (e != nullptr) {
    e->Shared = shared;
    SetIDs(*e, collID, entryID);
    e->fileProgressI = std::move(progress);
    if (e->SyncStatus == State::syncing) return;
    wasError = e->SyncStatus == State::error;
    e->NumSyncingDescendants += 1;
    if (wasError) e->NumErrorDescendants -= 1;
    e->Error.reset();
    e->SyncStatus = State::syncing;
  } else {
    created = NewEntry(State::syncing, shared, p->parent, trace);
    SetIDs(*created, collID, entryID);
    created->NumSyncingDescendants = 1;
    created->fileProgressI = std::move(progress);
  }
  e = Store(p->parent, path, std::move(created), e);
  AddToAncestors(e->parent, 1, wasError ? -1 : 0);
  e->StreamDirection = direction;
  dirty_ = true;
}

void EntryStateTracker::AddError(std::string_view path, const std::optional<zx::Error>& err,
                                 const collection::ID& collID, bool isLink, std::string_view trace) {
  ErrorObject object;
  if (err) object.Details = std::vector<std::string>{err->message()};
  std::unique_lock lock(mu_);
  auto p = place(path, trace, true);
  if (!p) return;
  bool wasSyncing = false;
  std::unique_ptr<TreeNode> created;
  TreeNode* e = p->entry;
  if (e != nullptr) {
    e->Error = std::make_unique<ErrorObject>(std::move(object));
    if (e->SyncStatus == State::error) return;
    wasSyncing = e->SyncStatus == State::syncing;
    e->fileProgressI.reset();
    e->StreamDirection.clear();
    if (wasSyncing) e->NumSyncingDescendants -= 1;
    e->NumErrorDescendants += 1;
    e->SyncStatus = State::error;
  } else {
    created = NewEntry(State::error, isShared(collID, isLink), p->parent, trace);
    created->NumErrorDescendants = 1;
    created->Error = std::make_unique<ErrorObject>(std::move(object));
  }
  e = Store(p->parent, path, std::move(created), e);
  AddToAncestors(e->parent, wasSyncing ? -1 : 0, 1);
  dirty_ = true;
}

void EntryStateTracker::addSynced(std::string_view path, const collection::ID& collID, const collection::ID& entryID,
                                  bool isLink, std::string_view trace) {
  auto p = place(path, trace, true);
  if (!p) return;
  bool shared = isShared(collID, isLink);
  TreeNode* e = p->entry;
  if (e != nullptr) {
    if (e->SyncStatus == State::error) {
      e->NumErrorDescendants -= 1;
      AddToAncestors(e->parent, 0, -1);
    } else if (e->SyncStatus == State::syncing) {
      e->NumSyncingDescendants -= 1;
      AddToAncestors(e->parent, -1, 0);
    }
    e->SyncStatus = State::synced;
    e->Error.reset();
    SetIDs(*e, collID, entryID);
    e->Shared = shared;
    e->fileProgressI.reset();
    e->StreamDirection.clear();
  } else {
    auto created = NewEntry(State::synced, shared, p->parent, trace);
    SetIDs(*created, collID, entryID);
    created->AvgProgress = 1;
    Store(p->parent, path, std::move(created), nullptr);
  }
  dirty_ = true;
}

void EntryStateTracker::AddSynced(std::string_view path, const collection::ID& collID, const collection::ID& entryID,
                                  bool isLink, std::string_view trace) {
  std::unique_lock lock(mu_);
  addSynced(path, collID, entryID, isLink, trace);
}

void EntryStateTracker::Delete(std::string_view path, std::string_view trace) {
  std::unique_lock lock(mu_);
  auto p = place(path, trace, true);
  if (!p) return;
  if (p->entry == nullptr) {
    logging::UserField(userID_).WithField("path", path).WithField("trace", trace).Debug("node not found");
    return;
  }
  TreeNode* e = p->entry;
  AddToAncestors(e->parent, -e->NumSyncingDescendants, -e->NumErrorDescendants);
  if (p->parent != nullptr) p->parent->directDescendants.erase(pfs::Base(path));
  dirty_ = true;
}

void EntryStateTracker::Move(std::string_view oldPath, std::string_view newPath, const collection::ID& collID,
                             const collection::ID& entryID, bool isLink, std::string_view trace) {
  std::unique_lock lock(mu_);
  logging::UserField(userID_).WithField("oldpath", oldPath).WithField("newpath", newPath).Info("move");
  auto p = place(oldPath, trace, false);
  if (!p) return;
  // The root holds the tree: it has no place to be moved from.
  if (p->entry == nullptr || p->parent == nullptr) {
    logging::UserField(userID_).WithField("path", oldPath).Error("node not found");
    return;
  }
  TreeNode* e = p->entry;
  AddToAncestors(e->parent, -e->NumSyncingDescendants, -e->NumErrorDescendants);
  auto node = p->parent->directDescendants.extract(pfs::Base(oldPath));
  std::unique_ptr<TreeNode> moved = std::move(node.mapped());

  addSynced(newPath, collID, entryID, isLink, trace);
  TreeNode* newParent = getNode(pfs::Dir(newPath));
  dirty_ = true;
  if (newParent == nullptr) {
    logging::UserField(userID_).WithField("path", newPath).Debug("parent node not found");
    return;
  }
  moved->parent = newParent;
  TreeNode* placed = moved.get();
  newParent->directDescendants[pfs::Base(newPath)] = std::move(moved);
  // Its descendants come with it: an entry's path is its folders' names and its own.
  AddToAncestors(newParent, placed->NumSyncingDescendants, placed->NumErrorDescendants);
}

std::optional<ZembrixEntry> EntryStateTracker::GetNode(std::string_view path) {
  std::shared_lock lock(mu_);
  TreeNode* e = getNode(path);
  if (e == nullptr) return std::nullopt;
  return e->Entry(std::string(path));
}

}  // namespace zx::syncstatetracker
