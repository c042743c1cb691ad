#include <fmt/format.h>

#include "common/elapsed.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "provider/drive_interface/callback/open_close.hpp"
#include "provider/drive_interface/callback/shell_notify.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/drive_interface/rescan/rescan.hpp"
#include "provider/osutil/probes.hpp"
#include "provider/telemetry/options.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::callback {

namespace {

constexpr std::string_view kFileEditingPrefix = "[FileEditing] ";
constexpr std::string_view kRetryUnlockPrefix = "[RetryUnlock] ";

// One error for several: each text on a line of its own, the first error the cause.
zx::Error joined(const std::vector<zx::Error>& failures) {
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : "\n") + f.message();
  return failures.front().wrap_as(std::move(text));
}

void forgetLock(UserContext& userContext, const std::string& fullPath, const zx::log::Entry& logEntry) {
  userContext.PendingUnlockMap.Delete(fullPath);
  userContext.Trackers->PathToIsLocked->Delete(fullPath);
  NotifyShellForNewPlaceholder(fullPath, logEntry);
}

// Releases a path's update lock when it goes out of scope, unless dismissed.
class lockRelease {
 public:
  lockRelease(usercontext::FileUpdateTracker& tracker, std::string fullPath, const zx::log::Entry& logEntry)
      : tracker_(tracker), fullPath_(std::move(fullPath)), logEntry_(logEntry) {}
  ~lockRelease() {
    if (!armed_) return;
    if (auto released = tracker_.ReleaseLock(fullPath_); !released) {
      logEntry_.WithError(released.error()).Error("[REMOTE_UPDATE_JOB] failed to release update lock");
    }
  }
  lockRelease(const lockRelease&) = delete;
  lockRelease& operator=(const lockRelease&) = delete;
  void dismiss() { armed_ = false; }

 private:
  usercontext::FileUpdateTracker& tracker_;
  std::string fullPath_;
  const zx::log::Entry& logEntry_;
  bool armed_ = true;
};

// The checks of one recorded file; a failure is the caller's to log.
zx::Status checkOneFile(UserContext& userContext, const FileEditingInfo& info, const zx::log::Entry& logEntry) {
  const std::string prefix(kFileEditingPrefix);
  if (userContext.OnGoingLocalCreateJob.Load(info.FullPath)) {
    logEntry.Info(prefix + "onGoingLocalCreateJob exists");
    return {};
  }
  if (userContext.OnGoingLocalWriteJob.Load(info.FullPath)) {
    logEntry.Info(prefix + "onGoingLocalWriteJob exists");
    return {};
  }
  auto edited = isFileBeingEdited(info.FullPath, userContext, logEntry);
  if (!edited) return zx::fail(edited.error().wrap("failed to check if file is being edited"));
  if (*edited) {
    logEntry.Debug(prefix + "still being edited");
    return {};
  }
  auto state = placeholder::StateFromPath(info.FullPath);
  if (!state) return zx::fail(state.error().wrap("failed to get placeholder state"));
  if ((*state & platform::cfapi::CF_PLACEHOLDER_STATE_IN_SYNC) == 0) {
    logEntry.Info("[CLOUD_LOCKED] placeholder not in sync, putting in editing map");
    return {};
  }
  logEntry.Info(prefix + "can acquire write access");
  const auto started = std::chrono::steady_clock::now();
  auto closed = handleFileClose(userContext, logEntry, info);
  userContext.Telemetry->RecordCallbackEvent(
      "HandleFileClose", zx::MillisSince(started), userContext.UserInfo->UserID, info.FullPath, info.Trace,
      {telemetry::WithError(closed), telemetry::WithImagePath(info.ImagePath),
       telemetry::WithCommandLine(info.CommandLine)});
  return closed;
}

}  // namespace

void monitorFile(UserContext& userContext) {
  for (;;) {
    auto fired = userContext.TimerMonitorFile.receive(userContext.Ctx);
    if (!fired) {
      auto cause = userContext.Ctx.cause();
      userContext.LogEntry.WithField("reason", cause ? cause->message() : std::string())
          .Info("[MonitorFile] context cancelled");
      return;
    }
    checkFileEditingClose(userContext);
    // Re-armed only now, so a check never overlaps the next one.
    userContext.ResetTimerMonitorFile();
  }
}

