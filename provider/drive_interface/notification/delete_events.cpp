/*
 * Removes local items that the server reports as deleted, unlinked or no longer shared, without
 * losing data that exists only on this machine. Each handler works out a path, from the event
 * itself or through CollUUIDToRoot, and passes it to removeDeletedTree. That function asks
 * holdsLocalOnlyData whether anything below is unsynced and then either removes the tree or moves
 * it out as a backup. Deletes of a plain entry that the provider requested itself are recognised
 * by UUID and leave the disk alone.
 */
#include "provider/drive_interface/notification/delete_events.hpp"

#include <fmt/format.h>

#include "common/winpath.hpp"
#include "provider/drive_interface/notification/log_tag.hpp"
#include "platform/fs/fs.hpp"
#include "proto/notification.pb.h"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/drive_interface/placeholder/restore.hpp"
#include "provider/kernel32/walk.hpp"
#include "provider/osutil/probes.hpp"
#include "provider/usercontext/trackers.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {

namespace {

constexpr std::string_view kDeleteTag = "[NOTIFICATION_DELETE]";
constexpr std::string_view kDeleteLinkTag = "[NOTIFICATION_DELETE_LINK] ";
constexpr std::string_view kUnshareTag = "[NOTIFICATION_ACL_NODE_UNSHARE] ";
constexpr std::string_view kNodeSearchTag = "[ACL_NODE_UNSHARE] ";

// A running create or write job is enough for true, with no look at the disk. Otherwise only a
// placeholder that is in sync counts as held by the server. A state that cannot be read is an
// error and not a false, since false would let the caller delete the item.
zx::Result<bool> itemHoldsLocalOnlyData(UserContext& user, const std::string& path) {
  if (user.OnGoingLocalCreateJob.Load(path) || user.OnGoingLocalWriteJob.Load(path)) return true;
  auto info = placeholder::StateAndInfoFromPath(path);
  if (!info) return zx::fail(info.error().wrap(fmt::format("failed to read placeholder state of {}", path)));
  return !info->IsPlaceholder || !info->IsPlaceholderInSync;
}

// Takes down the folder of a linked collection. An unknown collection or a folder that is already
// gone counts as done, while a malformed UUID or an ordinary folder at the path is an error.
zx::Status handleDeleteLinkEvent(const ::notification::DeleteLinkEvent& event, UserContext& user,
                                 const zx::log::Entry& logEntry) {
  auto collUUID = idFromBytes(event.colluuid());
  if (!collUUID) return zx::fail(collUUID.error().wrap("failed to parse collection UUID"));
  zx::log::Entry log = logEntry.WithField("collUUID", zx::uuid::format(*collUUID));
  auto collRoot = user.CollUUIDToRoot.Load(*collUUID);
  if (!collRoot) {
    log.Info(tagged(kDeleteLinkTag, "Collection root path not found; skipping"));
    return {};
  }
  log = log.WithField("collRoot", *collRoot);
  // The mapping and the cached directory state go before the disk is looked at, so they are
  // cleared even when the folder turns out to be missing.
  user.CollUUIDToRoot.Delete(*collUUID);
  user.MarkDirStateSubtreeDeleted(*collRoot);
  auto exists = osutil::Exists(*collRoot);
  if (!exists) return zx::fail(exists.error().wrap("failed to check if collection root path exists"));
  if (!*exists) {
    log.Info(tagged(kDeleteLinkTag, "Collection root path does not exist; skipping"));
    return {};
  }
  auto isPlaceholder = placeholder::IsPlaceholderFromPath(*collRoot);
  if (!isPlaceholder) return zx::fail(isPlaceholder.error().wrap("failed to check if collRoot is a placeholder"));
  // An ordinary folder at the stored path is not something the provider manages, so it is reported
  // and left in place.
  if (!*isPlaceholder) return zx::fail("collRoot is not a placeholder");
  auto entry = placeholder::EntryInfoFromPath(*collRoot);
  if (!entry) return zx::fail(entry.error().wrap("failed to get entry info from ACL path"));
  if (auto removed =
          removeDeletedTree(*collRoot, placeholder::IsEntryShared(user, *entry), user, kDeleteLinkTag, log);
      !removed) {
    return zx::fail(removed.error().wrap("failed to unpin and remove placeholder"));
  }
  // A link placeholder made again meanwhile would have stored its root once more.
  user.CollUUIDToRoot.Delete(*collUUID);
  log.Info(tagged(kDeleteLinkTag, "Successfully removed linked collection"));
  return {};
}

// The collection's root stays; one entry inside it is removed. The root is found through the same
// map that the link placeholder's creation fills.
zx::Status handleACLNodeUnshareEvent(const ::notification::ACLNodeUnshareEvent& event, UserContext& user,
                                     const zx::log::Entry& logEntry) {
  auto collUUID = idFromBytes(event.colluuid());
  if (!collUUID) return zx::fail(collUUID.error().wrap("failed to parse collection UUID"));
  auto nodeUUID = idFromBytes(event.nodeuuid());
  if (!nodeUUID) return zx::fail(nodeUUID.error().wrap("failed to parse node UUID"));
  zx::log::Entry log =
      logEntry.WithField("collUUID", zx::uuid::format(*collUUID)).WithField("aclNodeUUID", zx::uuid::format(*nodeUUID));
  auto collRoot = user.CollUUIDToRoot.Load(*collUUID);
  if (!collRoot) {
    log.Info(tagged(kUnshareTag, "Collection root path not found; skipping"));
    return {};
  }
  log = log.WithField("collRoot", *collRoot);
  auto found = findACLNodePath(*nodeUUID, *collRoot, log);
  if (!found) return zx::fail(found.error());
  // An empty path is how the search says "not there", as opposed to an error, which means the root
  // could not be listed. Not there needs no work, so the event succeeds.
  if (found->path.empty()) {
    log.Info(tagged(kUnshareTag, "ACL node path not found; skipping"));
    return {};
  }
  log = log.WithField("aclPath", found->path);
  if (auto removed = removeDeletedTree(found->path, placeholder::IsEntryShared(user, found->entryInfo), user,
                                       kUnshareTag, log);
      !removed) {
    return zx::fail(removed.error().wrap("failed to unpin and remove placeholder"));
  }
  log.Info(tagged(kUnshareTag, "Successfully removed ACL node placeholder"));
  return {};
}

}  // namespace

