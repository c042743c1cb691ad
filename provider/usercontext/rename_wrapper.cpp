// Moves inside the sync root by the provider itself: the destination's prevent-add entry is
// lifted for the move, the write-block and prevent-add records move with the items, and the
// shell is told afterwards.

#include <fmt/format.h>

#include <mutex>

#include "common/winpath.hpp"
#include "platform/fs/fs.hpp"
#include "provider/osutil/paths.hpp"
#include "provider/shellapi/notify.hpp"
#include "provider/usercontext/rename_wrapper.hpp"

namespace zx::skyfold::usercontext {
namespace {

using osutil::WriteBlockedTrackerItem;

// Refuses to move onto another item: Windows' move would replace a file there, and a local file
// that is not on the server yet would be lost. The same item under another letter case is a
// rename of its own name.
zx::Status moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (auto there = platform::fs::Lstat(to)) {
    auto moving = platform::fs::Lstat(from);
    if (!moving || platform::fs::FileIdentity(*moving) != platform::fs::FileIdentity(*there)) {
      return zx::fail(zx::Error(errTargetExists, std::string(errTargetExists.text)));
    }
  }
  return platform::fs::Rename(from, to);
}

// The prevent-add entry of the destination folder, lifted for the move and put back on every
// way out once it was lifted, so that a view-only folder never stays open to new items.
class LiftedPreventAdd {
 public:
  LiftedPreventAdd(UserTrackers& user, std::string folder, std::string_view restorePrefix, const zx::log::Entry& log)
      : user_(user), folder_(std::move(folder)), prefix_(restorePrefix), log_(log) {}

  zx::Status Lift() {
    if (!user_.PreventAddACLTracker->Has(folder_)) return {};
    if (auto lifted = user_.EnableAddACL(folder_, log_); !lifted) {
      return zx::fail(lifted.error().wrap("failed to delete prevent add ACL on parent folder before rename"));
    }
    lifted_ = true;
    return {};
  }
  // The outcome of what ran while lifted, with the entry put back.
  zx::Status Restore(zx::Status outcome) {
    if (!lifted_) return outcome;
    lifted_ = false;
    auto restored = user_.PreventAddACL(folder_, prefix_, log_);
    if (restored) return outcome;
    auto err = restored.error().wrap("failed to reset prevent add ACL on parent folder after rename");
    if (!outcome) {
      log_.WithError(err).Error("[Rename Wrapper] failed to put back prevent add ACL after failed rename");
      return outcome;
    }
    return zx::fail(err);
  }
  ~LiftedPreventAdd() {
    if (lifted_) (void)Restore({});
  }

 private:
  UserTrackers& user_;
  std::string folder_;
  std::string prefix_;
  zx::log::Entry log_;
  bool lifted_ = false;
};

zx::Status notifyAfterRename(const std::string& oldPath, const std::string& newPath) {
  if (auto n = shellapi::notifyShellChange(shellapi::SHCNE_UPDATEDIR, winpath::dir(oldPath)); !n) {
    return zx::fail(n.error().wrap("failed to notify shell for old path parent directory after rename"));
  }
  if (auto n = shellapi::notifyShellChange(shellapi::SHCNE_UPDATEDIR, winpath::dir(newPath)); !n) {
    return zx::fail(n.error().wrap("failed to notify shell for new path parent directory after rename"));
  }
  if (auto n = shellapi::notifyShellChange(shellapi::SHCNE_UPDATEITEM, newPath); !n) {
    return zx::fail(n.error().wrap("failed to notify shell for new path after rename"));
  }
  return {};
}

// Stores the record under its new key with the file's information there, and forgets the old.
zx::Status rekey(UserTrackers& user, const std::string& oldKey, const std::string& newKey,
                 WriteBlockedTrackerItem item) {
  auto info = platform::fs::Stat(newKey);
  if (!info) return zx::fail(info.error().wrap("failed to stat the new path after rename"));
  item.FileInfo = *info;
  user.WriteBlockTracker->BlockedMap->Delete(oldKey);
  user.WriteBlockTracker->BlockedMap->Store(newKey, std::move(item));
  return {};
}

}  // namespace

