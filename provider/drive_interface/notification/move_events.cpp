#include "provider/drive_interface/notification/move_events.hpp"

#include <chrono>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/winpath.hpp"
#include "provider/drive_interface/notification/create.hpp"
#include "provider/drive_interface/notification/log_tag.hpp"
#include "provider/cldapi/printers.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/probes.hpp"
#include "provider/usercontext/trackers.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {

namespace cf = platform::cfapi;

namespace {

constexpr std::string_view kRenameTag = "[Cloud_Rename] ";
constexpr std::string_view kMoveTag = "[Notification_Move]";

// A link's root moves with its placeholder, so that its collection's events find it.
void followLinkRoot(const ProcessedEvent& e, UserContext& user, const std::string& newPath,
                    const zx::log::Entry& log) {
  if (e.EntryInfo.DriveFSType != "LINK") return;
  user.CollUUIDToRoot.Store(e.EntryInfo.Info.LinkedCollUUID, newPath);
  log.Info("Updated collRootMap");
}

// A file renamed or moved on the server may hold a local edit the server has not confirmed: an
// update in flight, or a write its identity's time does not cover. An in-sync mark would pass
// that edit for synced and it would never be sent. An update in flight follows the file, so that
// its confirmation is matched at the new path.
zx::Result<bool> holdsUnsentEdit(const ProcessedEvent& e, UserContext& user, const std::string& newPath) {
  if (e.EntryInfo.DriveFSType != "FILE") return false;
  if (user.MoveWriteInFlight(e.fullOldPath, newPath)) return true;
  if (user.OnGoingLocalWriteJob.Load(newPath)) return true;
  auto file = osutil::Exists(newPath);
  if (!file) return zx::fail(file.error().wrap("failed to check the renamed file"));
  if (!*file) return false;
  auto info = placeholder::InfoFromPath(newPath);
  if (!info) return zx::fail(info.error().wrap("failed to InfoFromPath"));
  const auto fileTime = std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::time_point(std::chrono::nanoseconds((*file)->mtime_ns)));
  return placeholder::ContentMayHaveChanged(fileTime, info->EntryInfo.Info.LastLocalFSUpdate,
                                            info->StandardInfo.InSyncState == cf::CF_IN_SYNC_STATE_IN_SYNC,
                                            info->StandardInfo.ModifiedDataSize);
}

// The edit stays out of sync for its update: the one in flight, or a new one from the new path.
void leaveEditForItsUpdate(UserContext& user, const std::string& newPath, const std::string& trace,
                           const zx::log::Entry& log) {
  log.Info("local edit not yet on the server, left out of sync for its update");
  if (!user.OnGoingLocalWriteJob.Load(newPath)) injectLocalUpdate(user, newPath, trace, "after_server_rename");
}

zx::Result<std::string> jsonBytes(const nlohmann::json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end() || it->is_null()) return std::string();
  if (!it->is_string()) return zx::fail(fmt::format("{} is not a text", key));
  auto decoded = zx::base64::decode(it->get<std::string>());
  if (!decoded) return zx::fail(decoded.error().wrap(key));
  return std::move(*decoded);
}

zx::Result<std::string> jsonText(const nlohmann::json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end() || it->is_null()) return std::string();
  if (!it->is_string()) return zx::fail(fmt::format("{} is not a text", key));
  return it->get<std::string>();
}

zx::Status decodePathNode(const nlohmann::json& node, ::notification::PathNodeInfo& into) {
  if (!node.is_object()) return zx::fail("path node is not an object");
  using Setter = void (::notification::PathNodeInfo::*)(const std::string&);
  struct Field {
    const char* key;
    Setter set;
    bool bytes;
  };
  for (const Field& f : {Field{"collUUID", &::notification::PathNodeInfo::set_colluuid, true},
                         Field{"maintainerUUID", &::notification::PathNodeInfo::set_maintaineruuid, true},
                         Field{"parentUUID", &::notification::PathNodeInfo::set_parentuuid, true},
                         Field{"entryUUID", &::notification::PathNodeInfo::set_entryuuid, true},
                         Field{"fsType", &::notification::PathNodeInfo::set_fstype, false},
                         Field{"version", &::notification::PathNodeInfo::set_version, true},
                         Field{"LastLocalFsUpdate", &::notification::PathNodeInfo::set_lastlocalfsupdate, false},
                         Field{"linkedCollUUID", &::notification::PathNodeInfo::set_linkedcolluuid, true},
                         Field{"linkedCollRootUUID", &::notification::PathNodeInfo::set_linkedcollrootuuid, true},
                         Field{"name", &::notification::PathNodeInfo::set_name, false}}) {
    auto value = f.bytes ? jsonBytes(node, f.key) : jsonText(node, f.key);
    if (!value) return zx::fail(value.error());
    (into.*f.set)(*value);
  }
  if (auto size = node.find("fileSize"); size != node.end() && !size->is_null()) {
    if (!size->is_number_unsigned()) return zx::fail("fileSize is not an unsigned number");
    into.set_filesize(size->get<std::uint64_t>());
  }
  return {};
}

