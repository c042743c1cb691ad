#pragma once

// The node side of the stand-in server: files, directories and links with their versions,
// names (encrypted bytes, compared as bytes), trash and file locks, kept in memory per
// collection. Answers the way the real server's statuses say: NAME_CONFLICT for an equal
// encrypted name under one parent, VERSION_MISMATCH for a stale version, BUSY for a file
// locked by another user or device.

#include <memory>

namespace zx::collserver {

class BlockStore;
class CollectionServer;

class EntryStore {
 public:
  struct Impl;
  // Block records of FETCH_FILE answers take their sizes and keys from blocks (may be null).
  explicit EntryStore(const BlockStore* blocks = nullptr);
  ~EntryStore();
  EntryStore(const EntryStore&) = delete;
  EntryStore& operator=(const EntryStore&) = delete;

  // Serves CREATE, UPDATE, DELETE, RESTORE, FETCH_DELETED, FETCH_FILE, LOCK_FILE and
  // UNLOCK_FILE. The store must outlive the server's use of it.
  void Register(CollectionServer& server);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::collserver
