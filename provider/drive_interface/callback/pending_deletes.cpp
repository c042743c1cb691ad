#include <fmt/format.h>

#include "common/elapsed.hpp"
#include "provider/drive_interface/callback/delete.hpp"
#include "provider/drive_interface/callback/log_entries.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/telemetry/options.hpp"
#include "common/utf8.hpp"

namespace zx::skyfold::callback {

namespace {

using Clock = std::chrono::steady_clock;

std::string withPrefix(std::string_view prefix, std::string_view message) { return fmt::format("{}{}", prefix, message); }

}  // namespace

callPendingDeletesOption WithMarkInSyncIfNoPendingDeletes() {
  return [](callPendingDeletesOptions& o) { o.markInSyncIfNoPendingDeletes = true; };
}

void CallPendingDeletesAll(UserContext& userContext, std::string_view logPrefix, const zx::log::Entry& logEntry) {
  for (auto& [parentPath, pendingDeletes] : userContext.ParentOfPendingDelete.Snapshot()) {
    logEntry.WithField("parentPath", parentPath)
        .WithField("numPendingDeletes", pendingDeletes.size())
        .Debug(withPrefix(logPrefix, "calling pending deletes"));
    if (auto sent = callPendingDeletes(pendingDeletes, userContext, parentPath, logPrefix, logEntry,
                                       {WithMarkInSyncIfNoPendingDeletes()});
        !sent) {
      logEntry.WithError(sent.error()).Error(std::string(kDeleteHandlerPrefix));
    }
  }
}

zx::Status callPendingDeletesUnderPath(UserContext& userContext, const std::string& parentPath,
                                       std::string_view logPrefix, const zx::log::Entry& logEntry) {
  deleteHandlerTurn turn(userContext);
  auto pendingDeletes = userContext.ParentOfPendingDelete.Load(parentPath);
  if (!pendingDeletes) return {};
  // The folder is marked in sync, if at all, by the folder step after its listing.
  return callPendingDeletes(*pendingDeletes, userContext, parentPath, logPrefix, logEntry);
}

zx::Status callPendingDeletes(PendingDeletes& pendingDeletes, UserContext& userContext, const std::string& parentPath,
                              std::string_view logPrefix, const zx::log::Entry& logEntry,
                              const std::vector<callPendingDeletesOption>& options) {
  callPendingDeletesOptions o;
  for (const auto& option : options) option(o);
  // remoteDelete takes the items it settles out of the map: walk a copy.
  const PendingDeletes walked = pendingDeletes;
  for (const auto& [path, requestContext] : walked) {
    remoteDelete(requestContext, pendingDeletes, userContext, logPrefix, logEntry);
  }
  userContext.ParentOfPendingDelete.Store(parentPath, pendingDeletes);
  logEntry.WithField("numPendingDeletes", pendingDeletes.size())
      .Debug(withPrefix(logPrefix, "stored updated pending deletes"));
  if (o.markInSyncIfNoPendingDeletes) {
    return markInSyncIfNoPendingDeletes(pendingDeletes, userContext, parentPath, logPrefix, logEntry);
  }
  return {};
}

void remoteDelete(const cldapi::RequestContext& requestContext, PendingDeletes& pendingDeletes,
                  UserContext& userContext, std::string_view logPrefix, const zx::log::Entry& logEntry) {
  const auto start = Clock::now();
  const auto log = logEntry.WithField("pendingDelete", requestContext.FullPath);
  log.Debug(withPrefix(logPrefix, "performing remote delete"));
  userContext.DeleteRequestOurOwn.Store(requestContext.EntryInfo.Info.EntryUUID, {});

  const zx::Status deleted = drivehttp::Delete(userContext.Ctx, requestContext, userContext.ZxConfig.DriveDaemonAddr,
                                               userContext.DriveFuncs.CallHTTPDelete);
  bool settled = true;
  if (deleted) {
    log.Info(withPrefix(logPrefix, "remote delete successful"));
  } else {
    const std::string& text = deleted.error().message();
    const auto failed = log.WithError(deleted.error());
    if (text.find("No grant in DB") != std::string::npos) {
      failed.Warn(withPrefix(logPrefix, "no grant in DB, removing from pending delete"));
    } else if (text.find("NOT_FOUND") != std::string::npos) {
      failed.Trace(withPrefix(logPrefix, "not found on server, removing from pending delete"));
    } else if (zx::utf8::ToLower(text).find("no writer keys") != std::string::npos) {
      failed.Error(withPrefix(logPrefix, "no writer keys, hard fail"));
      settled = false;
    } else {
      failed.Error(withPrefix(logPrefix, "remote delete failed"));
      settled = false;
    }
  }
  if (settled) {
    pendingDeletes.erase(requestContext.FullPath);
    log.Info(withPrefix(logPrefix, "removed from pending deletes"));
  }
  userContext.Telemetry->RecordCallbackEvent(
      "RemoteDelete", zx::MillisSince(start), userContext.UserInfo->UserID, requestContext.FullPath,
      requestContext.Trace,
      {telemetry::WithError(deleted), telemetry::WithProcessInfo(requestContext.ProcessInfo.ImagePath,
                                                                 LoggedCommandLine(requestContext.ProcessInfo))});
}

zx::Status markInSyncIfNoPendingDeletes(const PendingDeletes& pendingDeletes, UserContext& userContext,
                                        const std::string& parentPath, std::string_view logPrefix,
                                        const zx::log::Entry& logEntry) {
  const auto log = logEntry.WithField("parentPath", parentPath);
  if (!pendingDeletes.empty()) {
    log.Debug(withPrefix(logPrefix, "not marking in sync, still has pending delete"));
    return {};
  }
  userContext.ParentOfPendingDelete.Delete(parentPath);
  if (auto marked = placeholder::MarkFolderSyncState(parentPath, platform::cfapi::CF_IN_SYNC_STATE_IN_SYNC, log);
      !marked) {
    return zx::fail(marked.error().wrap("failed to mark in sync"));
  }
  log.Info(withPrefix(logPrefix, "marked in sync"));
  return {};
}

zx::Status markInSyncIfNoPendingDeletesUnder(UserContext& userContext, const std::string& parentPath,
                                             std::string_view logPrefix, const zx::log::Entry& logEntry) {
  std::lock_guard lock(*userContext.DeleteHandlerMutex);
  auto pendingDeletes = userContext.ParentOfPendingDelete.Load(parentPath);
  if (!pendingDeletes) return {};
  return markInSyncIfNoPendingDeletes(*pendingDeletes, userContext, parentPath, logPrefix, logEntry);
}

}  // namespace zx::skyfold::callback
