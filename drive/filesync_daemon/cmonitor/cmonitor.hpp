#pragma once

// The collections monitor: one user's in-memory cache of the collections the user holds keys
// for, and of the collections the organisation's admin group holds, kept in step with the
// collection server through two connections of its own. Every other part of the drive client
// takes a collection with its keys from here.
//
// Records handed out are never changed afterwards: an update stores a new record, so a caller
// may keep what it got for as long as it likes.

#include <memory>
#include <string>
#include <unordered_map>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::csclient {
class Client;
}  // namespace zx::csclient

namespace zx::cmonitor {

using collection::ID;
using CollectionPtr = std::shared_ptr<const collection::CollectionI>;
using CollectionMap = std::unordered_map<ID, CollectionPtr>;

// What most callers need of the monitor; also the model's collection lookup.
class CollectionsMonitorI : public collection::collLookup {
 public:
  // The tracked collection, or one fetched from the server; server errors come back as they are.
  Result<CollectionPtr> Collection(const ID& id) override = 0;
  // Fetches the collection again and replaces the tracked record. While a load of the
  // collection is under way it does nothing and succeeds.
  virtual Status RefreshCollection(const ID& id) = 0;
  // Copies of the user's and of the admin group's cache (group records carry keys only), each
  // taken under its cache's lock, so that a caller may walk it while the monitor updates.
  virtual CollectionMap Collections() const = 0;
  virtual CollectionMap GroupCollections() const = 0;
  virtual ID DefaultCollectionID() const = 0;
};

class CollectionsMonitor final : public CollectionsMonitorI {
 public:
  struct State;
  explicit CollectionsMonitor(std::unique_ptr<State> state);
  // Stops the monitor.
  ~CollectionsMonitor() override;
  CollectionsMonitor(const CollectionsMonitor&) = delete;
  CollectionsMonitor& operator=(const CollectionsMonitor&) = delete;

  Result<CollectionPtr> Collection(const ID& id) override;
  Status RefreshCollection(const ID& id) override;

  // Ends the loops and loads, stops the user connection and then the group connection, and
  // returns once every task of the monitor has ended. Later calls do nothing. The caches still
  // answer afterwards; whatever needs the server fails.
  void Stop();

  // Puts a collection the caller fetched itself into the user cache, replacing any record of
  // its id.
  void UpdateCollection(CollectionPtr collection);
  CollectionMap Collections() const override;
  CollectionMap GroupCollections() const override;
  // The group cache when admin is true, else the user cache.
  CollectionMap FetchedCachedCollection(bool admin) const;
  ID DefaultCollectionID() const override;

 private:
  std::unique_ptr<State> s_;
};

// Starts a user's monitor. `stopper` is the user's context: once it ends, every loop and retry
// of the monitor ends at its next check; its clock times every back-off. `ws` (the user
// connection) and `gws` (the group connection) are the monitor's alone from here on; the zero
// `adminGroupID` means that no admin group is known. Link folders of shared collections lie
// under `userRoot`; their tag files are written through `tempDir`.
std::unique_ptr<CollectionsMonitor> NewCollectionsMonitor(const Context& stopper, std::string userRoot,
                                                          std::string tempDir,
                                                          std::shared_ptr<const collection::CollectionV1> defaultCollection,
                                                          std::shared_ptr<csclient::Client> ws,
                                                          std::shared_ptr<csclient::Client> gws,
                                                          const ID& adminGroupID);

}  // namespace zx::cmonitor
