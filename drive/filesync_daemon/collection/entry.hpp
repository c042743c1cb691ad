#pragma once

// A listed node (file, directory or link) as the drive client shows it, the nodes of a
// decrypted path, a file's lock, and a collection shared with the user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl_info.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"

namespace collection {
class FSMessage_LockInfo;
}  // namespace collection

namespace zx::collection {

struct LockInfo {
  std::string LockedByUserID;    // "lockedByUserId"
  std::string LockedByDeviceID;  // "lockedByDeviceId"
  std::string LockedAt;          // "lockedAt"
  std::string CanForceUnlockAt;  // "canForceUnlockAt"
  friend bool operator==(const LockInfo&, const LockInfo&) = default;
};

// The four texts of a server lock, each empty when unset; all empty for no lock.
LockInfo AsLockInfo(const ::collection::FSMessage_LockInfo* lock);

struct Entry {
  zx::collection::ID ID;
  std::string Name;
  std::string Type;  // "FILE", "DIR", "LINK", or the number of an unnamed type
  bool Deleted = false;
  zx::collection::LocalSyncStatus LocalSyncStatus = LocalSyncStatus::OFF;
  std::uint64_t Size = 0;
  std::string LastModificationDate;
  ACLNodeInfo ACL;
  zx::collection::LockInfo LockInfo;
  zx::collection::ID LinkedCollectionID;
  zx::collection::ID LinkedCollRootID;
  zx::collection::ID MaintainerID;
  std::optional<std::string> Version;  // null in JSON when absent
  std::uint64_t DeletedAt = 0;
  std::string userID;  // never written
  bool Starred = false;
  std::uint64_t TransactionID = 0;
  std::optional<ACLNodeInfo> LinkedRootACL;

  // Keys in field order; ids as padded base64url, also when zero.
  std::string MarshalJSON() const;
  // Undecodable JSON leaves the entry as it was; an unreadable id clears it.
  Status UnmarshalJSON(std::string_view json);
};

// The record of a node the drive client has just made: status ON, date "0".
Entry NewEntry(const ID& id, std::string name, FSType type, bool deleted, std::string userID,
               std::optional<std::string> version);

// The local file-system time ("2006-01-02T15:04:05", UTC) when set, else the server's Unix
// time when not 0, as RFC 3339 local time; "" when neither is set.
Result<std::string> GetLastModificationDate(std::string_view lastLocalFsUpdate, std::uint64_t lastUpdate);

struct PathNode {
  std::string Name;
  zx::collection::ID ID;
  zx::collection::ID MaintainerID;
  std::string Version;
  std::string UserID;
  std::string LastModificationDate;

  // {"path": Name, "id": base64url}
  std::string MarshalJSON() const;
  Status UnmarshalJSON(std::string_view json);
};

struct SharedCollection {
  std::string ID;
  std::string Name;
  bool Linked = false;
  std::vector<PathNode> Path;
  std::string LinkID;

  // {"id","name","linked","path","linkid"}
  std::string MarshalJSON() const;
};

inline constexpr ErrorKind ErrUnsafeLinkPathName{"name cannot be a local folder name"};

// The link's local folder: its path's names (a "defaultCollection" node stands for the user
// root folder) and then its own name, joined with backslashes. The names come from the server
// and were decrypted here, so each must pass CheckLocalName (local_name.hpp); a name that does
// not is refused with ErrUnsafeLinkPathName, and the result must stay below the folder it
// starts from.
Result<std::string> JoinLinkPath(const SharedCollection& link, std::string_view userRoot);

}  // namespace zx::collection
