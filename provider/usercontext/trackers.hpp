#pragma once

// A user's trackers of file state: files held open for editing, server updates waiting for a
// close, write blocks, the icon-state caches and the prevent-add and delete-permission sets, and
// the moves that carry their records along. One per user, sharing the user's identity and
// write-block tracker with the user context.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/osutil/write_block.hpp"
#include "provider/usercontext/file_editing.hpp"
#include "provider/usercontext/indexed_path_set.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::usercontext {

using IconStateType = std::string;

// The four caches as listed for the diagnostics route; an empty list is left out of the JSON.
struct IconCacheLists {
  std::vector<std::string> PathsShared;
  std::vector<std::string> PathsLocked;
  std::vector<std::string> PathsReadOnly;
  std::vector<std::string> PathsViewOnly;
};
std::string IconCacheListsJSON(const IconCacheLists& lists);

struct UserTrackers {
  std::shared_ptr<usercontext::UserInfo> UserInfo;
  std::shared_ptr<osutil::WriteBlockTracker> WriteBlockTracker;
  std::shared_ptr<OwnChangeMarks> OwnChanges = std::make_shared<OwnChangeMarks>();
  FileEditingMap FileEditing;
  usercontext::FileUpdateTracker FileUpdateTracker = NewFileUpdateTracker(GetJobAndLockUpdate);
  std::shared_ptr<IndexedPathSet> PathToIsShared = std::make_shared<IndexedPathSet>();
  std::shared_ptr<IndexedPathSet> PathToIsLocked = std::make_shared<IndexedPathSet>();
  std::shared_ptr<IndexedPathSet> PathToIsReadOnly = std::make_shared<IndexedPathSet>();
  std::shared_ptr<IndexedPathSet> PathToIsViewOnly = std::make_shared<IndexedPathSet>();
  std::shared_ptr<IndexedPathSet> PreventAddACLTracker = std::make_shared<IndexedPathSet>();
  IndexedPathSet BlockFolderDelete;

  // File editing.
  zx::Status CheckAndHandleAccessDenied(const zx::Status& err, const std::string& fullPath, const std::string& trace,
                                        const zx::log::Entry& logEntry,
                                        const std::vector<HandleAccessDeniedOption>& options = {});
  zx::Status RecordFileEditing(const std::string& fullPath, const std::string& trace, const zx::log::Entry& logEntry);

  // Write blocks.
  bool IsWriteBlocked(const std::string& fullPath) const;
  void RemoveWriteBlockItemsInSubtree(const std::string& fullPath, const zx::log::Entry& logEntry);

  // Icon-state caches.
  void RemovePathFromIconCaches(const std::string& path, const zx::log::Entry& logEntry);
  void RenamePathInIconCaches(const std::string& source, const std::string& target, const zx::log::Entry& logEntry);
  std::vector<std::string> ListIconCacheByType(const IconStateType& type) const;
  IconCacheLists ListAllIconCaches() const;

  // Prevent-add and delete permission.
  zx::Status PreventAddACL(const std::string& folderPath, std::string_view logPrefix, const zx::log::Entry& logEntry);
  zx::Status EnableAddACL(const std::string& folderPath, const zx::log::Entry& logEntry);
  zx::Status UpdatePreventAddACLTrackerAfterRename(const std::string& fullOldPath, const std::string& fullNewPath,
                                                   std::string_view logPrefix, const zx::log::Entry& logEntry);
  bool IsUnderViewOnly(const std::string& fullPath) const;
  void UpdateDeletePermissionTracker(const std::string& fullPath, bool hasWriteAccess, const zx::log::Entry& logEntry);

  // A move inside the sync root by the provider itself; fsType is "FILE", "DIR" or "LINK". The
  // old path is marked as the provider's own change for the move.
  zx::Status OsRenameWrapper(const std::string& fullOldPath, const std::string& newPath, const std::string& fsType,
                             const zx::log::Entry& logEntry);

 private:
  std::vector<std::pair<IconStateType, IndexedPathSet*>> iconCaches() const;
};

// The trackers of a user, sharing its identity and write-block tracker.
std::shared_ptr<UserTrackers> NewUserTrackers(UserContext& user);

}  // namespace zx::skyfold::usercontext
