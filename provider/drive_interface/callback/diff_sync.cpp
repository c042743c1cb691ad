#include "provider/drive_interface/callback/diff_sync.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/rfc3339.hpp"
#include "common/winpath.hpp"
#include "provider/drive_interface/drivetype/local_update.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::callback {

namespace {

std::string uuidText(const zx::uuid::Bytes& id) { return zx::uuid::format(id); }

std::string versionText(std::span<const std::uint8_t> version) {
  return zx::base64::encode(version, zx::base64::Variant::url);
}

std::string timeText(std::chrono::system_clock::time_point t) {
  return zx::rfc3339::format_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

std::span<const std::uint8_t> bytesOf(const std::string& raw) {
  return {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()};
}

}  // namespace

bool metaDataMismatches::has(const metaDataMismatch& reason) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& item) { return item.first == reason; });
}

void metaDataMismatches::erase(const metaDataMismatch& reason) {
  std::erase_if(items_, [&](const auto& item) { return item.first == reason; });
}

std::string metaDataMismatches::String() const {
  std::string out;
  for (const auto& [reason, detail] : items_) {
    if (!out.empty()) out += "; ";
    out += reason + ": " + detail;
  }
  return out;
}

zx::Status diffAndSync(const zx::uuid::Bytes& serverCollUUID, const zx::uuid::Bytes& serverParentUUID,
                       const drivetype::Entry& serverEntry, const localFSInfo& localInfo,
                       usercontext::UserContext& userContext, const zx::log::Entry& logEntry) {
  const auto& entryInfo = localInfo.Info.EntryInfo;
  if (serverEntry.Type == "LINK") {
    return diffServerLinkNode(localInfo.Path, serverEntry, entryInfo, userContext, logEntry);
  }
  auto serverLastModTime = drivetype::GetLastLocalFsUpdate(serverEntry.LastModificationDate, serverEntry.Name);
  if (!serverLastModTime) return zx::fail(serverLastModTime.error().wrap("failed to get last modification time"));
  const std::chrono::system_clock::time_point serverTime =
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(*serverLastModTime);
  auto mismatches = diffMetaData(serverCollUUID, serverParentUUID, serverTime, serverEntry, entryInfo, localInfo.Path);
  if (mismatches.empty()) return {};
  logEntry.WithField("metaDataMismatchReasons", mismatches.String()).Info("[Callback] metadata mismatch");
  return syncAPlaceholder(std::move(mismatches), serverCollUUID, serverParentUUID, localInfo.Path, serverEntry,
                          entryInfo, serverTime, localInfo.Info.StandardInfo, userContext, logEntry);
}

metaDataMismatches diffMetaData(const zx::uuid::Bytes& collUUIDForEntries, const zx::uuid::Bytes& parentUUIDForEntries,
                                std::chrono::system_clock::time_point serverLastModTime,
                                const drivetype::Entry& serverEntry, const cldapi::EntryInfoRequest& entryInfo,
                                const std::string& localFullPath) {
  const auto& local = entryInfo.Info;
  metaDataMismatches found;
  const auto serverVersion = bytesOf(serverEntry.Version);
  if (!std::ranges::equal(serverVersion, local.Version)) {
    found.add(kVersionMismatch, fmt::format("server version: {}, local version: {}", versionText(serverVersion),
                                            versionText(local.Version)));
  }
  // A missing date would read as "now" and make every listing fetch the file again.
  if (entryInfo.DriveFSType == "FILE" && !serverEntry.LastModificationDate.empty() &&
      serverLastModTime > local.LastLocalFSUpdate) {
    found.add(kLastModTimeStale, fmt::format("-> server last mod time: {}, local last mod time: {}",
                                             timeText(serverLastModTime), timeText(local.LastLocalFSUpdate)));
  }
  const zx::uuid::Bytes maintainer = serverEntry.MaintainerID;
  if (maintainer != local.MaintainerUUID) {
    found.add(kMaintainerMismatch, fmt::format("-> server maintainer uuid: {}, local maintainer uuid: {}",
                                               uuidText(maintainer), uuidText(local.MaintainerUUID)));
  }
  if (collUUIDForEntries != local.CollUUID) {
    found.add(kCollMismatch, fmt::format("-> server coll uuid: {}, local coll uuid: {}", uuidText(collUUIDForEntries),
                                         uuidText(local.CollUUID)));
  }
  if (parentUUIDForEntries != local.ParentUUID) {
    found.add(kParentMismatch, fmt::format("-> server parent uuid: {}, local parent uuid: {}",
                                           uuidText(parentUUIDForEntries), uuidText(local.ParentUUID)));
  }
  const std::string localName = zx::winpath::base(localFullPath);
  if (serverEntry.Name != localName) {
    found.add(kNameMismatch, fmt::format("-> server name: {}, local name: {}", serverEntry.Name, localName));
  }
  const zx::uuid::Bytes linkedColl = serverEntry.LinkedCollectionID;
  if (!serverEntry.LinkedCollectionID.IsZero() && linkedColl != local.LinkedCollUUID) {
    found.add(kLinkedCollMismatch, fmt::format("-> server linked coll uuid: {}, local linked coll uuid: {}",
                                               uuidText(linkedColl), uuidText(local.LinkedCollUUID)));
  }
  const zx::uuid::Bytes linkedRoot = serverEntry.LinkedCollRootID;
  if (!serverEntry.LinkedCollRootID.IsZero() && linkedRoot != local.RootDirUUID) {
    found.add(kLinkedRootMismatch, fmt::format("-> server linked root uuid: {}, local linked root uuid: {}",
                                               uuidText(linkedRoot), uuidText(local.RootDirUUID)));
  }
  return found;
}

