// Migration of an older setup's leftovers before the first registration of a bring-up.

#include "provider/start/migrate.hpp"


#include <fmt/format.h>

#include "common/log/caller.hpp"
#include "common/uuid.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/wide.hpp"
#include "provider/winrt_interface/storageapi/sync_root_info.hpp"

namespace zx::skyfold::start {

namespace fs = platform::fs;
namespace win32 = platform::win32;

namespace {

constexpr int kArchiveAttempts = 3;
constexpr auto kArchiveRetryDelay = std::chrono::seconds(2);

bool IsNotExist(const zx::Error& err) {
  return fs::HasCode(err, fs::kErrorFileNotFound) || fs::HasCode(err, fs::kErrorPathNotFound);
}

zx::Error LastWin32Error() { return fs::SystemError(win32::GetLastError()); }

void ScanTree(const std::string& folder, std::vector<scanResult>& found) {
  auto entries = fs::ReadDir(folder);
  if (!entries) {
    found.push_back({folder, entries.error()});
    return;
  }
  for (const auto& e : *entries) {
    const std::string path = folder + "\\" + e.name;
    if (e.is_dir && !e.is_symlink) {
      ScanTree(path, found);
      continue;
    }
    auto wide = win32::ToWide(path);
    if (!wide) {
      found.push_back({path, fs::SystemError(fs::kErrorInvalidName)});
      continue;
    }
    // Write access only, sharing reads and writes: refused exactly while some handle keeps
    // others from writing.
    win32::HANDLE h = win32::CreateFileW(wide->c_str(), win32::GENERIC_WRITE, win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE,
                                         nullptr, win32::OPEN_EXISTING, 0, nullptr);
    if (h == win32::INVALID_HANDLE_VALUE) {
      found.push_back({path, LastWin32Error()});
      continue;
    }
    if (!win32::CloseHandle(h)) found.push_back({path, LastWin32Error()});
  }
}

}  // namespace

std::string archivedPath(std::string_view path, zx::Clock::time_point now) {
  return fmt::format("{}_archived_{}", path,
                     zx::log::LocalTime(std::chrono::time_point_cast<std::chrono::seconds>(now), "%Y-%m-%d_%H-%M-%S"));
}

zx::Status moveFolder(std::string_view from, std::string_view to) {
  auto wideFrom = win32::ToWide(from);
  auto wideTo = win32::ToWide(to);
  if (!wideFrom || !wideTo) return zx::fail(fs::SystemError(fs::kErrorInvalidName));
  if (!win32::MoveFileExW(wideFrom->c_str(), wideTo->c_str(), 0)) return zx::fail(LastWin32Error());
  return {};
}

zx::Status migrateIfNeeded(const usercontext::UserInfo& skyfoldUser, const zx::log::Entry& logEntry, zx::Clock& clock) {
  auto id = storageapi::MakeID(skyfoldUser.DefaultCollUUID, skyfoldUser.UserID);
  if (!id) return zx::fail(id.error().wrap("failed to make sync root ID"));
  auto info = storageapi::GetSyncRootByID(*id);
  if (!info) {
    if (!storageapi::IsElementNotFoundError(info.error())) {
      return zx::fail(info.error().wrap(fmt::format("failed to get sync root by ID={}", *id)));
    }
    logEntry.WithError(info.error()).Info("[Start] No active sync root found, checking for existing drive rootdir");
    auto st = fs::Stat(skyfoldUser.SyncRootPath);
    if (st && st->is_dir) return migrateLegacyDriveRootDir(skyfoldUser, logEntry, clock);
    if (st) return zx::fail(fmt::format("legacy drive root exists but is not a directory: {}", skyfoldUser.SyncRootPath));
    if (IsNotExist(st.error())) {
      logEntry.Trace("[Start] Old sync root does not exist, skipping migration");
      return {};
    }
    return zx::fail(st.error().wrap("stat failed"));
  }
  auto version = info->GetVersion();
  info->Release();
  if (!version) return zx::fail(version.error().wrap("failed to get sync root version"));
  if (*version == "1.0.0.0") return zx::fail("skyfold sync_root v1 detected. Need manual cleanup");
  if (*version == storageapi::kSyncRootVersion) {
    logEntry.Info("[Start] Sync root already registered with latest version, skipping migration");
  } else {
    logEntry.WithField("syncRootVersion", *version).Info("[Start] Sync root registered with unknown version");
  }
  return {};
}

zx::Status migrateLegacyDriveRootDir(const usercontext::UserInfo& userInfo, const zx::log::Entry& logEntry,
                                     zx::Clock& clock) {
  const std::string& root = userInfo.SyncRootPath;
  logEntry.Trace("[Start] drive rootdir exists, checking for migration");
  auto entries = fs::ReadDir(root);
  if (!entries) return zx::fail(entries.error().wrap("failed to read existing sync root directory"));
  if (entries->empty()) {
    logEntry.Info("[Start] drive rootdir is empty");
    if (auto removed = fs::Remove(root); !removed) {
      return zx::fail(removed.error().wrap("failed to remove empty sync root directory"));
    }
    return {};
  }

  const std::string archive = archivedPath(root, clock.now());
  logEntry.WithField("archivedPath", archive).Info("[Start] Archiving pre-existing rootdir before migration");
  std::optional<zx::Error> last;
  for (int attempt = 1; attempt <= kArchiveAttempts; ++attempt) {
    auto moved = moveFolder(root, archive);
    if (moved) return {};
    last = moved.error();
    logEntry.WithError(*last).WithField("attempt", attempt).Warn("[Start] Failed to archive pre-existing rootdir, will retry");
    if (attempt < kArchiveAttempts) clock.sleep_for(kArchiveRetryDelay);
  }
  logEntry.WithError(*last).Error("[Start] listing files with write access locked");
  printScanResults(scanWriteAccessBlocked(root), logEntry);
  return zx::fail(last->wrap(fmt::format("failed to archive pre-existing rootdir: {}", root)));
}

std::vector<scanResult> scanWriteAccessBlocked(std::string_view syncRootPath) {
  std::vector<scanResult> found;
  ScanTree(std::string(syncRootPath), found);
  return found;
}

void printScanResults(const std::vector<scanResult>& scanResults, const zx::log::Entry& logEntry) {
  if (scanResults.empty()) {
    logEntry.Info("[Start] No files with write access blocked were detected");
    return;
  }
  logEntry.WithField("numBlocked", scanResults.size()).Warn("[Start] Detected files with write access blocked");
  for (const auto& r : scanResults) {
    logEntry.WithField("path", r.path).WithField("error", r.err.message()).Warn("[Start] File with write access blocked");
  }
}

}  // namespace zx::skyfold::start
