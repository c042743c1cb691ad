/*
 * Turns a local write event on a synced path into either an update request to the server or a
 * tidy-up of the placeholder's state. handleLocalWriteEvent first filters out paths that are gone,
 * still being created or being deleted by the provider itself, then compares the file's time with
 * the synced one. When the content may differ, callWriteRequest records the request under the path
 * in OnGoingLocalWriteJob and only then sends it. Otherwise handleSameModTimeEvent marks the file
 * in sync, dehydrates it while the user is cloud-locked, and ends with the pin rules.
 */
#include <chrono>

#include "common/rfc3339.hpp"
#include "common/uuid.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"
#include "provider/drive_interface/local_changes_handler/handler.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/probes.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::local_changes_handler {

namespace {

constexpr std::string_view kPrefix = "[LOCAL_WRITE] ";

std::string msg(std::string_view text) { return std::string(kPrefix).append(text); }

// Rounds down to whole seconds, also before 1970: 1700000000.9 s becomes 1700000000 s and -0.5 s
// becomes -1 s. The placeholder's identity keeps whole seconds, so a fraction left on here would
// make a synced file look newer than its own record.
std::chrono::system_clock::time_point fileTime(const platform::fs::FileInfo& info) {
  return std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(info.mtime_ns)));
}

}  // namespace

Status localChangesHandler::handleLocalWriteEvent(const log::Entry& logEntry, const watcher::Event& event) {
  const std::string& path = event.Path;
  auto exists = osutil::Exists(path);
  // The probe's result wraps an optional: an error means the check itself failed, an empty value
  // means the path is absent. The double dereference further down is valid only after both tests.
  if (!exists) return fail(exists.error().wrap("failed to check if path exists: " + path));
  if (!*exists) {
    logEntry.Warn(msg("file does not exist, skipping"));
    return {};
  }
  const platform::fs::FileInfo& fileInfo = **exists;
  // A write skipped here is not lost: when the server confirms a created file, the notification
  // handler clears this record and injects an update event for the same path, which then comes
  // through this method again.
  if (userContext_->OnGoingLocalCreateJob.Load(path)) {
    logEntry.Info(msg("has ongoing local create job, skipping"));
    return {};
  }
  auto info = placeholder::StateAndInfoFromPath(path);
  if (!info) return fail(info.error().wrap("failed to get placeholder state and info"));
  if (!info->IsPlaceholder) return fail(kErrNotAPlaceholder);
  const auto& entryInfo = info->EntryInfo;
  // The key is the entry's UUID rather than the path, so this test can only come after the
  // placeholder's identity has been read.
  if (userContext_->DeleteRequestOurOwn.Load(entryInfo.Info.EntryUUID)) {
    logEntry.Info(msg("entry is marked as being deleted by our own, skipping"));
    return {};
  }
  // The flag is text, and any value but "1", an empty one included, ends in an error, so no update
  // goes out for an entry the server has not confirmed.
  if (entryInfo.Info.HasBeenCreatedOnServer != "1") return fail(kErrNotCreatedOnServer);
  // A folder's only follow-up is its pin rules.
  if (fileInfo.is_dir) return processPinState(fileInfo, logEntry, event, info->StandardInfo, entryInfo);

  const auto osModTime = fileTime(fileInfo);
  const auto entryModTime = entryInfo.Info.LastLocalFSUpdate;
  const auto times = logEntry.WithField("osModTime", rfc3339::format_utc(osModTime))
                         .WithField("entryModTime", rfc3339::format_utc(entryModTime));
  times.Trace(msg("comparing modTime"));
  // Times alone cannot settle it: saves at 12:00:05.2 and 12:00:05.8 both round down to 12:00:05.
  // The in-sync flag and the modified data size are passed along for that case.
  if (placeholder::ContentMayHaveChanged(osModTime, entryModTime, info->IsPlaceholderInSync,
                                         info->StandardInfo.ModifiedDataSize)) {
    // This is an early way out that spares building a request. Another task can still store a job
    // after this look, so the binding test is StoreIfAbsent in callWriteRequest.
    if (userContext_->OnGoingLocalWriteJob.Load(path)) {
      logEntry.Info(msg("has ongoing job, not sending another write request"));
      return {};
    }
    // The three cases differ only in the log text. A file whose time moved backwards, for example
    // after an older copy was put in its place, is sent like any other.
    times.Info(msg(osModTime > entryModTime    ? "modTime is different, sending update request"
                   : osModTime == entryModTime ? "modified within the synced second, sending update request"
                                               : "modified with a time before the synced one, sending update request"));
    return callWriteRequest(path, fileInfo, kPrefix, logEntry, entryInfo, event);
  }
  return handleSameModTimeEvent(fileInfo, info->IsPlaceholderInSync, kPrefix, logEntry, event, info->StandardInfo,
                                entryInfo);
}