zx::Status syncAPlaceholder(metaDataMismatches metaDataMismatch, const zx::uuid::Bytes& collUUID,
                            const zx::uuid::Bytes& parentUUID, const std::string& localFullPathIn,
                            const drivetype::Entry& serverEntry, const cldapi::EntryInfoRequest& localEntryInfo,
                            std::chrono::system_clock::time_point serverLastModTime,
                            const cldapi::PlaceholderStandardInfo& standardInfo, usercontext::UserContext& userContext,
                            const zx::log::Entry& logEntry) {
  std::string localFullPath = localFullPathIn;
  if (metaDataMismatch.has(kNameMismatch)) {
    const std::string newPath = zx::winpath::join({zx::winpath::dir(localFullPath), serverEntry.Name});
    if (auto renamed = renameAndMarkInSync(localFullPath, newPath, localEntryInfo.DriveFSType, userContext, logEntry);
        !renamed) {
      return renamed;
    }
    logEntry.WithField("newPath", newPath).Info("[RESCAN] renamed and marked in sync");
    metaDataMismatch.erase(kNameMismatch);
    localFullPath = newPath;
  }
  if (metaDataMismatch.empty()) {
    logEntry.Debug("[Callback] no metadata update needed");
    return {};
  }
  logEntry.WithField("metaDataMismatchReasons", metaDataMismatch.String())
      .Info("[Callback] Removing entry from entries to transfer");
  auto maintainer = drivetype::ToUUID(serverEntry.MaintainerID, "failed to parse UUID");
  if (!maintainer) return zx::fail(maintainer.error().wrap("failed to Parse maintainerUUID"));
  auto linkedRoot = drivetype::ToUUID(serverEntry.LinkedCollRootID, "failed to parse UUID");
  if (!linkedRoot) return zx::fail(linkedRoot.error().wrap("failed to LinkedCollRootID"));
  auto linkedColl = drivetype::ToUUID(serverEntry.LinkedCollectionID, "failed to parse UUID");
  if (!linkedColl) return zx::fail(linkedColl.error().wrap("failed to Parse linkedCollUUID"));

  const auto version = bytesOf(serverEntry.Version);
  const std::vector<placeholder::MetaDataFunc> options{
      placeholder::WithFileSize(serverEntry.Size),
      placeholder::WithLastModTime(serverLastModTime),
      placeholder::WithVersion({version.begin(), version.end()}),
      placeholder::WithCollUUID(collUUID),
      placeholder::WithParentUUID(parentUUID),
      placeholder::WithMaintainerUUID(*maintainer),
      placeholder::WithLinkedCollUUID(*linkedColl),
      placeholder::WithRootDirUUID(*linkedRoot),
      placeholder::WithHasBeenCreatedOnServer("1"),
  };
  // Only a file has content to drop: a folder cannot be dehydrated, and a dehydration that
  // fails at every listing would keep its identity from ever following the server.
  const bool contentChanged = metaDataMismatch.has(kLastModTimeStale) || metaDataMismatch.has(kVersionMismatch);
  if (contentChanged && localEntryInfo.DriveFSType == "FILE") {
    if (auto done = placeholder::DehydrateAndUpdate(localFullPath, *userContext.Trackers, standardInfo,
                                                    localEntryInfo, logEntry, options);
        !done) {
      return zx::fail(done.error().wrap(fmt::format("failed to DehydrateAndUpdate for {}", localFullPath)));
    }
    return {};
  }
  if (auto done = placeholder::UpdateMetaDataFromPath(localFullPath, localEntryInfo, logEntry, options); !done) {
    return zx::fail(done.error().wrap(fmt::format("failed to UpdateFileSizeAndIdentityFromPath for {}", localFullPath)));
  }
  return {};
}

