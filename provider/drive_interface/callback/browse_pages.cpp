#include <fmt/format.h>

#include "common/winpath.hpp"
#include "provider/drive_interface/callback/diff_sync.hpp"
#include "provider/drive_interface/callback/population.hpp"
#include "provider/drive_interface/callback/post_transfer.hpp"
#include "provider/drive_interface/callback/server_caches.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"
#include "provider/osutil/names.hpp"
#include "provider/osutil/segment.hpp"

namespace zx::skyfold::callback {

namespace {

// The server entry and the local identity answer the same questions.
template <class E>
zx::Result<zx::uuid::Bytes> diffKeyOf(const E& e, const zx::log::Entry& logEntry) {
  auto entryUUID = [&]() -> zx::Result<zx::uuid::Bytes> {
    auto id = e.GetEntryUUID();
    if (!id) return zx::fail(id.error().wrap("failed to GetEntryUUID"));
    return id;
  };
  const std::string type(e.GetDriveFSType());
  if (type == "DIR" || type == "FILE") return entryUUID();
  if (type != "LINK") return zx::fail(fmt::format("unsupported fs type: {}", type));
  if (e.LinkHasAccessToTrueRoot()) {
    auto root = e.GetLinkedCollRootID();
    if (!root) return zx::fail(root.error().wrap("failed to GetLinkedCollRootID"));
    return root;
  }
  logEntry.Info("[Server] link node does not have access to true root. entryID as map key");
  return entryUUID();
}

}  // namespace

zx::Result<zx::uuid::Bytes> getKeyForMapDiff(const drivetype::Entry& entry, const zx::log::Entry& logEntry) {
  return diffKeyOf(entry, logEntry);
}

zx::Result<zx::uuid::Bytes> getKeyForMapDiff(const cldapi::EntryInfoRequest& entryInfo, const zx::log::Entry& logEntry) {
  return diffKeyOf(entryInfo, logEntry);
}

zx::Result<std::pair<zx::uuid::Bytes, zx::uuid::Bytes>> getCollRootNodeInfo(const drivetype::CollectionResponse& resp) {
  auto coll = drivetype::Base64URLIDToID(resp.ID);
  if (!coll) return zx::fail(fmt::format("failed to decode coll base64 url ID: {}", coll.error().message()));
  auto root = drivetype::Base64URLIDToID(resp.RootID);
  if (!root) return zx::fail(fmt::format("failed to decode coll root base64 url ID: {}", root.error().message()));
  auto collUUID = zx::uuid::parse(coll->UUID());
  auto rootUUID = zx::uuid::parse(root->UUID());
  if (!collUUID) return zx::fail(fmt::format("failed to parse UUID: {}", collUUID.error().message()));
  if (!rootUUID) return zx::fail(fmt::format("failed to parse UUID: {}", rootUUID.error().message()));
  return std::pair{*collUUID, *rootUUID};
}

zx::Result<browseResult> getBrowseResult(const zx::Context& ctx, const std::string& fullPath,
                                         const cldapi::EntryInfoRequest& entryInfo, UserContext& userContext,
                                         drivetype::BrowseCursor cursor, int pageSize, const std::string& requestID,
                                         const zx::log::Entry& logEntry) {
  browseResult page;
  const auto& userID = userContext.UserInfo->UserID;
  const auto& address = userContext.ZxConfig.DriveDaemonAddr;
  if (entryInfo.DriveFSType == "DIR") {
    auto resp = userContext.DriveFuncs.BrowseDir(ctx, userID, fullPath, entryInfo, address, cursor, pageSize, requestID);
    if (!resp) return zx::fail(resp.error().wrap("failed to browse directory"));
    page.ACLInfo = resp->ACL;
    page.CollUUID = entryInfo.Info.CollUUID;
    page.ParentUUID = entryInfo.Info.EntryUUID;
    page.IsViewOnly = resp->ACL.Viewer && resp->ACL.Reader && !resp->ACL.Writer;
    page.Entries = std::move(resp->Entries);
    page.TotalCount = resp->TotalCount;
    page.Seq = resp->NextSeq;
    page.Subseq = resp->NextSubseq;
  } else if (entryInfo.DriveFSType == "LINK") {
    auto resp = userContext.DriveFuncs.BrowseLink(ctx, userID, fullPath, entryInfo, address, cursor, pageSize, requestID);
    if (!resp) return zx::fail(resp.error().wrap("failed to browse link"));
    auto ids = getCollRootNodeInfo(*resp);
    if (!ids) return zx::fail(ids.error().wrap("failed to get collection root node info"));
    std::tie(page.CollUUID, page.ParentUUID) = *ids;
    page.ACLInfo = resp->RootACL;
    page.IsViewOnly = resp->RootACL.Viewer;
    page.Entries = std::move(resp->Entries);
    page.TotalCount = resp->TotalCount;
    page.Seq = resp->NextSeq;
    page.Subseq = resp->NextSubseq;
  } else {
    return zx::fail(fmt::format("invalid folder identity type: {}", entryInfo.DriveFSType));
  }
  if (page.IsViewOnly || userContext.IsCloudLocked()) {
    logEntry.Info("[NO_TRANSFER]collection is view-only or user is cloud locked");
    page.Entries.clear();
    page.TotalCount = 0;
  }
  return page;
}

bool shouldSkipServerEntry(const drivetype::Entry& serverEntry, const zx::log::Entry& logEntry) {
  auto log = logEntry;
  return osutil::DoNotUploadFilename(serverEntry.Name, serverEntry.Type != "FILE", log);
}

browseResultMap browseResult::toMap(const std::string& folderPath, const zx::log::Entry& logEntry) {
  std::erase_if(Entries, [&](const drivetype::Entry& e) {
    const auto log = logEntry.WithField("server_name", e.Name);
    if (shouldSkipServerEntry(e, log)) {
      log.Info("[Callback] skipping system file that should not be synced");
      return true;
    }
    // A name is a local path element only as one valid child of the folder ("..\\x" is not).
    if (auto child = osutil::JoinServerName(folderPath, e.Name); !child) {
      log.WithError(child.error()).Error("[Callback] skipping server entry whose name is no child of the folder");
      return true;
    }
    return false;
  });
  browseResultMap keyed{ACLInfo, {}, {}, CollUUID, ParentUUID, IsViewOnly};
  for (auto& e : Entries) {
    auto key = getKeyForMapDiff(e, logEntry);
    if (!key) {
      logEntry.WithField("server_name", e.Name).WithError(key.error()).Error("[Callback] failed to get server entry key for diff");
      continue;
    }
    if (!keyed.Entries.contains(*key)) keyed.Order.push_back(*key);
    keyed.Entries.insert_or_assign(*key, &e);
  }
  return keyed;
}

fsEntriesMap makeFSEntriesMap(const std::string& folderPath, const std::vector<platform::fs::FileInfo>& fsEntries,
                              const zx::log::Entry& logEntry) {
  fsEntriesMap local;
  for (const auto& entry : fsEntries) {
    auto log = logEntry.WithField("fsEntryName", entry.name);
    const std::string path = zx::winpath::join({folderPath, entry.name});
    if (osutil::DoNotUploadFilename(path, entry.is_dir, log)) {
      log.Trace("[FS_ENTRIES]skipping DoNotUploadFilename");
      continue;
    }
    auto info = placeholder::StateAndInfoFromPath(path);
    if (!info) {
      log.WithError(info.error()).Error("[FS_ENTRIES]stateAndInfoFromPath failed, skipping");
      continue;
    }
    if (info->EntryInfo.Info.HasBeenCreatedOnServer != "1") {
      log.Info("[FS_ENTRIES]has not been created on the server, skipping");
      continue;
    }
    auto key = getKeyForMapDiff(info->EntryInfo, log);
    if (!key) {
      log.WithError(key.error()).Error("[FS_ENTRIES]getKeyForMapDiff failed, skipping this entry");
      continue;
    }
    local.insert_or_assign(*key, localFSInfo{*info, path, entry.is_dir});
  }
  return local;
}

zx::Status onePaginatedPass(const std::string& folderPath, browseResult& page, fsEntriesMap& fsEntries,
                            UserContext& userContext, std::string_view logPrefix, const std::string& trace,
                            const zx::log::Entry& logEntry, MaterializerI& materializer) {
  const std::string prefix(logPrefix);
  const browseResultMap keyed = page.toMap(folderPath, logEntry);
  storeCollUUIDToRootAndUpdateIconCaches(page, folderPath, userContext, logPrefix, logEntry);
  // In page order, each key once: the records Windows gets follow the server's listing.
  std::vector<drivetype::Entry> newEntries;
  for (const auto& key : keyed.Order) {
    auto local = fsEntries.find(key);
    if (local == fsEntries.end()) {
      newEntries.push_back(*keyed.Entries.at(key));
      continue;
    }
    // Matched: the item is listed, so it is no vanished one; it follows the server's entry
    // unless it holds local changes not yet sent.
    const localFSInfo matched = std::move(local->second);
    fsEntries.erase(local);
    if (!matched.Info.IsPlaceholderInSync && !matched.IsDir) {
      logEntry.WithField("localPath", matched.Path).Info(prefix + "file not in sync, skipping diffAndSync");
      continue;
    }
    if (auto synced = diffAndSync(page.CollUUID, page.ParentUUID, *keyed.Entries.at(key), matched, userContext,
                                  logEntry.WithField("localPath", matched.Path));
        !synced) {
      logEntry.WithError(synced.error()).WithField("localPath", matched.Path)
          .Error(prefix + "diffAndSync failed, will retry on rescan/reconnect");
    }
  }
  logEntry.WithField("serverTotalCount", page.TotalCount)
      .WithField("isRemoteFinalPage", page.IsFinalPage)
      .WithField("serverPageEntryCount", page.Entries.size())
      .WithField("newServerEntryCount", newEntries.size())
      .Debug(prefix + "onePaginatedPass");
  if (auto made = materialize(folderPath, page.CollUUID, page.ParentUUID, newEntries, userContext, trace, logEntry,
                              materializer);
      !made) {
    return made;
  }
  if (auto post = postTransferChildren(page, newEntries, folderPath, userContext, trace, logEntry); !post) {
    logEntry.WithError(post.error()).Error(prefix + "postTransferChildren failed");
  }
  return {};
}

}  // namespace zx::skyfold::callback
