#include "provider/drive_interface/notification/update.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "provider/cldapi/placeholder_info.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/drive_interface/notification/create.hpp"
#include "provider/drive_interface/placeholder/open_path.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/open.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {

namespace cf = platform::cfapi;

namespace {

std::vector<placeholder::MetaDataFunc> serverState(const ProcessedEvent& e) {
  return {placeholder::WithFileSize(e.fileSize), placeholder::WithLastModTime(e.EntryInfo.Info.LastLocalFSUpdate),
          placeholder::WithVersion(e.EntryInfo.Info.Version)};
}

zx::Status repin(const std::string& fullPath, const zx::log::Entry& logEntry) {
  logEntry.Info("[Placeholder] Rehydrating pinned file, setting pin state back to pinned");
  if (auto set = placeholder::SetPinStateFromPath(fullPath, cf::CF_PIN_STATE_PINNED, cf::CF_SET_PIN_FLAG_NONE); !set) {
    return zx::fail(set.error().wrap("failed to repin file after dehydration"));
  }
  return {};
}

}  // namespace

std::optional<std::pair<std::string, drivehttp::LocalWriteRequest>> writeInFlightReportedAt(
    const UserContext& user, const std::string& path, const std::vector<std::uint8_t>& version) {
  if (auto sent = user.WriteInFlightSentAs(path, version)) return sent;
  if (auto atPath = user.OnGoingLocalWriteJob.Load(path)) return std::pair(path, std::move(*atPath));
  return std::nullopt;
}

bool shouldDehydrate(const ProcessedEvent& e, const cldapi::EntryInfoRequest& current) {
  const auto& server = e.EntryInfo.Info;
  if (server.LastLocalFSUpdate > current.Info.LastLocalFSUpdate) return true;
  return server.Version != current.Info.Version;
}

bool isFileBusyError(const zx::Error& err) {
  const std::string& text = err.message();
  return text.find("Access to the cloud file is denied") != std::string::npos ||
         text.find("The process cannot access the file because it is being used by another process.") !=
             std::string::npos;
}

zx::Status checkAccessDeniedError(const std::string& fullPath, const zx::Error& err, const std::string& step,
                                  const ProcessedEvent& e, const zx::log::Entry& logEntry,
                                  FileUpdateTracker& fileUpdateTracker, usercontext::UserTrackers& trackers,
                                  const std::string& trace) {
  const zx::log::Entry log = logEntry.WithField("msg", step);
  if (!isFileBusyError(err)) return zx::fail(err.wrap(step));
  log.Info("[Notification] File is locked by another process. Adding to fileUpdateTracker");
  fileUpdateTracker.AddJob(fullPath, {.NewFileSize = e.fileSize,
                                      .LastModificationTime = e.EntryInfo.Info.LastLocalFSUpdate,
                                      .Version = e.EntryInfo.Info.Version});
  // The close is watched only for a recorded file; one held since before the start, or by a
  // program whose opens are ignored, has no record yet.
  if (auto watched = trackers.RecordFileEditing(fullPath, trace, log); !watched) {
    return zx::fail(watched.error().wrap(step));
  }
  return {};
}