zx::Status renameAndMarkInSync(const std::string& localFullPath, const std::string& newFullPath,
                               const std::string& fsType, usercontext::UserContext& userContext,
                               const zx::log::Entry& logEntry) {
  auto& trackers = *userContext.Trackers;
  if (auto renamed = trackers.OsRenameWrapper(localFullPath, newFullPath, fsType, logEntry); !renamed) {
    return zx::fail(renamed.error().wrap("osRenameWrapper failed"));
  }
  trackers.RemovePathFromIconCaches(localFullPath, logEntry);
  if (auto marked = placeholder::MarkInSyncFromPath(newFullPath); !marked) {
    return zx::fail(marked.error().wrap("failed to MarkInSyncFromPath"));
  }
  return {};
}

zx::Status diffServerLinkNode(const std::string& localPath, const drivetype::Entry& serverEntry,
                              const cldapi::EntryInfoRequest& entryInfo, usercontext::UserContext& userContext,
                              const zx::log::Entry& logEntry) {
  const auto& local = entryInfo.Info;
  const zx::uuid::Bytes linkedRoot = serverEntry.LinkedCollRootID;
  const zx::uuid::Bytes linkedColl = serverEntry.LinkedCollectionID;
  const bool isLinkedRootFolder =
      entryInfo.DriveFSType == "DIR" && local.EntryUUID == linkedRoot && local.CollUUID == linkedColl;
  const bool isLinkItem =
      entryInfo.DriveFSType == "LINK" && local.LinkedCollUUID == linkedColl && local.RootDirUUID == linkedRoot;
  if (!isLinkedRootFolder && !isLinkItem) {
    logEntry.Info("[Server] entry is a link node, but [LOCAL]: entry is not linked. Updating metadata");
    auto linkID = drivetype::ToUUID(serverEntry.ID, fmt::format("failed to Parse linkUUID {}", serverEntry.ID.UUID()));
    if (!linkID) return zx::fail(linkID.error());
    auto root = serverEntry.GetLinkedCollRootID();
    if (!root) return zx::fail(root.error().wrap("failed to GetLinkedCollRootID"));
    auto coll = drivetype::ToUUID(serverEntry.LinkedCollectionID, "failed to parse UUID");
    if (!coll) return zx::fail(coll.error().wrap("failed to GetLinkedCollUUID"));
    auto maintainer = drivetype::ToUUID(serverEntry.MaintainerID, "failed to parse UUID");
    if (!maintainer) return zx::fail(maintainer.error().wrap("failed to Parse maintainerUUID"));
    const auto version = bytesOf(serverEntry.Version);
    const std::vector<placeholder::MetaDataFunc> options{
        placeholder::WithMaintainerUUID(*maintainer), placeholder::WithLinkedCollUUID(*coll),
        placeholder::WithRootDirUUID(*root),          placeholder::WithDriveFSType(serverEntry.Type),
        placeholder::WithVersion({version.begin(), version.end()}), placeholder::WithEntryUUID(*linkID),
    };
    if (auto updated = placeholder::UpdateMetaDataFromPath(localPath, entryInfo, logEntry, options); !updated) {
      return zx::fail(updated.error().wrap(fmt::format("failed to UpdateMetaDataFromPath for {}", localPath)));
    }
  }
  if (zx::winpath::base(localPath) != serverEntry.Name) {
    logEntry.WithField("serverEntryName", serverEntry.Name).Info("[RESCAN] name mismatch, renaming");
    const std::string newPath = zx::winpath::join({zx::winpath::dir(localPath), serverEntry.Name});
    return renameAndMarkInSync(localPath, newPath, entryInfo.DriveFSType, userContext, logEntry);
  }
  return {};
}

zx::Status handleDeletedPlaceholder(const std::string& localPath, const cldapi::EntryInfoRequest& localEntryInfo,
                                    usercontext::UserContext& userContext, const zx::log::Entry& logEntryIn) {
  const auto logEntry = logEntryIn.WithField("localPath", localPath);
  logEntry.Info("[RESCAN_DIFF]entry was deleted on the server");
  if (userContext.CloudLockedPlaceholderMap.Load(uuidText(localEntryInfo.Info.EntryUUID))) {
    logEntry.Info("file is cloud locked and being edited, skip removing yet");
    return {};
  }
  const bool isShared = placeholder::IsEntryShared(userContext, localEntryInfo);
  if (auto removed =
          placeholder::UnPinRemoveWithUpdateMaps(localPath, isShared, userContext, *userContext.Trackers, logEntry);
      !removed) {
    return zx::fail(removed.error().wrap("failed to unpin and delete a placeholder"));
  }
  if (localEntryInfo.DriveFSType == "LINK") {
    userContext.CollUUIDToRoot.Delete(localEntryInfo.Info.LinkedCollUUID);
    logEntry.WithField("linkedCollUUID", uuidText(localEntryInfo.Info.LinkedCollUUID)).Info("Removed from CollUUIDToRoot");
  }
  return {};
}

}  // namespace zx::skyfold::callback
