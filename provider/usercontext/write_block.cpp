#include "provider/usercontext/write_block.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "platform/fs/fs.hpp"
#include "provider/aclapi/aclapi.hpp"
#include "provider/osutil/paths.hpp"

namespace zx::skyfold::usercontext {
namespace {

using osutil::WriteBlockCause;
using osutil::WriteBlockedTrackerItem;

std::string causeNames(const std::set<WriteBlockCause>& causes) {
  std::vector<std::string_view> names;
  for (auto c : causes) names.push_back(osutil::String(c));
  return fmt::format("[{}]", fmt::join(names, " "));
}

zx::Result<std::optional<WriteBlockedTrackerItem>> lookUp(const std::string& fullPath, const UserTrackers& user) {
  return osutil::GetWriteBlockTrackerItem(fullPath, *user.WriteBlockTracker);
}

// Makes the file read-only and records it with these causes, replacing any record.
zx::Status applyBlock(const std::string& fullPath, const DeferredWriteBlock& block, UserTrackers& user,
                      const zx::log::Entry& logEntry) {
  auto info = platform::fs::Stat(fullPath);
  if (!info) return zx::fail(info.error().wrap(fmt::format("Failed to stat file: {}", fullPath)));
  if (auto applied = aclapi::EnableReadOnlyForPath(fullPath, logEntry); !applied) {
    return zx::fail(applied.error().wrap("Failed to apply read-only ACL"));
  }
  user.WriteBlockTracker->BlockedMap->Store(fullPath, WriteBlockedTrackerItem{block.LockedByUserID, *info, block.Causes});
  logEntry.Info("[WRITE_BLOCKED] Successfully applied read-only ACL");
  return {};
}

// The block run by the close handling. It applies the causes gathered while the file was open,
// under the tracker's mutex so that no cause changes halfway, and nothing when all were removed.
std::function<zx::Status()> deferredBlock(const std::string& fullPath, std::shared_ptr<DeferredWriteBlock> pending,
                                          UserTrackers& user, const zx::log::Entry& logEntry) {
  return [fullPath, pending = std::move(pending), &user, logEntry]() -> zx::Status {
    std::lock_guard lock(*user.WriteBlockTracker->Mutex);
    if (pending->Causes.empty()) {
      logEntry.Info("[WRITE_BLOCKED] No cause left, deferred block dropped");
      return {};
    }
    // A cause added once the close was seen blocked the file itself: these causes join it.
    if (auto item = lookUp(fullPath, user); item && *item) {
      for (auto cause : pending->Causes) {
        addToExistingWriteBlockCause(fullPath, cause, pending->LockedByUserID, user, logEntry, **item);
        (*item)->WriteBlockCauses.insert(cause);
      }
      return {};
    }
    return applyBlock(fullPath, *pending, user, logEntry);
  };
}

}  // namespace

AddWriteBlockCauseOption WithLockedByUserID(std::string userID) {
  return [userID = std::move(userID)](AddWriteBlockCauseOptions& o) { o.LockedByUserID = userID; };
}

zx::Status AddWriteBlockedCause(const std::string& fullPath, WriteBlockCause cause, UserTrackers& user,
                                const std::string& trace, const zx::log::Entry& logEntry,
                                const std::vector<AddWriteBlockCauseOption>& options) {
  AddWriteBlockCauseOptions opts;
  for (const auto& apply : options) apply(opts);
  std::lock_guard lock(*user.WriteBlockTracker->Mutex);

  auto item = lookUp(fullPath, user);
  if (!item) return zx::fail(fmt::format("Failed to get write block item for path: {}", fullPath));
  if (*item) {
    logEntry.Debug("[WRITE_BLOCKED] already write blocked, adding cause to existing item");
    addToExistingWriteBlockCause(fullPath, cause, opts.LockedByUserID, user, logEntry, std::move(**item));
    return {};
  }

  auto addTo = [&](DeferredWriteBlock& pending) {
    pending.Causes.insert(cause);
    if (!opts.LockedByUserID.empty()) pending.LockedByUserID = opts.LockedByUserID;
  };
  // One step on the record: the open and close handling change it too.
  std::optional<std::string> deferredCauses;
  user.FileEditing.Update(fullPath, [&](std::optional<FileEditingInfo>& editing) {
    if (!editing) return;
    if (!editing->PendingWriteBlock) {
      editing->PendingWriteBlock = std::make_shared<DeferredWriteBlock>();
      editing->BlockWrite = deferredBlock(fullPath, editing->PendingWriteBlock, user, logEntry);
    }
    addTo(*editing->PendingWriteBlock);
    deferredCauses = causeNames(editing->PendingWriteBlock->Causes);
  });
  if (deferredCauses) {
    logEntry.WithField("writeBlockCauses", *deferredCauses)
        .Warn("[WRITE BLOCKED] File is being edited, defer applying read-only ACL");
    return {};
  }

  auto pending = std::make_shared<DeferredWriteBlock>();
  addTo(*pending);
  auto blocked = applyBlock(fullPath, *pending, user, logEntry);
  if (blocked) return {};
  return user.CheckAndHandleAccessDenied(blocked, fullPath, trace, logEntry,
                                         {WithBlockWriteFunc(deferredBlock(fullPath, pending, user, logEntry), pending)});
}

void addToExistingWriteBlockCause(const std::string& fullPath, WriteBlockCause cause, const std::string& lockedByUserID,
                                  UserTrackers& user, const zx::log::Entry& logEntry, WriteBlockedTrackerItem item) {
  auto withCauses = [&] { return logEntry.WithField("writeBlockCauses", causeNames(item.WriteBlockCauses)); };
  if (item.WriteBlockCauses.contains(cause)) withCauses().Info("[WRITE_BLOCKED] Cause already exists");
  withCauses().Info("[WRITE BLOCKED] Before");
  item.WriteBlockCauses.insert(cause);
  if (!lockedByUserID.empty()) item.LockedByUserID = lockedByUserID;
  auto after = withCauses();
  user.WriteBlockTracker->BlockedMap->Store(fullPath, std::move(item));
  after.Info("[WRITE_BLOCKED] After");
}

zx::Result<std::set<WriteBlockCause>> GetWriteBlockedCauses(const std::string& fullPath, const UserTrackers& user) {
  auto item = lookUp(fullPath, user);
  if (!item) return zx::fail(fmt::format("Failed to get write block item for path: {}", fullPath));
  if (!*item) return zx::fail(zx::Error(errNoWriteBlockItem, std::string(errNoWriteBlockItem.text)).wrap(fullPath));
  return (*item)->WriteBlockCauses;
}

zx::Status RemoveWriteBlockCauseIfExist(const std::string& fullPath, WriteBlockCause cause, UserTrackers& user,
                                        const zx::log::Entry& logEntry) {
  auto log = logEntry.WithField("checkRemoveCause", std::string(osutil::String(cause)));
  std::lock_guard lock(*user.WriteBlockTracker->Mutex);
  auto item = lookUp(fullPath, user);
  if (!item) return zx::fail(fmt::format("Failed to get write block item for path: {}", fullPath));
  if (!*item) {
    // A block waiting for the file's close loses the cause too, and is dropped with the last one.
    bool removed = false, dropped = false;
    user.FileEditing.Update(fullPath, [&](std::optional<FileEditingInfo>& editing) {
      if (!editing || !editing->PendingWriteBlock || editing->PendingWriteBlock->Causes.erase(cause) == 0) return;
      removed = true;
      if (!editing->PendingWriteBlock->Causes.empty()) return;
      editing->PendingWriteBlock.reset();
      editing->BlockWrite = nullptr;
      dropped = true;
    });
    if (dropped) log.Info("[WRITE_BLOCKED] No cause left, deferred block dropped");
    if (!removed) log.Trace("[WriteBlockTracker] No existing write block tracker item");
    return {};
  }
  auto& blocked = **item;
  blocked.WriteBlockCauses.erase(cause);
  if (blocked.WriteBlockCauses.empty()) {
    if (auto removed = aclapi::DisableReadOnlyACL(fullPath, log); !removed) {
      user.WriteBlockTracker->BlockedMap->Store(fullPath, std::move(blocked));
      return zx::fail(removed.error().wrap("Failed to remove read-only ACL"));
    }
    user.WriteBlockTracker->BlockedMap->Delete(fullPath);
    log.Info("[Unblocked write]");
    return {};
  }
  log.WithField("writeBlockCauses", causeNames(blocked.WriteBlockCauses)).Info("[WRITE_BLOCKED] has remaining causes");
  user.WriteBlockTracker->BlockedMap->Store(fullPath, std::move(blocked));
  return {};
}

bool UserTrackers::IsWriteBlocked(const std::string& fullPath) const {
  return WriteBlockTracker->BlockedMap->Load(fullPath).has_value();
}

void UserTrackers::RemoveWriteBlockItemsInSubtree(const std::string& fullPath, const zx::log::Entry& logEntry) {
  std::lock_guard lock(*WriteBlockTracker->Mutex);
  for (const auto& [path, item] : WriteBlockTracker->BlockedMap->Snapshot()) {
    auto log = logEntry.WithField("path", path);
    if (!osutil::IsSubPathOrEqual(fullPath, path, log)) {
      log.Trace("[WriteBlockTracker] Item not in delete subtree, skipping");
      continue;
    }
    if (auto removed = aclapi::DisableReadOnlyACL(path, log); !removed) {
      log.WithError(removed.error()).Error("[WriteBlockTracker] Failed to remove read-only ACL");
    }
    WriteBlockTracker->BlockedMap->Delete(path);
    log.Info("[WriteBlockTracker] Removed read-only ACL and removed from map");
  }
}

}  // namespace zx::skyfold::usercontext