zx::Result<std::optional<WriteBlockedTrackerItem>> getWriteBlockItem(const std::string& fullOldPath,
                                                                     const UserTrackers& user) {
  return osutil::GetWriteBlockTrackerItem(fullOldPath, *user.WriteBlockTracker);
}

zx::Status osRenameFileWrapper(const std::string& fullOldPath, const std::string& newPath, UserTrackers& user,
                               const zx::log::Entry& logEntry) {
  std::lock_guard lock(*user.WriteBlockTracker->Mutex);
  auto item = getWriteBlockItem(fullOldPath, user);
  if (!item) return zx::fail(item.error().wrap("failed to get write block item for old path"));

  LiftedPreventAdd parent(user, winpath::dir(newPath), "[Rename_Wrapper_File]", logEntry);
  if (auto lifted = parent.Lift(); !lifted) return lifted;
  zx::Status moved = moveWithoutReplacing(fullOldPath, newPath);
  if (!moved) moved = zx::fail(moved.error().wrap("failed to rename file"));
  if (auto done = parent.Restore(std::move(moved)); !done) return done;

  if (*item) {
    if (auto rekeyed = rekey(user, fullOldPath, newPath, std::move(**item)); !rekeyed) return rekeyed;
    logEntry.WithField("eventNewPath", newPath).Info("[Rename Wrapper] Rekeyed write block tracker entry");
  }
  return {};
}

zx::Status renameSubtree(const std::string& fullOldPath, const std::string& newPath, UserTrackers& user,
                         const zx::log::Entry& logEntry) {
  logEntry.Debug("[Write Block Mutex] acquiring for rename subtree");
  std::lock_guard lock(*user.WriteBlockTracker->Mutex);

  LiftedPreventAdd parent(user, winpath::dir(newPath), "[Rename Wrapper]", logEntry);
  if (auto lifted = parent.Lift(); !lifted) return lifted;

  struct Move {
    std::string oldKey, newKey;
    WriteBlockedTrackerItem item;
  };
  std::vector<Move> moves;
  for (auto& [key, item] : user.WriteBlockTracker->BlockedMap->Snapshot()) {
    auto log = logEntry.WithField("path", key);
    if (!osutil::IsSubPathOrEqual(fullOldPath, key, log)) continue;
    moves.push_back({key, JoinRemainder(newPath, SubtreeRemainder(fullOldPath, key)), std::move(item)});
  }

  zx::Status moved = moveWithoutReplacing(fullOldPath, newPath);
  if (!moved) moved = zx::fail(moved.error().wrap("os.Rename failed"));
  if (auto done = parent.Restore(std::move(moved)); !done) return done;

  if (auto updated = user.UpdatePreventAddACLTrackerAfterRename(fullOldPath, newPath, "[Rename Wrapper]", logEntry);
      !updated) {
    return zx::fail(updated.error().wrap("failed to update view-only tracker after rename"));
  }
  for (auto& m : moves) {
    if (auto rekeyed = rekey(user, m.oldKey, m.newKey, std::move(m.item)); !rekeyed) return rekeyed;
    logEntry.WithField("newBlockedPath", m.newKey).Info("[Rename Wrapper]Rekeyed write block tracker entry");
  }
  return {};
}

zx::Status UserTrackers::OsRenameWrapper(const std::string& fullOldPath, const std::string& newPath,
                                         const std::string& fsType, const zx::log::Entry& logEntry) {
  const auto own = OwnChanges->MarkFor(fullOldPath);
  if (fsType == "FILE") {
    logEntry.Info("[Rename Wrapper] Renaming a file");
    if (auto r = osRenameFileWrapper(fullOldPath, newPath, *this, logEntry); !r) {
      return zx::fail(r.error().wrap("failed to rename file with wrapper"));
    }
  } else if (fsType == "DIR" || fsType == "LINK") {
    logEntry.Info("[Rename Wrapper] Renaming a directory");
    if (auto r = renameSubtree(fullOldPath, newPath, *this, logEntry); !r) {
      return zx::fail(r.error().wrap("failed to rename subtree with wrapper"));
    }
  } else {
    return zx::fail(fmt::format("unsupported fsType for rename wrapper: {}", fsType));
  }
  return notifyAfterRename(fullOldPath, newPath);
}

}  // namespace zx::skyfold::usercontext