// A missing path holds nothing and gives false. A file is judged alone, a folder by the entries of
// its subtree, and the first local-only one ends the loop: 500 synced files and one unsynced give
// true. An unreadable entry met before that fails the whole check.
zx::Result<bool> holdsLocalOnlyData(UserContext& user, const std::string& path) {
  auto top = osutil::Exists(path);
  if (!top) return zx::fail(top.error());
  if (!*top) return false;
  if (!(*top)->is_dir) return itemHoldsLocalOnlyData(user, path);
  zx::log::Entry walkLog;
  auto tree = kernel32::GetSubTreePathsNoCallback(path, walkLog);
  if (!tree) return zx::fail(tree.error().wrap(fmt::format("failed to walk {}", path)));
  for (const auto& entry : *tree) {
    auto localOnly = itemHoldsLocalOnlyData(user, entry.Path);
    if (!localOnly) return zx::fail(localOnly.error());
    if (*localOnly) return true;
  }
  return false;
}

zx::Status removeDeletedTree(const std::string& path, bool shared, UserContext& user, std::string_view logPrefix,
                             const zx::log::Entry& logEntry) {
  // Ignored paths are removed without the check for local changes.
  if (user.IsPathIgnored(path)) {
    return placeholder::UnPinRemoveWithUpdateMaps(path, shared, user, *user.Trackers, logEntry);
  }
  auto localOnly = holdsLocalOnlyData(user, path);
  if (!localOnly) return zx::fail(localOnly.error().wrap("failed to check for local changes"));
  // Removal needs a definite "no local data". An error has already returned above, so doubt never
  // leads to a delete.
  if (!*localOnly) return placeholder::UnPinRemoveWithUpdateMaps(path, shared, user, *user.Trackers, logEntry);
  logEntry.WithField("fullPath", path).Info(tagged(logPrefix, "local changes the server never had; moving out as backup"));
  // The whole tree is moved, even if a single file in it was the reason.
  auto restored = placeholder::PerformRestore(user.Ctx, user, path, logPrefix, logEntry,
                                              {placeholder::WithBackUpReason(placeholder::BackupReason::Backup)});
  if (restored.Err) return zx::fail(restored.Err->wrap("failed to move out local changes"));
  // The removal call above is handed the trackers, but the restore is not given them separately,
  // so the moved path is dropped from the icon caches here.
  user.Trackers->RemovePathFromIconCaches(path, logEntry);
  logEntry.WithField("backUpPath", restored.BackupPath).Info(tagged(logPrefix, "moved out as backup"));
  return {};
}