void checkFileEditingClose(UserContext& userContext) {
  for (const auto& [path, info] : userContext.Trackers->FileEditing.Snapshot()) {
    const auto logEntry = userContext.LogEntry.WithField("fullPath", info.FullPath)
                              .WithField("imagePath", info.ImagePath)
                              .WithField("trace", info.Trace);
    if (auto checked = checkOneFile(userContext, info, logEntry); !checked) {
      logEntry.WithError(checked.error()).Error(std::string(kFileEditingPrefix));
    }
  }
}

zx::Result<bool> isFileBeingEdited(const std::string& fullPath, UserContext& userContext,
                                   const zx::log::Entry& logEntry) {
  if (userContext.Trackers->IsWriteBlocked(fullPath)) return false;
  auto writable = osutil::CanAcquireWriteAccess(fullPath);
  if (!writable) return zx::fail(writable.error().wrap("failed to check if can acquire write access"));
  if (!*writable) logEntry.Debug(std::string(kFileEditingPrefix) + "file is still being edited");
  return !*writable;
}

zx::Status handleFileClose(UserContext& userContext, const zx::log::Entry& logEntry,
                           const FileEditingInfo& fileEditingInfo) {
  auto& fileEditing = userContext.Trackers->FileEditing;
  const std::string& fullPath = fileEditingInfo.FullPath;
  // The record leaves first and in its latest form: what a step files again for a later close (a
  // refused dehydration, say) must survive this one.
  const FileEditingInfo info = fileEditing.LoadAndDelete(fullPath).value_or(fileEditingInfo);

  // Every step runs whatever the earlier ones gave: a failed block or dehydration must not keep
  // the server lock for good.
  std::vector<zx::Error> failures;
  if (info.BlockWrite) {
    logEntry.Info("[MonitorFile] blocking write access to file");
    if (auto blocked = info.BlockWrite(); !blocked) {
      failures.push_back(blocked.error().wrap("failed to execute operation after file closed"));
    }
  }
  if (info.NeedDehydrate) {
    // Reopened since the check: the dehydration waits for the next close.
    if (auto dehydrated = placeholder::DehydrateFromPath(fullPath, logEntry); !dehydrated) {
      if (auto refiled = userContext.Trackers->CheckAndHandleAccessDenied(dehydrated, fullPath, info.Trace, logEntry,
                                                                          {usercontext::WithNeedDehydrate()});
          !refiled) {
        failures.push_back(refiled.error());
      }
    }
  }
  const auto& entry = info.EntryInfo.Info;
  if (entry.CollUUID != userContext.UserInfo->DefaultCollUUID) {
    if (auto unlocked = tryUnlockFile(userContext, logEntry,
                                      {.FullPath = fullPath,
                                       .CollUUID = entry.CollUUID,
                                       .EntryUUID = entry.EntryUUID,
                                       .Trace = info.Trace,
                                       .LoggingSource = std::string(kLockSourceMonitorFileClose)});
        !unlocked) {
      failures.push_back(unlocked.error().wrap("tryUnlockFile failed"));
    }
  }
  if (userContext.Trackers->FileUpdateTracker.HasJob(fullPath)) {
    if (auto updated = handleFileUpdateJob(fullPath, userContext, logEntry); !updated) {
      failures.push_back(updated.error().wrap(fmt::format("failed to handle file update job for {}", fullPath)));
    }
  }
  if (userContext.IsCloudLocked()) {
    userContext.CloudLockedPlaceholderMap.Delete(zx::uuid::format(entry.EntryUUID));
    // The rescan holds the context as an owner while it runs; a prefetch it starts is joined at the user's stop.
    const std::shared_ptr<UserContext> owner = userContext.shared_from_this();
    if (auto rescanned = rescan::RunWithMutex(owner, info.Trace, logEntry); !rescanned) {
      failures.push_back(rescanned.error().wrap("failed to run rescan"));
    }
  }
  if (failures.empty()) return {};
  return zx::fail(joined(failures));
}