DehydrateOutcome dehydrateAndUpdateMetaData(const std::string& fullPath, const ProcessedEvent& e,
                                            const zx::log::Entry& logEntry, FileUpdateTracker& fileUpdateTracker,
                                            usercontext::UserTrackers& trackers, const std::string& trace) {
  DehydrateOutcome out;
  auto info = placeholder::InfoFromPath(fullPath);
  if (!info) {
    out.status = checkAccessDeniedError(fullPath, info.error(), "InfoFromPath", e, logEntry, fileUpdateTracker, trackers, trace);
    return out;
  }
  const auto& local = info->EntryInfo;
  if (local.Info.HasBeenCreatedOnServer == "0") {
    logEntry.Info("[Notification] Placeholder has not been created on server yet, skipping update");
    return out;
  }
  out.dehydrated = shouldDehydrate(e, local);
  out.wasPinned = info->StandardInfo.PinState == cf::CF_PIN_STATE_PINNED;
  if (out.dehydrated && out.wasPinned) {
    logEntry.Info("[Placeholder] Dehydrating pinned file, setting pin state to unspecified temporarily");
    if (auto set = placeholder::SetPinStateFromPath(fullPath, cf::CF_PIN_STATE_UNSPECIFIED, cf::CF_SET_PIN_FLAG_NONE);
        !set) {
      out.status = zx::fail(set.error().wrap("failed to set pin state to unspecified before dehydration"));
      return out;
    }
    out.pinCleared = true;
  }
  if (out.dehydrated) {
    if (auto dropped = placeholder::DehydrateFromPath(fullPath, logEntry); !dropped) {
      out.status = checkAccessDeniedError(fullPath, dropped.error(), "DehydrateFromPath", e, logEntry, fileUpdateTracker, trackers, trace);
      return out;
    }
  }
  if (auto updated = placeholder::UpdateMetaDataFromPath(fullPath, local, logEntry, serverState(e)); !updated) {
    out.status = checkAccessDeniedError(fullPath, updated.error(), "UpdateMetaDataFromPath", e, logEntry,
                                        fileUpdateTracker, trackers, trace);
  }
  return out;
}

zx::Result<bool> waitForCloseCompletionHandler(const std::string& fullPath, const zx::log::Entry& logEntry,
                                               FileUpdateTracker& fileUpdateTracker, const zx::Context& userCtx,
                                               zx::Clock& clock) {
  auto done = fileUpdateTracker.GetDoneChannel(fullPath);
  if (!done) return zx::fail(done.error().wrap("failed to GetDoneChannel"));
  logEntry.Info("[Notification] Waiting for close completion handler to finish");
  auto wait = zx::with_timeout(zx::Context::background(clock), kCloseCompletionWait);
  auto stopWithUser = userCtx.on_done([cancel = wait.cancel] { cancel(); });
  // The channel carries no values: it is closed once the close handling has applied its job.
  (void)(*done)->receive(wait.ctx);
  if ((*done)->closed()) return true;
  if (!userCtx.done()) logEntry.Warn("[Notification] Timed out waiting for close completion handler to finish");
  return false;
}

zx::Status deletePreviousFileUpdateJobIfExist(const std::string& fullPath, const zx::log::Entry& logEntry,
                                              FileUpdateTracker& fileUpdateTracker, bool evenIfLocked) {
  if (!fileUpdateTracker.HasJob(fullPath)) return {};
  if (evenIfLocked) {
    if (auto deleted = fileUpdateTracker.DeleteJob(fullPath); !deleted) {
      return zx::fail(deleted.error().wrap("failed to RemoveJobAndUnlock"));
    }
  } else if (!fileUpdateTracker.DeleteJobUnlessLocked(fullPath)) {
    return zx::fail(zx::Error(kErrUpdateLocked, fmt::format("update of {} is locked", fullPath)));
  }
  logEntry.Info("[Notification] Deleted previous file update job");
  return {};
}

