#include "provider/drive_interface/placeholder/move_out.hpp"

#include <fmt/format.h>

#include <map>

#include "common/duration.hpp"
#include "common/uuid.hpp"
#include "common/winpath.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "provider/drive_interface/drivehttp/jobs.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/kernel32/walk.hpp"
#include "provider/kernel32/win32_call.hpp"
#include "provider/usercontext/file_editing.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::placeholder {
namespace win32 = platform::win32;
namespace fs = platform::fs;
namespace {

using namespace std::chrono_literals;
using ActiveJobs = std::map<drivehttp::ActiveFileJobKey, drivehttp::ActiveFileJobOp>;

constexpr auto kMoveOutRetryLimit = 60s;
constexpr auto kMoveOutRetryPause = 2s;
// Backups of one name within one second are told apart by a number; this many is a fault.
constexpr int kMaxBackupSuffix = 1000;

zx::Status cancelFileJob(const zx::Context& ctx, usercontext::UserContext& user, const std::string& path,
                         const ActiveJobs& jobs, const zx::log::Entry& log) {
  auto placeholder = IsPlaceholderFromPath(path);
  if (!placeholder) return zx::fail(placeholder.error().wrap(fmt::format("Failed to check placeholder state for {}", path)));
  if (!*placeholder) return {};
  auto entry = EntryInfoFromPath(path);
  if (!entry) return zx::fail(entry.error().wrap(fmt::format("Failed to get entry info for path {}", path)));
  const drivehttp::ActiveFileJobKey key{entry->Info.CollUUID, entry->Info.EntryUUID};
  auto job = jobs.find(key);
  if (job == jobs.end()) {
    log.WithField("path", path).Info("path not in active cloud file jobs");
    return {};
  }
  const drivehttp::CancelFileRequest request{user.UserInfo->UserID, job->second.Op, key.CollUUID, key.FileUUID};
  if (auto cancelled =
          drivehttp::SendCancelRequest(ctx, request, user.ZxConfig.DriveDaemonAddr, user.DriveFuncs.CancelFileJob);
      !cancelled) {
    return zx::fail(cancelled.error().wrap(fmt::format("Failed to cancel active cloud file job for path {}", path)));
  }
  log.WithField("path", path)
      .WithField("collUUID", uuid::format(key.CollUUID))
      .WithField("fileUUID", uuid::format(key.FileUUID))
      .WithField("fileOp", job->second.Op)
      .WithField("Status", job->second.Status)
      .Info("Canceled active cloud file job");
  return {};
}

void cancelFolderCreate(usercontext::UserContext& user, const std::string& path, const zx::log::Entry& log) {
  auto job = user.OnGoingLocalCreateJob.Load(path);
  if (!job) return;
  log.Info("Found ongoing create dir job for this directory");
  if (job->CancelCauseFunc) job->CancelCauseFunc(zx::Error("canceled due to restore operation"));
  // A cancelled create is no longer in flight: left recorded, it would keep a new item of the
  // same name from being announced.
  user.OnGoingLocalCreateJob.Delete(path);
  log.Info("Canceled context for ongoing create dir job");
}

zx::Status cancelJobsBelow(const zx::Context& ctx, usercontext::UserContext& user, const std::string& path,
                           const fs::FileInfo& info, const ActiveJobs& jobs, const zx::log::Entry& log) {
  if (!info.is_dir) return cancelFileJob(ctx, user, path, jobs, log);
  zx::log::Entry walkLog = log;
  auto tree = kernel32::GetSubTreePathsNoCallback(path, walkLog);
  if (!tree) return zx::fail(tree.error().wrap(fmt::format("Failed to cancel file jobs in directory {}", path)));
  for (const auto& entry : *tree) {
    if (entry.IsDir) {
      cancelFolderCreate(user, entry.Path, log.WithField("path", entry.Path));
      continue;
    }
    if (auto cancelled = cancelFileJob(ctx, user, entry.Path, jobs, log); !cancelled) {
      return zx::fail(cancelled.error().wrap(fmt::format("Failed to cancel file jobs in directory {}", path)));
    }
  }
  return {};
}

zx::Status removeDehydrated(const std::string& path, const zx::log::Entry& log) {
  if (auto removed = fs::Remove(path); !removed) {
    return zx::fail(removed.error().wrap(fmt::format("Failed to remove dehydrated placeholder file {}", path)));
  }
  log.Info("Removed dehydrated placeholder file");
  return {};
}

// Whether the file still has to be moved: only what holds all of its data is kept.
zx::Result<bool> prepareFile(usercontext::UserContext& user, const std::string& path, const fs::FileInfo& info,
                             const zx::log::Entry& log) {
  auto placeholder = IsPlaceholderFromPath(path);
  if (!placeholder) return zx::fail(placeholder.error().wrap(fmt::format("Failed to check placeholder state for {}", path)));
  if (!*placeholder) return true;
  if (user.IsCloudLocked()) {
    if (auto dehydrated = DehydrateFromPath(path, log); !dehydrated) {
      return zx::fail(dehydrated.error().wrap(fmt::format("Failed to dehydrate partially hydrated file {}", path)));
    }
    if (auto removed = fs::Remove(path); !removed) {
      return zx::fail(removed.error().wrap("failed to remove existing path before move out"));
    }
    log.Info("Removed path due to cloud lock");
    return false;
  }
  auto standard = StandardInfoFromPath(path);
  if (!standard) return zx::fail(standard.error().wrap(fmt::format("Failed to get placeholder info for path {}", path)));
  const std::int64_t onDisk = standard->OnDiskDataSize;
  if (onDisk < info.size) {
    if (auto dehydrated = DehydrateFromPath(path, log); !dehydrated) {
      return zx::fail(dehydrated.error().wrap(fmt::format("Failed to dehydrate partially hydrated file {}", path)));
    }
    log.Info("Dehydrated partially hydrated file");
    if (auto removed = removeDehydrated(path, log); !removed) return zx::fail(removed.error());
    return false;
  }
  if (onDisk == 0 && info.size == 0) {
    if (auto removed = removeDehydrated(path, log); !removed) return zx::fail(removed.error());
    return false;
  }
  if (auto reverted = RevertPlaceholderFromPath(path); !reverted) {
    return zx::fail(reverted.error().wrap(fmt::format("Failed to revert placeholder at path {}", path)));
  }
  log.Info(onDisk > info.size ? "OnDiskDataSize LARGER than metadata size, reverted file placeholder"
                              : "Reverted file placeholder");
  return true;
}

zx::Result<bool> prepareFolder(usercontext::UserContext& user, const std::string& path, const zx::log::Entry& log) {
  zx::log::Entry walkLog = log;
  auto tree = kernel32::GetSubTreePathsNoCallback(path, walkLog);
  if (!tree) return zx::fail(tree.error().wrap(fmt::format("Failed to walk directory tree {}", path)));
  std::vector<std::string> folders;
  for (const auto& entry : *tree) {
    auto l = log.WithField("path", entry.Path);
    auto placeholder = IsPlaceholderFromPath(entry.Path);
    if (!placeholder) {
      return zx::fail(placeholder.error()
                          .wrap(fmt::format("Failed to check placeholder state for {}", entry.Path))
                          .wrap(fmt::format("Failed to walk directory tree {}", path)));
    }
    if (!*placeholder) continue;
    if (entry.IsDir) {
      folders.push_back(entry.Path);
      continue;
    }
    auto info = fs::Stat(entry.Path);
    if (!info) {
      return zx::fail(info.error()
                          .wrap(fmt::format("Failed to get entry info for {}", entry.Path))
                          .wrap(fmt::format("Failed to walk directory tree {}", path)));
    }
    if (auto prepared = prepareFile(user, entry.Path, *info, l); !prepared) {
      return zx::fail(prepared.error()
                          .wrap(fmt::format("Failed to process file {} before move out", entry.Path))
                          .wrap(fmt::format("Failed to walk directory tree {}", path)));
    }
    l.Info("Processed file placeholder before move out");
  }
  if (user.IsCloudLocked()) {
    if (auto removed = fs::RemoveTree(path); !removed) {
      return zx::fail(removed.error().wrap("failed to remove existing path before move out"));
    }
    log.WithField("isCloudLocked", true).Info("Removed path due to cloud lock");
    return false;
  }
  for (const auto& folder : folders) {
    if (auto disabled = DisablePopulationOnDemandFromPath(folder); !disabled) {
      return zx::fail(disabled.error().wrap(fmt::format("Failed to disable population on demand for path {}", folder)));
    }
    if (auto reverted = RevertPlaceholderFromPath(folder); !reverted) {
      return zx::fail(reverted.error().wrap(fmt::format("Failed to revert placeholder at path {}", folder)));
    }
    log.WithField("subDirPath", folder).Info("Reverted directory placeholder before move out");
  }
  return true;
}



// Never over an existing entry: a taken name gets the next number.
zx::Status renameToBackup(const std::string& path, const backupName& name, const restoreOptions& options,
                          std::string& backupPath) {
  auto from = kernel32::WidePath(path);
  if (!from) return zx::fail(from.error());
  for (int n = 0; n <= kMaxBackupSuffix; ++n) {
    backupPath = winpath::join({options.backupDir, name.withSuffix(n)});
    if (!winpath::equal(winpath::dir(backupPath), options.backupDir)) {
      return zx::fail(fmt::format("backup path {} is not directly inside {}", backupPath, options.backupDir));
    }
    auto to = kernel32::WidePath(backupPath);
    if (!to) return zx::fail(to.error());
    if (win32::MoveFileExW(from->c_str(),
                           to->c_str(), 0)) {
      return {};
    }
    zx::Error failed = kernel32::LastWindowsError();
    auto code = fs::SystemCode(failed);
    if (code != win32::ERROR_ALREADY_EXISTS && code != win32::ERROR_FILE_EXISTS) return zx::fail(failed);
  }
  return zx::fail(fmt::format("no free backup name after {} numbers", kMaxBackupSuffix));
}

moveOutResult moveOutOnce(const zx::Context& ctx, usercontext::UserContext& user, const std::string& path,
                          const restoreOptions& options, const zx::log::Entry& log) {
  moveOutResult result;
  auto info = fs::Stat(path);
  if (!info) {
    result.Err = info.error().wrap(fmt::format("Failed to stat path {}", path));
    return result;
  }
  result.IsDir = info->is_dir;
  if (!user.DriveFuncs.GetFileJobStatus || !user.DriveFuncs.CancelFileJob) {
    result.Err = zx::Error("failed to get all active cloud file jobs: no drive client calls");
    return result;
  }
  auto jobs = drivehttp::BuildActiveCloudJobsMap(ctx, user.ZxConfig.DriveDaemonAddr, user.UserInfo->UserID,
                                                 user.DriveFuncs.GetFileJobStatus);
  if (!jobs) {
    result.Err = jobs.error().wrap("failed to get all active cloud file jobs");
    return result;
  }
  for (const auto& [key, job] : *jobs) {
    log.WithField("collUUID", uuid::format(key.CollUUID))
        .WithField("fileUUID", uuid::format(key.FileUUID))
        .WithField("fileOp", job.Op)
        .WithField("Status", job.Status)
        .Info("[RESTORE] Active cloud file job");
  }
  if (!jobs->empty()) {
    if (auto cancelled = cancelJobsBelow(ctx, user, path, *info, *jobs, log); !cancelled) {
      result.Err = cancelled.error().wrap(fmt::format("Failed to check and cancel active jobs for path {}", path));
      return result;
    }
  }
  auto mustMove = info->is_dir ? prepareFolder(user, path, log) : prepareFile(user, path, *info, log);
  if (!mustMove) {
    result.Err = mustMove.error();
    return result;
  }
  if (!*mustMove) return result;
  const auto name = makeBackupName(path, options.backupReason, user.UserInfo->UserID, ctx.clock().now());
  if (auto moved = renameToBackup(path, name, options, result.BackupPath); !moved) {
    result.Err = moved.error().wrap(fmt::format("Failed to move out path {} to {}", path, result.BackupPath));
    return result;
  }
  log.WithField("oldPath", path).WithField("backUpPath", result.BackupPath).Info("Moved out path successfully");
  return result;
}

}  // namespace