// The echo of a rename or move of the provider's own callback that Windows has not finished:
// Windows is about to move the item itself, so it stays where it is.
bool ownRenameUnderway(const ProcessedEvent& e, UserContext& user, const std::string& newPath,
                       const zx::log::Entry& logEntry) {
  const auto& entry = e.EntryInfo.Info.EntryUUID;
  auto target = user.RenameRequestOurOwn.Load(entry);
  if (!target || !zx::winpath::equal(*target, newPath) || !user.RenameRequestOurOwn.CompareAndDelete(entry, *target))
    return false;
  logEntry.Info("[Notification] the provider's own rename is still being carried out, skipping");
  return true;
}

}  // namespace

zx::Result<PathNodes> decodePathNodes(std::string_view body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return zx::fail("path nodes are not a JSON array");
  PathNodes nodes;
  for (const auto& node : parsed) {
    if (auto decoded = decodePathNode(node, *nodes.Add()); !decoded) return zx::fail(decoded.error());
  }
  return nodes;
}

zx::Result<bool> isTargetPathAlreadyUpdated(const std::string& targetPath, const ProcessedEvent& e) {
  auto exists = osutil::Exists(targetPath);
  if (!exists) return zx::fail(exists.error().wrap("failed to check if target path exists"));
  if (!*exists) return false;
  auto info = placeholder::InfoFromPath(targetPath);
  if (!info) return zx::fail(info.error().wrap("failed to InfoFromPath"));
  const auto& own = info->EntryInfo.Info;
  if (own.EntryUUID == e.EntryInfo.Info.EntryUUID && own.ParentUUID == e.EntryInfo.Info.ParentUUID) {
    const auto state = info->StandardInfo.InSyncState;
    if (state == cf::CF_IN_SYNC_STATE_IN_SYNC) return true;
    return zx::fail(fmt::format("Target path already exists but not in sync: {}, inSyncState={}", targetPath,
                                cldapi::InSyncStateString(state)));
  }
  return zx::fail(fmt::format("Target path already exists but identity does not match the entry: {}", targetPath));
}

zx::Status handleMoveEvent(const ProcessedEvent& e, UserContext& user, const std::string& trace,
                           const zx::log::Entry& logEntry) {
  if (ownRenameUnderway(e, user, e.FullPath(), logEntry)) return {};
  auto oldPath = osutil::Exists(e.fullOldPath);
  if (!oldPath) return zx::fail(oldPath.error().wrap("Error checking if oldPath exists"));
  auto newBase = osutil::Exists(e.baseNewDirPath);
  if (!newBase) return zx::fail(newBase.error().wrap("Error checking if dir exists"));
  const bool oldThere = oldPath->has_value();
  const bool baseThere = newBase->has_value();
  if (!oldThere && baseThere) {
    logEntry.Debug("[Notification] oldPath does not exist but baseDirPath exists");
    return handleMoveNoBaseOldPath(e, logEntry);
  }
  if (!oldThere) {
    logEntry.Debug("[Notification] Ignoring event because both oldPath and baseDirPath do not exist");
    return {};
  }
  if (baseThere) {
    logEntry.Debug("[Notification] both oldPath and baseDirPath exist");
    return renameAndUpdateIdentity(e, user, trace, logEntry);
  }
  logEntry.Debug("[Notification] oldPath exists but baseDirPath does not exist");
  return handleMoveNoNewBaseDirPath(e, user, trace, logEntry);
}

zx::Status handleMoveNoBaseOldPath(const ProcessedEvent& e, const zx::log::Entry& logEntry) {
  auto done = isTargetPathAlreadyUpdated(e.FullPath(), e);
  if (!done) return zx::fail(done.error());
  if (*done) return {};
  placeholder::CreatePlaceholderRequest request{.EntryInfo = e.EntryInfo,
                                                .RelativeName = e.relativeName,
                                                .FileSize = static_cast<std::int64_t>(e.fileSize)};
  if (auto created = placeholder::CreateAPlaceholder(e.baseNewDirPath, request, logEntry); !created) {
    return zx::fail(created.error().wrap(fmt::format("failed to create placeholder for {}", e.relativeName)));
  }
  return {};
}

zx::Status handleMoveNoNewBaseDirPath(const ProcessedEvent& e, UserContext& user, const std::string& trace,
                                      const zx::log::Entry& logEntry) {
  logEntry.Info("[Notification Move] Creating intermediate placeholders for move operation");
  {
    // The one drive-client call ends with this step.
    zx::Cancellable child = zx::with_cancel(user.Ctx);
    struct CancelOnExit {
      zx::CancelFunc& cancel;
      ~CancelOnExit() { cancel(); }
    } cancelOnExit{child.cancel};
    if (!user.DriveFuncs.GetNodePathInfo) return zx::fail("failed to get node path info for new parent: no drive client");
    auto body = user.DriveFuncs.GetNodePathInfo(child.ctx, e.EntryInfo.Info.CollUUID, e.EntryInfo.Info.ParentUUID,
                                                user.ZxConfig.DriveDaemonAddr, user.UserInfo->UserID);
    if (!body) return zx::fail(body.error().wrap("failed to get node path info for new parent"));
    auto nodes = decodePathNodes(*body);
    if (!nodes) return zx::fail(nodes.error().wrap("failed to unmarshal path nodes info"));
    auto built = buildPathPlaceholders(user.UserInfo->SyncRootPath, *nodes, logEntry);
    if (!built) return zx::fail(built.error());
  }
  logEntry.Info("[Notification Move] Intermediate placeholders created, performing rename");
  return renameAndUpdateIdentity(e, user, trace, logEntry);
}