zx::Status handleFileUpdateJob(const std::string& fullPath, UserContext& userContext, const zx::log::Entry& logEntry) {
  auto& trackers = *userContext.Trackers;
  auto& tracker = trackers.FileUpdateTracker;
  auto job = tracker.GetJobAndLockUpdate(tracker, fullPath);
  if (!job) return zx::fail(job.error().wrap("failed to get dehydration job"));
  // However this ends, an update waiting on the lock must not wait out its time-out.
  lockRelease release{tracker, fullPath, logEntry};
  auto info = placeholder::InfoFromPath(fullPath);
  if (!info) return zx::fail(info.error().wrap(fmt::format("failed to InfoFromPath for {}", fullPath)));
  auto applied = placeholder::DehydrateAndUpdate(fullPath, trackers, info->StandardInfo, info->EntryInfo, logEntry,
                                                 {placeholder::WithFileSize(job->NewFileSize),
                                                  placeholder::WithLastModTime(job->LastModificationTime),
                                                  placeholder::WithVersion(job->Version)});
  if (!applied) return zx::fail(applied.error().wrap("failed to updateMetaDataAndDehydrate"));
  // Reopened meanwhile: the job stays for the next close.
  if (!*applied) return {};
  logEntry.Info("[REMOTE_UPDATE_JOB] Successfully in monitior file close");
  release.dismiss();
  if (auto removed = tracker.DeleteJob(fullPath); !removed) {
    return zx::fail(removed.error().wrap("failed to RemoveJobAndUnlock"));
  }
  return {};
}

zx::Status tryUnlockFile(UserContext& userContext, const zx::log::Entry& logEntryIn,
                         const PendingUnlockInfo& pendingUnlockInfo) {
  const auto& p = pendingUnlockInfo;
  const auto logEntry = logEntryIn.WithField("lockSource", p.LoggingSource);
  const auto& user = *userContext.UserInfo;
  const lockCallScope scope(userContext.Ctx);
  const zx::Context& ctx = scope.call.ctx;
  const auto& funcs = userContext.DriveFuncs;
  auto holder = funcs.GetFileLocker(ctx, p.CollUUID, p.EntryUUID, userContext.ZxConfig.DriveDaemonAddr, user.UserID);
  if (!holder) {
    userContext.PendingUnlockMap.Store(p.FullPath, p);
    return zx::fail(holder.error().wrap("failed to get file info from drive"));
  }
  if (zx::utf8::EqualIgnoringCase(*holder, user.UserID)) {
    if (auto unlocked = drivehttp::lockOperationRequest(ctx, p.CollUUID, p.EntryUUID, funcs.CallHTTPUnlock,
                                                        user.UserID, userContext.ZxConfig.DriveDaemonAddr, "/unlock");
        !unlocked) {
      userContext.PendingUnlockMap.Store(p.FullPath, p);
      return zx::fail(unlocked.error().wrap(fmt::format("failed to unlock file {}", p.FullPath)));
    }
    logEntry.Info("[MonitorFile] UNLOCKED file successfully");
    forgetLock(userContext, p.FullPath, logEntry);
    return {};
  }
  if (!holder->empty()) {
    logEntry.WithField("LockedByUserID", *holder).Info("[MonitorFile] file is locked by another user, cannot unlock");
    userContext.PendingUnlockMap.Delete(p.FullPath);
    return {};
  }
  logEntry.Info("[MonitorFile] file is not locked, no need to unlock");
  forgetLock(userContext, p.FullPath, logEntry);
  return {};
}

void RetryPendingUnlocks(UserContext& userContext, const zx::log::Entry& logEntry) {
  const std::string prefix(kRetryUnlockPrefix);
  for (const auto& [path, info] : userContext.PendingUnlockMap.Snapshot()) {
    const auto log = logEntry.WithField("fullPath", path).WithField("trace", info.Trace);
    if (auto unlocked = tryUnlockFile(userContext, log, info); !unlocked) {
      log.WithError(unlocked.error()).Error(prefix + "unlock failed again, will retry on next reconnect");
    }
  }
}

}  // namespace zx::skyfold::callback