moveOutResult moveOutWithRetry(const zx::Context& ctx, usercontext::UserContext& user, const std::string& path,
                               const restoreOptions& options, const zx::log::Entry& logEntry) {
  auto& clock = ctx.clock();
  const auto deadline = clock.now() + kMoveOutRetryLimit;
  for (int retries = 0;; ++retries) {
    moveOutResult attempt = moveOutOnce(ctx, user, path, options, logEntry);
    if (!attempt.Err || !usercontext::IsAccessDeniedError(&*attempt.Err)) return attempt;
    const auto now = clock.now();
    if (now >= deadline) {
      attempt.Err = attempt.Err->wrap(fmt::format("move out retry exceeded {} after {} attempts for {}",
                                                  duration::format(kMoveOutRetryLimit), retries, path));
      return attempt;
    }
    logEntry.WithField("attempt", retries + 1)
        .WithField("sleepInterval", duration::format(kMoveOutRetryPause))
        .WithField("remaining", duration::format(deadline - now))
        .Warn("Move out blocked by access denied, retrying");
    if (!clock.sleep_for(kMoveOutRetryPause, ctx.stop_token())) {
      attempt.Err = ctx.err().value_or(zx::Error("context ended")).wrap("context canceled");
      return attempt;
    }
  }
}

ignoredWhileMoving::ignoredWhileMoving(usercontext::UserContext& user, std::string path)
    : user_(user), path_(std::move(path)), own_(user.OwnChanges->MarkFor(path_)) {
  user_.IgnorePath.Store(path_, {});
}

ignoredWhileMoving::~ignoredWhileMoving() { user_.IgnorePath.Delete(path_); }

}  // namespace zx::skyfold::placeholder
