#include "provider/drive_interface/callback/delete.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <thread>

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "common/winpath.hpp"
#include "provider/cldapi/check.hpp"
#include "provider/drive_interface/callback/answers.hpp"
#include "provider/drive_interface/callback/debouncer.hpp"
#include "provider/drive_interface/callback/log_entries.hpp"
#include "provider/drive_interface/callback/shell_notify.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/names.hpp"
#include "provider/osutil/paths.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::callback {

namespace {

// One delete of a batch.
struct DeleteRequest {
  cldapi::RequestContext requestContext;
  std::size_t pathDepth = 0;
  bool doNotRemoteCall = false;
};

std::size_t pathDepth(std::string_view path) { return static_cast<std::size_t>(std::ranges::count(path, '\\')) + 1; }

// The fold keys of `path`'s folders, innermost first, up to its volume.
std::vector<std::u32string> ancestorKeys(std::string_view path) {
  std::vector<std::u32string> keys;
  for (std::string folder = zx::winpath::dir(path); !folder.empty();) {
    keys.push_back(zx::winpath::fold_key(folder));
    std::string up = zx::winpath::dir(folder);
    if (up == folder) break;
    folder = std::move(up);
  }
  return keys;
}

}  // namespace

void addDeleteServices(callbackServices& services) {
  services.handleANotifyDelete = [](UserContext& u, zx::Channel<cldapi::RequestContext>& toDeleteDebouncer,
                                    const cldapi::RequestContext& rc) {
    return handleANotifyDelete(rc, u, toDeleteDebouncer);
  };
  services.workers.push_back([](UserContext& u) { deleteHandler(u.Ctx, u.ToDeleteDebouncer, u); });
}

zx::Status handleANotifyDelete(const cldapi::RequestContext& requestContext, UserContext& userContext,
                               zx::Channel<cldapi::RequestContext>& toDeleteDebouncer) {
  const auto& rc = requestContext;
  auto logEntry = logEntryRequest(rc)
                      .WithField("sourcePath", rc.FullPath)
                      .WithField("collUUID", zx::uuid::format(rc.EntryInfo.Info.CollUUID))
                      .WithField("entryUUID", zx::uuid::format(rc.EntryInfo.Info.EntryUUID))
                      .WithField("entryType", rc.EntryInfo.DriveFSType)
                      .WithField("trace", rc.Trace);
  const bool isTempFile = osutil::DoNotUploadFilename(rc.FullPath, rc.IsFolder(), logEntry);
  const NTSTATUS status = processDeleteCallback(rc, userContext, isTempFile, logEntry);

  if (auto acked = completeDelete(rc.CbKeys, status); !acked) {
    if (!cldapi::HasPlatformCode(acked.error(), kTransferCanceledByUser)) {
      return zx::fail(acked.error().wrap("execute ack delete failed"));
    }
    logEntry.WithError(acked.error()).Warn("delete callback canceled by user");
    return {};
  }
  if (status != 0) {
    const std::string parentDir = zx::winpath::dir(rc.FullPath);
    logEntry.WithField("parentDir", parentDir)
        .WithField("deleteStatus", fmt::format("0x{:X}", static_cast<std::uint32_t>(status)))
        .Warn("[DELETE_CALLBACK] delete unsuccessful, refreshing parent dir in shell");
    NotifyShellForDirectoryContent(parentDir, logEntry);
    return {};
  }
  if (isTempFile) return {};

  logEntry.WithField("CommandLine", LoggedCommandLine(rc.ProcessInfo))
      .Info("[DELETE_CALLBACK] ack success, send to delete debouncer");
  userContext.Trackers->RemovePathFromIconCaches(rc.FullPath, logEntry);
  if (!osutil::IsSubPathOrEqual(userContext.UserInfo->SyncRootPath, rc.FullPath, logEntry)) {
    logEntry.Warn("[DELETE_CALLBACK] deleted path is outside of sync root");
    return {};
  }
  // Waits for room; only the end of the user's context gives up, and with it every delete.
  (void)toDeleteDebouncer.send(rc, userContext.Ctx);
  return {};
}

NTSTATUS processDeleteCallback(const cldapi::RequestContext& requestContext, const UserContext& userContext,
                               bool isTempFile, const zx::log::Entry& logEntry) {
  const auto& rc = requestContext;
  if (isTempFile) {
    logEntry.Info("[TEMP_FILE] ignore delete callback");
    return 0;
  }
  if (userContext.DeleteRequestOurOwn.Load(rc.EntryInfo.Info.EntryUUID)) {
    logEntry.Info("[Callback] entry is marked as being deleted by our own. Accept");
    return 0;
  }
  if (rc.EntryInfo.Info.HasBeenCreatedOnServer == "0") {
    logEntry.Warn("[Callback] entry has not been created on server. Reject");
    return STATUS_CLOUD_FILE_NOT_IN_SYNC;
  }
  if (userContext.Trackers->BlockFolderDelete.Has(rc.FullPath)) {
    logEntry.Warn("[Callback] blocking delete on read-only folder");
    return STATUS_CLOUD_FILE_ACCESS_DENIED;
  }
  if (userContext.Trackers->IsWriteBlocked(rc.FullPath)) {
    logEntry.Warn("[Callback] blocking delete on write-blocked file");
    return STATUS_CLOUD_FILE_ACCESS_DENIED;
  }
  if (hasPendingDeleteUnder(rc.FullPath, userContext, rc.Trace)) {
    logEntry.Warn("[Callback] has pending delete job. Reject");
    return STATUS_CLOUD_FILE_NOT_IN_SYNC;
  }
  return 0;
}