zx::Status handleUpdateWithHasLocalChange(const std::string& fullPath, const ProcessedEvent& e,
                                          UserContext& userContext, const std::string& trace,
                                          const zx::log::Entry& logEntry,
                                          const drivehttp::LocalWriteRequest& localWriteRequest) {
  const auto& version = e.EntryInfo.Info.Version;
  if (version.size() != localWriteRequest.NewVersion.size() ||
      !std::equal(version.begin(), version.end(), localWriteRequest.NewVersion.begin())) {
    return zx::fail("version mismatch. Conflict handling not implemented yet");
  }
  auto confirmed = placeholder::OnOpenPath(fullPath, [&](platform::win32::HANDLE handle) -> zx::Status {
    auto state = cldapi::GetPlaceholderState(handle);
    if (!state) return zx::fail(state.error().wrap("failed to get placeholder state"));
    if ((*state & cf::CF_PLACEHOLDER_STATE_PLACEHOLDER) != 0) {
      // No size from the server: the local bytes are the uploaded ones or a write made since,
      // which the server's size would cut.
      if (auto updated =
              placeholder::UpdateMetaDataFromHandle(handle, fullPath, e.EntryInfo, logEntry, {placeholder::WithoutCompareLog()});
          !updated) {
        return zx::fail(updated.error().wrap("UpdateMetaDataFromPath"));
      }
      // The identity keeps whole seconds: only the file's state tells a write made in the
      // uploaded version's second from the upload itself.
      if (auto marked = placeholder::MarkInSyncIfUnchanged(handle, fullPath, localWriteRequest.SentFile); !marked) {
        return zx::fail(marked.error().wrap("failed to mark the uploaded file in sync"));
      }
    } else {
      logEntry.Warn("[CLOUD] reconverting to placeholder");
      auto bytes = identity::Marshal(e.EntryInfo);
      if (!bytes) return zx::fail(bytes.error().wrap("marshal identity failed"));
      if (auto converted = cldapi::ConvertToPlaceholder(handle, *bytes, cf::CF_CONVERT_FLAG_NONE, logEntry);
          !converted) {
        return zx::fail(converted.error().wrap("convert to placeholder failed"));
      }
    }
    // Out of flight before the re-check runs, or the re-check would take a write made during
    // the upload for one still being sent, and drop it.
    userContext.OnGoingLocalWriteJob.Delete(fullPath);
    injectLocalUpdate(userContext, fullPath, trace, "after_hard_fail");
    return {};
  });
  if (!confirmed) return zx::fail(confirmed.error().wrap("handleUpdateWithHasLocalChange"));
  logEntry.Info("[CLOUD] successfully updated file metadata from our local update");
  return {};
}

zx::Status handleUpdateEvent(const ProcessedEvent& e, UserContext& userContext, const std::string& trace,
                             const zx::log::Entry& logEntry, FileUpdateTracker& fileUpdateTracker,
                             zx::Clock& clock) {
  const std::string fullPath = e.FullPath();
  // The echo of a save whose file the server renamed meanwhile may come under the old name.
  if (auto ownWrite = writeInFlightReportedAt(userContext, fullPath, e.EntryInfo.Info.Version)) {
    return handleUpdateWithHasLocalChange(ownWrite->first, e, userContext, trace, logEntry, ownWrite->second);
  }
  const zx::log::Entry log = logEntry.WithField("fullPath", fullPath).WithField("fileSize", e.fileSize);
  // The close handling may take the lock between the wait and the delete: then it is waited for
  // again, so that the parked older version never lands after this one.
  // A lock still held once the wait ended without a release is overridden.
  bool overrideLock = false;
  for (;;) {
    if (fileUpdateTracker.HasLock(fullPath)) {
      auto released = waitForCloseCompletionHandler(fullPath, log, fileUpdateTracker, userContext.Ctx, clock);
      if (!released) return zx::fail(released.error());
      overrideLock = !*released;
    }
    auto deleted = deletePreviousFileUpdateJobIfExist(fullPath, log, fileUpdateTracker, overrideLock);
    if (deleted) break;
    if (!deleted.error().is(kErrUpdateLocked)) return deleted;
  }

  auto outcome = dehydrateAndUpdateMetaData(fullPath, e, log, fileUpdateTracker, *userContext.Trackers, trace);
  // Once the pin is off it goes back on whichever way the update ended, so that a failed
  // dehydration or identity update does not leave an always-available file unpinned.
  if (outcome.pinCleared) {
    auto repinned = repin(fullPath, log);
    if (!outcome.status) {
      if (!repinned) log.WithError(repinned.error()).Error("[Notification] failed to repin file after a failed update");
      return outcome.status;
    }
    return repinned;
  }
  return outcome.status;
}

}  // namespace zx::skyfold::notification