// Looks only at the direct children of the root and does not descend. An entry that cannot be read
// or is no placeholder is logged and passed over, so one bad item does not hide the node behind
// it.
zx::Result<ACLNodePath> findACLNodePath(const zx::uuid::Bytes& aclNodeUUID, const std::string& collRoot,
                                        const zx::log::Entry& logEntry) {
  auto entries = platform::fs::ReadDir(collRoot);
  if (!entries) return zx::fail(entries.error().wrap("failed to read directory entries"));
  for (const auto& entry : *entries) {
    const std::string path = zx::winpath::join({collRoot, entry.name});
    const zx::log::Entry log = logEntry.WithField("path", path);
    auto isPlaceholder = placeholder::IsPlaceholderFromPath(path);
    if (!isPlaceholder) {
      log.WithError(isPlaceholder.error()).Warn(tagged(kNodeSearchTag, "failed to check if path is placeholder"));
      continue;
    }
    if (!*isPlaceholder) {
      log.Warn(tagged(kNodeSearchTag, "path is not a placeholder; skipping"));
      continue;
    }
    auto info = placeholder::EntryInfoFromPath(path);
    if (!info) {
      log.WithError(info.error()).Warn(tagged(kNodeSearchTag, "failed to get entry info from path"));
      continue;
    }
    if (info->Info.EntryUUID == aclNodeUUID) return ACLNodePath{path, std::move(*info)};
  }
  // No match gives a default value whose path is empty, which the caller tests for.
  return ACLNodePath{};
}

// Handles the delete of a file or folder. The record of the provider's own request is taken out
// before the type is checked, so it is used up even when the event then fails as a link.
zx::Status handleDeleteEvent(const ProcessedEvent& e, UserContext& user, const zx::log::Entry& logEntry) {
  const std::string fullPath = e.FullPath();
  const zx::log::Entry log = logEntry.WithField("fullPath", fullPath);
  // The echo is consumed once, so a later delete of the same entry goes through.
  const bool ourOwn = user.DeleteRequestOurOwn.LoadAndDelete(e.EntryInfo.Info.EntryUUID).has_value();
  if (ourOwn) log.Info(tagged(kDeleteTag, "Delete request is our request"));
  // The root of a linked collection is taken down through the delete-link events, which also clear
  // its mapping; a link arriving here is refused.
  if (e.EntryInfo.DriveFSType == "LINK") return zx::fail("got unexpected cloud event delete linked type");
  if (ourOwn) {
    log.Info(tagged(kDeleteTag, " Delete is our own request; skipping placeholder removal"));
    return {};
  }
  if (auto removed = removeDeletedTree(fullPath, placeholder::IsEntryShared(user, e.EntryInfo), user, kDeleteTag, log);
      !removed) {
    return zx::fail(removed.error().wrap("failed to unpin and remove placeholder"));
  }
  return {};
}

// An event that fails is logged and the loop goes on, so one bad UUID among three events still
// lets the other two be handled. The caller gets no error back.
void handleDeleteLinkEvents(const ::notification::Notification& n, UserContext& user, const zx::log::Entry& logEntry) {
  for (const auto& event : n.delete_link_events()) {
    if (auto handled = handleDeleteLinkEvent(event, user, logEntry); !handled) {
      logEntry.WithError(handled.error()).Error(tagged(kDeleteLinkTag, "failed to handle delete link event"));
    }
  }
}

// Failures are contained per event here as well: each one is logged and the remaining nodes are
// still processed.
void handleACLNodeUnshareEvents(const ::notification::Notification& n, UserContext& user,
                                const zx::log::Entry& logEntry) {
  for (const auto& event : n.acl_node_unshare_events()) {
    if (auto handled = handleACLNodeUnshareEvent(event, user, logEntry); !handled) {
      logEntry.WithError(handled.error()).Error(tagged(kUnshareTag, "failed to handle ACL node unshare event"));
    }
  }
}

}  // namespace zx::skyfold::notification