bool hasPendingDeleteUnder(const std::string& requestPath, const UserContext& userContext, const std::string& trace) {
  auto log = userContext.LogEntry.WithField("trace", trace);
  for (const auto& [parent, pending] : userContext.ParentOfPendingDelete.Snapshot()) {
    const bool isSubPath = osutil::IsSubPathOrEqual(requestPath, parent, log);
    log.WithField("parentOfPendingDelete", parent).WithField("isSubPath", isSubPath).Debug("[CHECK_PENDING_DELETE]");
    if (isSubPath) return true;
  }
  return false;
}

void deleteHandler(const zx::Context& ctx, zx::Channel<cldapi::RequestContext>& todeleteDebouncer,
                   UserContext& userContext) {
  const auto& log = userContext.LogEntry;
  zx::Channel<std::vector<cldapi::RequestContext>> batches(kDeleteBatchChanSize);
  callbackDebouncer debouncer(ctx, userContext.DeleteDebouncerInterval, todeleteDebouncer, batches,
                              "[DELETE_DEBOUNCER] ", log);
  std::jthread debouncing([&debouncer] { debouncer.debounceEvent(); });
  for (;;) {
    auto batch = batches.receive(ctx);
    if (!batch) {
      if (batch.error().is(zx::kErrChannelClosed)) {
        log.Info(fmt::format("{}deleteEvent channel closed", kDeleteHandlerPrefix));
      } else {
        log.Info(fmt::format("{}context cancelled", kDeleteHandlerPrefix));
      }
      return;
    }
    processDebouncedDelete(*batch, userContext, log);
  }
}

void processDebouncedDelete(const std::vector<cldapi::RequestContext>& requestContexts, UserContext& userContext,
                            const zx::log::Entry& logEntry) {
  logEntry.Debug("processing debounced delete");
  deleteHandlerTurn turn(userContext);
  parseAndPutInPendingDeletes(requestContexts, userContext, logEntry);
  CallPendingDeletesAll(userContext, kDeleteHandlerPrefix, logEntry);
}

void parseAndPutInPendingDeletes(const std::vector<cldapi::RequestContext>& requestContexts,
                                 UserContext& userContext, const zx::log::Entry& logEntry) {
  logEntry.Debug("parsing and putting in pending deletes");
  std::vector<DeleteRequest> requests;
  requests.reserve(requestContexts.size());
  for (const auto& rc : requestContexts) requests.push_back({rc, pathDepth(rc.FullPath)});
  std::ranges::sort(requests, {}, &DeleteRequest::pathDepth);

  // Deleting a folder on the server takes its subtree with it: a request below one kept is not sent.
  std::unordered_set<std::u32string> kept;
  std::map<std::string, std::vector<const cldapi::RequestContext*>> byParent;
  for (auto& request : requests) {
    const auto& rc = request.requestContext;
    const auto ancestors = ancestorKeys(rc.FullPath);
    request.doNotRemoteCall = std::ranges::any_of(ancestors, [&](const auto& key) { return kept.contains(key); });
    if (request.doNotRemoteCall) {
      logEntry.WithField("fullPath", rc.FullPath).WithField("ImagePath", rc.ProcessInfo.ImagePath)
          .Trace(fmt::format("{}skipping remote delete call", kDeleteHandlerPrefix));
      continue;
    }
    kept.insert(zx::winpath::fold_key(zx::winpath::clean(rc.FullPath)));
    byParent[zx::winpath::dir(rc.FullPath)].push_back(&rc);
  }
  for (const auto& [parentPath, children] : byParent) {
    auto log = logEntry.WithField("parentPath", parentPath);
    for (const auto* rc : children)
      log.WithField("fullPath", rc->FullPath).WithField("ImagePath", rc->ProcessInfo.ImagePath)
          .Info(fmt::format("{}tracking pending child delete", kDeleteHandlerPrefix));
    if (auto tracked = trackPendingChildDelete(children, userContext, parentPath, log); !tracked) {
      log.WithError(tracked.error()).Error(std::string(kDeleteHandlerPrefix));
    }
  }
}

zx::Status trackPendingChildDelete(std::span<const cldapi::RequestContext* const> requestContexts,
                                   UserContext& userContext, const std::string& parentPath,
                                   const zx::log::Entry& logEntry) {
  auto pending = userContext.ParentOfPendingDelete.Load(parentPath);
  const bool first = !pending;
  if (first) pending.emplace();
  for (const auto* rc : requestContexts) (*pending)[rc->FullPath] = *rc;
  userContext.ParentOfPendingDelete.Store(parentPath, std::move(*pending));
  if (!first) return {};
  if (auto marked = placeholder::MarkFolderSyncState(parentPath, platform::cfapi::CF_IN_SYNC_STATE_NOT_IN_SYNC, logEntry);
      !marked) {
    return zx::fail(marked.error().wrap("failed to mark not in sync"));
  }
  logEntry.Info(fmt::format("{}marked parent not-in-sync", kDeleteHandlerPrefix));
  return {};
}

}  // namespace zx::skyfold::callback
