#pragma once

// A cache of collections by id with the hand-over queue its loads deliver into, and the set of
// ids whose load or fetch is under way.

#include <mutex>
#include <unordered_set>

#include "common/channel.hpp"
#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"

namespace zx::cmonitor {

// One background load per collection at a time: marking an id is one step with testing it, so
// two callers can never both believe they own the load.
class scheduledCollections {
 public:
  // True when the id was not marked and is now; false when it was marked already.
  bool add(const ID& id);
  void remove(const ID& id);
  bool contain(const ID& id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<ID> list_;
};

class collectionTracker {
 public:
  void setCollections(CollectionMap collections);
  void updateCollection(CollectionPtr collection);
  void removeCollection(const ID& id);
  CollectionMap getCollections() const;
  CollectionPtr get(const ID& id) const;

  // Takes each delivered collection, stores it and clears its mark, until the queue is closed.
  void listenOnNewCollectionChan();

  // Unbuffered: a load's delivery waits until the listener has taken the collection.
  Channel<CollectionPtr> newCollectionChan{0};
  scheduledCollections scheduledColls;

 private:
  mutable std::mutex mu_;
  CollectionMap collections_;
};

}  // namespace zx::cmonitor