zx::Status renameAndUpdateIdentity(const ProcessedEvent& e, UserContext& user, const std::string& trace,
                                   const zx::log::Entry& logEntry) {
  const std::string newPath = e.FullPath();
  auto exists = osutil::Exists(newPath);
  if (!exists) return zx::fail(exists.error().wrap("failed to check if newPath exists"));
  if (*exists) return zx::fail("newPath already exists, cannot handle move event");
  logEntry.Info(tagged(kMoveTag, "performing os rename wrapper"));
  if (auto renamed = user.Trackers->OsRenameWrapper(e.fullOldPath, newPath, e.EntryInfo.DriveFSType, logEntry);
      !renamed) {
    return zx::fail(renamed.error().wrap("OsRenameWrapper failed"));
  }
  followLinkRoot(e, user, newPath, logEntry);
  user.Trackers->RenamePathInIconCaches(e.fullOldPath, newPath, logEntry);
  auto edited = holdsUnsentEdit(e, user, newPath);
  if (!edited) return zx::fail(edited.error());
  if (auto updated =
          placeholder::UpdateMetaDataFromPath(newPath, e.EntryInfo, logEntry, {placeholder::WithoutCompareLog()});
      !updated) {
    return zx::fail(updated.error().wrap(fmt::format("failed to update placeholder identity for: {}", newPath)));
  }
  if (*edited) {
    leaveEditForItsUpdate(user, newPath, trace, logEntry);
    return {};
  }
  if (auto synced = placeholder::markSyncStateFromPath(newPath, cf::CF_IN_SYNC_STATE_IN_SYNC); !synced) {
    return zx::fail(synced.error().wrap("failed to mark placeholder in sync"));
  }
  return {};
}

zx::Status handleRenameEvent(const std::string& eventNewPath, const ProcessedEvent& e, UserContext& user,
                             const std::string& trace, const zx::log::Entry& logEntry) {
  const zx::log::Entry log = logEntry.WithField("oldPath", e.fullOldPath).WithField("newPath", eventNewPath);
  if (ownRenameUnderway(e, user, eventNewPath, log)) return {};
  auto oldPath = osutil::Exists(e.fullOldPath);
  if (!oldPath) return zx::fail(oldPath.error().wrap("failed to check if old path exists"));
  if (!*oldPath) {
    if (user.GetDirState(zx::winpath::dir(e.fullOldPath)).state == usercontext::TransferState::TransferDone) {
      log.Warn(tagged(kRenameTag, "Old path does not exist but parent dir is marked as done transferred"));
    } else {
      log.Info(tagged(kRenameTag, "Old path does not exist, skipping rename handling"));
    }
    return {};
  }
  auto done = isTargetPathAlreadyUpdated(eventNewPath, e);
  if (!done) return zx::fail(done.error());
  if (*done) return {};
  log.WithField("eventOldPath", e.fullOldPath)
      .WithField("eventNewPath", eventNewPath)
      .Info(tagged(kRenameTag, "Handling rename event"));
  if (auto renamed = user.Trackers->OsRenameWrapper(e.fullOldPath, eventNewPath, e.EntryInfo.DriveFSType, log);
      !renamed) {
    return zx::fail(renamed.error().wrap("osRenameWrapper failed"));
  }
  followLinkRoot(e, user, eventNewPath, log);
  user.Trackers->RenamePathInIconCaches(e.fullOldPath, eventNewPath, log);
  auto edited = holdsUnsentEdit(e, user, eventNewPath);
  if (!edited) return zx::fail(edited.error());
  if (*edited) {
    leaveEditForItsUpdate(user, eventNewPath, trace, log);
    return {};
  }
  // A rename keeps entry and parent: only the in-sync mark may need setting again.
  auto state = placeholder::StateFromPath(eventNewPath);
  if (!state) return zx::fail(state.error().wrap("failed to GetPlaceholderStateFromPath"));
  if ((*state & cf::CF_PLACEHOLDER_STATE_IN_SYNC) == 0) {
    log.Info(tagged(kRenameTag, " Marking placeholder in sync"));
    if (auto synced = placeholder::MarkInSyncFromPath(eventNewPath); !synced) {
      return zx::fail(synced.error().wrap("failed to MarkInSyncFromPath"));
    }
  }
  return {};
}

}  // namespace zx::skyfold::notification