Status localChangesHandler::callWriteRequest(const std::string& path, const platform::fs::FileInfo& fileInfo,
                                             std::string_view logPrefix, const log::Entry& logEntry,
                                             const cldapi::EntryInfoRequest& entryInfo, const watcher::Event& event) {
  // A fresh version is made for each attempt. It also identifies this attempt later, when a failed
  // send takes its own record back out of the tracker.
  auto version = drivetype::NewVersion();
  if (!version) return fail(version.error().wrap("failed to NewVersion"));
  auto [ctx, cancel] = with_cancel(userContext_->Ctx);
  // NewModTime is cut to seconds while SentFile keeps the file info as it was probed. The request
  // ID comes from the event when it has one, otherwise from a new random UUID, so it is not empty
  // in the log or the request.
  drivehttp::LocalWriteRequest request{
      .Ctx = ctx,
      .CancelCauseFunc = [cancel](Error cause) { cancel(std::move(cause)); },
      .CollUUID = entryInfo.Info.CollUUID,
      .DirUUID = entryInfo.Info.ParentUUID,
      .EntryUUID = entryInfo.Info.EntryUUID,
      .NewModTime = fileTime(fileInfo),
      .NewVersion = *version,
      .Path = path,
      .RequestID = event.RequestID.empty() ? uuid::format(uuid::random_v4()) : event.RequestID,
      .UserID = userContext_->UserInfo->UserID,
      .SentFile = fileInfo,
  };
  const auto entry = logEntry.WithField("requestID", request.RequestID);
  // The path is held before the send, so two tasks saving one file at once upload it once.
  if (!userContext_->OnGoingLocalWriteJob.StoreIfAbsent(path, request)) {
    entry.Info(std::string(logPrefix).append("has ongoing job, not sending another write request"));
    return {};
  }
  if (auto sent = drivehttp::SendUpdateRequest(request, userContext_->ZxConfig.DriveDaemonAddr, driveHTTPFuncs_);
      !sent) {
    // A server rename during the send took the record along with the file and, seeing an update
    // in flight, left the edit to it: the edit is sent again from where the file is now.
    auto at = userContext_->TakeWriteInFlight(path, request.NewVersion);
    // An empty result or the old path leads straight to the error below. Only a record found under
    // another path, say B/x.txt after sending from A/x.txt, starts a check there, and the send
    // error is still returned to the caller.
    if (at && *at != path) {
      entry.WithField("currentPath", *at)
          .Warn(std::string(logPrefix).append("the file was renamed on the server during the send, checking it again there"));
      checkAgainAt(*at, event);
    }
    return fail(sent.error().wrap("failed to SendUpdateRequest"));
  }
  entry.Info(std::string(logPrefix).append("successfully send request"));
  return {};
}

Status localChangesHandler::handleSameModTimeEvent(const platform::fs::FileInfo& fileInfo, bool isPlaceholderInSync,
                                                   std::string_view logPrefix, const log::Entry& logEntry,
                                                   const watcher::Event& event,
                                                   const cldapi::PlaceholderStandardInfo& standardInfo,
                                                   const cldapi::EntryInfoRequest& entryInfo) {
  const std::string& path = event.Path;
  // With a job in flight the server may not have the content yet, and an in-sync mark would claim
  // that it does.
  if (userContext_->HasOnGoingLocalJob(path, logEntry)) {
    logEntry.Info(std::string(logPrefix).append(" has ongoing local job, skipping marking in sync"));
    return {};
  }
  if (!isPlaceholderInSync) {
    logEntry.Info(std::string(logPrefix).append("modTime match, marking in sync"));
    if (auto marked = placeholder::MarkInSyncFromPath(path); !marked)
      return fail(marked.error().wrap("failed to MarkInSyncFromPath"));
  }
  // Dehydration comes after the in-sync mark because Windows refuses to dehydrate a placeholder
  // that is not in sync.
  if (userContext_->IsCloudLocked()) {
    // This return also leaves out the pin rules, so a file open for editing keeps both its content
    // and its pin handling as they are for this event.
    if (userContext_->Trackers->FileEditing.Load(path)) {
      logEntry.Info(std::string(logPrefix).append("file is being edited, not dehydrating"));
      return {};
    }
    if (auto dehydrated = placeholder::DehydrateFromPath(path, logEntry); !dehydrated)
      return fail(dehydrated.error().wrap("dehydrateFromPath failed"));
  }
  logEntry.Trace(std::string(logPrefix).append("modTime matched. checking pin state"));
  return processPinState(fileInfo, logEntry, event, standardInfo, entryInfo);
}

}  // namespace zx::skyfold::local_changes_handler
