#pragma once

// The folders that cloud events name, remembered by id: the decrypted names from the
// collection's root down to the folder, and the folder's own key, which opens the names of its
// entries. A burst of new files in one folder then costs one fetch of it instead of one a file.
//
// The subscribe-all stream is the only reader, and its notifications are what keeps the
// remembered folders true: a remembered folder can be no older than the notification being
// handled, because whatever could change a folder's name, place or keys (a folder renamed,
// moved, deleted, rekeyed or restored, keys or permissions changed, a collection renamed or
// unshared, anything the client does not know) forgets every folder before it is handled, and
// so does a new subscription, across which notifications may have been lost. The daemon's own
// renames and moves reach the server first and come back on the same stream. Only events that
// leave every existing folder as it was keep what is remembered.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace collection {
class FSMessage_Notification;
}  // namespace collection

namespace zx::filesync {

class FolderPathCache {
 public:
  struct Folder {
    std::vector<std::string> names;  // from the collection's root down to the folder itself
    std::string dirKey;              // the folder's unwrapped key
  };

  // What is remembered of the folder when it was found with this very record of its collection;
  // a collection record the monitor has replaced since (new keys, a new tree) finds nothing.
  std::optional<Folder> Find(const std::shared_ptr<const collection::CollectionI>& coll, const ID& dirID) const;
  void Remember(const std::shared_ptr<const collection::CollectionI>& coll, const ID& dirID, Folder folder);
  // Called with every notification of the stream before it is handled.
  void Observe(const ::collection::FSMessage_Notification& n);
  void Clear();

  // A bound on memory: a user with more folders in play than this starts over.
  static constexpr std::size_t kMaxFolders = 4096;

 private:
  struct Entry {
    std::shared_ptr<const collection::CollectionI> coll;
    Folder folder;
  };
  mutable std::mutex mu_;
  std::unordered_map<ID, Entry> folders_;
};

// Whether the notification leaves the name, place and keys of every existing folder as they
// were: a file or link created, a file changed, moved, renamed, deleted, locked or unlocked, and
// the events that carry no change of entries.
bool LeavesFoldersAsTheyAre(const ::collection::FSMessage_Notification& n);

}  // namespace zx::filesync
