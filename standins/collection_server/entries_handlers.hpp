#pragma once

// The node side of the stand-in server: files, directories and links with their versions,
// names (encrypted bytes, compared as bytes), trash and file locks, kept in memory per
// collection. Answers the way the real server's statuses say: NAME_CONFLICT for an equal
// encrypted name under one parent, VERSION_MISMATCH for a stale version, BUSY for a lock, an
// update (new content, rename, move) or a delete of a file locked by another user or device.
// A lock holds others off for the seconds it was taken with (can_force_unlock_after_seconds);
// after that it is as good as released, and another user may take it.
//
// Reads (FETCH_DIR, FETCH_DIR_ENTRIES, FETCH_LINK, FILE_HISTORY, SYNC_RULE_TREE) need a
// verified collection-role signature. With a collection store attached, listings also show the
// collection's root directory and the entries its test drivers added. Directory entries are
// listed in creation order; a page's cursor (next_seq, next_subseq) names its last entry.
// FETCH_DIR_ENTRIES pages carry favourite flags and transaction ids (the number of the change
// that last touched the entry) only when asked for them, and file sizes only with
// load_file_size. Directory records of ACL nodes carry their grants (with include_acl) and
// sealed names. A directory's path starts at the highest node the requester reads: in protocol
// 2 a user who holds no grant on the ACL node above sees the path begin at the granted node,
// whose name then opens only with its own sealed name.

#include <cstdint>
#include <memory>
#include <string>

namespace zx {
class Clock;
}

namespace zx::collserver {

class BlockStore;
class CollectionServer;
class CollectionStore;

class EntryStore {
 public:
  struct Impl;
  // Block records of FETCH_FILE answers take their sizes, keys and types from blocks (may be
  // null), where rewraps file the new keys.
  // Roots, protocol versions and ACL nodes come from colls (may be null), and every committed
  // CREATE, UPDATE, DELETE, RESTORE, LOCK_FILE and UNLOCK_FILE goes into its change log, which
  // numbers it, shows it in snapshots and tells subscribers. The notification's node carries a
  // file's size and lock (on UNLOCK_FILE the lock it released) and, in protocol 2, the file's
  // or directory's maintainer.
  explicit EntryStore(BlockStore* blocks = nullptr, CollectionStore* colls = nullptr);
  ~EntryStore();
  EntryStore(const EntryStore&) = delete;
  EntryStore& operator=(const EntryStore&) = delete;

  // Serves CREATE, UPDATE, DELETE, RESTORE, FETCH_DELETED, FETCH_FILE, LOCK_FILE,
  // UNLOCK_FILE, the rewraps and promotion batches of BULK_UPDATE, MAKE_SHAREABLE and the reads above. Protocol-2 records keep the
  // ACL node they were made under as read-key node apart from their maintainer, so an ACL
  // node placed above existing entries leaves them stale until they are rewrapped. The store must outlive the server's use of it.
  void Register(CollectionServer& server);

  // SYNC_RULE_TREE answers for the asking device: a node's sync from that device's newest rule
  // for it (SYNC or DONT_SYNC, else none) and a link's sync_linked_collection from its rule for
  // the linked collection's root (PARTIAL_SYNC when its rules lie only below that root).
  // Marks a node of the selective-sync tree (FSMessage.SyncTreeNode.SyncState values) for every
  // device, above its rules; every mark and every change of a directory or link raises the
  // collection's tree revision.
  void SetSyncState(const std::string& collID, const std::string& nodeID, int sync, int syncLinkedCollection);
  std::uint64_t SyncTreeRevision(const std::string& collID) const;
  // Marks a node as the user's favourite, which entries pages report when asked for favourites.
  void MarkFavorite(const std::string& collID, const std::string& nodeID, bool favorite);
  // Fault: SYNC_RULE_TREE answers a tree without nodes.
  void AnswerEmptySyncTree(bool on);
  // Fault: every CREATE of an entry under this name (the encrypted name, as the request carries
  // it) is answered SERVER_ERROR, whatever its parent.
  void FailCreatesNamed(std::string name);
  // Locks the file as another user's device would, for `forceUnlockAfter` seconds; false when
  // there is no such live file or it is locked already.
  bool LockAs(const std::string& collID, const std::string& fileID, const std::string& userID,
              const std::string& deviceID, std::uint64_t forceUnlockAfter);
  // The user (lower case) whose lock on the file is live; empty when none is.
  std::string LockHolder(const std::string& collID, const std::string& fileID) const;

  // Update and lock times are read from this clock (the system clock unless set).
  void SetClock(Clock& clock);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::collserver
