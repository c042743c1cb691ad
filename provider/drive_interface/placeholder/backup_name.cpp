#include <fmt/format.h>

#include <ctime>

#include "common/winpath.hpp"
#include "provider/drive_interface/placeholder/move_out.hpp"
#include "provider/osutil/paths.hpp"
#include "provider/osutil/segment.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::placeholder {

std::string String(BackupReason reason) {
  return reason == BackupReason::NameConflict ? "name_conflict" : "backup";
}

RestoreOption WithBackUpDir(std::string backupDir) {
  return [dir = std::move(backupDir)](restoreOptions& o) {
    if (!dir.empty()) o.backupDir = dir;
  };
}

RestoreOption WithBackUpReason(BackupReason reason) {
  return [reason](restoreOptions& o) {
    if (reason != BackupReason::Backup) o.backupReason = reason;
  };
}

RestoreOption WithOpenParentAfterRestore(bool open) {
  return [open](restoreOptions& o) { o.openParentAfterRestore = open; };
}

restoreOptions buildRestoreOptions(const usercontext::UserContext& user, const std::vector<RestoreOption>& options) {
  restoreOptions o;
  o.backupDir = winpath::dir(user.UserInfo->SyncRootPath);
  for (const auto& apply : options) apply(o);
  o.backupDir = winpath::clean(o.backupDir);
  return o;
}

zx::Status vetBackupTarget(const usercontext::UserContext& user, const restoreOptions& options) {
  if (auto valid = osutil::ValidateWindowsPathSegment(user.UserInfo->UserID); !valid) {
    return zx::fail(valid.error().wrap("user id cannot be part of a backup name"));
  }
  if (!winpath::is_abs(options.backupDir)) {
    return zx::fail(fmt::format("backup folder {} is not an absolute path", options.backupDir));
  }
  zx::log::Entry quiet;
  if (osutil::IsSubPathOrEqual(user.UserInfo->SyncRootPath, options.backupDir, quiet)) {
    return zx::fail(fmt::format("backup folder {} lies inside the sync root", options.backupDir));
  }
  return {};
}

backupName makeBackupName(std::string_view path, BackupReason reason, std::string_view userID,
                          Clock::time_point when) {
  const std::string last = winpath::base(path);
  const std::string ext = winpath::ext(last);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(when));
  std::tm local{};
  localtime_r(&seconds, &local);
  const std::string time = fmt::format("{:04d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}", local.tm_year + 1900,
                                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return {fmt::format("{}_{}_{}_{}", last.substr(0, last.size() - ext.size()), String(reason), userID, time), ext};
}

std::string backupName::withSuffix(int n) const {
  return n == 0 ? stem + ext : fmt::format("{}_{}{}", stem, n, ext);
}

}  // namespace zx::skyfold::placeholder
