/*
 * Remembers folders by id under one mutex and forgets all of them together when a notification may
 * have changed one. LeavesFoldersAsTheyAre makes that choice and Observe acts on it before the
 * notification is handled, while Find and Remember use the map in between. No folder is dropped
 * singly: Clear and a full map both empty it.
 */
#include "drive/filesync_daemon/filesync/folder_path_cache.hpp"

#include "drive/filesync_daemon/collection/notifications.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

namespace pb = ::collection;
using Notification = pb::FSMessage_Notification;

bool LeavesFoldersAsTheyAre(const Notification& n) {
  // The raw number: an event the schema does not list is not read as a creation.
  switch (collection::NotificationEvent(n)) {
    case Notification::CREATE: return n.node().type() == pb::FILE || n.node().type() == pb::LINK;
    case Notification::UPDATE:
    case Notification::DELETE: return n.node().type() == pb::FILE;
    case Notification::LOCK_FILE:
    case Notification::UNLOCK_FILE:
    case Notification::CREATE_BLOCK:
    case Notification::DEVICE:
    case Notification::LOG_ENTRY:
    case Notification::TICK: return true;
    default: return false;
  }
}

std::optional<FolderPathCache::Folder> FolderPathCache::Find(const std::shared_ptr<const collection::CollectionI>& coll,
                                                             const ID& dirID) const {
  std::lock_guard lock(mu_);
  auto it = folders_.find(dirID);
  // Another collection pointer is a miss even for the same id; the old entry stays until Remember
  // overwrites it or the map is emptied.
  if (it == folders_.end() || it->second.coll != coll) return std::nullopt;
  return it->second.folder;
}

void FolderPathCache::Remember(const std::shared_ptr<const collection::CollectionI>& coll, const ID& dirID,
                               Folder folder) {
  std::lock_guard lock(mu_);
  if (folders_.size() >= kMaxFolders) folders_.clear();
  folders_.insert_or_assign(dirID, Entry{coll, std::move(folder)});
}

void FolderPathCache::Observe(const Notification& n) {
  if (!LeavesFoldersAsTheyAre(n)) Clear();
}

void FolderPathCache::Clear() {
  std::lock_guard lock(mu_);
  folders_.clear();
}

}  // namespace zx::filesync
