// Reports of sync states: the tree of entries with its counters kept up the ancestors.

#include <fmt/format.h>

#include <mutex>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "drive/filesync_daemon/util/controller.hpp"
#include "platform/fs/paths.hpp"

namespace zx::syncstatetracker {
namespace pfs = platform::fs;

namespace {

// Adds to the counters of every ancestor of the entry, up to the root.
void AddToAncestors(ZembrixEntry* from, std::int64_t syncing, std::int64_t errors) {
  for (ZembrixEntry* a = from; a != nullptr; a = a->parent) {
    a->NumSyncingDescendants += syncing;
    a->NumErrorDescendants += errors;
  }
}

std::unique_ptr<ZembrixEntry> NewEntry(std::string_view path, std::string cid, std::string eid, std::string_view status,
                                       bool shared, ZembrixEntry* parent, std::string_view trace) {
  auto e = std::make_unique<ZembrixEntry>();
  e->Pathname = path;
  e->Cid = std::move(cid);
  e->Eid = std::move(eid);
  e->SyncStatus = status;
  e->Shared = shared;
  e->parent = parent;
  e->Trace = trace;
  return e;
}

// Stores the entry under its name in the parent's children (the root has no parent).
ZembrixEntry* Store(ZembrixEntry* parent, std::unique_ptr<ZembrixEntry> created, ZembrixEntry* existing) {
  if (created) {
    ZembrixEntry* e = created.get();
    parent->directDescendants[pfs::Base(e->Pathname)] = std::move(created);
    return e;
  }
  return existing;
}

}  // namespace

EntryStateTracker::EntryStateTracker(std::shared_ptr<const StateTrackingConfig> config, Clock& clock)
    : config_(std::move(config)),
      RootNode(std::make_unique<ZembrixEntry>()),
      clock_(clock),
      pollingController_(std::make_unique<util::Controller>(clock)),
      userID_(config_->GetUserID()) {
  RootNode->Pathname = config_->GetUserRoot();
}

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

ZembrixEntry* EntryStateTracker::getNode(std::string_view path) {
  const std::string& root = RootNode->Pathname;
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
  ZembrixEntry* e = RootNode.get();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto child = e->directDescendants.find(pfs::Base(*it));
    if (child == e->directDescendants.end()) return nullptr;
    e = child->second.get();
  }
  return e;
}

std::optional<EntryStateTracker::Place> EntryStateTracker::place(std::string_view path, std::string_view trace,
                                                                 bool withTrace) {
  if (path == RootNode->Pathname) return Place{nullptr, RootNode.get()};
  ZembrixEntry* parent = getNode(pfs::Dir(path));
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
  std::unique_ptr<ZembrixEntry> created;
  ZembrixEntry* e = p->entry;
  if (e != nullptr) {
    e->Shared = shared;
    e->Cid = collID.URLEncode();
    e->Eid = entryID.URLEncode();
    e->fileProgressI = std::move(progress);
    if (e->SyncStatus == Syncing) return;
    wasError = e->SyncStatus == ErrorStatus;
    e->NumSyncingDescendants += 1;
    if (wasError) e->NumErrorDescendants -= 1;
    e->Error.reset();
    e->SyncStatus = Syncing;
  } else {
    created = NewEntry(path, collID.URLEncode(), entryID.URLEncode(), Syncing, shared, p->parent, trace);
    created->NumSyncingDescendants = 1;
    created->fileProgressI = std::move(progress);
  }
  e = Store(p->parent, std::move(created), e);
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
  std::unique_ptr<ZembrixEntry> created;
  ZembrixEntry* e = p->entry;
  if (e != nullptr) {
    e->Error = std::move(object);
    if (e->SyncStatus == ErrorStatus) return;
    wasSyncing = e->SyncStatus == Syncing;
    e->fileProgressI.reset();
    e->StreamDirection.clear();
    if (wasSyncing) e->NumSyncingDescendants -= 1;
    e->NumErrorDescendants += 1;
    e->SyncStatus = ErrorStatus;
  } else {
    created = NewEntry(path, "", "", ErrorStatus, isShared(collID, isLink), p->parent, trace);
    created->NumErrorDescendants = 1;
    created->Error = std::move(object);
  }
  e = Store(p->parent, std::move(created), e);
  AddToAncestors(e->parent, wasSyncing ? -1 : 0, 1);
  dirty_ = true;
}

void EntryStateTracker::addSynced(std::string_view path, const collection::ID& collID, const collection::ID& entryID,
                                  bool isLink, std::string_view trace) {
  auto p = place(path, trace, true);
  if (!p) return;
  bool shared = isShared(collID, isLink);
  ZembrixEntry* e = p->entry;
  if (e != nullptr) {
    if (e->SyncStatus == ErrorStatus) {
      e->NumErrorDescendants -= 1;
      AddToAncestors(e->parent, 0, -1);
    } else if (e->SyncStatus == Syncing) {
      e->NumSyncingDescendants -= 1;
      AddToAncestors(e->parent, -1, 0);
    }
    e->SyncStatus = Synced;
    e->Error.reset();
    e->Cid = collID.URLEncode();
    e->Eid = entryID.URLEncode();
    e->Shared = shared;
    e->fileProgressI.reset();
    e->StreamDirection.clear();
  } else {
    auto created = NewEntry(path, collID.URLEncode(), entryID.URLEncode(), Synced, shared, p->parent, trace);
    created->AvgProgress = 1;
    Store(p->parent, std::move(created), nullptr);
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
  ZembrixEntry* e = p->entry;
  AddToAncestors(e->parent, -e->NumSyncingDescendants, -e->NumErrorDescendants);
  if (p->parent != nullptr) p->parent->directDescendants.erase(pfs::Base(path));
  dirty_ = true;
}

namespace {

// Gives every descendant its new path under the entry's new one; their names stay.
void RenameAllDescendants(ZembrixEntry& entry) {
  for (auto& [name, child] : entry.directDescendants) {
    child->Pathname = pfs::Join(entry.Pathname, name);
    RenameAllDescendants(*child);
  }
}

}  // namespace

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
  ZembrixEntry* e = p->entry;
  AddToAncestors(e->parent, -e->NumSyncingDescendants, -e->NumErrorDescendants);
  auto node = p->parent->directDescendants.extract(pfs::Base(e->Pathname));
  std::unique_ptr<ZembrixEntry> moved = std::move(node.mapped());

  addSynced(newPath, collID, entryID, isLink, trace);
  moved->Pathname = newPath;
  ZembrixEntry* newParent = getNode(pfs::Dir(newPath));
  dirty_ = true;
  if (newParent == nullptr) {
    logging::UserField(userID_).WithField("path", newPath).Debug("parent node not found");
    return;
  }
  moved->parent = newParent;
  ZembrixEntry* placed = moved.get();
  newParent->directDescendants[pfs::Base(newPath)] = std::move(moved);
  AddToAncestors(newParent, placed->NumSyncingDescendants, placed->NumErrorDescendants);
  RenameAllDescendants(*placed);
}

std::optional<ZembrixEntry> EntryStateTracker::GetNode(std::string_view path) {
  std::shared_lock lock(mu_);
  ZembrixEntry* e = getNode(path);
  if (e == nullptr) return std::nullopt;
  return e->Copy();
}

}  // namespace zx::syncstatetracker
