#include "drive/filesync_daemon/cmonitor/tracker.hpp"

namespace zx::cmonitor {

bool scheduledCollections::add(const ID& id) {
  std::lock_guard lock(mu_);
  return list_.insert(id).second;
}

void scheduledCollections::remove(const ID& id) {
  std::lock_guard lock(mu_);
  list_.erase(id);
}

bool scheduledCollections::contain(const ID& id) const {
  std::lock_guard lock(mu_);
  return list_.contains(id);
}

void collectionTracker::setCollections(CollectionMap collections) {
  std::lock_guard lock(mu_);
  collections_ = std::move(collections);
}

void collectionTracker::updateCollection(CollectionPtr collection) {
  if (!collection) return;
  ID id = collection->GetID();
  std::lock_guard lock(mu_);
  collections_.insert_or_assign(id, std::move(collection));
}

void collectionTracker::removeCollection(const ID& id) {
  std::lock_guard lock(mu_);
  collections_.erase(id);
}

CollectionMap collectionTracker::getCollections() const {
  std::lock_guard lock(mu_);
  return collections_;
}

CollectionPtr collectionTracker::get(const ID& id) const {
  std::lock_guard lock(mu_);
  auto it = collections_.find(id);
  return it == collections_.end() ? nullptr : it->second;
}

void collectionTracker::listenOnNewCollectionChan() {
  while (auto collection = newCollectionChan.receive()) {
    ID id = (*collection)->GetID();
    updateCollection(std::move(*collection));
    scheduledColls.remove(id);
  }
}

}  // namespace zx::cmonitor
